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
#include "repair/repair.h"
#include "repair/strip_copy.h"
#include "report/report.h"
#include "run/command_line.h"

namespace {

// The repair's path texts: the backup's, a name beside it for a backup on
// its way in, the new file's, and the file that takes the repair (the
// input, or the file behind it when the input is a symbolic link).
struct RepairPaths {
  char* backup;
  char* incoming_backup;
  char* new_file;
  std::size_t new_file_room;
  const char* target;
};

// The two earliest failures: nothing has been touched, and in result mode
// the editor alone is told.
int fail_before_start(const RunState& state, const char* text) {
  report_outcome(state, text, -1, -1);
  if (state.result_mode) return 255;
  std::printf("%s", text);
  return abort_after_key();
}

// A refusal before anything has changed.
int refuse(const RunState& state, const char* record_name, const char* message,
           const char* backup) {
  report_outcome(state, record_name, -1, -1);
  std::printf(message, state.input_path, backup);
  return abort_after_key();
}

// Refuses, before anything changes, what the repair cannot do safely.
// Gives 0 to go on, or the exit status of the refusal.
int refuse_unsafe_input(const RunState& state, const char* backup) {
  if (!state.input_status.is_regular) {
    return refuse(state, "not a file :(", "whoops ... %s is not a regular file; nothing done\n",
                  backup);
  }
  // Its "old backup" would be the file itself.
  if (leads_to_same_entry(state.input_status, backup)) {
    return refuse(state, "backup is the file :(",
                  "whoops ... %s would be its own backup %s; nothing done\n", backup);
  }
  return 0;
}

void report_copy_failure(const CopyFailure& failure) {
  char text[32];
  std::snprintf(text, sizeof text, "\"%s\" error", failure.call);
  if (failure.reason != nullptr) {
    report_error_reason(text, failure.reason);
  } else {
    report_system_error(text, failure.error);
  }
}

// A failure once the new file has been begun: the new file goes, and the
// editor and the user are told. `restore_error` is the errno of a failed
// move of the original back to its own name, or 0.
int fail_copy(const RunState& state, const RepairPaths& paths, const CopyFailure& failure,
              int restore_error) {
  remove_file(paths.new_file);
  guard_temporary(nullptr);
  release_interruptions();
  report_outcome(state, "copy failed :(", -1, -1);
  if (restore_error == 0) {
    std::printf("whoops ... couldn't write %s anew; it is unchanged\n", state.input_path);
    report_copy_failure(failure);
  } else {
    std::printf("whoops ... couldn't write %s anew\n", state.input_path);
    report_copy_failure(failure);
    std::printf("whoops ... %s could not be put back: all of its bytes are in %s\n",
                state.input_path, paths.backup);
    report_system_error("\"rename\" error", restore_error);
  }
  return abort_after_key();
}

// Writes the repaired copy of `in` to `out` and puts it on the disk with the
// original's attributes; `out` is closed on every path.
int write_repaired_copy(RunState& state, int in, std::int64_t size, OpenFile& out,
                        const CopyBuffers& buffers, CopyFailure& failure) {
  std::int64_t written = 0;
  int result = strip_copy(state, in, size, out.fd(), buffers, written, failure);
  // The new file as written: its size checks the copy, and its owner tells
  // the attribute copy what is left to change.
  FileIdentity made;
  if (result == 0 && identify_open_file(out.fd(), made) != 0) {
    failure = {"stat", errno};
    result = -1;
  }
  if (result == 0 && made.size != written) {
    failure = {"stat", 0, "the new file's size is not the count of bytes written"};
    result = -1;
  }
  const char* failed_call = nullptr;
  if (result == 0 && copy_attributes(in, out.fd(), made, failed_call) != 0) {
    failure = {failed_call, errno};
    result = -1;
  }
  if (result == 0 && flush_to_disk(out.fd()) != 0) {
    failure = {"fsync", errno};
    result = -1;
  }
  if (out.close() != 0 && result == 0) {
    failure = {"close", errno};
    result = -1;
  }
  return result;
}

// True when the file under the input's name is still the one that was
// copied, with the same size and modification time.
bool unchanged_since(const char* path, const FileIdentity& before) {
  FileIdentity now;
  return identify_path(path, now) == 0 && now.device == before.device &&
         now.file_number == before.file_number && now.size == before.size &&
         now.modified_ns == before.modified_ns;
}

// True when an old backup may give way: it is a readable regular file.
// Anything else under its name stays, and the backup is not made.
bool old_backup_may_go(const char* backup) {
  OpenFile old_backup(open_for_reading(backup));
  return old_backup.is_open() && is_regular_file(old_backup.fd());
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
int keep_original_as_backup(int in, const FileIdentity& original, const RepairPaths& paths,
                            bool& moved) {
  moved = false;
  if (add_second_name(in, paths.target, paths.backup) == 0) return 0;
  if (errno == EEXIST) {
    // A run cut short, or a second run at the same time, left the original
    // itself under the backup's name: it is the backup already.
    FileIdentity old;
    if (identify_path(paths.backup, old) == 0 && old.device == original.device &&
        old.file_number == original.file_number) {
      return 0;
    }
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

// From the open input to the end of the run: the copy, the checks, the
// backup and the final rename, then the outcome.
int repair_open_input(RunState& state, OpenFile& in, const FileIdentity& before,
                      const RepairPaths& paths, const CopyBuffers& buffers) {
  const char* input = state.input_path;
  OpenFile out(create_file_beside(paths.target, 0600, paths.new_file, paths.new_file_room));
  if (!out.is_open()) {
    in.close();
    report_outcome(state, input, -1, -1);
    std::printf("whoops ... can't open out_file %s\n", input);
    return abort_after_key();
  }
  guard_temporary(paths.new_file);
  CopyFailure failure;
  if (write_repaired_copy(state, in.fd(), before.size, out, buffers, failure) != 0) {
    in.close();
    return fail_copy(state, paths, failure, 0);
  }

  // From here to the final rename no interruption can end the run half-way.
  hold_interruptions();
  if (!unchanged_since(input, before)) {
    in.close();
    return fail_copy(state, paths, {"stat", 0, "the file changed while it was copied"}, 0);
  }
  bool keep = switch_given('k', state.argc, state.argv) == 0;
  bool moved = false;
  int kept = keep ? keep_original_as_backup(in.fd(), before, paths, moved) : 0;
  int keep_error = errno;
  in.close();
  if (kept != 0) {
    remove_file(paths.new_file);
    guard_temporary(nullptr);
    release_interruptions();
    report_outcome(state, paths.backup, -1, -1);
    report_system_error("failed to create backup file\n", keep_error);
    if (moved) {
      std::printf("whoops ... %s could not be put back: all of its bytes are in %s\n", input,
                  paths.incoming_backup);
    }
    return abort_after_key();
  }
  if (rename_replace(paths.new_file, paths.target) != 0) {
    CopyFailure rename_failure = {"rename", errno};
    // A moved original comes back; a second name stays as the backup that
    // was asked for, since the original it names is whole.
    int restore_error = 0;
    if (moved && rename_no_replace(paths.backup, paths.target) != 0) restore_error = errno;
    return fail_copy(state, paths, rename_failure, restore_error);
  }
  guard_temporary(nullptr);
  release_interruptions();
  // The data is on the disk already; a folder that cannot be flushed (not
  // readable, or its file system refuses) leaves the repair standing.
  flush_folder_of(paths.target);

  FileStatus status;
  if (query_file_status(input, status) != 0) {
    return fail_file_length(state, "new file exists??? :(", "whoa", errno);
  }
  state.disk_size = status.size;
  report_outcome(state, keep ? paths.backup : input, state.disk_size, 0);
  return 0;
}

}  // namespace

int repair_file(RunState& state) {
  const char* input = state.input_path;
  std::size_t length = std::strlen(input);
  HeapBuffer<char> backup = allocate<char>(length + 12);
  HeapBuffer<char> incoming_backup = allocate<char>(length + 12 + 32);
  HeapBuffer<char> new_file;
  // A small file needs no more buffer than it has bytes, which the heap
  // then gives without a mapping of its own.
  std::size_t buffer_size =
      std::clamp<std::size_t>(static_cast<std::size_t>(state.disk_size), 4096, kCopyBufferSize);
  HeapBuffer<unsigned char> buffer = allocate<unsigned char>(buffer_size);
  errno = 0;
  HeapBuffer<char> behind_link(path_behind_links(input));
  bool unresolved = !behind_link && errno != 0;
  const char* target = behind_link ? behind_link.get() : input;
  std::size_t new_file_room = std::strlen(target) + kBesideNameRoom;
  new_file = allocate<char>(new_file_room);
  if (!backup || !incoming_backup || !new_file || !buffer || (unresolved && errno == ENOMEM)) {
    return fail_before_start(state, "malloc failed :(");
  }
  if (make_backup_path(input, backup.get(), length + 12) != 0) {
    return fail_before_start(state, "couldn't make path :(");
  }
  std::strcat(backup.get(), "&1A");
  std::snprintf(incoming_backup.get(), length + 12 + 32, "%s.%ld.tmp", backup.get(),
                process_id());
  if (int refused = refuse_unsafe_input(state, backup.get())) return refused;
  if (unresolved) return fail_file_length(state, "file exists??? :(", "whoops", errno);

  // A run that is interrupted must not leave the editor the report of an
  // earlier one.
  if (state.result_mode) remove_file(kResultFileName);

  OpenFile in(open_for_reading(input));
  FileIdentity before;
  if (!in.is_open()) {
    report_outcome(state, input, -1, -1);
    std::printf("whoops ... can't open in_file %s\n", input);
    return abort_after_key();
  }
  if (identify_open_file(in.fd(), before) != 0) {
    int error = errno;
    in.close();
    return fail_file_length(state, "file exists??? :(", "whoops", error);
  }
  // The name may have changed hands since the run flow looked at it.
  if (!before.is_regular) {
    in.close();
    return refuse(state, "not a file :(", "whoops ... %s is not a regular file; nothing done\n",
                  backup.get());
  }
  const RepairPaths paths = {backup.get(), incoming_backup.get(), new_file.get(), new_file_room,
                             target};
  const CopyBuffers buffers = {buffer.get(), buffer_size, kMapWindowSize};
  return repair_open_input(state, in, before, paths, buffers);
}
