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

// See worth_reading_ahead: 16 MiB.
constexpr std::int64_t kScanAheadFromBuffers = 4;

std::size_t slot_count(const CopyBuffers& buffers) {
  return std::min(kWritesInFlight, buffers.buffer_size);  // buffers of a few bytes in tests
}

std::size_t slot_size(const CopyBuffers& buffers) {
  return buffers.buffer_size / slot_count(buffers);
}

// The look for the first 0x1A reads ahead in this many pieces of the
// buffer at once, one reader each, as the machine has processors for: as
// many as memory keeps busy, none smaller than 64 KiB where the buffer
// has room, and at least one for each slot.
std::size_t scan_pieces(const CopyBuffers& buffers) {
  constexpr std::size_t kMostPieces = 8;
  constexpr std::size_t kLeastPiece = 64 << 10;
  return std::max(slot_count(buffers), std::min(kMostPieces, buffers.buffer_size / kLeastPiece));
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
  ByteSum* sum;  // the bytes the new file is made from go into it, where it is not nullptr
  bool strip;    // false: every byte is kept, 0x1A among them (a backup's copy)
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

// The look for the first 0x1A reads ahead by several readers at once where
// this many buffers at least are left to look at: on less, starting the
// readers would cost more than they save.
bool worth_reading_ahead(const CopyBuffers& buffers, std::int64_t left) {
  return left >= kScanAheadFromBuffers * static_cast<std::int64_t>(buffers.buffer_size);
}

// The shared clean start: the bytes before the first 0x1A, shared with the
// new file where the file system can, whole blocks of them, with one call
// (a file system that refuses costs that one failed call). The copy goes
// on from where the shared part ends.
int share_clean_start(const CopyJob& job, const FirstMark& first, CopyProgress& progress) {
  std::int64_t shared_to = clone_range(job.in, job.out, 0, first.at);
  if (shared_to < 0) {
    if (errno != EOPNOTSUPP) {
      // The clone writes the new file's first bytes.
      progress.failure = {"write", errno};
      return -1;
    }
    shared_to = 0;
  }
  progress.offset = shared_to;
  progress.written = shared_to;
  progress.bytes_read = shared_to;
  return 0;
}

// The look's last read where it holds the byte the copy goes on from, at
// `offset`: the copy strips it from there without reading it again. No
// bytes where it does not.
Read kept_read(const FirstMark& first, const CopyBuffers& buffers, std::int64_t offset) {
  const std::int64_t end = first.read_from + static_cast<std::int64_t>(first.read_count);
  if (offset < first.read_from || offset >= end) return {nullptr, 0, offset};
  const auto skip = static_cast<std::size_t>(offset - first.read_from);
  return {buffers.buffer + skip, first.read_count - skip, offset};
}

// Where the bytes are summed, the sum holds the look's reads but its last,
// and must come to hold what the new file is made from, read by read.
// Where the copy goes on from `from` within or past the start of the look's
// last read, that read is what it writes from there, and the bytes before
// are the look's (shared by the clone, which reads nothing): the last read
// joins the sum. Where it goes back further, reading again what the clone
// did not share, the sum starts anew from its reads, so that a change
// between the look and the copy's read of a stretch does not hide behind
// the look's bytes.
void sum_what_is_written(const CopyJob& job, const FirstMark& first, std::int64_t from) {
  if (job.sum == nullptr) return;
  if (from >= first.read_from) {
    add_to_sum(*job.sum, job.buffers.buffer, first.read_count, first.read_from);
  } else if (from == 0) {
    *job.sum = ByteSum{};
  } else {
    // Shared up to a point before the look's last read: not met where the
    // buffer holds the whole file or a multiple of any block that is
    // shared, as the repair's does; a sum of part of it would match
    // nothing, and the run ends as a changed file rather than compare less.
    job.sum->broken = true;
  }
}

// The writing of what is left of each read once stripped: at once for the
// first bytes, in the background afterwards.
struct SlotWriter {
  SlotWrites slot_writes;
  std::size_t slot = 0;     // the slot the next read fills
  std::int64_t copied = 0;  // bytes read into the slots and written from them
};

// The count of the `count` bytes at `bytes` that the new file keeps: the
// 0x1A bytes are stripped in place where the job strips.
std::size_t kept_bytes(const CopyJob& job, unsigned char* bytes, std::size_t count) {
  return job.strip ? strip_marks(bytes, count, bytes) : count;
}

// Strips the `count` bytes at `bytes` in place where the job strips, and
// starts writing what is left at `progress.written`, through `write`, whose
// last write is done.
int strip_and_start_write(BackgroundWrite& write, const CopyJob& job, unsigned char* bytes,
                          std::size_t count, CopyProgress& progress) {
  write.fd = job.out;
  write.bytes = bytes;
  write.size = kept_bytes(job, bytes, count);
  write.offset = progress.written;
  if (write.size > 0 && start_write(write) != 0) return -1;
  progress.written += static_cast<std::int64_t>(write.size);
  return 0;
}

// The next read of the copy, into the slot that the writer fills next, once
// the slot's last write is done: no bytes where the file was cut short
// meanwhile (the change check after the copy tells), `failed` with
// `progress.failure` set where a call failed.
struct NextRead {
  bool failed = false;
  Read read = {nullptr, 0, 0};
};

NextRead read_next(SlotWriter& writer, const CopyJob& job, CopyProgress& progress) {
  NextRead next;
  if (finish_write(writer.slot_writes.writes[writer.slot]) != 0) {
    progress.failure = {"write", errno};
    next.failed = true;
    return next;
  }
  const std::size_t slot_bytes = slot_size(job.buffers);
  unsigned char* bytes = job.buffers.buffer + writer.slot * slot_bytes;
  auto want = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(slot_bytes), job.size - progress.offset));
  long got = read_at(job.in, bytes, want, progress.offset);
  if (got < 0) {
    progress.failure = {"read", errno};
    next.failed = true;
    return next;
  }
  next.read = {bytes, static_cast<std::size_t>(got), progress.offset};
  if (job.sum != nullptr) add_to_sum(*job.sum, bytes, next.read.count, progress.offset);
  return next;
}

