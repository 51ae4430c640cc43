// The stripping repair. The original's bytes always stand whole under one
// of two names: its own, or its backup's until the repaired copy is complete
// and on the disk. Whatever fails on the way, the backup goes back under the
// original name.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "console/console.h"
#include "fs/fs.h"
#include "repair/repair.h"
#include "run/command_line.h"

// Calls `visit(run, size)` for each stretch of `bytes` between 0x1A bytes,
// in order, skipping empty ones; stops at the first visit that gives
// non-zero and gives that.
template <typename Visit>
static int for_each_unmarked_run(const unsigned char* bytes, std::size_t size, Visit visit) {
  const unsigned char* end = bytes + size;
  while (bytes < end) {
    auto* mark = static_cast<const unsigned char*>(
        std::memchr(bytes, 0x1A, static_cast<std::size_t>(end - bytes)));
    const unsigned char* stop = mark != nullptr ? mark : end;
    if (stop > bytes) {
      if (int result = visit(bytes, static_cast<std::size_t>(stop - bytes))) return result;
    }
    if (mark == nullptr) break;
    bytes = mark + 1;
  }
  return 0;
}

std::size_t drop_eof_marks(unsigned char* bytes, std::size_t length) {
  unsigned char* kept_end = bytes;
  for_each_unmarked_run(bytes, length, [&](const unsigned char* run, std::size_t size) {
    if (run != kept_end) std::memmove(kept_end, run, size);
    kept_end += size;
    return 0;
  });
  return static_cast<std::size_t>(kept_end - bytes);
}

namespace {

// Runs shorter than this are packed into the buffer rather than written from
// where they lie: a run in a gathered write costs about as much as copying
// this many bytes.
constexpr std::size_t kShortRun = 256;

// How much is copied between two starts of writing back to the disk.
constexpr std::int64_t kWritebackStep = 8 << 20;

// The stretches between 0x1A bytes, gathered for one write. Plain data only:
// a fault in a mapped window leaves it where it stood (see
// run_catching_map_faults).
struct RunBatch {
  int out;
  unsigned char* packed;
  std::size_t packed_room;
  std::size_t packed_size;
  ByteRun runs[kMaxRunsPerWrite];
  int count;
  bool last_run_is_packed;
  std::int64_t written;
};

int flush_batch(RunBatch& batch) {
  if (batch.count > 0 && write_runs(batch.out, batch.runs, batch.count) != 0) return -1;
  batch.count = 0;
  batch.packed_size = 0;
  batch.last_run_is_packed = false;
  return 0;
}

int add_run(RunBatch& batch, const unsigned char* bytes, std::size_t size) {
  if (size >= kShortRun || size > batch.packed_room) {
    batch.runs[batch.count++] = {bytes, size};
    batch.last_run_is_packed = false;
  } else {
    if (batch.packed_size + size > batch.packed_room && flush_batch(batch) != 0) return -1;
    unsigned char* place = batch.packed + batch.packed_size;
    std::memcpy(place, bytes, size);
    batch.packed_size += size;
    if (batch.last_run_is_packed) {
      batch.runs[batch.count - 1].size += size;
    } else {
      batch.runs[batch.count++] = {place, size};
      batch.last_run_is_packed = true;
    }
  }
  batch.written += static_cast<std::int64_t>(size);
  return batch.count == kMaxRunsPerWrite ? flush_batch(batch) : 0;
}

// Adds every byte of `bytes` but the 0x1A bytes to the batch.
int add_without_marks(RunBatch& batch, const unsigned char* bytes, std::size_t size) {
  return for_each_unmarked_run(bytes, size, [&batch](const unsigned char* run, std::size_t length) {
    return add_run(batch, run, length);
  });
}

struct MappedWindow {
  RunBatch* batch;
  const unsigned char* bytes;
  std::size_t size;
};

// Writes one mapped window; every run must be written before it is unmapped.
int copy_mapped_window(void* context) {
  auto* window = static_cast<MappedWindow*>(context);
  if (add_without_marks(*window->batch, window->bytes, window->size) != 0) return -1;
  return flush_batch(*window->batch);
}

}  // namespace

