// The file-system layer on Windows: reads, writes and flushes, and what stands
// in for the background writes, clones and leases it goes without.
#include "fs/fs.h"

#include <windows.h>

#include <cerrno>
#include <cstddef>

#include "fs/fs_windows.h"

std::int64_t file_clock_now() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  return nanoseconds_of(now);
}

// The record that has a call on a synchronous handle read or write at
// `offset` rather than at the file's position.
static OVERLAPPED at_offset(std::int64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return at;
}

long read_at(int fd, void* buffer, std::size_t size, std::int64_t offset) {
  OVERLAPPED at = at_offset(offset);
  DWORD wanted = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD got = 0;
  if (ReadFile(handle_of(fd), buffer, wanted, &got, &at)) return static_cast<long>(got);
  if (GetLastError() == ERROR_HANDLE_EOF) return 0;
  return fail_with_last_error();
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

int write_runs(int fd, const ByteRun* runs, int count) {
  // Windows gathers writes only for unbuffered, aligned files: the runs go
  // out one call each.
  for (int i = 0; i < count; ++i) {
    if (write_whole(handle_of(fd), runs[i].bytes, runs[i].size, -1) != 0) return -1;
  }
  return 0;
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

// The input's own sharing keeps other writers off; a second descriptor of
// it would keep the final rename from replacing it.
int hold_against_other_runs(int, class OpenFile&) { return 0; }

// Windows writes this file's bytes in the caller's thread: the new file is
// not opened for overlapped writes, which every other call on it would then
// have to wait for by hand. A write "in the background" is made at once.
int start_write(BackgroundWrite& write) {
  write.error = 0;
  if (write_whole(handle_of(write.fd), write.bytes, write.size, write.offset) != 0) {
    write.error = errno;
  }
  return 0;
}

int finish_write(BackgroundWrite& write) {
  if (write.error == 0) return 0;
  errno = write.error;
  write.error = 0;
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

void start_writeback(int) {}
