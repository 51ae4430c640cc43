// The copy past its first bytes, where each slot is written in the
// background while the next is read and stripped, on every platform:
// against the plain definition, with marks at the edges of the slots and
// of the bytes written at once, sparse and dense.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "repair/strip_copy.h"
#include "tests/held_folder.h"
#include "tests/samples.h"

namespace {

// A text of `size` bytes with a 0x1A in about one of every `one_in` (none
// for 0), and at the edges in `edges` and a byte either side of them.
std::string sample(std::size_t size, unsigned one_in, const std::vector<std::size_t>& edges) {
  std::mt19937 random(one_in + static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = one_in != 0 && random() % one_in == 0 ? '\x1A' : static_cast<char>('a' + random() % 26);
  }
  for (std::size_t edge : edges) {
    for (std::size_t at = edge - 1; at <= edge + 1 && at < size; ++at) bytes[at] = '\x1A';
  }
  return bytes;
}

}  // namespace

TEST(StripCopy, WritesInTheBackgroundPastTheFirstBytes) {
  const std::size_t slot = kCopyBufferSize / kWritesInFlight;
  const auto at_once = static_cast<std::size_t>(kWriteAtOnceUpTo);
  const std::vector<std::size_t> edges = {at_once, at_once + slot, at_once + 3 * slot + 1,
                                          at_once + 7 * slot};
  struct Case {
    std::size_t size;
    unsigned one_in;
  };
  const std::vector<Case> cases = {
      {at_once + 1, 0},           {at_once + slot + 17, 1000}, {3 * at_once + 5, 40},
      {3 * at_once + 5, 2},       {9 << 20, 1000},             {9 << 20, 0},
  };
  HeldFolder held;
  std::vector<unsigned char> buffer(kCopyBufferSize);
  const CopyBuffers buffers = {buffer.data(), buffer.size()};
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.size) + " bytes, one mark in " + std::to_string(test.one_in));
    const std::string bytes = sample(test.size, test.one_in, edges);
    held.files.write("in", bytes);
    OpenFile in(open_in_folder(held.folder, "in"));
    OpenFile out(create_new_file(held.folder, "out", 0600));
    ASSERT_TRUE(in.is_open() && out.is_open());
    std::int64_t bytes_read = 0;
    std::int64_t written = 0;
    CallFailure failure;
    ASSERT_EQ(strip_copy(in.fd(), static_cast<std::int64_t>(bytes.size()), out.fd(), buffers,
                         bytes_read, written, failure),
              0);
    ASSERT_EQ(out.close(), 0);
    ASSERT_EQ(in.close(), 0);
    const std::string expected = without_marks(bytes);
    EXPECT_EQ(bytes_read, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(written, static_cast<std::int64_t>(expected.size()));
    EXPECT_TRUE(held.files.read("out") == expected);
    ASSERT_EQ(remove_new_file(held.folder, "out"), 0);
  }
}