int strip_copy(RunState& state, int in, int out, const CopyBuffers& buffers,
               std::int64_t& written, CopyFailure& failure) {
  RunBatch batch = {};
  batch.out = out;
  batch.packed = buffers.buffer;
  batch.packed_room = buffers.buffer_size;

  // The bytes that the file holds now go through mappings, which spares the
  // copy into a buffer; the reads after them take to the end whatever was
  // added meanwhile, and all of a file that cannot be mapped. The copy goes
  // to the end of the file, not to the size seen earlier: a file that grew
  // keeps its tail, one that shrank gains nothing.
  std::int64_t offset = 0;
  std::int64_t mappable = size_of_open_file(in);
  while (offset < mappable) {
    auto size = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffers.window_size), mappable - offset));
    const unsigned char* bytes = map_for_reading(in, offset, size);
    if (bytes == nullptr) break;
    MappedWindow window = {&batch, bytes, size};
    int result = run_catching_map_faults(copy_mapped_window, &window);
    int error = errno;
    unmap(bytes, size);
    if (result != 0) {
      failure = {result == kMapFault ? "read" : "write", error};
      return -1;
    }
    offset += static_cast<std::int64_t>(size);
    state.byte_counter += static_cast<std::int64_t>(size);
    // The disk writes while the copy goes on, rather than all at the end.
    if (offset % kWritebackStep == 0) start_writeback(out);
  }

  for (;;) {
    long got = read_at(in, buffers.buffer, buffers.buffer_size, offset);
    if (got == 0) break;
    if (got < 0) {
      failure = {"read", errno};
      return -1;
    }
    offset += got;
    state.byte_counter += got;
    std::size_t kept = drop_eof_marks(buffers.buffer, static_cast<std::size_t>(got));
    if (write_all(out, buffers.buffer, kept) != 0) {
      failure = {"write", errno};
      return -1;
    }
    batch.written += static_cast<std::int64_t>(kept);
  }
  written = batch.written;
  return 0;
}

