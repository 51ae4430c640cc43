// The copy engine: every byte of a file but its 0x1A bytes, written to
// another, with the memory it uses fixed whatever the file's size.
#include "repair/strip_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/fs.h"
#include "repair/mark_strip.h"

namespace {

// Stretches between 0x1A bytes at least this long are written from where
// they lie, which spares copying them: a run in a gathered write costs about
// as much as copying this many bytes.
constexpr std::size_t kShortRun = 256;

// Where the marks stand closer, the bytes are stripped into the buffer this
// many at a time, in one pass, before the next stretch is looked at.
constexpr std::size_t kPackStep = 2048;

// How much is copied between two starts of writing back to the disk.
constexpr std::int64_t kWritebackStep = 8 << 20;

#ifdef ZAPSUB_READ_ENGINE_ONLY
// Up to this many bytes copied, the reads' bytes are written at once rather
// than in the background: about where the writes that the background hides
// pay for its thread.
constexpr std::int64_t kWriteAtOnceUpTo = 2 << 20;
#endif

std::size_t slot_count(const CopyBuffers& buffers) {
  return std::min(kWritesInFlight, buffers.buffer_size);  // buffers of a few bytes in tests
}

std::size_t slot_size(const CopyBuffers& buffers) {
  return buffers.buffer_size / slot_count(buffers);
}

// The writes that may still read the slots: each is finished before its
// slot is filled again, and every one before the copy's buffer can go.
struct SlotWrites {
  BackgroundWrite writes[kWritesInFlight];
  ~SlotWrites() {
    for (BackgroundWrite& write : writes) finish_write(write);
  }
};

#ifndef ZAPSUB_READ_ENGINE_ONLY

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
  batch.runs[batch.count++] = {bytes, size};
  batch.last_run_is_packed = false;
  batch.written += static_cast<std::int64_t>(size);
  return batch.count == kMaxRunsPerWrite ? flush_batch(batch) : 0;
}

// Adds the `size` bytes of `bytes` but the 0x1A bytes to the batch through
// the buffer, which has room for all `size`.
int add_packed(RunBatch& batch, const unsigned char* bytes, std::size_t size) {
  unsigned char* place = batch.packed + batch.packed_size;
  std::size_t kept = strip_marks(bytes, size, place);
  if (kept == 0) return 0;
  batch.packed_size += kept;
  batch.written += static_cast<std::int64_t>(kept);
  if (batch.last_run_is_packed) {
    batch.runs[batch.count - 1].size += kept;
    return 0;
  }
  batch.runs[batch.count++] = {place, kept};
  batch.last_run_is_packed = true;
  return batch.count == kMaxRunsPerWrite ? flush_batch(batch) : 0;
}

// Adds every byte of `bytes` but the 0x1A bytes to the batch: long stretches
// between them as they lie, the rest stripped into the buffer.
int add_without_marks(RunBatch& batch, const unsigned char* bytes, std::size_t size) {
  const unsigned char* end = bytes + size;
  while (bytes < end) {
    auto left = static_cast<std::size_t>(end - bytes);
    std::size_t probe = std::min(left, kShortRun);
    if (std::memchr(bytes, 0x1A, probe) == nullptr) {
      auto* mark = static_cast<const unsigned char*>(std::memchr(bytes + probe, 0x1A, left - probe));
      const unsigned char* stop = mark != nullptr ? mark : end;
      if (add_run(batch, bytes, static_cast<std::size_t>(stop - bytes)) != 0) return -1;
      bytes = mark != nullptr ? mark + 1 : end;
      continue;
    }
    if (batch.packed_size == batch.packed_room && flush_batch(batch) != 0) return -1;
    std::size_t step = std::min({left, kPackStep, batch.packed_room - batch.packed_size});
    if (add_packed(batch, bytes, step) != 0) return -1;
    bytes += step;
  }
  return 0;
}

// A copy through mapped windows. Plain data only: a fault in a mapped
// window leaves it where it stood (see run_catching_map_faults), and the
// caller unmaps what is still mapped.
struct WindowCopy {
  std::int64_t* bytes_read;
  int in;
  int out;
  std::int64_t size;            // the bytes of `in` to copy
  std::size_t window_size;
  std::int64_t done;            // bytes of `in` that `out` now holds, shared or written
  std::int64_t next;            // where the next window starts
  bool sharing;                 // no 0x1A seen yet, and no refusal to share
  const unsigned char* mapped;  // the window mapped now, or nullptr
  std::size_t mapped_size;
  CallFailure failure;
  RunBatch batch;
};

