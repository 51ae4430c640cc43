// The copy engine: every byte of a file but its 0x1A bytes, written to
// another, with the memory it uses fixed whatever the file's size.
#include "repair/strip_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/fs.h"
#include "repair/change_check.h"
#include "repair/mark_strip.h"

namespace {

// How much is copied between two starts of writing back to the disk.
constexpr std::int64_t kWritebackStep = 8 << 20;

// A clean start being shared is scanned ahead of the copy, by several
// readers at once, where this many buffers of it at least are left to look
// at: on less, starting the readers would cost more than they save.
constexpr std::int64_t kScanAheadFromBuffers = 8;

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

// The copy's fixed facts: the two files, the size it copies and its memory.
struct CopyJob {
  int in;
  int out;
  std::int64_t size;
  const CopyBuffers& buffers;
  ByteSum* sum;  // every byte read goes into it, where it is not nullptr
};

// What the copy has done so far, which every phase moves on.
struct CopyProgress {
  std::int64_t offset = 0;      // where the next read starts
  std::int64_t written = 0;     // the bytes the new file holds
  std::int64_t bytes_read = 0;  // the bytes that went into the new file, shared or copied
  CallFailure failure;
};

// One read into the buffer: `count` bytes at `bytes`, from `offset` of the file.
struct Read {
  unsigned char* bytes;
  std::size_t count;
  std::int64_t offset;
};

// The shared clean start: the bytes before the first 0x1A, shared with the
// new file where the file system can, whole blocks of them.
struct CleanStart {
  bool sharing = true;  // no 0x1A seen yet, and no refusal to share
};

// What share_clean_stretch leaves to do with its read.
enum class SharedRead { kFailed, kDealtWith, kCopyRest, kReadAgain };
struct SharedOutcome {
  SharedRead next;
  std::size_t copy_from = 0;  // with kCopyRest: the first byte of the read still to copy
};

// Looks at `read` while `start.sharing`: where no 0x1A stands in it and the
// file goes on, the read is only scanned (kDealtWith); else the clean
// stretch is shared, and the read is copied from `copy_from` (kCopyRest)
// or, where the shared part ends before it, the copy reads again from
// there (kReadAgain). The file system is asked at the first read, again
// until it shares something (no read shorter than a block can), so that
// one that refuses costs one failed call and nothing read twice, and then
// once more at the end of the stretch.
SharedOutcome share_clean_stretch(CleanStart& start, const CopyJob& job, const Read& read,
                                  CopyProgress& progress) {
  auto* mark = static_cast<const unsigned char*>(std::memchr(read.bytes, 0x1A, read.count));
  const std::int64_t read_end = read.offset + static_cast<std::int64_t>(read.count);
  const std::int64_t clean_end = mark != nullptr ? read.offset + (mark - read.bytes) : read_end;
  bool stretch_ends = mark != nullptr || read_end >= job.size;
  if (stretch_ends || progress.written == 0) {
    std::int64_t shared_to = clone_range(job.in, job.out, progress.written, clean_end);
    if (shared_to < 0) {
      if (errno != EOPNOTSUPP) {
        // The clone writes the new file's first bytes.
        progress.failure = {"write", errno};
        return {SharedRead::kFailed};
      }
      shared_to = progress.written;
      stretch_ends = true;
    }
    progress.bytes_read += shared_to - progress.written;
    progress.written = shared_to;
  }
  if (!stretch_ends) return {SharedRead::kDealtWith};
  start.sharing = false;
  // Scanned reads that could not be shared after all are read again from
  // where the shared part ends.
  if (progress.written < read.offset) return {SharedRead::kReadAgain};
  return {SharedRead::kCopyRest, static_cast<std::size_t>(progress.written - read.offset)};
}

// The scan ahead: once the file system shares, the rest of the clean
// start needs only to be looked at, by several readers at once, up to a
// last read of the loop's own, which shares it all. Not where the bytes
// are summed: the sum takes them in their order.
void scan_ahead(const CopyJob& job, CopyProgress& progress) {
  const auto buffer_bytes = static_cast<std::int64_t>(job.buffers.buffer_size);
  if (progress.written > 0 && job.sum == nullptr &&
      job.size - progress.offset >= kScanAheadFromBuffers * buffer_bytes) {
    progress.offset = scan_for_byte(job.in, 0x1A, progress.offset, job.size - buffer_bytes,
                                    job.buffers.buffer, slot_size(job.buffers), slot_count(job.buffers));
  }
}

// The writing of what is left of each read once stripped: at once for the
// first bytes, in the background afterwards.
struct SlotWriter {
  SlotWrites slot_writes;
  std::size_t slot = 0;     // the slot the next read fills
  std::int64_t copied = 0;  // bytes read into the slots and written from them
};

// Strips the `count` bytes at `bytes` in place and starts writing what is
// left at `progress.written`, through `write`, whose last write is done.
int strip_and_start_write(BackgroundWrite& write, int out, unsigned char* bytes, std::size_t count,
                          CopyProgress& progress) {
  write.fd = out;
  write.bytes = bytes;
  write.size = strip_marks(bytes, count, bytes);
  write.offset = progress.written;
  if (write.size > 0 && start_write(write) != 0) return -1;
  progress.written += static_cast<std::int64_t>(write.size);
  return 0;
}

// Waits until the slot the next read fills is free again.
int free_next_slot(SlotWriter& writer, CopyProgress& progress) {
  if (finish_write(writer.slot_writes.writes[writer.slot]) == 0) return 0;
  progress.failure = {"write", errno};
  return -1;
}

// Strips the bytes of `read` from `copy_from` on and writes what is left,
// then moves on to the next slot.
int write_stripped(SlotWriter& writer, const CopyJob& job, const Read& read,
                   std::size_t copy_from, CopyProgress& progress) {
  // The reads that fill every slot are among the first bytes, and these
  // are written at once: no write has gone to the background yet, so the
  // new file's write position is where its bytes end.
  static_assert(kWriteAtOnceUpTo > 0);
  if (writer.copied < kWriteAtOnceUpTo) {
    unsigned char* from = read.bytes + copy_from;
    std::size_t kept = strip_marks(from, read.count - copy_from, from);
    if (kept > 0 && write_all(job.out, from, kept) != 0) {
      progress.failure = {"write", errno};
      return -1;
    }
    progress.written += static_cast<std::int64_t>(kept);
  } else if (strip_and_start_write(writer.slot_writes.writes[writer.slot], job.out, read.bytes,
                                   read.count, progress) != 0) {
    // Stripped and written in the background while the next slot is read.
    progress.failure = {"write", errno};
    return -1;
  }
  writer.copied += static_cast<std::int64_t>(read.count - copy_from);
  progress.bytes_read += static_cast<std::int64_t>(read.count - copy_from);
  writer.slot = (writer.slot + 1) % slot_count(job.buffers);
  return 0;
}

// Finishes every write still going; the first failure is the one told, the
// rest are finished all the same.
int finish_writes(SlotWriter& writer, int result, CopyProgress& progress) {
  for (BackgroundWrite& write : writer.slot_writes.writes) {
    if (finish_write(write) != 0 && result == 0) {
      progress.failure = {"write", errno};
      result = -1;
    }
  }
  return result;
}

// The write-back pacing: every kWritebackStep bytes the system is asked to
// start putting them on the disk, so that the final flush waits for less.
struct WritebackPacing {
  std::int64_t next = kWritebackStep;  // the count of bytes written that asks next
};

// Counts the steps from `written`, the bytes the new file holds now.
void restart_pacing(WritebackPacing& pacing, std::int64_t written) {
  pacing.next = (written / kWritebackStep + 1) * kWritebackStep;
}

void pace_writeback(WritebackPacing& pacing, int out, std::int64_t written) {
  if (written < pacing.next) return;
  start_writeback(out);
  restart_pacing(pacing, written);
}

}  // namespace

