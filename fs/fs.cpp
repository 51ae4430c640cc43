// The calls of the file-system layer that are built on its others, the same
// on every platform.
#include "fs/fs.h"

bool leads_to_file(const char* path, const FileStatus& file) {
  FileIdentity found;
  return identify_path(path, found) == 0 && found.device == file.device &&
         found.file_number == file.file_number;
}

int write_all(int fd, const void* buffer, std::size_t size) {
  const ByteRun whole = {static_cast<const unsigned char*>(buffer), size};
  return write_runs(fd, &whole, 1);
}
