// The repair: the file is written anew under its own name with every byte
// but 0x1A, and with the 'k' switch its original stays as NAME.&1A.
#pragma once

#include <cstddef>

#include "run/run.h"

/// Writes the stem of the backup path into `out`: `path` cut after its last
/// '.', or `path` and a '.' when it has none. The caller appends "&1A".
/// Gives -1 when `out_size` is below the length of `path` plus 2.
int make_backup_path(const char* path, char* out, std::size_t out_size);

/// Room beyond the input's length for its backup's name: the '.' that
/// make_backup_path may add, "&1A" and the end, with some to spare.
constexpr std::size_t kBackupNameRoom = 12;

/// What backup_path_of gives where it cannot write the path.
constexpr int kNoMemoryForPath = -1;
constexpr int kPathNotMade = -2;

/// Writes the backup path of `input` into `backup`, of the length of
/// `input` plus kBackupNameRoom bytes: the stem of the name as the system
/// reads it (on Windows LETTER.TXT. is LETTER.TXT, whose backup is
/// LETTER.&1A), and "&1A". Gives 0, kNoMemoryForPath or kPathNotMade.
int backup_path_of(const char* input, char* backup);

/// The whole repair, from the backup path to the report; gives the exit
/// status.
int repair_file(RunState& state);
