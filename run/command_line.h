// The command line: switch words and the displayed size.
#pragma once

#include <cstdint>

/// Index of the first `ch` in `text`, or -1 when the text ends first.
int find_char_index(const char* text, char ch);

/// Whether a switch word is on the command line. The values are the
/// editor's own convention, 0 and -1; the names say which is which.
enum class SwitchWord { kGiven = 0, kAbsent = -1 };

/// kGiven when one of argv[2] to argv[5] begins with `letter`.
SwitchWord switch_given(char letter, int argc, char** argv);

/// The displayed size: the leading decimal digits of `text`, wrapping
/// modulo 2^32 like the editor's 32-bit numbers; 0 when it starts otherwise.
std::int32_t parse_displayed_size(const char* text);

/// Writes the usage text to standard output.
void print_usage(const char* program_path);

/// Writes "zapsub VERSION" and a line feed to standard output.
void print_version();