void unmap_window(WindowCopy& copy) {
  unmap(copy.mapped, copy.mapped_size);
  copy.mapped = nullptr;
}

// While no 0x1A has been seen the windows are only scanned, and the clean
// stretch from `done` is shared with the new file where the file system can.
// That is asked at the first window, so that a file system that refuses
// costs one failed call and nothing read twice, and then again at the end of
// the stretch.
enum class SharedWindow {
  kFailed,
  kDealtWith,  // shared or only scanned: nothing of it is left to copy
  kCopyRest,   // the window is to be copied from `copy_from`
};
SharedWindow share_clean_stretch(WindowCopy& copy, std::size_t& copy_from) {
  const unsigned char* bytes = copy.mapped;
  auto* mark = static_cast<const unsigned char*>(std::memchr(bytes, 0x1A, copy.mapped_size));
  std::int64_t window_end = copy.next + static_cast<std::int64_t>(copy.mapped_size);
  std::int64_t clean_end = mark != nullptr ? copy.next + (mark - bytes) : window_end;
  if (copy.next > 0 && mark == nullptr && window_end < copy.size) {
    return SharedWindow::kDealtWith;
  }

  std::int64_t shared_to = clone_range(copy.in, copy.out, copy.done, clean_end);
  if (shared_to < 0) {
    if (errno != EOPNOTSUPP) {
      // The clone writes the new file's first bytes.
      copy.failure = {"write", errno};
      return SharedWindow::kFailed;
    }
    shared_to = copy.done;
  }
  copy.batch.written += shared_to - copy.done;
  *copy.bytes_read += shared_to - copy.done;
  copy.done = shared_to;
  // Sharing goes on only past a first window shared whole.
  copy.sharing = shared_to == window_end && window_end < copy.size;
  if (copy.sharing) return SharedWindow::kDealtWith;
  copy_from = static_cast<std::size_t>(std::max<std::int64_t>(copy.done - copy.next, 0));
  return SharedWindow::kCopyRest;
}

// Copies the windows from the start of `in` while it can be mapped; stops
// early, with `done` where the reads are to go on, when it cannot.
int copy_windows(void* context) {
  WindowCopy& copy = *static_cast<WindowCopy*>(context);
  while (copy.next < copy.size) {
    copy.mapped_size = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(copy.window_size), copy.size - copy.next));
    copy.mapped = map_for_reading(copy.in, copy.next, copy.mapped_size);
    if (copy.mapped == nullptr) break;
    std::size_t copy_from = 0;
    if (copy.sharing) {
      SharedWindow shared = share_clean_stretch(copy, copy_from);
      if (shared == SharedWindow::kFailed) return -1;
      bool dealt_with = shared == SharedWindow::kDealtWith;
      if (dealt_with || copy.done < copy.next) {
        unmap_window(copy);
        // Scanned windows that could not be shared after all are copied
        // from where the shared part ends.
        copy.next = dealt_with ? copy.next + static_cast<std::int64_t>(copy.mapped_size) : copy.done;
        continue;
      }
    }
    std::int64_t written_before = copy.batch.written;
    if (add_without_marks(copy.batch, copy.mapped + copy_from, copy.mapped_size - copy_from) != 0 ||
        flush_batch(copy.batch) != 0) {
      // EFAULT: the kernel could not read the mapped bytes it was to
      // write, a read error as much as a fault in the mapping itself.
      copy.failure = errno == EFAULT ? CallFailure{"read", EIO} : CallFailure{"write", errno};
      return -1;
    }
    auto copied = static_cast<std::int64_t>(copy.mapped_size - copy_from);
    std::int64_t marks = copied - (copy.batch.written - written_before);
    *copy.bytes_read += copied;
    copy.next += static_cast<std::int64_t>(copy.mapped_size);
    copy.done = copy.next;
    unmap_window(copy);
    // The disk writes while the copy goes on, rather than all at the end.
    if (copy.next % kWritebackStep == 0) start_writeback(copy.out);
    // Marks closer than a short run apart leave every stretch to be packed:
    // the rest is read instead, which costs less than mapping it, and the
    // system writes while the next bytes are stripped.
    if (marks * static_cast<std::int64_t>(kShortRun) > copied) break;
  }
  return 0;
}

