// The console's endings and the part of the key read that is the same on
// every platform.
#include <cstdarg>
#include <cstdio>

#include "console/console.h"

namespace {

// The second code of an extended key (or of a character that takes two
// bytes), handed out by the next key read.
int pending_second_code = -1;

}  // namespace

void print_text(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  print_text_list(format, arguments);
  va_end(arguments);
}

void flush_output() {
  std::fflush(stdout);
  std::fflush(stderr);
}

int read_key() {
  if (pending_second_code >= 0) {
    flush_output();
    int code = pending_second_code;
    pending_second_code = -1;
    return code;
  }
  return read_key_from_input(pending_second_code);
}

int abort_after_key() {
  read_key();
  return 255;
}

void report_error_reason(const char* text, const char* reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", text, reason);
  std::fflush(stderr);
}

void report_system_error(const char* text, int error_number) {
  report_error_reason(text, system_reason(error_number));
}

void report_call_failure(const CallFailure& failure) {
  char text[32];
  std::snprintf(text, sizeof text, "\"%s\" error", failure.call);
  if (failure.reason != nullptr) {
    report_error_reason(text, failure.reason);
  } else {
    report_system_error(text, failure.error);
  }
}
