// The file-system layer on Windows: reads, writes and flushes, the background
// writes of a writer thread, and what stands in for the clones and leases it
// goes without.
#include "fs/fs.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "fs/fs_windows.h"

// The record that has a call on a synchronous handle read or write at
// `offset` rather than at the file's position.
static OVERLAPPED at_offset(std::int64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return at;
}

namespace {

// Where a call of this file left a descriptor's file position, for the
// next call to read or write there without an OVERLAPPED record: with one,
// wine makes a round trip to its server for every call, to post a
// completion that nobody waits for. A read or write on a synchronous handle
// leaves the position where its bytes end, with a record or without. Known
// only to the calls of the main thread; anything else that may move it
// forgets it (forget_file_position).
struct KnownPosition {
  int fd = -1;
  std::int64_t at = 0;

  bool is(int other_fd, std::int64_t offset) const { return fd == other_fd && at == offset; }
  void forget(int other_fd) {
    if (fd == other_fd) fd = -1;
  }
};
KnownPosition last_read;   // where read_at's last read ended
KnownPosition last_write;  // where the last background write will have ended

// Forgets where the calls of this file left the file position of `fd`,
// before anything else moves it or the descriptor goes.
void forget_file_position(int fd) {
  last_read.forget(fd);
  last_write.forget(fd);
}

}  // namespace

int close_file(int fd) {
  // The number may come back for another file.
  forget_file_position(fd);
  return _close(fd);
}

long read_at(int fd, void* buffer, std::size_t size, std::int64_t offset) {
  HANDLE file = handle_of(fd);
  DWORD wanted = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD got = 0;
  OVERLAPPED at = at_offset(offset);
  bool at_position = last_read.is(fd, offset);
  last_read.forget(fd);
  last_write.forget(fd);
  if (!ReadFile(file, buffer, wanted, &got, at_position ? nullptr : &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return fail_with_last_error();
  }
  last_read = {fd, offset + got};
  return static_cast<long>(got);
}

// Writes all `size` bytes at `offset`, or at the file's position where
// `offset` is below 0, with the rules of write_all.
static int write_whole(HANDLE file, const unsigned char* bytes, std::size_t size,
                       std::int64_t offset) {
  while (size > 0) {
    OVERLAPPED at = at_offset(offset);
    DWORD wanted = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD put = 0;
    if (!WriteFile(file, bytes, wanted, &put, offset >= 0 ? &at : nullptr)) {
      return fail_with_last_error();
    }
    if (put == 0) {
      errno = ENOSPC;
      return -1;
    }
    bytes += put;
    size -= put;
    if (offset >= 0) offset += put;
  }
  return 0;
}

// Runs this short, or shorter, are gathered into one write: the result
// file's record comes in some twenty pieces, each a call of its own
// otherwise, and each call a file system's and a scanner's work.
constexpr std::size_t kGatheredWrite = 4096;

int write_runs(int fd, const ByteRun* runs, int count) {
  // Windows gathers writes only for unbuffered, aligned files: short runs
  // are copied together here, longer ones go out one call each.
  forget_file_position(fd);
  HANDLE file = handle_of(fd);
  unsigned char gathered[kGatheredWrite];
  std::size_t held = 0;
  for (int i = 0; i < count; ++i) {
    if (runs[i].size == 0) continue;
    if (held + runs[i].size > sizeof gathered && held > 0) {
      if (write_whole(file, gathered, held, -1) != 0) return -1;
      held = 0;
    }
    if (runs[i].size > sizeof gathered) {
      if (write_whole(file, runs[i].bytes, runs[i].size, -1) != 0) return -1;
      continue;
    }
    std::memcpy(gathered + held, runs[i].bytes, runs[i].size);
    held += runs[i].size;
  }
  return held > 0 ? write_whole(file, gathered, held, -1) : 0;
}

int cut_file(int fd, std::int64_t size) {
  FILE_END_OF_FILE_INFO end = {};
  end.EndOfFile.QuadPart = size;
  if (SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &end, sizeof end)) return 0;
  return fail_with_last_error();
}

int write_all_at(int fd, const void* bytes, std::size_t size, std::int64_t offset) {
  return write_whole(handle_of(fd), static_cast<const unsigned char*>(bytes), size, offset);
}

int flush_to_disk(int fd) {
  if (FlushFileBuffers(handle_of(fd))) return 0;
  return fail_with_last_error();
}

// Windows has no flush of a folder; the renames are written through.
int flush_folder(const OpenFolder&) { return 0; }

// The input is opened without write sharing: no other program can write to
// it while the run holds it.
int watch_for_writers(int) { return 0; }
bool writers_came(int) { return false; }
bool writers_seen(int) { return false; }

// The input's own sharing keeps other writers off; a second descriptor of
// it would keep the final rename from replacing it.
int hold_against_other_runs(int, class OpenFile&) { return 0; }

