// The stripping repair, as one safe step: the repaired copy is written whole
// beside the file, put on the disk, and then takes the file's name with one
// rename, so the name holds the whole original or the whole repair at every
// moment. With the 'k' switch the original keeps a second name, the backup.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "console/console.h"
#include "fs/fs.h"
#include "repair/repair.h"
#include "repair/strip_copy.h"
#include "run/command_line.h"

namespace {

// The repair's two path texts: the backup's and the new file's.
struct RepairPaths {
  char* backup;
  char* new_file;
  std::size_t new_file_room;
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
  if (!state.input_is_regular) {
    return refuse(state, "not a file :(", "whoops ... %s is not a regular file; nothing done\n",
                  backup);
  }
  // Its "old backup" would be the file itself.
  if (leads_to_same_entry(state.input_path, backup)) {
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
int write_repaired_copy(RunState& state, int in, OpenFile& out, unsigned char* buffer,
                        CopyFailure& failure) {
  const CopyBuffers buffers = {buffer, kCopyBufferSize, kMapWindowSize};
  std::int64_t written = 0;
  int result = strip_copy(state, in, out.fd(), buffers, written, failure);
  if (result == 0 && copy_attributes(in, out.fd()) != 0) {
    failure = {"xattr", errno};
    result = -1;
  }
  if (result == 0 && flush_to_disk(out.fd()) != 0) {
    failure = {"fsync", errno};
    result = -1;
  }
  if (result == 0 && size_of_open_file(out.fd()) != written) {
    failure = {"stat", 0, "the new file's size is not the count of bytes written"};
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

// Deletes a backup left by an earlier run, if it is a readable file; one
// that stays makes the backup fail, so it is never replaced unseen.
void remove_old_backup(const char* backup) {
  OpenFile old_backup(open_for_reading(backup));
  if (!old_backup.is_open() || !is_regular_file(old_backup.fd())) return;
  old_backup.close();
  remove_file(backup);
}

// Gives the original the backup's name too, so that it stays when the
// repaired copy takes its own name. Where files have one name only, the
// original moves to the backup's name instead and `moved` is set: the one
// moment, a rename long, in which the input's name stands empty.
int keep_original_as_backup(const char* input, const char* backup, bool& moved) {
  remove_old_backup(backup);
  moved = false;
  if (add_second_name(input, backup) == 0) return 0;
  if (errno != ENOTSUP) return -1;
  if (rename_no_replace(input, backup) != 0) return -1;
  moved = true;
  return 0;
}

// From the open input to the end of the run: the copy, the checks, the
// backup and the final rename, then the outcome.
int repair_open_input(RunState& state, OpenFile& in, const FileIdentity& before,
                      const RepairPaths& paths, unsigned char* buffer) {
  const char* input = state.input_path;
  OpenFile out(create_file_beside(input, 0600, paths.new_file, paths.new_file_room));
  if (!out.is_open()) {
    in.close();
    report_outcome(state, input, -1, -1);
    std::printf("whoops ... can't open out_file %s\n", input);
    return abort_after_key();
  }
  guard_temporary(paths.new_file);
  CopyFailure failure;
  int copied = write_repaired_copy(state, in.fd(), out, buffer, failure);
  in.close();
  if (copied != 0) return fail_copy(state, paths, failure, 0);

  // From here to the final rename no interruption can end the run half-way.
  hold_interruptions();
  if (!unchanged_since(input, before)) {
    return fail_copy(state, paths, {"stat", 0, "the file changed while it was copied"}, 0);
  }
  bool keep = switch_given('k', state.argc, state.argv) == 0;
  bool moved = false;
  if (keep && keep_original_as_backup(input, paths.backup, moved) != 0) {
    int error = errno;
    remove_file(paths.new_file);
    guard_temporary(nullptr);
    release_interruptions();
    report_outcome(state, paths.backup, -1, -1);
    report_system_error("failed to create backup file\n", error);
    return abort_after_key();
  }
  if (rename_replace(paths.new_file, input) != 0) {
    CopyFailure rename_failure = {"rename", errno};
    // The backup made for this run goes with it; a moved original comes back.
    int restore_error = 0;
    if (moved) {
      if (rename_no_replace(paths.backup, input) != 0) restore_error = errno;
    } else if (keep) {
      remove_file(paths.backup);
    }
    return fail_copy(state, paths, rename_failure, restore_error);
  }
  guard_temporary(nullptr);
  release_interruptions();
  // The data is on the disk already; a folder that cannot be flushed (not
  // readable, or its file system refuses) leaves the repair standing.
  flush_folder_of(input);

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
  std::unique_ptr<char[]> backup(new (std::nothrow) char[length + 12]);
  std::unique_ptr<char[]> new_file(new (std::nothrow) char[length + kBesideNameRoom]);
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kCopyBufferSize]);
  if (!backup || !new_file || !buffer) return fail_before_start(state, "malloc failed :(");
  if (make_backup_path(input, backup.get(), length + 12) != 0) {
    return fail_before_start(state, "couldn't make path :(");
  }
  std::strcat(backup.get(), "&1A");
  if (int refused = refuse_unsafe_input(state, backup.get())) return refused;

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
  const RepairPaths paths = {backup.get(), new_file.get(), length + kBesideNameRoom};
  return repair_open_input(state, in, before, paths, buffer.get());
}
