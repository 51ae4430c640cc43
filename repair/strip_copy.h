// The copy engine of the repair.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console/console.h"

/// The copy's memory, the same whatever the file's size: the file is mapped
/// a window at a time and short stretches between 0x1A bytes are packed into
/// a part of the buffer; where the marks stand close or mapping is not
/// possible, the buffer takes the reads, a part stripped while the system
/// writes others.
constexpr std::size_t kCopyBufferSize = 512 * 1024;
constexpr std::size_t kMapWindowSize = 512 * 1024;

/// The reads cut the buffer into this many slots: while the system writes
/// the bytes of some, the next is read and stripped.
constexpr std::size_t kWritesInFlight = 4;

struct CopyBuffers {
  unsigned char* buffer;
  std::size_t buffer_size;
  std::size_t window_size;  // a multiple of map_granularity()
};


/// Copies the first `size` bytes of the file `in` (its size when the copy
/// begins) to the empty file `out`, except the 0x1A bytes, adding the count
/// of bytes read to `bytes_read` and giving the count written in `written`. Where
/// the file system can, the bytes before the first 0x1A are shared with the
/// new file rather than copied, whole blocks of them. A file cut short
/// meanwhile gives fewer bytes, for the change check that follows to see.
/// Gives 0, or -1 with `failure` filled in.
int strip_copy(int in, std::int64_t size, int out, const CopyBuffers& buffers,
               std::int64_t& bytes_read, std::int64_t& written, CallFailure& failure);
