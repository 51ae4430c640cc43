// The change check of the repair.
#include "repair/change_check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

bool entry_matches(const OpenFolder& folder, const char* name, const FileStatus& file,
                   bool change_time_too) {
  FileStatus now;
  return query_entry(folder, name, now) == 0 && !now.is_link && same_file(now, file) &&
         now.size == file.size && now.modified_ns == file.modified_ns &&
         (!change_time_too || now.changed_ns == file.changed_ns);
}

// Mixes `length` bytes into the four lanes of a checksum, 32 at a time so
// that it keeps up with the reads; the tail byte by byte.
void mix_bytes(const unsigned char* bytes, std::size_t length, std::uint64_t lanes[4]) {
  constexpr std::uint64_t kPrime = 0x9E3779B97F4A7C15u;
  std::size_t at = 0;
  for (; at + 32 <= length; at += 32) {
    for (int lane = 0; lane < 4; ++lane) {
      std::uint64_t word;
      std::memcpy(&word, bytes + at + 8 * lane, sizeof word);
      lanes[lane] = (lanes[lane] ^ word) * kPrime;
      lanes[lane] ^= lanes[lane] >> 29;
    }
  }
  for (; at < length; ++at) lanes[at % 4] = (lanes[at % 4] ^ bytes[at]) * kPrime;
}

// A checksum of the first `size` bytes of the open file `fd`, read through
// the copy's buffer.
int checksum_file(int fd, std::int64_t size, const CopyBuffers& buffers, std::uint64_t& sum) {
  std::uint64_t lanes[4] = {1, 2, 3, 4};
  std::int64_t offset = 0;
  while (offset < size) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffers.buffer_size), size - offset));
    long got = read_at(fd, buffers.buffer, want, offset);
    if (got < 0) return -1;
    if (got == 0) break;
    mix_bytes(buffers.buffer, static_cast<std::size_t>(got), lanes);
    offset += got;
  }
  // The count read counts too: a file cut short must not match.
  sum = (lanes[0] ^ (lanes[1] << 1) ^ (lanes[2] << 2) ^ (lanes[3] << 3)) +
        static_cast<std::uint64_t>(offset);
  return 0;
}

}  // namespace

int watch_for_change(ChangeCheck& check, int fd) {
  check.watched = watch_for_writers(fd) == 0;
  return !check.watched && errno == EAGAIN ? -1 : 0;
}

int note_before_copy(ChangeCheck& check, int fd, const FileStatus& before,
                     const CopyBuffers& buffers) {
  if (check.watched) return 0;
  return checksum_file(fd, before.size, buffers, check.sum_before);
}

bool changed_since(const ChangeCheck& check, int fd, const OpenFolder& folder, const char* name,
                   const FileStatus& before, const CopyBuffers& buffers) {
  if (!entry_is_unchanged(folder, name, before)) return true;
  if (check.watched && writers_came(fd)) return true;
  if (check.watched) return false;
  std::uint64_t sum_after = 0;
  return checksum_file(fd, before.size, buffers, sum_after) != 0 || sum_after != check.sum_before;
}

bool is_the_file_measured(const FileStatus& measured, const FileStatus& opened) {
  // Where the look by name could not tell which file it found (Windows,
  // where it could not be opened), its size and times tell.
  bool identified = measured.device != 0 || measured.file_number != 0;
  bool changes_dated = measured.changed_ns != 0 && opened.changed_ns != 0;
  return (!identified || same_file(measured, opened)) && measured.size == opened.size &&
         measured.modified_ns == opened.modified_ns &&
         (!changes_dated || measured.changed_ns == opened.changed_ns);
}

bool entry_is_original(const OpenFolder& folder, const char* name, const FileStatus& file) {
  return entry_matches(folder, name, file, false);
}

bool entry_is_unchanged(const OpenFolder& folder, const char* name, const FileStatus& file) {
  return entry_matches(folder, name, file, true);
}