// Copies the bytes of `in` from `offset` to `size` through the buffer, with
// reads: where the marks stand so close that every stretch between them is
// copied anyway, and where the file cannot be mapped. `written`, the count
// of bytes the new file holds, is where the next go.
int read_and_copy(int in, std::int64_t offset, std::int64_t size, int out,
                  const CopyBuffers& buffers, std::int64_t& bytes_read, std::int64_t& written,
                  CallFailure& failure) {
  const std::size_t slots = slot_count(buffers);
  const std::size_t slot_bytes = slot_size(buffers);
  SlotWrites slot_writes;
  std::int64_t next_writeback = (written / kWritebackStep + 1) * kWritebackStep;
  int result = 0;
  for (std::size_t slot = 0; offset < size; slot = (slot + 1) % slots) {
    BackgroundWrite& write = slot_writes.writes[slot];
    // A slot is filled again only once its last write is done.
    if (finish_write(write) != 0) {
      failure = {"write", errno};
      result = -1;
      break;
    }
    unsigned char* bytes = buffers.buffer + slot * slot_bytes;
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(slot_bytes), size - offset));
    long got = read_at(in, bytes, want, offset);
    if (got == 0) break;  // cut short meanwhile: the change check after the copy tells
    if (got < 0) {
      failure = {"read", errno};
      result = -1;
      break;
    }
    offset += got;
    bytes_read += got;
    write.fd = out;
    write.bytes = bytes;
    write.size = strip_marks(bytes, static_cast<std::size_t>(got), bytes);
    write.offset = written;
    if (write.size > 0 && start_write(write) != 0) {
      failure = {"write", errno};
      result = -1;
      break;
    }
    written += static_cast<std::int64_t>(write.size);
    if (written >= next_writeback) {
      start_writeback(out);
      next_writeback += kWritebackStep;
    }
  }
  // The first failure is the one told; the rest are finished all the same.
  for (BackgroundWrite& write : slot_writes.writes) {
    if (finish_write(write) != 0 && result == 0) {
      failure = {"write", errno};
      result = -1;
    }
  }
  return result;
}

}  // namespace

int strip_copy(int in, std::int64_t size, int out, const CopyBuffers& buffers,
               std::int64_t& bytes_read, std::int64_t& written, CallFailure& failure) {
  // The bytes go through mappings, which spares the copy into a buffer, and
  // the reads take what cannot be mapped. One guard against faults in the
  // mappings covers every window.
  WindowCopy copy = {};
  copy.bytes_read = &bytes_read;
  copy.in = in;
  copy.out = out;
  copy.size = size;
  copy.window_size = buffers.window_size;
  copy.sharing = true;
  copy.batch.out = out;
  // The mapped windows pack into one slot: a window and its packed bytes
  // then take about the memory that the reads take.
  copy.batch.packed = buffers.buffer;
  copy.batch.packed_room = slot_size(buffers);
  int result = size > 0 ? run_catching_map_faults(copy_windows, &copy) : 0;
  int error = errno;
  if (copy.mapped != nullptr) unmap_window(copy);
  if (result == kMapFault) {
    failure = {"read", error};
    return -1;
  }
  if (result != 0) {
    failure = copy.failure;
    return -1;
  }
  written = copy.batch.written;
  return read_and_copy(in, copy.done, size, out, buffers, bytes_read, written, failure);
}

#else  // ZAPSUB_READ_ENGINE_ONLY

// Strips the `size` bytes at `bytes` in place and starts writing what is
// left at `written` in `out`, through `write`, whose last write is done.
int strip_and_start_write(BackgroundWrite& write, int out, unsigned char* bytes, std::size_t size,
                          std::int64_t& written) {
  write.fd = out;
  write.bytes = bytes;
  write.size = strip_marks(bytes, size, bytes);
  write.offset = written;
  if (write.size > 0 && start_write(write) != 0) return -1;
  written += static_cast<std::int64_t>(write.size);
  return 0;
}

}  // namespace