// A handle that asks for deletion: every later open must let others
// delete the file, which a scanner's open that shares only reading does
// not, so it fails; the tool's own opens share everything.
int hold_off_other_openers(int fd, class OpenFile& holder) {
  holder.reset(-1);
  ScopedHandle held(ReOpenFile(handle_of(fd), DELETE, kShareAll, 0));
  if (!held.is_valid()) return fail_with_last_error();
  int held_fd = descriptor_of(held, _O_RDONLY);
  if (held_fd < 0) return -1;
  holder.reset(held_fd);
  return 0;
}

namespace {

// The background writes go to one writer thread of this layer's, made at
// the first and kept for the process's life, which makes them in the order
// they were started; the caller reads and strips the next bytes meanwhile.
// The new file is not opened for overlapped writes, which every other call
// on it would then have to wait for by hand, and under wine would cost an
// event and a server round trip each. The lock guards the queue and each
// queued write's running and error.
struct QueuedWrite {
  BackgroundWrite* next = nullptr;
  bool at_position = false;  // the file's position is where its bytes go
};
static_assert(sizeof(QueuedWrite) <= sizeof BackgroundWrite::system_record);

QueuedWrite& queued(BackgroundWrite& write) {
  return *std::launder(reinterpret_cast<QueuedWrite*>(write.system_record));
}

SRWLOCK writer_lock = SRWLOCK_INIT;
CONDITION_VARIABLE writes_queued = CONDITION_VARIABLE_INIT;
CONDITION_VARIABLE write_done = CONDITION_VARIABLE_INIT;
BackgroundWrite* first_queued = nullptr;
BackgroundWrite* last_queued = nullptr;
bool writer_started = false;
bool writer_failed = false;  // no thread could be made: writes are made at once

// Makes the write `write` describes, at its offset or at the file's
// position where it is known to be there; gives its errno, or 0.
int make_write(BackgroundWrite& write, bool at_position) {
  std::int64_t offset = at_position ? -1 : write.offset;
  return write_whole(handle_of(write.fd), write.bytes, write.size, offset) == 0 ? 0 : errno;
}

DWORD WINAPI write_in_background(void*) {
  // After a failed write the file's position is not known: the writes
  // queued behind it on that file are made at their offsets.
  int lost_fd = -1;
  AcquireSRWLockExclusive(&writer_lock);
  for (;;) {
    while (first_queued == nullptr) {
      SleepConditionVariableSRW(&writes_queued, &writer_lock, INFINITE, 0);
    }
    BackgroundWrite& write = *first_queued;
    first_queued = queued(write).next;
    if (first_queued == nullptr) last_queued = nullptr;
    bool at_position = queued(write).at_position && write.fd != lost_fd;
    ReleaseSRWLockExclusive(&writer_lock);
    int error = make_write(write, at_position);
    if (error != 0) lost_fd = write.fd;
    AcquireSRWLockExclusive(&writer_lock);
    write.error = error;
    write.running = false;
    WakeAllConditionVariable(&write_done);
  }
}

// True once the writer thread runs; false where none can be made.
bool writer_runs() {
  if (!writer_started && !writer_failed) {
    HANDLE thread = CreateThread(nullptr, 64 * 1024, write_in_background, nullptr,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    writer_started = thread != nullptr;
    writer_failed = thread == nullptr;
    if (thread != nullptr) CloseHandle(thread);
  }
  return writer_started;
}

}  // namespace

int start_write(BackgroundWrite& write) {
  write.error = 0;
  write.running = false;
  // The write goes where the last one on the file ended, or is made at
  // its offset; reads of the file meanwhile are not allowed.
  bool at_position = last_write.is(write.fd, write.offset);
  last_read.forget(write.fd);
  last_write = {write.fd, write.offset + static_cast<std::int64_t>(write.size)};
  if (!writer_runs()) {
    write.error = make_write(write, at_position);
    last_write.forget(write.fd);
    return 0;
  }
  new (write.system_record) QueuedWrite{nullptr, at_position};
  AcquireSRWLockExclusive(&writer_lock);
  write.running = true;
  if (last_queued != nullptr) {
    queued(*last_queued).next = &write;
  } else {
    first_queued = &write;
  }
  last_queued = &write;
  ReleaseSRWLockExclusive(&writer_lock);
  WakeConditionVariable(&writes_queued);
  return 0;
}

int finish_write(BackgroundWrite& write) {
  AcquireSRWLockExclusive(&writer_lock);
  while (write.running) SleepConditionVariableSRW(&write_done, &writer_lock, INFINITE, 0);
  int error = write.error;
  write.error = 0;
  ReleaseSRWLockExclusive(&writer_lock);
  if (error == 0) return 0;
  // The file's position is not known after a failed write.
  last_write.forget(write.fd);
  errno = error;
  return -1;
}

std::size_t page_size() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

// Block cloning (FSCTL_DUPLICATE_EXTENTS_TO_FILE) is for ReFS alone: the
// copy does it all.
std::int64_t clone_range(int, int, std::int64_t, std::int64_t) {
  errno = EOPNOTSUPP;
  return -1;
}

// Only a shared stretch is worth scanning ahead of the copy, and nothing
// is shared here.
std::int64_t scan_for_byte(int, unsigned char, std::int64_t from, std::int64_t, unsigned char*,
                           std::size_t, std::size_t) {
  return from;
}

void start_writeback(int) {}
