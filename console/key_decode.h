// Turns the escape sequences that terminals send for function and cursor
// keys into the second codes of the PC keyboard (F1 59, Up 72, ...).
#pragma once

#include <cstddef>

/// True when `sequence` (the bytes after ESC) is a whole sequence, or so
/// long or malformed that it must be taken as one.
bool escape_sequence_complete(const unsigned char* sequence, std::size_t length);

/// The second code for a whole sequence (the bytes after ESC), or 0 when the
/// sequence names no key that the PC keyboard has.
int extended_key_code(const unsigned char* sequence, std::size_t length);

/// Longest sequence taken in; anything longer is swallowed as unknown.
constexpr std::size_t kMaxEscapeSequence = 16;
