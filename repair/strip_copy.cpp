// The copy engine: every byte of a file but its 0x1A bytes, written to
// another, with the memory it uses fixed whatever the file's size.
#include "repair/strip_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/fs.h"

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
      // EFAULT: the kernel could not read the mapped bytes it was to
      // write, a read error as much as a fault in the mapping itself.
      bool read_error = result == kMapFault || error == EFAULT;
      failure = {read_error ? "read" : "write", read_error ? EIO : error};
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

