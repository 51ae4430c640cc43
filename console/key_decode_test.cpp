/*
 * Checks the decoder of terminal key sequences from both sides: when a run of bytes after ESC
 * counts as whole, and which second code a whole one gives. Two helpers turn string literals into
 * the pointer and length that the decoder takes, so the tables can be read as typed sequences.
 */
#include "console/key_decode.h"

#include <gtest/gtest.h>

#include <cstring>

static int code(const char* sequence) {
  return extended_key_code(reinterpret_cast<const unsigned char*>(sequence), std::strlen(sequence));
}

static bool complete(const char* sequence) {
  return escape_sequence_complete(reinterpret_cast<const unsigned char*>(sequence),
                                  std::strlen(sequence));
}

TEST(ExtendedKeyCode, CommonTerminalSequences) {
  // In "[1;5A" the second parameter is 5, so the modifier bits are 5 - 1 = 4, Ctrl, and the letter
  // A makes it Ctrl-Up, 141.
  struct Case {
    const char* sequence;  // the bytes after ESC
    int code;
  } cases[] = {
      // xterm and its kin, normal and application cursor mode
      {"[A", 72}, {"[B", 80}, {"[C", 77}, {"[D", 75}, {"[H", 71}, {"[F", 79},
      {"OA", 72}, {"OD", 75}, {"OH", 71}, {"OF", 79},
      {"OP", 59}, {"OQ", 60}, {"OR", 61}, {"OS", 62},
      {"[15~", 63}, {"[17~", 64}, {"[18~", 65}, {"[19~", 66}, {"[20~", 67}, {"[21~", 68},
      {"[23~", 133}, {"[24~", 134},
      {"[2~", 82}, {"[3~", 83}, {"[5~", 73}, {"[6~", 81},
      // VT220, the Linux console and rxvt
      {"[1~", 71}, {"[4~", 79}, {"[7~", 71}, {"[8~", 79}, {"[11~", 59}, {"[14~", 62},
      {"[[A", 59}, {"[[B", 60}, {"[[E", 63},
      // with modifiers: Shift, Alt, Ctrl as the PC keyboard gives them
      {"[1;2P", 84}, {"[1;5P", 94}, {"[1;3P", 104}, {"[15;2~", 88}, {"[24;5~", 138},
      {"[1;5A", 141}, {"[1;3B", 160}, {"[1;5D", 115}, {"[1;2C", 77}, {"[3;5~", 147},
      {"[1;6H", 119}, {"O5P", 94}, {"O2Q", 85},
      {"[2$", 82}, {"[11^", 94}, {"[Z", 15},
      // names no key the PC keyboard has
      {"[99~", 0}, {"[E", 0}, {"[5A", 0}, {"[~", 0}, {"[[Z", 0}, {"[1;2;3A", 0}, {"O", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sequence);
    EXPECT_EQ(code(c.sequence), c.code);
  }
}

TEST(EscapeSequenceComplete, EndsAtTheFinalByte) {
  // The second '[' of "[[" would pass for a final byte, but the Linux console's form needs one
  // more.
  for (const char* partial : {"[", "[1", "[1;", "[1;5", "[[", "O", "O5", "[15"}) {
    SCOPED_TRACE(partial);
    EXPECT_FALSE(complete(partial));
  }
  // "[123456789012345" has no final byte, yet is complete at 16 bytes, kMaxEscapeSequence: this
  // bound keeps read_after_escape inside its buffer.
  for (const char* whole : {"[A", "[1;5A", "[15~", "[[A", "OP", "O5P", "[2$", "[11^", "x",
                            "[\x01", "[123456789012345"}) {
    SCOPED_TRACE(whole);
    EXPECT_TRUE(complete(whole));
  }
}
