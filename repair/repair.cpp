// The stripping repair, as one safe step: the repaired copy is written whole
// beside the file, put on the disk, and then takes the file's name with one
// rename, so the name holds the whole original or the whole repair at every
// moment. With the 'k' switch the original keeps a second name, the backup.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "fs/fs.h"
#include "fs/new_file.h"
#include "process/process.h"
#include "repair/repair.h"
#include "repair/strip_copy.h"
#include "report/report.h"
#include "run/command_line.h"
#include "run/outcome.h"

namespace {

// Room beyond the input's length for the backup's name: the '.' that
// make_backup_path may add, "&1A" and the end, with some to spare.
constexpr std::size_t kBackupNameRoom = 12;
// Room beyond the backup's for a name beside it: ".PID.tmp".
constexpr std::size_t kIncomingNameRoom = 32;

// The repair's path texts: the backup's, a name beside it for a backup on
// its way in, and the file that takes the repair (the input, or the file
// behind it when the input is a symbolic link).
struct RepairPaths {
  char* backup;
  char* incoming_backup;
  const char* target;
};

// How the repair's steps ended, with what the ending reports.
enum class RepairEnd {
  kRepaired,
  kNotRegular,          // the name changed hands before it was opened
  kInputUnreadable,     // the input could not be opened
  kInputStatusFailed,   // the open input's status could not be had
  kNewFileFailed,       // the new file could not be created
  kCopyFailed,          // nothing changed; `failure` says why
  kPutBackFailed,       // the original stands under the backup's name alone
  kBackupFailed,        // with 'k': no backup; the file and any old backup as they were
};

struct RepairResult {
  RepairEnd end = RepairEnd::kRepaired;
  CallFailure failure;
  int restore_error = 0;        // kPutBackFailed: why the original could not come back
  bool original_moved = false;  // kBackupFailed: it stands under the incoming name
};

// The two earliest failures: nothing has been touched, and in result mode
// the editor alone is told.
int fail_before_start(const RunState& state, const char* text) {
  report_outcome(state, {text, -1, -1});
  if (state.result_mode) return kFailureStatus;
  std::printf("%s", text);
  return abort_after_key();
}

int refuse_not_regular(const RunState& state) {
  return fail_with(state, {"not a file :(", -1, -1}, nullptr,
                   "whoops ... %s is not a regular file; nothing done\n", state.input_path);
}

// Refuses, before anything changes, what the repair cannot do safely.
// Gives kRunGoesOn, or the exit status of the refusal.
int refuse_unsafe_input(const RunState& state, const char* backup) {
  if (!state.input_status.is_regular) return refuse_not_regular(state);
  // Its "old backup" would be the file itself.
  if (leads_to_same_entry(backup, state.input_status)) {
    return fail_with(state, {"backup is the file :(", -1, -1}, nullptr,
                     "whoops ... %s would be its own backup %s; nothing done\n",
                     state.input_path, backup);
  }
  return kRunGoesOn;
}

// Writes the repaired copy of `in` to `out` and puts it on the disk with the
// original's attributes; `out` is closed on every path.
int write_repaired_copy(RunState& state, int in, std::int64_t size, NewFile& out,
                        const CopyBuffers& buffers, CallFailure& failure) {
  std::int64_t written = 0;
  if (strip_copy(in, size, out.fd(), buffers, state.byte_counter, written, failure) != 0) {
    return -1;
  }
  // The new file as written: its size checks the copy, and its owner tells
  // the attribute copy what is left to change.
  FileStatus made;
  if (query_open_file_status(out.fd(), made) != 0) {
    failure = {"stat", errno};
    return -1;
  }
  if (made.size != written) {
    failure = {"stat", 0, "the new file's size is not the count of bytes written"};
    return -1;
  }
  const char* failed_call = nullptr;
  if (copy_attributes(in, out.fd(), made, failed_call) != 0) {
    failure = {failed_call, errno};
    return -1;
  }
  if (flush_to_disk(out.fd()) != 0) {
    failure = {"fsync", errno};
    return -1;
  }
  if (out.close() != 0) {
    failure = {"close", errno};
    return -1;
  }
  return 0;
}

// True when the file under the input's name is still the one that was
// copied, with the same size and modification time.
bool unchanged_since(const char* path, const FileStatus& before) {
  FileStatus now;
  return query_file_status(path, now) == 0 && same_file(now, before) &&
         now.size == before.size && now.modified_ns == before.modified_ns;
}

// True when an old backup may give way: it is a readable regular file.
// Anything else under its name stays, and the backup is not made.
bool old_backup_may_go(const char* backup) {
  OpenFile old_backup(open_for_reading(backup));
  FileStatus status;
  return old_backup.is_open() && query_open_file_status(old_backup.fd(), status) == 0 &&
         status.is_regular;
}

// Where files have one name only: moves the original to the backup's name.
// An old backup gives way in one rename, once the original stands beside
// it under a name of its own, so that a failure leaves the old one.
// `moved` is set while the original is away from its name.
int move_original_to_backup(const RepairPaths& paths, bool& moved) {
  if (rename_no_replace(paths.target, paths.backup) == 0) {
    moved = true;
    return 0;
  }
  if (errno != EEXIST || !old_backup_may_go(paths.backup)) return -1;
  if (rename_no_replace(paths.target, paths.incoming_backup) != 0) return -1;
  moved = true;
  if (rename_replace(paths.incoming_backup, paths.backup) == 0) return 0;
  int error = errno;
  if (rename_no_replace(paths.incoming_backup, paths.target) == 0) moved = false;
  errno = error;
  return -1;
}

// Gives the original, open as `in`, the backup's name too, so that it stays
// when the repaired copy takes its own name. An old backup is replaced in
// one rename by the original's second name made beside it, so that there is
// a backup at every moment and a failure leaves the old one. Where files
// have one name only, the original moves to the backup's name instead and
// `moved` is set: the one moment, a rename long, in which the file's name
// stands empty. Gives 0, or -1 with errno.
int keep_original_as_backup(int in, const FileStatus& original, const RepairPaths& paths,
                            bool& moved) {
  moved = false;
  if (add_second_name(in, paths.target, paths.backup) == 0) return 0;
  if (errno == EEXIST) {
    // A run cut short, or a second run at the same time, left the original
    // itself under the backup's name: it is the backup already.
    if (leads_to_file(paths.backup, original)) return 0;
    if (!old_backup_may_go(paths.backup)) {
      errno = EEXIST;
      return -1;
    }
    if (add_second_name(in, paths.target, paths.incoming_backup) == 0) {
      int result = rename_replace(paths.incoming_backup, paths.backup);
      int error = errno;
      // Gone with the rename, unless the old backup became the original
      // meanwhile: a rename between two names of one file leaves both.
      remove_file(paths.incoming_backup);
      errno = error;
      return result;
    }
  }
  if (errno == ENOTSUP) return move_original_to_backup(paths, moved);
  return -1;
}

// Opens the input, copies it to a new file beside the file it leads to,
// checks that nothing changed meanwhile, keeps the original as the backup
// with 'k', and puts the copy in the file's place. Every resource is this
// function's own: when it returns, the input is closed, and a new file
// that did not take the file's place is gone.
RepairResult replace_with_repaired_copy(RunState& state, const RepairPaths& paths,
                                        NewFile& out, const CopyBuffers& buffers, bool keep) {
  RepairResult result;
  OpenFile in(open_for_reading(state.input_path));
  if (!in.is_open()) {
    result.end = RepairEnd::kInputUnreadable;
    return result;
  }
  FileStatus before;
  if (query_open_file_status(in.fd(), before) != 0) {
    result.end = RepairEnd::kInputStatusFailed;
    result.failure = {"stat", errno};
    return result;
  }
  // The name may have changed hands since the run flow looked at it.
  if (!before.is_regular) {
    result.end = RepairEnd::kNotRegular;
    return result;
  }
  if (out.create(paths.target, 0600) != 0) {
    result.end = RepairEnd::kNewFileFailed;
    return result;
  }
  result.end = RepairEnd::kCopyFailed;
  if (write_repaired_copy(state, in.fd(), before.size, out, buffers, result.failure) != 0) {
    return result;
  }

  // From here to the final rename no interruption can end the run half-way.
  HeldInterruptions held;
  if (!unchanged_since(state.input_path, before)) {
    result.failure = {"stat", 0, "the file changed while it was copied"};
    return result;
  }
  bool moved = false;
  if (keep && keep_original_as_backup(in.fd(), before, paths, moved) != 0) {
    result.end = RepairEnd::kBackupFailed;
    result.failure = {nullptr, errno};
    result.original_moved = moved;
    return result;
  }
  in.close();
  if (out.replace(paths.target) != 0) {
    result.failure = {"rename", errno};
    // A moved original comes back; a second name stays as the backup that
    // was asked for, since the original it names is whole.
    if (moved && rename_no_replace(paths.backup, paths.target) != 0) {
      result.end = RepairEnd::kPutBackFailed;
      result.restore_error = errno;
    }
    return result;
  }
  result.end = RepairEnd::kRepaired;
  return result;
}

// Turns what the repair's steps gave into the record, the console text and
// the exit status.
int end_repair(RunState& state, const RepairPaths& paths, const RepairResult& result,
               bool keep) {
  const char* input = state.input_path;
  switch (result.end) {
    case RepairEnd::kRepaired:
      break;
    case RepairEnd::kNotRegular:
      return refuse_not_regular(state);
    case RepairEnd::kInputUnreadable:
      return fail_with(state, {input, -1, -1}, nullptr, "whoops ... can't open in_file %s\n",
                       input);
    case RepairEnd::kInputStatusFailed:
      return fail_status_query(state, "file exists??? :(", "whoops", result.failure.error);
    case RepairEnd::kNewFileFailed:
      return fail_with(state, {input, -1, -1}, nullptr, "whoops ... can't open out_file %s\n",
                       input);
    case RepairEnd::kCopyFailed:
      return fail_with(state, {"copy failed :(", -1, -1}, &result.failure,
                       "whoops ... couldn't write %s anew; it is unchanged\n", input);
    case RepairEnd::kPutBackFailed:
      report_outcome(state, {"copy failed :(", -1, -1});
      std::printf("whoops ... couldn't write %s anew\n", input);
      report_call_failure(result.failure);
      std::printf("whoops ... %s could not be put back: all of its bytes are in %s\n", input,
                  paths.backup);
      report_call_failure({"rename", result.restore_error});
      return abort_after_key();
    case RepairEnd::kBackupFailed:
      report_outcome(state, {paths.backup, -1, -1});
      report_system_error("failed to create backup file\n", result.failure.error);
      if (result.original_moved) {
        std::printf("whoops ... %s could not be put back: all of its bytes are in %s\n", input,
                    paths.incoming_backup);
      }
      return abort_after_key();
  }
  // The data is on the disk already; a folder that cannot be flushed (not
  // readable, or its file system refuses) leaves the repair standing.
  flush_folder_of(paths.target);
  FileStatus status;
  if (query_file_status(input, status) != 0) {
    return fail_status_query(state, "new file exists??? :(", "whoa", errno);
  }
  state.disk_size = static_cast<std::int32_t>(status.size);
  report_outcome(state, {keep ? paths.backup : input, state.disk_size, 0});
  return 0;
}

}  // namespace

