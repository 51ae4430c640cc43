#include "repair/mark_strip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string without_marks(const std::string& bytes) {
  std::string kept;
  for (char byte : bytes) {
    if (byte != '\x1A') kept += byte;
  }
  return kept;
}

struct Case {
  std::string what;
  std::string bytes;
};

// Texts that put 0x1A bytes wherever a kernel's blocks of 16 and 64 bytes
// could mishandle them, of every length from none to a few blocks past 512.
std::vector<Case> cases() {
  std::vector<Case> all;
  auto text = [](std::size_t length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>('a' + i % 23);
    return bytes;
  };
  for (const char* shape : {"\x1A", "\x1A\x1A\x1A\x1A", "plain text", "\x1Astart", "end\x1A",
                            "mid\x1A" "dle", "r\x1A\x1A\x1Auns", "\x1A" "a\x1A\x1A" "b\x1A"}) {
    all.push_back({"the shape " + testing::PrintToString(std::string(shape)), shape});
  }
  // Each offset of the first blocks and the tail after them.
  for (std::size_t at = 0; at < 200; ++at) {
    std::string bytes = text(200);
    bytes[at] = '\x1A';
    all.push_back({"one mark at " + std::to_string(at), bytes});
  }
  for (std::size_t start : {0u, 7u, 8u, 15u, 16u, 31u, 32u, 60u, 63u, 64u, 127u, 500u}) {
    for (std::size_t length : {2u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 64u, 65u, 130u}) {
      std::string bytes = text(700);
      bytes.replace(start, length, length, '\x1A');
      all.push_back({std::to_string(length) + " marks from " + std::to_string(start), bytes});
    }
  }
  // Runs of 0x1A that fill whole words and blocks, passed over without a
  // store, against runs broken by one kept byte at every place of them.
  for (std::size_t kept_at = 0; kept_at < 200; ++kept_at) {
    std::string bytes(200, '\x1A');
    bytes[kept_at] = 'k';
    all.push_back({"marks but one byte at " + std::to_string(kept_at), bytes});
  }
  for (std::size_t shift = 0; shift <= 9; ++shift) {
    for (std::size_t run : {8u, 16u, 64u, 128u}) {
      // Text, a run of marks, text, a run, text: the bytes after a run
      // passed over land where the run began.
      std::string bytes = text(shift) + std::string(run, '\x1A') + text(run + 3) +
                          std::string(run, '\x1A') + text(70);
      all.push_back({std::to_string(run) + "-byte runs after " + std::to_string(shift), bytes});
    }
  }
  std::mt19937 random(11);
  for (std::size_t length = 0; length <= 700; ++length) {
    all.push_back({"no mark, length " + std::to_string(length), text(length)});
    all.push_back({"all marks, length " + std::to_string(length), std::string(length, '\x1A')});
    auto one_in = static_cast<unsigned>(2 + length % 3 * 19);  // 2, 21 and 40
    std::string bytes = text(length);
    for (char& byte : bytes) {
      if (random() % one_in == 0) byte = '\x1A';
    }
    all.push_back({"one mark in " + std::to_string(one_in) + ", length " + std::to_string(length),
                   bytes});
  }
  return all;
}

// Each kernel that runs here, forced in turn, against the plain definition,
// in place and into another buffer, with buffers of the exact size so that
// the sanitizer build sees any access beyond.
TEST(StripMarks, EachKernelAgainstThePlainDefinition) {
  const std::vector<Case> all = cases();
  // The choice made at start-up, put back however the test ends.
  struct Restore {
    MarkStrip chosen = mark_strip_in_use();
    ~Restore() { use_mark_strip(chosen); }
  } restore;
  const struct {
    MarkStrip variant;
    const char* name;
  } kernels[] = {{MarkStrip::portable, "portable"}, {MarkStrip::ssse3, "SSSE3"}, {MarkStrip::avx2, "AVX2"}};
  for (const auto& kernel : kernels) {
    if (!mark_strip_runs_here(kernel.variant)) continue;
    use_mark_strip(kernel.variant);
    for (const Case& c : all) {
      SCOPED_TRACE(std::string(kernel.name) + ", " + c.what);
      const std::string expected = without_marks(c.bytes);
      std::vector<unsigned char> in(c.bytes.begin(), c.bytes.end());
      std::vector<unsigned char> out(in.size(), 0xEE);
      std::size_t kept = strip_marks(in.data(), in.size(), out.data());
      ASSERT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(kept)), expected);
      ASSERT_EQ(std::string(in.begin(), in.end()), c.bytes);  // the source is left as it was
      kept = strip_marks(in.data(), in.size(), in.data());
      ASSERT_EQ(std::string(in.begin(), in.begin() + static_cast<long>(kept)), expected);
    }
  }
}

}  // namespace
