// The backup's path, made from the input's.
#include <cstring>

#include "fs/fs.h"
#include "repair/repair.h"

int make_backup_path(const char* path, char* out, std::size_t out_size) {
  std::size_t length = std::strlen(path);
  if (out_size < length + 2) return -1;
  // The last '.' of the whole path, even inside a folder name: the backup of
  // v1.0/NOTES is v1.&1A, beside that folder.
  const char* last_dot = std::strrchr(path, '.');
  std::size_t stem = last_dot != nullptr ? static_cast<std::size_t>(last_dot - path) + 1 : length;
  std::memcpy(out, path, stem);
  if (last_dot == nullptr) out[stem++] = '.';
  out[stem] = '\0';
  return 0;
}

BackupPathMade backup_path_of(const char* input, char* backup) {
  std::size_t read_length = name_length_as_read(input);
  HeapBuffer<char> read_as = copy_of_start(input, read_length);
  if (!read_as) return BackupPathMade::kNoMemory;
  if (make_backup_path(read_as.get(), backup, std::strlen(input) + kBackupNameRoom) != 0) {
    return BackupPathMade::kNotMade;
  }
  std::strcat(backup, kBackupSuffix + 1);  // the stem ends in its '.'
  return BackupPathMade::kMade;
}
