#include "repair/change_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The sum of `text` fed in pieces of the sizes given, each read again from
// `back` bytes before where the last one ended, as a copy that reads a
// stretch again does.
std::uint64_t sum_in_pieces(const std::string& text, const std::vector<std::size_t>& sizes,
                            std::size_t back = 0) {
  ByteSum sum;
  std::size_t at = 0;
  for (std::size_t i = 0; at < text.size(); ++i) {
    std::size_t start = at >= back && i > 0 ? at - back : at;
    std::size_t size = std::min(sizes[i % sizes.size()], text.size() - start);
    add_to_sum(sum, bytes_of(text) + start, size, static_cast<std::int64_t>(start));
    at = start + size;
  }
  return sum_value(sum);
}

}  // namespace

// The copy's reads come in pieces of any size, and some are read twice: the
// sum is the file's bytes in their order, whatever the pieces.
TEST(ByteSum, TheBytesInTheirOrderWhateverThePieces) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += static_cast<char>('a' + i * 7 % 26);
  const std::uint64_t whole = sum_in_pieces(text, {text.size()});
  EXPECT_EQ(sum_in_pieces(text, {1}), whole);
  EXPECT_EQ(sum_in_pieces(text, {31, 32, 33}), whole);
  EXPECT_EQ(sum_in_pieces(text, {4096, 7}), whole);
  EXPECT_EQ(sum_in_pieces(text, {100}, 40), whole);

  std::string edited = text;
  edited[2500] = 'Z';
  EXPECT_NE(sum_in_pieces(edited, {100}), whole);
  // Bytes that only move within a block change the sum too.
  std::string swapped = text;
  std::swap(swapped[64], swapped[65]);
  EXPECT_NE(sum_in_pieces(swapped, {4096}), whole);
  // So does a file cut short by its last bytes.
  EXPECT_NE(sum_in_pieces(text.substr(0, text.size() - 1), {512}), whole);
}

// A piece that starts past what the sum has leaves bytes out: such a sum
// matches nothing.
TEST(ByteSum, BytesLeftOutBreakIt) {
  const std::string text(100, 'x');
  ByteSum sum;
  add_to_sum(sum, bytes_of(text), 40, 0);
  EXPECT_FALSE(sum.broken);
  add_to_sum(sum, bytes_of(text) + 50, 50, 50);
  EXPECT_TRUE(sum.broken);
}

// An entry's status tells the file unchanged only where it is that very
// file, no link to it, with its size and both times as they were.
TEST(EntryStatusIsUnchanged, OnlyTheSameFileAsItWas) {
  FileStatus file;
  file.size = 950;
  file.modified_ns = 1000;
  file.changed_ns = 2000;
  file.device = 3;
  file.file_number = 4;
  file.file_number_high = 5;
  file.is_regular = true;
  struct Case {
    const char* what;
    void (*change)(FileStatus&);
    bool unchanged;
  };
  const Case cases[] = {
      {"as it was", [](FileStatus&) {}, true},
      {"a link to it", [](FileStatus& s) { s.is_link = true; }, false},
      {"on another volume", [](FileStatus& s) { s.device = 9; }, false},
      {"another file", [](FileStatus& s) { s.file_number = 9; }, false},
      {"another file of 128-bit numbers", [](FileStatus& s) { s.file_number_high = 9; }, false},
      {"another size", [](FileStatus& s) { s.size = 949; }, false},
      {"written since", [](FileStatus& s) { s.modified_ns = 1001; }, false},
      {"changed since", [](FileStatus& s) { s.changed_ns = 2001; }, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    FileStatus entry = file;
    test.change(entry);
    EXPECT_EQ(entry_status_is_unchanged(entry, file), test.unchanged);
  }
}
