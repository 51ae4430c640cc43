#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fs/fs.h"
#include "repair/strip_copy.h"
#include "tests/tool_runner.h"

static std::string without_marks(const std::string& bytes) {
  std::string kept;
  for (char byte : bytes) {
    if (byte != '\x1A') kept += byte;
  }
  return kept;
}

TEST(DropEofMarks, EveryPlaceAMarkCanStand) {
  const char* cases[] = {"", "\x1A", "\x1A\x1A\x1A\x1A", "plain text", "\x1Astart", "end\x1A",
                         "mid\x1A" "dle", "r\x1A\x1A\x1Auns", "\x1A" "a\x1A\x1A" "b\x1A"};
  for (const char* text : cases) {
    std::string bytes = text;
    SCOPED_TRACE(testing::PrintToString(bytes));
    std::size_t kept = drop_eof_marks(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    EXPECT_EQ(bytes.substr(0, kept), without_marks(text));
  }
}

// The copy with a window of one page and buffers of a few bytes, against
// the plain definition: marks at and around the window edges, runs shorter
// and longer than those packed, dense and sparse marks.
TEST(StripCopy, WindowEdgesBuffersAndCounts) {
  ScratchDir dir;
  const std::size_t page = map_granularity();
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
      RunState state;
      std::int64_t written = 0;
      CopyFailure failure;
      std::string buffer(buffer_size, '\0');
      const CopyBuffers buffers = {reinterpret_cast<unsigned char*>(buffer.data()), buffer_size, page};
      ASSERT_EQ(strip_copy(state, in, out, buffers, written, failure), 0);
      close(in);
      close(out);
      EXPECT_EQ(dir.read("out"), without_marks(bytes));
      EXPECT_EQ(state.byte_counter, static_cast<std::int64_t>(bytes.size()));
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
  const CopyBuffers buffers = {buffer, sizeof buffer, map_granularity()};
  struct Case {
    int in;
    int out;
    const char* call;
  } cases[] = {{in, read_only, "write"}, {write_only, write_only, "read"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    RunState state;
    std::int64_t written = 0;
    CopyFailure failure;
    EXPECT_EQ(strip_copy(state, c.in, c.out, buffers, written, failure), -1);
    EXPECT_STREQ(failure.call, c.call);
    EXPECT_EQ(failure.error, EBADF);
  }
  close(in);
  close(read_only);
  close(write_only);
}
