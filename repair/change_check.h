// Whether the file changed while it was copied: a writer told of by the
// system where it can (a read lease), the entry's identity, size and times,
// and where no writer can be told of, the file's bytes.
#pragma once

#include <cstdint>

#include "fs/fs.h"
#include "repair/strip_copy.h"

struct ChangeCheck {
  bool watched = false;  // a writer that comes is told of; otherwise bytes are compared
  std::uint64_t sum_before = 0;
};

/// Has the system tell of writers to the open file `fd` where it can. Made
/// before the file's status is taken: no writer has it open then, and any
/// that comes later is told of. Gives 0, or -1 with EAGAIN where another
/// program has the file open for writing already, or mapped so that it may
/// write to it: an edit it makes meanwhile could show in no time and no
/// size, so the file is not to be repaired now.
int watch_for_change(ChangeCheck& check, int fd);

/// Before the copy: where no writer is told of, takes a checksum of the
/// first `size` bytes of `fd` through the copy's buffer, for changed_since
/// to compare, whatever the file's times say: an edit within the tick of
/// its file system's clock, or through a mapping, moves none. Gives 0, or
/// -1 with errno.
int note_before_copy(ChangeCheck& check, int fd, const FileStatus& before,
                     const CopyBuffers& buffers);

/// After the copy: true when the entry `name` of `folder` no longer holds
/// the open file `fd` as `before` describes it, a writer came, or its bytes
/// differ from those noted before the copy (or cannot be read again).
bool changed_since(const ChangeCheck& check, int fd, const OpenFolder& folder, const char* name,
                   const FileStatus& before, const CopyBuffers& buffers);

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
