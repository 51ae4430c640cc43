// The change check of the repair.
#include "repair/change_check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

bool status_matches(const FileStatus& now, const FileStatus& file, bool change_time_too) {
  return !now.is_link && same_file(now, file) && now.size == file.size &&
         now.modified_ns == file.modified_ns &&
         (!change_time_too || now.changed_ns == file.changed_ns);
}

bool entry_matches(const OpenFolder& folder, const char* name, const FileStatus& file,
                   bool change_time_too) {
  FileStatus now;
  return query_entry(folder, name, now) == 0 && status_matches(now, file, change_time_too);
}

constexpr std::uint64_t kPrime = 0x9E3779B97F4A7C15u;

// Mixes the 32 bytes at `block` into the four lanes, a word each.
void mix_block(const unsigned char* block, std::uint64_t lanes[4]) {
  for (int lane = 0; lane < 4; ++lane) {
    std::uint64_t word;
    std::memcpy(&word, block + 8 * lane, sizeof word);
    lanes[lane] = (lanes[lane] ^ word) * kPrime;
    lanes[lane] ^= lanes[lane] >> 29;
  }
}

// A checksum of the first `size` bytes of the open file `fd`, read through
// the copy's buffer.
int sum_file(int fd, std::int64_t size, const CopyBuffers& buffers, ByteSum& sum) {
  std::int64_t offset = 0;
  while (offset < size) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffers.buffer_size), size - offset));
    long got = read_at(fd, buffers.buffer, want, offset);
    if (got < 0) return -1;
    if (got == 0) break;
    add_to_sum(sum, buffers.buffer, static_cast<std::size_t>(got), offset);
    offset += got;
  }
  return 0;
}

}  // namespace

int watch_for_change(ChangeCheck& check, int fd) {
  check.watched = watch_for_writers(fd) == 0;
  if (check.watched) return 0;
  if (errno == EAGAIN) return -1;
  // No lease: the writers that can be seen are looked for instead.
  if (writers_seen(fd)) {
    errno = EAGAIN;
    return -1;
  }
  return 0;
}

bool writers_since(const ChangeCheck& check, int fd) {
  return check.watched ? writers_came(fd) : writers_seen(fd);
}

void add_to_sum(ByteSum& sum, const unsigned char* bytes, std::size_t count, std::int64_t offset) {
  if (offset > sum.summed_to) sum.broken = true;
  std::int64_t end = offset + static_cast<std::int64_t>(count);
  if (sum.broken || end <= sum.summed_to) return;
  auto skip = static_cast<std::size_t>(sum.summed_to - offset);
  bytes += skip;
  count -= skip;
  sum.summed_to = end;
  // A block begun by an earlier piece is filled first; then whole blocks
  // from where they lie; the rest waits for the next piece.
  if (sum.pending_size > 0) {
    std::size_t fill = std::min(count, sizeof sum.pending - sum.pending_size);
    std::memcpy(sum.pending + sum.pending_size, bytes, fill);
    sum.pending_size += fill;
    bytes += fill;
    count -= fill;
    if (sum.pending_size < sizeof sum.pending) return;
    mix_block(sum.pending, sum.lanes);
    sum.pending_size = 0;
  }
  for (; count >= sizeof sum.pending; bytes += sizeof sum.pending, count -= sizeof sum.pending) {
    mix_block(bytes, sum.lanes);
  }
  std::memcpy(sum.pending, bytes, count);
  sum.pending_size = count;
}

std::uint64_t sum_value(const ByteSum& sum) {
  std::uint64_t lanes[4] = {sum.lanes[0], sum.lanes[1], sum.lanes[2], sum.lanes[3]};
  for (std::size_t at = 0; at < sum.pending_size; ++at) {
    lanes[at % 4] = (lanes[at % 4] ^ sum.pending[at]) * kPrime;
  }
  // The count counts too: a file cut short must not match.
  return (lanes[0] ^ (lanes[1] << 1) ^ (lanes[2] << 2) ^ (lanes[3] << 3)) +
         static_cast<std::uint64_t>(sum.summed_to);
}

ByteSum* sum_for_the_copy(ChangeCheck& check) { return check.watched ? nullptr : &check.copied; }

bool bytes_changed_since(const ChangeCheck& check, int fd, const FileStatus& before,
                         const CopyBuffers& buffers) {
  if (check.watched) return false;
  ByteSum now;
  return check.copied.broken || sum_file(fd, before.size, buffers, now) != 0 ||
         sum_value(now) != sum_value(check.copied);
}

bool changed_since(const ChangeCheck& check, int fd, const OpenFolder& folder, const char* name,
                   const FileStatus& before) {
  return !entry_is_unchanged(folder, name, before) || writers_since(check, fd);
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

bool entry_status_is_unchanged(const FileStatus& entry, const FileStatus& file) {
  return status_matches(entry, file, true);
}
