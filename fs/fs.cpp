// The calls of the file-system layer that are built on its others, the same
// on every platform.
#include "fs/fs.h"

#include <cerrno>
#include <cstring>

// Splits a path into an open folder and an owned name, tells files apart by status rather than by
// path, and writes one buffer as a single run.
HeapBuffer<char> copy_of_start(const char* path, std::size_t length) {
  HeapBuffer<char> text = allocate<char>(length + 1);
  if (!text) {
    errno = ENOMEM;
    return text;
  }
  std::memcpy(text.get(), path, length);
  text[length] = '\0';
  return text;
}

// For "a/b" the folder part is 2 bytes, leaving "b" as the name; if copying that fails, `found`
// still holds the opened folder.
int open_folder_of(const char* path, FolderEntry& found) {
  std::size_t folder_length = folder_part_length(path);
  if (open_folder(path, folder_length, found.folder) != 0) return -1;
  found.name = copy_of_start(path + folder_length, std::strlen(path + folder_length));
  return found.name ? 0 : -1;
}

bool same_file(const FileStatus& a, const FileStatus& b) {
  return a.device == b.device && a.file_number == b.file_number &&
         a.file_number_high == b.file_number_high;
}

// A failed status query gives false too, so false does not prove that another file is there.
bool leads_to_file(const char* path, const FileStatus& file) {
  FileStatus found;
  return query_file_status(path, found) == 0 && same_file(found, file);
}

int write_all(int fd, const void* buffer, std::size_t size) {
  const ByteRun whole = {static_cast<const unsigned char*>(buffer), size};
  return write_runs(fd, &whole, 1);
}
