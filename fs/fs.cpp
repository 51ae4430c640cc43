// The calls of the file-system layer that are built on its others, the same
// on every platform.
#include "fs/fs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "process/process.h"

bool same_file(const FileStatus& a, const FileStatus& b) {
  return a.device == b.device && a.file_number == b.file_number;
}

bool leads_to_file(const char* path, const FileStatus& file) {
  FileStatus found;
  return query_file_status(path, found) == 0 && same_file(found, file);
}

int write_all(int fd, const void* buffer, std::size_t size) {
  const ByteRun whole = {static_cast<const unsigned char*>(buffer), size};
  return write_runs(fd, &whole, 1);
}

int create_file_beside(const char* path, unsigned mode, char* created, std::size_t room) {
  std::size_t folder_length = folder_part_length(path);
  if (room < folder_length + kBesideNameRoom) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(created, path, folder_length);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::snprintf(created + folder_length, room - folder_length, ".zapsub-%ld-%u.tmp",
                  process_id(), attempt);
    int fd = create_new_file(created, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}
