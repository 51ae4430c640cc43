// The console layer: the key read, the failure ending and the report of a
// system error. Everything written to standard output and standard error is
// flushed before a key is awaited.
#pragma once

#include <cstdarg>

/// What read_key gives when no key can be read at all: standard input has
/// ended or is missing.
constexpr int kNoKey = -1;

/// The Esc key's code.
constexpr int kEscKey = 27;

/// Sets up standard output and standard error for byte-for-byte text, once
/// at start-up, before anything is written.
void prepare_console();

/// Writes the text that `format` makes to standard output: every text for
/// standard output goes through here. It goes out byte for byte, names as
/// the tool was given them, except on a Windows console, which would show
/// those bytes in a code page of its own: there it shows the characters
/// that they stand for.
[[gnu::format(printf, 1, 2)]] void print_text(const char* format, ...);

/// print_text with its arguments in a va_list.
[[gnu::format(printf, 1, 0)]] void print_text_list(const char* format, va_list arguments);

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

/// A failed step: the system call as the console report names it, and its
/// errno, or a reason of the tool's own in place of the errno.
struct CallFailure {
  const char* call = nullptr;
  int error = 0;
  const char* reason = nullptr;
};

/// Writes "\"CALL\" error: REASON\n" to standard error.
void report_call_failure(const CallFailure& failure);

/// Flushes standard output and standard error.
void flush_output();

/// The platform's half of read_key: flushes the output (flush_output) once
/// it is ready to take the key, then gives the next key from standard input,
/// or kNoKey, with `second_code` set to the code that the next read_key is
/// to give (an extended key's), or left at -1.
int read_key_from_input(int& second_code);
