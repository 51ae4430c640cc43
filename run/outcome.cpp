// The run's endings.
#include "run/outcome.h"

#include <cstdarg>

void report_outcome(const RunState& state, const HostReport& record) {
  if (state.result_mode && state.result_file != nullptr) report_to_host(*state.result_file, record);
}

// Takes a va_list because a variadic function cannot pass its own "..." on; va_start and va_end
// stay with the caller.
static int end_failure_list(const CallFailure* failure, const char* format, va_list arguments) {
  print_text_list(format, arguments);
  if (failure != nullptr) report_call_failure(*failure);
  return abort_after_key();
}

int end_failure(const CallFailure* failure, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int status = end_failure_list(failure, format, arguments);
  va_end(arguments);
  return status;
}

int fail_with(const RunState& state, const HostReport& record, const CallFailure* failure,
              const char* format, ...) {
  report_outcome(state, record);
  va_list arguments;
  va_start(arguments, format);
  int status = end_failure_list(failure, format, arguments);
  va_end(arguments);
  return status;
}

int end_status_query(const RunState& state, const char* lead, int error,
                     const char* backup_beside) {
  print_text("%s ... %s(?) file length?\n", lead, state.input_path);
  report_call_failure({"stat", error});
  if (backup_beside != nullptr) {
    print_text("whoops ... its backup %s stands beside it: the file may be there\n", backup_beside);
  }
  return abort_after_key();
}

int fail_status_query(const RunState& state, const char* record_name, const char* lead,
                      int error, const char* backup_beside) {
  report_outcome(state, {record_name, -1, -1});
  return end_status_query(state, lead, error, backup_beside);
}
