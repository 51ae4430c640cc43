// The run: its working values, the entry, and the size confirmation screen.
#pragma once

#include <cstdint>

#include "fs/fs.h"

struct RunState {
  int argc = 0;
  char** argv = nullptr;
  bool result_mode = true;         // write the result file ('g' switch absent)
  const char* input_path = nullptr;  // argv[1]
  std::int32_t displayed_size = 0;
  std::int32_t disk_size = 0;      // the repaired file's size once it is known
  FileStatus input_status;         // the input as the run flow found it
  std::int64_t byte_counter = 0;   // bytes read by the copy
};

/// The whole run; gives the exit status: 0 for a completed run, 255 for a
/// failure.
int run_zapsub(int argc, char** argv);

/// Hands the record to the editor's result file when result mode is on.
void report_outcome(const RunState& state, const char* name, std::int32_t first,
                    std::int32_t second);

/// The ending of a status query that failed with `error`: the record for
/// the editor, "LEAD ... NAME(?) file length?", the system's reason, and
/// the key wait; gives the failure status.
int fail_file_length(const RunState& state, const char* record_name, const char* lead,
                     int error);

/// 27 lines of 79 spaces.
void blank_screen();

/// Value of confirm_sizes when the user lets the repair go on.
constexpr int kRepairGoesOn = -1;

/// Shows both sizes and waits for a key. Gives kRepairGoesOn, or the exit
/// status once the user has declined with Esc (or no key could be read).
int confirm_sizes(const RunState& state);
