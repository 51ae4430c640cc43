// The copy engine of the repair.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console/console.h"

/// The copy's memory, the same whatever the file's size: the file is read
/// into the buffer, a part stripped while the system writes others.
constexpr std::size_t kCopyBufferSize = 512 * 1024;

/// The reads cut the buffer into this many slots: while the system writes
/// the bytes of some, the next is read and stripped. Until the first 0x1A
/// is found a read fills all of them, and is only scanned.
constexpr std::size_t kWritesInFlight = 4;

/// The first bytes copied, up to this many, are written at once rather than
/// in the background: the writes in the background need a thread (the C
/// library's on Linux, the file layer's own on Windows), which costs more
/// than it hides on a copy this short.
constexpr std::int64_t kWriteAtOnceUpTo = 2 << 20;

struct ByteSum;

struct CopyBuffers {
  unsigned char* buffer;
  std::size_t buffer_size;
};

/// Copies the first `size` bytes of the file `in` (its size when the copy
/// begins) to the empty file `out`, except the 0x1A bytes, adding the count
/// of bytes read to `bytes_read` and giving the count written in `written`. Where
/// the file system can, the bytes before the first 0x1A are shared with the
/// new file rather than copied, whole blocks of them. A file cut short
/// meanwhile gives fewer bytes, for the change check that follows to see.
/// Every byte read goes into `sum` too, where it is not nullptr, as read.
/// Gives 0, or -1 with `failure` filled in.
int strip_copy(int in, std::int64_t size, int out, const CopyBuffers& buffers,
               std::int64_t& bytes_read, std::int64_t& written, CallFailure& failure,
               ByteSum* sum = nullptr);