namespace {

// The two earliest failures: nothing has been touched, and in result mode
// the editor alone is told.
int fail_before_start(const RunState& state, const char* text) {
  report_outcome(state, text, -1, -1);
  if (state.result_mode) return 255;
  std::printf("%s", text);
  return abort_after_key();
}

// Puts the original back under its own name; gives 0, or the errno of the
// failed rename.
int restore_original(const RunState& state, const char* backup) {
  return rename_no_replace(backup, state.input_path) == 0 ? 0 : errno;
}

// Says where the original is when it could not be put back.
void tell_where_original_is(const RunState& state, const char* backup, int restore_error) {
  if (restore_error == 0) return;
  std::printf("whoops ... %s could not be put back: all of its bytes are in %s\n",
              state.input_path, backup);
  report_system_error("\"rename\" error", restore_error);
}

// A failure to open the backup or to make the new file: the original goes
// back under its own name before the editor and the user are told.
int fail_to_open(const RunState& state, const char* backup, const char* record_name,
                 const char* message, const char* path) {
  int restore_error = restore_original(state, backup);
  report_outcome(state, record_name, -1, -1);
  std::printf(message, path);
  tell_where_original_is(state, backup, restore_error);
  return abort_after_key();
}

// A failure once the new file has been begun: the new file goes, the
// original comes back, and the editor and the user are told.
int fail_copy(const RunState& state, const char* backup, const char* new_file,
              const CopyFailure& failure, std::int32_t new_size, std::int64_t written) {
  remove_file(new_file);
  int restore_error = restore_original(state, backup);
  report_outcome(state, "copy failed :(", -1, -1);
  if (restore_error == 0) {
    std::printf("whoops ... couldn't write %s anew; it is unchanged\n", state.input_path);
  } else {
    std::printf("whoops ... couldn't write %s anew\n", state.input_path);
  }
  if (failure.call != nullptr) {
    char text[32];
    std::snprintf(text, sizeof text, "\"%s\" error", failure.call);
    report_system_error(text, failure.error);
  } else {
    std::fflush(stdout);
    std::fprintf(stderr, "\"stat\" error: new size %ld, but %lld bytes written\n",
                 static_cast<long>(new_size), static_cast<long long>(written));
  }
  tell_where_original_is(state, backup, restore_error);
  return abort_after_key();
}

// Refuses, before anything changes, what the repair cannot do safely.
// Gives 0 to go on, or the exit status of the refusal.
int refuse_unsafe_input(const RunState& state, const char* backup) {
  FileStatus status;
  if (query_file_status(state.input_path, status) != 0 || !status.is_regular) {
    report_outcome(state, "not a file :(", -1, -1);
    std::printf("whoops ... %s is not a regular file; nothing done\n", state.input_path);
    return abort_after_key();
  }
  // Deleting the "old backup" would then delete the file itself.
  if (same_file(state.input_path, backup)) {
    report_outcome(state, "backup is the file :(", -1, -1);
    std::printf("whoops ... %s would be its own backup %s; nothing done\n", state.input_path,
                backup);
    return abort_after_key();
  }
  return 0;
}

// Deletes a backup left by an earlier run, if it is a readable file. One
// that stays makes the rename fail, so it is never replaced unseen.
void remove_old_backup(const char* backup) {
  OpenFile old_backup(open_for_reading(backup));
  if (!old_backup.is_open() || !is_regular_file(old_backup.fd())) return;
  old_backup.close();
  remove_file(backup);
}

// Writes the repaired copy to `out` and puts it on the disk.
int write_repaired_copy(RunState& state, int in, OpenFile& out, unsigned char* buffer,
                        std::int64_t& written, CopyFailure& failure) {
  const CopyBuffers buffers = {buffer, kCopyBufferSize, kMapWindowSize};
  if (strip_copy(state, in, out.fd(), buffers, written, failure) != 0) return -1;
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

// Steps from the backup's open to the end, once the original stands under
// the backup's name.
int copy_back(RunState& state, const char* backup, unsigned char* buffer) {
  const char* input = state.input_path;
  OpenFile in(open_for_reading(backup));
  if (!in.is_open() || !is_regular_file(in.fd())) {
    if (in.is_open()) in.close();
    return fail_to_open(state, backup, backup, "whoops ... can't open in_file %s\n", backup);
  }

  // The copy is made under a name of its own, so the original's name never
  // shows a half-written file; it takes that name once complete.
  std::string new_file;
  OpenFile out(create_file_beside(input, 0600, new_file));
  if (!out.is_open()) {
    in.close();
    return fail_to_open(state, backup, input, "whoops ... can't open out_file %s\n", input);
  }
  copy_owner_and_mode(in.fd(), out.fd());

  std::int64_t written = 0;
  CopyFailure failure;
  if (write_repaired_copy(state, in.fd(), out, buffer, written, failure) != 0) {
    return fail_copy(state, backup, new_file.c_str(), failure, 0, written);
  }
  in.close();
  if (rename_no_replace(new_file.c_str(), input) != 0) {
    return fail_copy(state, backup, new_file.c_str(), {"rename", errno}, 0, written);
  }
  if (flush_folder_of(input) != 0) {
    return fail_copy(state, backup, input, {"fsync", errno}, 0, written);
  }

  FileStatus status;
  if (query_file_status(input, status) != 0) {
    int error = errno;
    report_outcome(state, "new file exists??? :(", -1, -1);
    std::printf("whoa ... %s(?) file length?\n", input);
    report_system_error("\"stat\" error", error);
    return abort_after_key();
  }
  if (status.size != written) {
    return fail_copy(state, backup, input, CopyFailure{}, status.size, written);
  }
  state.disk_size = status.size;

  if (switch_given('k', state.argc, state.argv) == 0) {
    report_outcome(state, backup, state.disk_size, 0);
    return 0;
  }
  if (remove_file(backup) == 0) {
    report_outcome(state, input, state.disk_size, 0);
    return 0;
  }
  report_outcome(state, backup, ~state.disk_size, 0);
  std::printf("~.1A wouldn't remove!: %s\n", backup);
  read_key();
  return 0;
}

}  // namespace

int repair_file(RunState& state) {
  std::size_t room = std::strlen(state.input_path) + 12;
  std::unique_ptr<char[]> backup(new (std::nothrow) char[room]);
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kCopyBufferSize]);
  if (!backup || !buffer) return fail_before_start(state, "malloc failed :(");
  if (make_backup_path(state.input_path, backup.get(), room) != 0) {
    return fail_before_start(state, "couldn't make path :(");
  }
  std::strcat(backup.get(), "&1A");

  if (int refused = refuse_unsafe_input(state, backup.get())) return refused;
  remove_old_backup(backup.get());
  if (rename_no_replace(state.input_path, backup.get()) != 0) {
    int error = errno;
    report_outcome(state, backup.get(), -1, -1);
    report_system_error("failed to create backup file\n", error);
    return abort_after_key();
  }
  return copy_back(state, backup.get(), buffer.get());
}
