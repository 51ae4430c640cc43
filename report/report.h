// The result file: a short program in the host editor's macro language that
// tells the editor, after zapsub has ended, what happened.
#pragma once

#include <cstdint>
#include <string>

#include "console/console.h"
#include "fs/fs.h"

struct HostReport {
  const char* name = "";
  std::int32_t first = 0;
  std::int32_t second = 0;
};

/// The name of the result file, created in the current directory.
extern const char kResultFileName[];

/// The result file's bytes for one record, as pieces to be written in turn.
struct ReportPieces {
  ByteRun runs[24];
  int count = 0;
  char first[12];   // the numbers in decimal
  char second[12];
};

/// Fills `pieces` for `record`; the name's bytes stay where the record has
/// them.
void compose_host_report(const HostReport& record, ReportPieces& pieces);

/// The bytes of the result file for one record, in one text.
std::string host_report_bytes(const HostReport& record);

/// Puts a result file that tells the editor of a run that did not end in
/// place of an earlier run's, so that no ending, an interruption at the key
/// wait or a kill among them, leaves the editor another run's report to
/// take for this one's. An earlier one that can be removed gives way to one
/// that takes the free name (which another user of a shared folder then
/// cannot take); one that cannot, but is the user's own file of one name,
/// is written anew in place. Gives 0, also where the folder takes no result
/// file at all (the final report says so); -1 where an earlier report
/// stays, with why it could not be removed in `removal` and, where it
/// could not be written either, why in `rewrite`.
int claim_result_file(CallFailure& removal, CallFailure& rewrite);

/// Writes the result file for the record. The file is written whole beside
/// its name and then renamed over it, so the editor never runs half a file;
/// where it cannot be, the user's own earlier one is written anew in place.
/// Gives 0 when written, -1 (after removing an older one and saying so on
/// standard output) when not.
int report_to_host(const char* name, std::int32_t first, std::int32_t second);