int strip_copy(int in, std::int64_t size, int out, const CopyBuffers& buffers,
               std::int64_t& bytes_read, std::int64_t& written, CallFailure& failure) {
  const std::size_t slots = slot_count(buffers);
  const std::size_t slot_bytes = slot_size(buffers);
  SlotWrites slot_writes;
  written = 0;  // until the first write: the bytes shared
  std::int64_t offset = 0;  // where the next read starts
  std::int64_t next_writeback = kWritebackStep;
  // While no 0x1A has been seen, the reads fill every slot at once and are
  // only scanned, and the clean stretch is shared with the new file where
  // the file system can. That is asked at the first read, again until it
  // shares something (a read shorter than a block cannot), so that a file
  // system that refuses costs one failed call and nothing read twice, and
  // then once more at the end of the stretch.
  bool sharing = true;
  std::int64_t copied = 0;  // bytes of `in` read into the slots and written
  std::size_t slot = 0;
  int result = 0;
  while (offset < size) {
    const std::size_t span = sharing ? slots : 1;
    // A slot is filled again only once its last write is done.
    for (std::size_t i = 0; i < span; ++i) {
      if (result == 0 && finish_write(slot_writes.writes[slot + i]) != 0) {
        failure = {"write", errno};
        result = -1;
      }
    }
    if (result != 0) break;
    unsigned char* bytes = buffers.buffer + slot * slot_bytes;
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(span * slot_bytes), size - offset));
    long got = read_at(in, bytes, want, offset);
    if (got == 0) break;  // cut short meanwhile: the change check after the copy tells
    if (got < 0) {
      failure = {"read", errno};
      result = -1;
      break;
    }
    const auto count = static_cast<std::size_t>(got);
    std::size_t copy_from = 0;
    if (sharing) {
      auto* mark = static_cast<const unsigned char*>(std::memchr(bytes, 0x1A, count));
      const std::int64_t read_end = offset + got;
      const std::int64_t clean_end = mark != nullptr ? offset + (mark - bytes) : read_end;
      bool stretch_ends = mark != nullptr || read_end >= size;
      if (stretch_ends || written == 0) {
        std::int64_t shared_to = clone_range(in, out, written, clean_end);
        if (shared_to < 0) {
          if (errno != EOPNOTSUPP) {
            // The clone writes the new file's first bytes.
            failure = {"write", errno};
            result = -1;
            break;
          }
          shared_to = written;
          stretch_ends = true;
        }
        bytes_read += shared_to - written;
        written = shared_to;
      }
      if (!stretch_ends) {
        offset = read_end;
        continue;
      }
      sharing = false;
      next_writeback = (written / kWritebackStep + 1) * kWritebackStep;
      // Scanned reads that could not be shared after all are read again
      // from where the shared part ends.
      if (written < offset) {
        offset = written;
        continue;
      }
      copy_from = static_cast<std::size_t>(written - offset);
    }
    // The first bytes copied are written at once, from the slots they were
    // read into: the writes in the background need a thread of the
    // system's, which costs more than it hides on a copy this short.
    if (copied < kWriteAtOnceUpTo) {
      std::size_t kept = strip_marks(bytes + copy_from, count - copy_from, bytes + copy_from);
      // No write has gone to the background yet, so the new file's write
      // position is where its bytes end.
      if (kept > 0 && write_all(out, bytes + copy_from, kept) != 0) {
        failure = {"write", errno};
        result = -1;
        break;
      }
      written += static_cast<std::int64_t>(kept);
    } else {
      // Slot by slot, each stripped and written in the background while
      // the next are read.
      for (std::size_t at = copy_from; at < count;) {
        std::size_t index = at / slot_bytes;
        std::size_t piece_end = std::min((index + 1) * slot_bytes, count);
        if (strip_and_start_write(slot_writes.writes[slot + index], out, bytes + at,
                                  piece_end - at, written) != 0) {
          failure = {"write", errno};
          result = -1;
          break;
        }
        at = piece_end;
      }
      if (result != 0) break;
    }
    copied += static_cast<std::int64_t>(count - copy_from);
    bytes_read += static_cast<std::int64_t>(count - copy_from);
    offset += got;
    slot = (slot + (count - 1) / slot_bytes + 1) % slots;
    if (written >= next_writeback) {
      start_writeback(out);
      next_writeback = (written / kWritebackStep + 1) * kWritebackStep;
    }
  }
  // The first failure is the one told; the rest are finished all the same.
  for (BackgroundWrite& write : slot_writes.writes) {
    if (finish_write(write) != 0 && result == 0) {
      failure = {"write", errno};
      result = -1;
    }
  }
  return result;
}

#endif  // ZAPSUB_READ_ENGINE_ONLY
