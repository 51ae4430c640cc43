// The texts the tests repair.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

/// `bytes` as the repair must leave them: every 0x1A gone.
inline std::string without_marks(std::string bytes) {
  std::erase(bytes, '\x1A');
  return bytes;
}

/// A text of `size` bytes with 0x1A at each of `marks`.
inline std::string text_with_marks(std::size_t size, const std::vector<std::size_t>& marks) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 23);
  for (std::size_t at : marks) text[at] = '\x1A';
  return text;
}

/// The letter of the examples: 950 bytes on disk, three of them 0x1A (the
/// first and the last byte among them), 947 once repaired.
inline std::string letter() { return text_with_marks(950, {0, 333, 949}); }