int repair_file(RunState& state) {
  const char* input = state.input_path;
  std::size_t length = std::strlen(input);
  HeapBuffer<char> backup = allocate<char>(length + kBackupNameRoom);
  HeapBuffer<char> incoming_backup = allocate<char>(length + kBackupNameRoom + kIncomingNameRoom);
  // A small file needs no more buffer than it has bytes, which the heap
  // then gives without a mapping of its own.
  std::size_t buffer_size =
      std::clamp<std::size_t>(static_cast<std::size_t>(state.disk_size), 4096, kCopyBufferSize);
  HeapBuffer<unsigned char> buffer = allocate<unsigned char>(buffer_size);
  char* behind_link = nullptr;
  int resolved = path_behind_links(input, behind_link);
  int resolve_error = errno;
  HeapBuffer<char> behind_link_owner(behind_link);
  const char* target = behind_link != nullptr ? behind_link : input;
  std::size_t new_file_room = std::strlen(target) + kBesideNameRoom;
  HeapBuffer<char> new_file_name = allocate<char>(new_file_room);
  if (!backup || !incoming_backup || !new_file_name || !buffer ||
      (resolved != 0 && resolve_error == ENOMEM)) {
    return fail_before_start(state, "malloc failed :(");
  }
  if (make_backup_path(input, backup.get(), length + kBackupNameRoom) != 0) {
    return fail_before_start(state, "couldn't make path :(");
  }
  std::strcat(backup.get(), "&1A");
  std::snprintf(incoming_backup.get(), length + kBackupNameRoom + kIncomingNameRoom, "%s.%ld.tmp",
                backup.get(), process_id());
  int refused = refuse_unsafe_input(state, backup.get());
  if (refused != kRunGoesOn) return refused;
  if (resolved != 0) return fail_status_query(state, "file exists??? :(", "whoops", resolve_error);

  // A run that is interrupted must not leave the editor the report of an
  // earlier one.
  if (state.result_mode) remove_file(kResultFileName);

  const RepairPaths paths = {backup.get(), incoming_backup.get(), target};
  const CopyBuffers buffers = {buffer.get(), buffer_size, kMapWindowSize};
  bool keep = switch_given('k', state.argc, state.argv) == 0;
  RepairResult result;
  {
    NewFile out(new_file_name.get(), new_file_room);
    result = replace_with_repaired_copy(state, paths, out, buffers, keep);
  }
  return end_repair(state, paths, result, keep);
}
