// The repair's endings: the run asks the repair for its result, then gives
// the editor its record, the console its text, and the run its status, as
// every other ending of the run does.
#include <cstdint>
#include <cstring>
#include <optional>

#include "console/console.h"
#include "fs/heap_buffer.h"
#include "process/process.h"
#include "repair/repair.h"
#include "run/command_line.h"
#include "run/outcome.h"
#include "run/run.h"

namespace {

// The two earliest failures and a buffer the heap refused: nothing has been
// touched, and in result mode the editor alone is told.
int fail_before_start(const RunState& state, const char* text) {
  report_outcome(state, {text, -1, -1});
  if (state.result_mode) return kFailureStatus;
  print_text("%s", text);
  return abort_after_key();
}

// The record for the editor that each ending of the repair gives.
HostReport record_of(const RunState& state, const char* backup, const RepairResult& result,
                     bool keep) {
  const char* input = state.input_path;
  switch (result.end) {
    case RepairEnd::kRepaired:
      return {keep ? backup : input, static_cast<std::int32_t>(result.size), 0};
    case RepairEnd::kUnchanged:
      // The record names a backup only where this run made it.
      return {result.backup_made ? backup : input, static_cast<std::int32_t>(result.size), 0};
    case RepairEnd::kNotRegular:
      return {"not a file :(", -1, -1};
    case RepairEnd::kOwnBackup:
      return {"backup is the file :(", -1, -1};
    case RepairEnd::kInputUnreadable:
    case RepairEnd::kInputUnlocated:
    case RepairEnd::kInputInUse:
    case RepairEnd::kNewFileFailed:
      return {input, -1, -1};
    case RepairEnd::kInputStatusFailed:
      return {"file exists??? :(", -1, -1};
    case RepairEnd::kBackupFailed:
      return {backup, -1, -1};
    case RepairEnd::kRepairedSizeUnknown:
      return {"new file exists??? :(", -1, -1};
    case RepairEnd::kSwappedBackFailed:
    case RepairEnd::kSavedWhileSwappedBack:
      // Not "copy failed": the file has changed. The editor is told where
      // what stood, or was saved, under the file's name is now.
      return {result.left_as, -1, -1};
    case RepairEnd::kGoesOn:  // the last step always ends the repair
    case RepairEnd::kNoMemory:  // ended before it has a record
    case RepairEnd::kCopyFailed:
    case RepairEnd::kTargetInUse:
    case RepairEnd::kOldBackupAside:
      break;
  }
  return {"copy failed :(", -1, -1};
}

// The console text and the exit status of each ending of the repair, once
// its record is with the editor.
int end_with_text(const RunState& state, const char* backup, const RepairResult& result) {
  const char* input = state.input_path;
  const CallFailure* failure = &result.failure;
  switch (result.end) {
    case RepairEnd::kRepaired:
    case RepairEnd::kUnchanged:
      return 0;
    case RepairEnd::kNotRegular:
      return end_failure(nullptr, "whoops ... %s is not a regular file; nothing done\n", input);
    case RepairEnd::kOwnBackup:
      return end_failure(nullptr, "whoops ... %s would be its own backup %s; nothing done\n", input,
                         backup);
    case RepairEnd::kInputUnreadable:
      return end_failure(failure, "whoops ... can't open in_file %s\n", input);
    case RepairEnd::kInputUnlocated:
      return end_failure(failure,
                         "whoops ... can't find the folder that holds %s; it is unchanged\n", input);
    case RepairEnd::kInputInUse:
    case RepairEnd::kTargetInUse:
      return end_failure(failure, "whoops ... %s is in use by another program; it is unchanged\n",
                         input);
    case RepairEnd::kInputStatusFailed:
      return end_status_query(state, "whoops", result.failure.error);
    case RepairEnd::kNewFileFailed:
      return end_failure(failure, "whoops ... can't open out_file %s\n", input);
    case RepairEnd::kGoesOn:  // the last step always ends the repair
    case RepairEnd::kNoMemory:  // ended before it has a record
    case RepairEnd::kCopyFailed:
      return end_failure(failure, "whoops ... couldn't write %s anew; it is unchanged\n", input);
    case RepairEnd::kOldBackupAside:
      print_text("whoops ... couldn't write %s anew\n", input);
      report_call_failure(result.failure);
      return end_failure(&result.put_back_failure,
                         "whoops ... the old backup %s could not be put back: it stands as %s\n",
                         backup, result.left_as);
    case RepairEnd::kSwappedBackFailed:
      if (result.old_backup_as[0] != '\0') {
        print_text("whoops ... the old backup %s stays as %s\n", backup, result.old_backup_as);
      }
      return end_failure(failure,
                         "whoops ... %s changed as it took the repair, which now has its name; "
                         "what stood there is now %s\n",
                         input, result.left_as);
    case RepairEnd::kSavedWhileSwappedBack:
      if (result.old_backup_as[0] != '\0') {
        print_text("whoops ... the old backup %s stays as %s\n", backup, result.old_backup_as);
      }
      return end_failure(failure,
                         "whoops ... %s changed twice as it took the repair: it has what stood "
                         "there again, and what was saved meanwhile is now %s\n",
                         input, result.left_as);
    case RepairEnd::kBackupFailed:
      if (result.failure.reason != nullptr) {
        report_error_reason("failed to create backup file\n", result.failure.reason);
      } else {
        report_system_error("failed to create backup file\n", result.failure.error);
      }
      return abort_after_key();
    case RepairEnd::kRepairedSizeUnknown:
      return end_status_query(state, "whoa", result.failure.error);
  }
  return kFailureStatus;
}

// What a repair that stands says of the files of the tool's own that it
// could not remove, once the record is with the editor.
void tell_what_stays(const RunState& state, const char* backup, const RepairResult& result) {
  if (result.original_stays.is_left()) {
    print_text("whoops ... the original of %s stays as %s\n", state.input_path,
               result.original_stays.name);
    report_call_failure(result.original_stays.failure);
  }
  if (result.old_backup_stays.is_left()) {
    print_text("whoops ... the old backup %s stays as %s\n", backup, result.old_backup_stays.name);
    report_call_failure(result.old_backup_stays.failure);
  }
}

}  // namespace

int repair_and_report(RunState& state) {
  const char* input = state.input_path;
  HeapBuffer<char> backup = allocate<char>(std::strlen(input) + kBackupNameRoom);
  BackupPathMade made = backup ? backup_path_of(input, backup.get()) : BackupPathMade::kNoMemory;
  if (made == BackupPathMade::kNoMemory) return fail_before_start(state, "malloc failed :(");
  if (made == BackupPathMade::kNotMade) return fail_before_start(state, "couldn't make path :(");

  std::optional<HeldInterruptions> held;
  RepairRequest request;
  request.input_path = input;
  request.backup_path = backup.get();
  request.input_status = state.input_status;
  request.keep = switch_given('k', state.argc, state.argv) == SwitchWord::kGiven;
  request.held = &held;
  RepairResult result = repair_file(request);
  state.byte_counter = result.bytes_read;
  if (result.end == RepairEnd::kNoMemory) return fail_before_start(state, "malloc failed :(");
  if (result.end == RepairEnd::kRepaired || result.end == RepairEnd::kUnchanged) {
    state.disk_size = static_cast<std::int32_t>(result.size);
  }
  report_outcome(state, record_of(state, backup.get(), result, request.keep));
  tell_what_stays(state, backup.get(), result);
  // An interruption that came meanwhile ends the run now, by its signal.
  held.reset();
  return end_with_text(state, backup.get(), result);
}
