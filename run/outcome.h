// The run's endings, in the order every ending keeps: the record for the
// editor (in result mode), the console text, then the exit status, after a
// key where the ending is a failure.
#pragma once

#include <cstdint>

#include "console/console.h"
#include "report/report.h"
#include "run/run.h"

/// The exit status of a failure.
constexpr int kFailureStatus = 255;

/// Hands `record` to the editor's result file when result mode is on.
void report_outcome(const RunState& state, const HostReport& record);

/// A failure's ending once its record is with the editor: the console text
/// made from `format`, the report of `failure` on standard error when one
/// is given, and the key wait; gives the failure status.
[[gnu::format(printf, 2, 3)]] int end_failure(const CallFailure* failure, const char* format, ...);

/// The console text of a status query that failed with `error`, once the
/// record is with the editor: "LEAD ... NAME(?) file length?" and the
/// system's reason, then, where `backup_beside` names one, that the file's
/// backup stands beside its name; and the key wait. Gives the failure
/// status.
int end_status_query(const RunState& state, const char* lead, int error,
                     const char* backup_beside = nullptr);

/// A failure: the record, the console text made from `format`, the report
/// of `failure` on standard error when one is given, and the key wait;
/// gives the failure status.
[[gnu::format(printf, 4, 5)]] int fail_with(const RunState& state, const HostReport& record,
                                             const CallFailure* failure, const char* format, ...);

/// The repair of a file that the run has measured and found to want it,
/// and its ending: the record, the console text, the status.
int repair_and_report(RunState& state);

/// The ending of a status query that failed with `error`: the record, then
/// end_status_query; gives the failure status.
int fail_status_query(const RunState& state, const char* record_name, const char* lead,
                      int error, const char* backup_beside = nullptr);
