// The repair: the file is renamed to its backup (NAME.&1A) and written back
// under its own name with every byte but 0x1A.
#pragma once

#include <cstddef>
#include <cstdint>

#include "run/run.h"

/// Writes the stem of the backup path into `out`: `path` cut after its last
/// '.', or `path` and a '.' when it has none. The caller appends "&1A".
/// Gives -1 when `out_size` is below the length of `path` plus 2.
int make_backup_path(const char* path, char* out, std::size_t out_size);

/// The copy's memory, the same whatever the file's size: the file is mapped
/// a window at a time, short stretches between 0x1A bytes are packed into
/// the buffer, and the buffer takes the reads where mapping is not possible.
constexpr std::size_t kCopyBufferSize = 256 * 1024;
constexpr std::size_t kMapWindowSize = 512 * 1024;

struct CopyBuffers {
  unsigned char* buffer;
  std::size_t buffer_size;
  std::size_t window_size;  // a multiple of map_granularity()
};

/// A failed system call: its name as the console report gives it, and errno.
struct CopyFailure {
  const char* call = nullptr;
  int error = 0;
};

/// Removes every 0x1A byte from the `length` bytes of `bytes` in place and
/// gives the count of bytes kept.
std::size_t drop_eof_marks(unsigned char* bytes, std::size_t length);

/// Copies everything that the file `in` holds to `out`, except the 0x1A
/// bytes, counting the bytes read in the run's byte counter and the bytes
/// written in `written`. Gives 0 at the end of `in`, -1 with `failure`
/// filled in.
int strip_copy(RunState& state, int in, int out, const CopyBuffers& buffers,
               std::int64_t& written, CopyFailure& failure);

/// The whole repair, from the backup path to the report; gives the exit
/// status.
int repair_file(RunState& state);