// Strips the bytes of `read` and writes what is left, then moves on to the
// next slot.
int write_stripped(SlotWriter& writer, const CopyJob& job, const Read& read, CopyProgress& progress) {
  // The first bytes are written at once: no write has gone to the
  // background yet, so the new file's write position is where its bytes
  // end. The look's last read, which may fill every slot, is among them.
  static_assert(kWriteAtOnceUpTo > 0);
  if (writer.copied < kWriteAtOnceUpTo) {
    std::size_t kept = kept_bytes(job, read.bytes, read.count);
    if (kept > 0 && write_all(job.out, read.bytes, kept) != 0) {
      progress.failure = {"write", errno};
      return -1;
    }
    progress.written += static_cast<std::int64_t>(kept);
  } else if (strip_and_start_write(writer.slot_writes.writes[writer.slot], job, read.bytes,
                                   read.count, progress) != 0) {
    // Stripped and written in the background while the next slot is read.
    progress.failure = {"write", errno};
    return -1;
  }
  writer.copied += static_cast<std::int64_t>(read.count);
  progress.bytes_read += static_cast<std::int64_t>(read.count);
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

FirstMark find_first_mark(int in, std::int64_t size, const CopyBuffers& buffers, ByteSum* sum) {
  FirstMark first;
  std::int64_t offset = 0;
  while (offset < size) {
    auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffers.buffer_size), size - offset));
    long got = read_at(in, buffers.buffer, want, offset);
    if (got < 0) {
      first.failed = true;
      first.failure = {"read", errno};
      return first;
    }
    first.read_from = offset;
    first.read_count = static_cast<std::size_t>(got);
    if (got == 0) break;  // cut short meanwhile: the change check after the look tells
    auto* mark = static_cast<const unsigned char*>(std::memchr(buffers.buffer, 0x1A, first.read_count));
    if (mark != nullptr) {
      first.found = true;
      first.at = offset + (mark - buffers.buffer);
      return first;
    }
    offset += got;
    if (offset >= size) break;  // the last read stays out of the sum, as the copy's
    if (sum != nullptr) add_to_sum(*sum, buffers.buffer, first.read_count, first.read_from);
    // Where the bytes are not summed, which takes them in their order, a
    // long clean stretch is read ahead by several readers, up to its
    // first 0x1A; the loop's own read there finds it.
    if (sum == nullptr && worth_reading_ahead(buffers, size - offset)) {
      const std::size_t pieces = scan_pieces(buffers);
      offset = scan_for_byte(in, 0x1A, offset, size, buffers.buffer, buffers.buffer_size / pieces,
                             pieces);
      first.read_count = 0;  // the readers' pieces are no read the copy can use
    }
  }
  first.at = offset;
  return first;
}

void sum_the_last_read(ByteSum* sum, const FirstMark& first, const CopyBuffers& buffers) {
  if (sum != nullptr) add_to_sum(*sum, buffers.buffer, first.read_count, first.read_from);
}

namespace {

// The copy of `job`, from where the look `first` left the buffers.
int copy_from_the_look(const CopyJob& job, const FirstMark& first, std::int64_t& bytes_read,
                       std::int64_t& written, CallFailure& failure) {
  CopyProgress progress;
  SlotWriter writer;
  WritebackPacing pacing;
  int result = share_clean_start(job, first, progress);
  if (result == 0) sum_what_is_written(job, first, progress.offset);
  restart_pacing(pacing, progress.written);
  Read read = kept_read(first, job.buffers, progress.offset);
  while (result == 0 && progress.offset < job.size) {
    if (read.count == 0) {
      NextRead next = read_next(writer, job, progress);
      if (next.failed) {
        result = -1;
        break;
      }
      if (next.read.count == 0) break;  // cut short meanwhile
      read = next.read;
    }
    if (write_stripped(writer, job, read, progress) != 0) {
      result = -1;
      break;
    }
    progress.offset += static_cast<std::int64_t>(read.count);
    read.count = 0;
    pace_writeback(pacing, job.out, progress.written);
  }
  result = finish_writes(writer, result, progress);
  bytes_read += progress.bytes_read;
  written = progress.written;
  if (result != 0) failure = progress.failure;
  return result;
}

}  // namespace

int strip_copy(int in, std::int64_t size, int out, const CopyBuffers& buffers, const FirstMark& first,
               std::int64_t& bytes_read, std::int64_t& written, CallFailure& failure,
               ByteSum* sum) {
  const CopyJob job = {in, out, size, buffers, sum, true};
  return copy_from_the_look(job, first, bytes_read, written, failure);
}

int strip_copy(int in, std::int64_t size, int out, const CopyBuffers& buffers,
               std::int64_t& bytes_read, std::int64_t& written, CallFailure& failure,
               ByteSum* sum) {
  const FirstMark first = find_first_mark(in, size, buffers, sum);
  if (first.failed) {
    written = 0;
    failure = first.failure;
    return -1;
  }
  return strip_copy(in, size, out, buffers, first, bytes_read, written, failure, sum);
}

int copy_as_is(int in, std::int64_t size, int out, const CopyBuffers& buffers, const FirstMark& first,
               std::int64_t& written, CallFailure& failure, ByteSum* sum) {
  const CopyJob job = {in, out, size, buffers, sum, false};
  std::int64_t bytes_read = 0;
  return copy_from_the_look(job, first, bytes_read, written, failure);
}
