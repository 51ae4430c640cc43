// The console's endings, the same on every platform.
#include <cstdio>

#include "console/console.h"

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
