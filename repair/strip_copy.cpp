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

// The clean start of the file, before its first 0x1A, shared with the new
// file where the file system can.
struct CleanStart {
  bool sharing = true;  // no 0x1A seen yet, and no refusal to share
};

// Looks at a read of `count` bytes at `offset` while `start.sharing`: where
// no 0x1A stands in it and the file goes on, the read is only scanned
// (kDealtWith); else the clean stretch is shared, and the read is copied
// from `copy_from` (kCopyRest) or, where the shared part ends before it, the
// copy reads again from there (kReadAgain). The file system is asked at
// the first read, again until it shares something (no read shorter than a
// block can), so that one that refuses costs one failed call and nothing
// read twice, and then once more at the end of the stretch. `written`, the
// bytes the new file holds, grows by the bytes shared.
enum class SharedRead { kFailed, kDealtWith, kCopyRest, kReadAgain };
SharedRead share_clean_stretch(CleanStart& start, int in, int out, const unsigned char* bytes,
                               std::size_t count, std::int64_t offset, std::int64_t size,
                               std::int64_t& bytes_read, std::int64_t& written,
                               std::size_t& copy_from, CallFailure& failure) {
  auto* mark = static_cast<const unsigned char*>(std::memchr(bytes, 0x1A, count));
  const std::int64_t read_end = offset + static_cast<std::int64_t>(count);
  const std::int64_t clean_end = mark != nullptr ? offset + (mark - bytes) : read_end;
  bool stretch_ends = mark != nullptr || read_end >= size;
  if (stretch_ends || written == 0) {
    std::int64_t shared_to = clone_range(in, out, written, clean_end);
    if (shared_to < 0) {
      if (errno != EOPNOTSUPP) {
        // The clone writes the new file's first bytes.
        failure = {"write", errno};
        return SharedRead::kFailed;
      }
      shared_to = written;
      stretch_ends = true;
    }
    bytes_read += shared_to - written;
    written = shared_to;
  }
  if (!stretch_ends) return SharedRead::kDealtWith;
  start.sharing = false;
  // Scanned reads that could not be shared after all are read again from
  // where the shared part ends.
  if (written < offset) return SharedRead::kReadAgain;
  copy_from = static_cast<std::size_t>(written - offset);
  return SharedRead::kCopyRest;
}

}  // namespace

int strip_copy(int in, std::int64_t size, int out, const CopyBuffers& buffers,
               std::int64_t& bytes_read, std::int64_t& written, CallFailure& failure,
               ByteSum* sum) {
  const std::size_t slots = slot_count(buffers);
  const std::size_t slot_bytes = slot_size(buffers);
  SlotWrites slot_writes;
  CleanStart start;
  written = 0;
  std::int64_t offset = 0;  // where the next read starts
  std::int64_t copied = 0;  // bytes read into the slots and written from them
  std::int64_t next_writeback = kWritebackStep;
  std::size_t slot = 0;
  int result = 0;
  while (offset < size) {
    // While the clean start is looked for, nothing is written yet and a
    // read fills every slot; afterwards a read fills one, and a slot is
    // filled again only once its last write is done.
    const std::size_t span = start.sharing ? slots : 1;
    if (finish_write(slot_writes.writes[slot]) != 0) {
      failure = {"write", errno};
      result = -1;
      break;
    }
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
    if (sum != nullptr) add_to_sum(*sum, bytes, count, offset);
    std::size_t copy_from = 0;
    if (start.sharing) {
      SharedRead shared = share_clean_stretch(start, in, out, bytes, count, offset, size,
                                              bytes_read, written, copy_from, failure);
      if (shared == SharedRead::kFailed) {
        result = -1;
        break;
      }
      if (shared == SharedRead::kDealtWith) {
        offset += got;
        // Once the file system shares, the rest of the clean start needs
        // only to be looked at, up to a last read of the loop's own, which
        // shares it all. Not where the bytes are summed: the sum takes them
        // in their order.
        const auto buffer_bytes = static_cast<std::int64_t>(buffers.buffer_size);
        if (written > 0 && sum == nullptr && size - offset >= kScanAheadFromBuffers * buffer_bytes) {
          offset = scan_for_byte(in, 0x1A, offset, size - buffer_bytes, buffers.buffer, slot_bytes, slots);
        }
        continue;
      }
      next_writeback = (written / kWritebackStep + 1) * kWritebackStep;
      if (shared == SharedRead::kReadAgain) {
        offset = written;
        continue;
      }
    }
    // The reads that fill every slot are among the first bytes, and these
    // are written at once: no write has gone to the background yet, so the
    // new file's write position is where its bytes end.
    static_assert(kWriteAtOnceUpTo > 0);
    if (copied < kWriteAtOnceUpTo) {
      std::size_t kept = strip_marks(bytes + copy_from, count - copy_from, bytes + copy_from);
      if (kept > 0 && write_all(out, bytes + copy_from, kept) != 0) {
        failure = {"write", errno};
        result = -1;
        break;
      }
      written += static_cast<std::int64_t>(kept);
    } else {
      // Stripped and written in the background while the next slot is read.
      if (strip_and_start_write(slot_writes.writes[slot], out, bytes, count, written) != 0) {
        failure = {"write", errno};
        result = -1;
        break;
      }
    }
    copied += static_cast<std::int64_t>(count - copy_from);
    bytes_read += static_cast<std::int64_t>(count - copy_from);
    offset += got;
    slot = (slot + 1) % slots;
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
