// The repair: the file is written anew under its own name with every byte
// but 0x1A, and with the 'k' switch its original stays as NAME.&1A.
#pragma once

#include <cstddef>

#include "run/run.h"

/// Writes the stem of the backup path into `out`: `path` cut after its last
/// '.', or `path` and a '.' when it has none. The caller appends "&1A".
/// Gives -1 when `out_size` is below the length of `path` plus 2.
int make_backup_path(const char* path, char* out, std::size_t out_size);

/// The whole repair, from the backup path to the report; gives the exit
/// status.
int repair_file(RunState& state);
