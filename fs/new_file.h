// The one owner of a file that the run writes to take another's place: the
// repaired copy, and the result file.
#pragma once

#include <cstddef>

#include "fs/fs.h"

/// A new file beside the one whose place it is to take. It owns its
/// descriptor and its name on the disk: while it exists an interruption
/// removes it, and so does its owner's end, unless it has taken its place
/// by then. The memory for its name is the caller's, taken before the run
/// changes anything.
class NewFile {
 public:
  /// `name_room` of `room` bytes holds the name; it must outlive the owner.
  NewFile(char* name_room, std::size_t room) : name_(name_room), room_(room) {}
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  /// Creates the file with an unused name in the folder of `beside`, open
  /// for writing, with permission bits `mode` (less the umask). `room` must
  /// be at least the length of `beside` plus kBesideNameRoom. Gives 0, or
  /// -1 with errno.
  int create(const char* beside, unsigned mode);

  int fd() const { return file_.fd(); }
  const char* name() const { return name_; }

  /// Closes the descriptor, for a close whose result matters; the file stays.
  int close() { return file_.close(); }

  /// Renames the file over `target`, replacing whatever is there in one
  /// step; from then on it is no longer this owner's to remove. Gives 0, or
  /// -1 with errno and the file still owned.
  int replace(const char* target);

 private:
  char* name_;
  std::size_t room_;
  OpenFile file_{-1};
  bool exists_ = false;  // created, and not yet in its place
};
