// The new file's owner, the same on every platform.
#include "fs/new_file.h"

#include "process/process.h"

NewFile::~NewFile() {
  // Closed first, since Windows can refuse to delete an open file.
  if (file_.is_open()) file_.close();
  if (!exists_) return;
  remove_new_file(name_);
  // Dropped last, so an interruption before the removal still finds the name guarded.
  guard_temporary(nullptr);
}

int NewFile::create(const char* beside, unsigned mode) {
  int fd = create_file_beside(beside, mode, name_, room_);
  if (fd < 0) return -1;
  file_.reset(fd);
  exists_ = true;
  guard_temporary(name_);
  return 0;
}

int NewFile::replace(const char* target) {
  if (replace_with_new_file(name_, target) != 0) return -1;
  // Keeps the destructor from removing a name the rename has freed.
  exists_ = false;
  guard_temporary(nullptr);
  return 0;
}
