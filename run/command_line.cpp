#include "run/command_line.h"

#include "console/console.h"

int find_char_index(const char* text, char ch) {
  for (int i = 0; text[i] != '\0'; ++i) {
    if (text[i] == ch) return i;
  }
  return -1;
}

SwitchWord switch_given(char letter, int argc, char** argv) {
  // Only argv[2] to argv[5] can hold switch words; argv[1] is the file.
  for (int index = 5; index >= 2; --index) {
    if (argc > index && find_char_index(argv[index], letter) == 0) return SwitchWord::kGiven;
  }
  return SwitchWord::kAbsent;
}

std::int32_t parse_displayed_size(const char* text) {
  std::uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10u + static_cast<std::uint32_t>(*text - '0');
  }
  return static_cast<std::int32_t>(value);
}

void print_usage(const char* program_path) {
  // The backspaces wipe the last four characters of the program's path;
  // ZAPSUB_VERSION is the build's (the CMake project's version).
  print_text(
      "syntax: %s\b\b\b\b in_file [displayed_file_size] [keepBak]\n"
      "[zaps any 1Ahs in in_file; original erased if no keep switch]\n"
      "\t\t\t\t\tzapsub " ZAPSUB_VERSION ", every byte but 1Ah\r",
      program_path);
}

void print_version() { print_text("zapsub " ZAPSUB_VERSION "\n"); }
