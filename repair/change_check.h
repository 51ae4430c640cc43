// Whether the file changed while it was copied: a writer told of by the
// system where it can (a read lease), the entry's identity, size and times,
// and where no writer can be told of, the file's bytes.
#pragma once

#include <cstdint>

#include "fs/fs.h"
#include "repair/strip_copy.h"

/// A checksum of a file's bytes taken in their order, whatever the pieces
/// they come in: the copy's own reads feed it, so that comparing the file's
/// bytes costs one more read of it, not two.
struct ByteSum {
  std::uint64_t lanes[4] = {1, 2, 3, 4};
  unsigned char pending[32] = {};  // the start of a block not yet mixed
  std::size_t pending_size = 0;
  std::int64_t summed_to = 0;      // the file's bytes before this are in the sum
  bool broken = false;             // bytes were skipped: the sum matches nothing
};

/// Adds the `count` bytes at `bytes`, which stand at `offset` of the file,
/// to `sum`: the part it has already is passed over.
void add_to_sum(ByteSum& sum, const unsigned char* bytes, std::size_t count, std::int64_t offset);

/// The checksum of all that was added to `sum`, its count of bytes among it.
std::uint64_t sum_value(const ByteSum& sum);

struct ChangeCheck {
  bool watched = false;  // a writer that comes is told of; otherwise bytes are compared
  ByteSum copied;        // the bytes as the copy read them, where they are compared
};

/// Has the system tell of writers to the open file `fd` where it can. Made
/// before the file's status is taken: no writer has it open then, and any
/// that comes later is told of. Gives 0, or -1 with EAGAIN where another
/// program has the file open for writing already, or mapped so that it may
/// write to it: an edit it makes meanwhile could show in no time and no
/// size, so the file is not to be repaired now. Where no lease can be had,
/// such a program is looked for among those this process may inspect.
int watch_for_change(ChangeCheck& check, int fd);

/// True when a writer of the open file `fd` has come since watch_for_change:
/// one told of by the lease, or where there is none, one seen holding it.
bool writers_since(const ChangeCheck& check, int fd);

/// The sum for the copy to feed with what it reads: where no writer is
/// told of, the file's bytes are compared after the copy whatever its times
/// say (an edit within the tick of its file system's clock, or through a
/// mapping, moves none); nullptr where they need not be.
ByteSum* sum_for_the_copy(ChangeCheck& check);

/// After the copy, where no writer is told of: true when the bytes of the
/// open file `fd` differ from those the copy read, or cannot be read again.
/// It reads the whole file: it is made before the interruptions are held,
/// so that a long read can still be interrupted.
bool bytes_changed_since(const ChangeCheck& check, int fd, const FileStatus& before,
                         const CopyBuffers& buffers);

/// After the copy: true when the entry `name` of `folder` no longer holds
/// the open file `fd` as `before` describes it, or a writer came
/// (writers_since).
bool changed_since(const ChangeCheck& check, int fd, const OpenFolder& folder, const char* name,
                   const FileStatus& before);

/// True when the file opened, described by `opened`, is the one the run
/// measured by its name before (`measured`): the same file, with the same
/// size and times, as far as both descriptions tell.
bool is_the_file_measured(const FileStatus& measured, const FileStatus& opened);

/// True when the entry `name` of `folder` is the file `file` itself, not a
/// link to it, with the same size and modification time: the file that was
/// copied (a backup's second name has moved its change time since).
bool entry_is_original(const OpenFolder& folder, const char* name, const FileStatus& file);

/// entry_is_original, and with the same time of its last change, which no
/// program can set back after an edit and which a change of access moves:
/// nothing of the file has changed since `file` was taken.
bool entry_is_unchanged(const OpenFolder& folder, const char* name, const FileStatus& file);

/// entry_is_unchanged for the status `entry` that query_entry has just
/// given of the entry.
bool entry_status_is_unchanged(const FileStatus& entry, const FileStatus& file);
