#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>
#include <string>

#include "fs/fs.h"
#include "repair/change_check.h"
#include "repair/strip_copy.h"
#include "tests/samples.h"
#include "tests/scratch_mount.h"

// The copy with buffers of a few bytes, against the plain definition: marks
// at and around the page edges, short and long runs between them, dense and
// sparse marks.
TEST(StripCopy, PageEdgesBuffersAndCounts) {
  ScratchDir dir;
  const std::size_t page = page_size();
  std::mt19937 random(7);
  for (std::size_t buffer_size : {1u, 3u, 300u, 5000u}) {
    for (int trial = 0; trial < 24; ++trial) {
      unsigned one_in = trial % 3 == 0 ? 2 : trial % 3 == 1 ? 40 : 700;
      std::size_t length = trial < 4 ? page * (trial + 1) + (trial % 2) - 1 : random() % (3 * page + 10);
      std::string bytes;
      for (std::size_t i = 0; i < length; ++i) {
        bytes += random() % one_in == 0 ? '\x1A' : static_cast<char>('a' + random() % 26);
      }
      for (std::size_t edge = page - 1; edge <= page + 1 && edge < length; ++edge) bytes[edge] = '\x1A';
      SCOPED_TRACE("length " + std::to_string(length) + ", one mark in " + std::to_string(one_in) +
                   ", buffer " + std::to_string(buffer_size));
      dir.write("in", bytes);
      int in = open(dir.at("in").c_str(), O_RDONLY);
      int out = open(dir.at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      std::int64_t bytes_read = 0;
      std::int64_t written = 0;
      CallFailure failure;
      std::string buffer(buffer_size, '\0');
      const CopyBuffers buffers = {reinterpret_cast<unsigned char*>(buffer.data()), buffer_size};
      ASSERT_EQ(strip_copy(in, static_cast<std::int64_t>(bytes.size()), out, buffers, bytes_read, written, failure), 0);
      close(in);
      close(out);
      EXPECT_EQ(dir.read("out"), without_marks(bytes));
      EXPECT_EQ(bytes_read, static_cast<std::int64_t>(bytes.size()));
      EXPECT_EQ(written, static_cast<std::int64_t>(without_marks(bytes).size()));
    }
  }
}

TEST(StripCopy, ReportsTheFailingCall) {
  ScratchDir dir;
  dir.write("in", "abc\x1A");
  int in = open(dir.at("in").c_str(), O_RDONLY);
  int read_only = open(dir.at("in").c_str(), O_RDONLY);
  int write_only = open(dir.at("out").c_str(), O_WRONLY | O_CREAT, 0600);
  unsigned char buffer[8];
  const CopyBuffers buffers = {buffer, sizeof buffer};
  struct Case {
    int in;
    int out;
    const char* call;
  } cases[] = {{in, read_only, "write"}, {write_only, write_only, "read"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    std::int64_t bytes_read = 0;
    std::int64_t written = 0;
    CallFailure failure;
    EXPECT_EQ(strip_copy(c.in, 4, c.out, buffers, bytes_read, written, failure), -1);
    EXPECT_STREQ(failure.call, c.call);
    EXPECT_EQ(failure.error, EBADF);
  }
  close(in);
  close(read_only);
  close(write_only);
}

// Copies with every place of the first 0x1A around the blocks, through
// buffers smaller than a block, of four blocks and of neither a block nor a
// multiple of one, on the mount `place`; the whole blocks before the first
// mark are shared where `shares`, and nothing is otherwise.
static void copy_around_the_first_mark(const ScratchMount& place, bool shares) {
  const std::int64_t block = 4096;  // mkfs.xfs's default, and the page size here
  const auto size = static_cast<std::size_t>(8 * block + 100);
  struct Case {
    const char* what;
    std::int64_t first_mark;  // -1 for none
  } cases[] = {
      {"at offset 0", 0},
      {"inside the first block", 100},
      {"a byte before a block boundary", block - 1},
      {"at a block boundary", block},
      {"a byte after a block boundary", block + 1},
      {"some windows in", 5 * block + 3},
      {"in the last block", 8 * block + 50},
      {"none at all", -1},
  };
  for (std::size_t buffer_size : {300u, 4 * 4096u, 3 * 4096u + 100}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", a buffer of " + std::to_string(buffer_size) + " bytes");
      std::string bytes;
      for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>('a' + (i / 7 + i / 4096) % 26);
      std::int64_t clean = c.first_mark >= 0 ? c.first_mark : static_cast<std::int64_t>(size);
      if (c.first_mark >= 0) {
        bytes[static_cast<std::size_t>(c.first_mark)] = '\x1A';
        // Later marks, which the rest of the copy must drop.
        for (std::int64_t later : {6 * block + 9, 8 * block + 99}) {
          if (later > c.first_mark) bytes[static_cast<std::size_t>(later)] = '\x1A';
        }
      }
      int in = open(place.at("in").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      ASSERT_EQ(write_all(in, bytes.data(), bytes.size()), 0);
      int out = open(place.at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      std::int64_t bytes_read = 0;
      std::int64_t written = 0;
      CallFailure failure;
      std::vector<unsigned char> buffer(buffer_size);
      const CopyBuffers buffers = {buffer.data(), buffer.size()};
      ASSERT_EQ(strip_copy(in, static_cast<std::int64_t>(size), out, buffers, bytes_read, written, failure), 0);
      close(in);
      close(out);
      EXPECT_TRUE(place.read("out") == without_marks(bytes));
      EXPECT_EQ(written, static_cast<std::int64_t>(without_marks(bytes).size()));
      EXPECT_EQ(bytes_read, static_cast<std::int64_t>(size));
      std::int64_t shared = shared_storage_bytes(place.at("out"));
      if (shares) {
        EXPECT_EQ(shared, clean / block * block);
      } else {
        EXPECT_LE(shared, 0);  // -1 where the file system cannot say
      }
    }
  }
}

TEST(StripCopy, SharesTheBlocksBeforeTheFirstMarkOnXfs) {
  ASSERT_EQ(page_size(), 4096u) << "the cases are laid out for pages of 4 KiB";
  ScratchMount xfs("xfs");
  if (!xfs.mounted()) GTEST_SKIP() << xfs.why_not();
  copy_around_the_first_mark(xfs, true);
}

// Where storage cannot be shared the copy goes on as if nothing was tried.
TEST(StripCopy, CopiesAllWhereNothingCanBeShared) {
  ASSERT_EQ(page_size(), 4096u) << "the cases are laid out for pages of 4 KiB";
  std::string not_here;
  for (const char* type : {"ext4", "tmpfs"}) {
    SCOPED_TRACE(type);
    ScratchMount place(type);
    if (!place.mounted()) {
      not_here += place.why_not() + "; ";
      continue;
    }
    copy_around_the_first_mark(place, false);
  }
  if (!not_here.empty()) GTEST_SKIP() << not_here;
}

namespace {

std::uint64_t sum_of(const std::string& bytes) {
  ByteSum sum;
  add_to_sum(sum, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0);
  return sum_value(sum);
}

}  // namespace

// Where the bytes are summed, the sum is of the bytes the copy made the new
// file from, whatever stretch the look read before: a byte changed between
// the look and the copy is in the sum as the copy read it, where the copy
// reads it again, and as the look read it where the copy writes from the
// look's last read. A look that finds none, its last read added, sums the
// whole file.
TEST(StripCopy, TheSumIsOfWhatTheCopyWroteFrom) {
  ScratchDir dir;
  std::string original(1000, 'a');
  for (std::size_t at = 0; at < original.size(); ++at) original[at] = static_cast<char>('a' + at % 23);
  original[700] = '\x1A';
  original[950] = '\x1A';
  std::string changed = original;
  changed[5] = 'Q';
  struct Case {
    const char* what;
    std::size_t buffer_size;
    bool change_after_look;
    bool copy_reads_it_again;  // the look's first read is not its last
  } cases[] = {
      {"reads of 300 bytes, nothing changed", 300, false, true},
      {"reads of 300 bytes, a byte changed after the look", 300, true, true},
      {"one read, a byte changed after the look", 2000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("in", original);
    int in = open(dir.at("in").c_str(), O_RDWR);
    int out = open(dir.at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(in, 0);
    std::vector<unsigned char> buffer(c.buffer_size);
    const CopyBuffers buffers = {buffer.data(), buffer.size()};
    ByteSum sum;
    const auto size = static_cast<std::int64_t>(original.size());
    const FirstMark first = find_first_mark(in, size, buffers, &sum);
    ASSERT_TRUE(first.found);
    EXPECT_EQ(first.at, 700);
    if (c.change_after_look) {
      ASSERT_EQ(pwrite(in, "Q", 1, 5), 1);
    }
    std::int64_t bytes_read = 0;
    std::int64_t written = 0;
    CallFailure failure;
    ASSERT_EQ(strip_copy(in, size, out, buffers, first, bytes_read, written, failure, &sum), 0);
    close(in);
    close(out);
    const std::string& copied_from = c.change_after_look && c.copy_reads_it_again ? changed : original;
    EXPECT_EQ(dir.read("out"), without_marks(copied_from));
    EXPECT_FALSE(sum.broken);
    EXPECT_EQ(sum_value(sum), sum_of(copied_from));
  }

  // Nothing to drop: the look alone reads the file.
  const std::string clean = without_marks(original);
  dir.write("in", clean);
  int in = open(dir.at("in").c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  std::vector<unsigned char> buffer(300);
  const CopyBuffers buffers = {buffer.data(), buffer.size()};
  ByteSum sum;
  const FirstMark first = find_first_mark(in, static_cast<std::int64_t>(clean.size()), buffers, &sum);
  close(in);
  EXPECT_FALSE(first.found);
  sum_the_last_read(&sum, first, buffers);
  EXPECT_EQ(sum_value(sum), sum_of(clean));
}

// The copy that keeps every byte, as a backup's does, against the plain
// definition: after a look that found no 0x1A, whose last read it writes
// from, and with nothing read before it, 0x1A bytes and all, through
// buffers of a few bytes and of more than the file.
TEST(StripCopy, CopyAsIsKeepsEveryByte) {
  ScratchDir dir;
  const std::size_t page = page_size();
  std::mt19937 random(11);
  for (std::size_t buffer_size : {1u, 3u, 300u, 5000u, 20000u}) {
    for (bool after_a_look : {true, false}) {
      std::string bytes;
      for (std::size_t i = 0; i < 3 * page + 10; ++i) {
        bool mark = !after_a_look && random() % 40 == 0;
        bytes += mark ? '\x1A' : static_cast<char>('a' + random() % 26);
      }
      SCOPED_TRACE("buffer " + std::to_string(buffer_size) + (after_a_look ? ", after a look" : ""));
      dir.write("in", bytes);
      int in = open(dir.at("in").c_str(), O_RDONLY);
      int out = open(dir.at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(in, 0);
      std::vector<unsigned char> buffer(buffer_size);
      const CopyBuffers buffers = {buffer.data(), buffer.size()};
      const auto size = static_cast<std::int64_t>(bytes.size());
      FirstMark first;
      first.at = size;
      if (after_a_look) {
        first = find_first_mark(in, size, buffers);
        ASSERT_FALSE(first.found);
      }
      std::int64_t written = 0;
      CallFailure failure;
      ASSERT_EQ(copy_as_is(in, size, out, buffers, first, written, failure), 0);
      close(in);
      close(out);
      EXPECT_EQ(written, size);
      EXPECT_TRUE(dir.read("out") == bytes);
    }
  }
}
