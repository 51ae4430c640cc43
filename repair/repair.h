// The repair: the file is written anew under its own name with every byte
// but 0x1A, and with the 'k' switch its original stays as NAME.&1A.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fs/fs.h"
#include "fs/own_name.h"
#include "process/process.h"
#include "repair/repair_place.h"

/// Writes the stem of the backup path into `out`: `path` cut after its last
/// '.', or `path` and a '.' when it has none. The caller appends the
/// backup's suffix (kBackupSuffix but its '.').
/// Gives -1 when `out_size` is below the length of `path` plus 2.
int make_backup_path(const char* path, char* out, std::size_t out_size);

/// Room beyond the input's length for its backup's name: the '.' that
/// make_backup_path may add, the suffix and the end, with some to spare.
constexpr std::size_t kBackupNameRoom = 12;

/// What backup_path_of gives.
enum class BackupPathMade {
  kMade,
  kNoMemory,  // no memory for the name as the system reads it
  kNotMade,   // the room given is too small for the path
};

/// Writes the backup path of `input` into `backup`, of the length of
/// `input` plus kBackupNameRoom bytes: the stem of the name as the system
/// reads it (on Windows LETTER.TXT. is LETTER.TXT, whose backup is
/// LETTER.&1A), and the suffix.
BackupPathMade backup_path_of(const char* input, char* backup);

/// What the repair is asked to do: the run has measured the input and
/// decided that it is to be repaired.
struct RepairRequest {
  const char* input_path = nullptr;
  const char* backup_path = nullptr;  // made by backup_path_of
  FileStatus input_status;            // the input as the run measured it by its name
  bool keep = false;                  // the original stays as the backup
  // Filled from the last look at the file on, when the file's name is about
  // to change: the caller keeps it until the editor has the run's record,
  // so that no interruption ends the run between the two.
  std::optional<HeldInterruptions>* held = nullptr;
};

/// The whole repair, from the input's folder opened to the repaired file's
/// size: every ending, with what its record and console text need. Prints
/// nothing and writes no result file.
RepairResult repair_file(const RepairRequest& request);
