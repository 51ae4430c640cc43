// The copy engine of the repair.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console/console.h"

/// The reads cut the buffer into this many slots: while the system writes
/// the bytes of some, the next is read and stripped. Four, not two: on a
/// machine whose every processor is busy the writing thread waits its turn
/// now and then, and with two slots the reads wait with it (1.2 to 1.5
/// times as long as `cat` under the same load, against 1.0 to 1.2 with
/// four). The look for the first 0x1A reads into all of them at once.
constexpr std::size_t kWritesInFlight = 4;

/// The copy's memory, the same whatever the file's size: the file is read
/// into the buffer, a slot stripped while the system writes others. Each
/// read and each write moves a slot, 1 MiB: fewer, larger calls and
/// hand-offs to the writing thread, which larger slots (2 and 4 MiB
/// measured) did not make faster.
constexpr std::size_t kCopyBufferSize = kWritesInFlight * (std::size_t{1} << 20);

/// The first bytes copied, up to this many, are written at once rather than
/// in the background: the writes in the background need a thread (the C
/// library's on Linux, the file layer's own on Windows), which costs more
/// than it hides on a copy this short. The look for the first 0x1A fills
/// the whole buffer at once, and its read is written at once too.
constexpr std::int64_t kWriteAtOnceUpTo = static_cast<std::int64_t>(kCopyBufferSize);

struct ByteSum;

struct CopyBuffers {
  unsigned char* buffer;
  std::size_t buffer_size;
};

/// Where a file's first 0x1A stands, as find_first_mark found it, and the
/// last read of the look, which the copy starts from where it can.
struct FirstMark {
  bool found = false;        // false: none in the bytes the file has
  std::int64_t at = 0;       // where it stands, or where the look ended without one
  std::int64_t read_from = 0;  // the buffer's first `read_count` bytes are the file's from here
  std::size_t read_count = 0;
  bool failed = false;       // a read failed: `failure` says which
  CallFailure failure;
};

/// Looks through the first `size` bytes of the file `in` (its size when the
/// copy begins) for its first 0x1A, reading through `buffers`, and adds
/// every byte read but its last read's to `sum` in their order where it is
/// not nullptr: the last read stays in the buffers (`read_from`,
/// `read_count`), for the copy to sum as what it writes from, or for
/// sum_the_last_read where nothing is copied. A file with none is left as
/// it is: this one read is all that it costs. Where `sum` is nullptr, a
/// long clean stretch is read by several readers at once. A file cut short
/// meanwhile ends the look where it ends, with none found, for the change
/// check that follows to see.
FirstMark find_first_mark(int in, std::int64_t size, const CopyBuffers& buffers, ByteSum* sum = nullptr);

/// Adds the last read of the look `first`, still in `buffers`, to `sum`
/// where it is not nullptr: the sum then holds every byte the look read.
void sum_the_last_read(ByteSum* sum, const FirstMark& first, const CopyBuffers& buffers);

/// Copies the first `size` bytes of the file `in` to the empty file `out`,
/// except the 0x1A bytes, `first` being what find_first_mark found on the
/// same buffers with the same `sum` (nothing read into them since), adding
/// the count of bytes read to `bytes_read` and giving the count written in
/// `written`. Where the file system can, the bytes before the first 0x1A
/// are shared with the new file rather than copied, whole blocks of them;
/// the rest of the clean start is read again, from the system's cache. A
/// file cut short meanwhile gives fewer bytes, for the change check that
/// follows to see. Where `sum` is not nullptr it comes to hold the bytes
/// the new file was made from, as the copy read them: the look's where the
/// copy shares them or goes on in its last read, the copy's own where it
/// reads them again. Gives 0, or -1 with `failure` filled in.
int strip_copy(int in, std::int64_t size, int out, const CopyBuffers& buffers, const FirstMark& first,
               std::int64_t& bytes_read, std::int64_t& written, CallFailure& failure,
               ByteSum* sum = nullptr);

/// find_first_mark and strip_copy in one, whatever the look finds.
int strip_copy(int in, std::int64_t size, int out, const CopyBuffers& buffers,
               std::int64_t& bytes_read, std::int64_t& written, CallFailure& failure,
               ByteSum* sum = nullptr);

/// strip_copy keeping every byte, 0x1A among them, as a backup's copy does:
/// the same reads and writes, the first `first.at` bytes shared where the
/// file system can, and the last read of a look that found no 0x1A written
/// from where it lies. Where nothing was read into the buffers, `first` is
/// a FirstMark with `at` set to `size`.
int copy_as_is(int in, std::int64_t size, int out, const CopyBuffers& buffers, const FirstMark& first,
               std::int64_t& written, CallFailure& failure, ByteSum* sum = nullptr);
