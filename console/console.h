// The console layer: the key read, the failure ending and the report of a
// system error. Everything written to standard output and standard error is
// flushed before a key is awaited.
#pragma once

/// What read_key gives when no key can be read at all: standard input has
/// ended or is missing.
constexpr int kNoKey = -1;

/// One keystroke, without echo and without waiting for Enter; Ctrl-C and the
/// other control keys are ordinary keys. A function or cursor key gives 0,
/// and the next read_key gives its second code. Gives kNoKey when there is
/// nothing to read.
int read_key();

/// The failure ending: waits for one keystroke, discards it, and gives the
/// failure exit status 255 for the caller to return.
int abort_after_key();

/// Writes "TEXT: MESSAGE\n" to standard error, MESSAGE being the system's
/// own text for `error_number` (an errno value saved at the failed call).
void report_system_error(const char* text, int error_number);

/// The system's one-line text for the errno value `error_number`.
const char* system_reason(int error_number);

/// Writes "TEXT: REASON\n" to standard error, after standard output.
void report_error_reason(const char* text, const char* reason);
