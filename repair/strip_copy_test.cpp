#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "repair/repair.h"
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

// The copy through a buffer of a few bytes, with marks at and around each
// buffer edge, against the plain definition.
TEST(StripCopy, BufferEdgesAndCounts) {
  ScratchDir dir;
  std::mt19937 random(7);
  for (std::size_t buffer_size : {1u, 2u, 3u, 4u, 7u}) {
    for (int trial = 0; trial < 40; ++trial) {
      std::string bytes;
      std::size_t length = random() % 30;
      for (std::size_t i = 0; i < length; ++i) {
        bytes += random() % 3 == 0 ? '\x1A' : static_cast<char>('a' + random() % 26);
      }
      SCOPED_TRACE(testing::PrintToString(bytes) + " buffer " + std::to_string(buffer_size));
      dir.write("in", bytes);
      int in = open(dir.at("in").c_str(), O_RDONLY);
      int out = open(dir.at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      RunState state;
      std::int64_t written = 0;
      CopyFailure failure;
      std::string buffer(buffer_size, '\0');
      ASSERT_EQ(strip_copy(state, in, out, reinterpret_cast<unsigned char*>(buffer.data()),
                           buffer_size, written, failure), 0);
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
  RunState state;
  std::int64_t written = 0;
  CopyFailure failure;
  unsigned char buffer[8];
  EXPECT_EQ(strip_copy(state, in, read_only, buffer, sizeof buffer, written, failure), -1);
  EXPECT_STREQ(failure.call, "write");
  EXPECT_EQ(failure.error, EBADF);
  int write_only = open(dir.at("out").c_str(), O_WRONLY | O_CREAT, 0600);
  EXPECT_EQ(strip_copy(state, write_only, write_only, buffer, sizeof buffer, written, failure), -1);
  EXPECT_STREQ(failure.call, "read");
  close(in);
  close(read_only);
  close(write_only);
}
