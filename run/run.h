// The run: its working values, the entry, and the size confirmation screen.
#pragma once

#include <cstdint>
#include <optional>

#include "fs/fs.h"

struct ResultFile;

struct RunState {
  int argc = 0;
  char** argv = nullptr;
  bool result_mode = true;         // write the result file ('g' switch absent)
  const char* input_path = nullptr;  // argv[1]
  std::int32_t displayed_size = 0;
  std::int32_t disk_size = 0;      // the repaired file's size once it is known
  FileStatus input_status;         // the input as the run flow found it
  std::int64_t byte_counter = 0;   // bytes read by the copy
  ResultFile* result_file = nullptr;  // the result file's one owner (written in result mode)
};

/// The whole run; gives the exit status: 0 for a completed run, 255 for a
/// failure.
int run_zapsub(int argc, char** argv);

/// 27 lines of 79 spaces.
void blank_screen();

/// What a step of the run gives: the exit status where it has ended the
/// run, or kRunGoesOn, which no exit status can be mistaken for.
using RunEnd = std::optional<int>;
constexpr RunEnd kRunGoesOn = std::nullopt;

/// Shows both sizes and waits for a key. Gives kRunGoesOn, or the exit
/// status once the user has declined with Esc (or no key could be read).
RunEnd confirm_sizes(const RunState& state);