int strip_copy(int in, std::int64_t size, int out, const CopyBuffers& buffers,
               std::int64_t& bytes_read, std::int64_t& written, CallFailure& failure,
               ByteSum* sum) {
  const CopyJob job = {in, out, size, buffers, sum};
  CopyProgress progress;
  CleanStart start;
  SlotWriter writer;
  WritebackPacing pacing;
  const std::size_t slot_bytes = slot_size(buffers);
  int result = 0;
  while (progress.offset < size) {
    if (free_next_slot(writer, progress) != 0) {
      result = -1;
      break;
    }
    // While the clean start is looked for, nothing is written yet and a
    // read fills every slot; afterwards a read fills one, and a slot is
    // filled again only once its last write is done.
    const std::size_t span = start.sharing ? slot_count(buffers) : 1;
    unsigned char* bytes = buffers.buffer + writer.slot * slot_bytes;
    auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(span * slot_bytes), size - progress.offset));
    long got = read_at(in, bytes, want, progress.offset);
    if (got == 0) break;  // cut short meanwhile: the change check after the copy tells
    if (got < 0) {
      progress.failure = {"read", errno};
      result = -1;
      break;
    }
    const Read read = {bytes, static_cast<std::size_t>(got), progress.offset};
    if (sum != nullptr) add_to_sum(*sum, read.bytes, read.count, read.offset);
    std::size_t copy_from = 0;
    if (start.sharing) {
      SharedOutcome shared = share_clean_stretch(start, job, read, progress);
      if (shared.next == SharedRead::kFailed) {
        result = -1;
        break;
      }
      if (shared.next == SharedRead::kDealtWith) {
        progress.offset += got;
        scan_ahead(job, progress);
        continue;
      }
      restart_pacing(pacing, progress.written);
      if (shared.next == SharedRead::kReadAgain) {
        progress.offset = progress.written;
        continue;
      }
      copy_from = shared.copy_from;
    }
    if (write_stripped(writer, job, read, copy_from, progress) != 0) {
      result = -1;
      break;
    }
    progress.offset += got;
    pace_writeback(pacing, out, progress.written);
  }
  result = finish_writes(writer, result, progress);
  bytes_read += progress.bytes_read;
  written = progress.written;
  if (result != 0) failure = progress.failure;
  return result;
}
