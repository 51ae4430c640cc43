// The file-system layer on Linux: names, which are the bytes they are spelt
// with, and this process's number.
#include "fs/fs.h"
#include "fs/own_name.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

long process_id() {
  // The tool never forks: its number is asked once.
  static const long id = static_cast<long>(getpid());
  return id;
}

const char kRandomSourceCall[] = "getrandom";

int random_bits(std::uint64_t& bits) {
  for (;;) {
    ssize_t got = getrandom(&bits, sizeof bits, 0);
    if (got == static_cast<ssize_t>(sizeof bits)) return 0;
    if (got >= 0) errno = EIO;
    if (got >= 0 || errno != EINTR) return -1;
  }
}

std::size_t folder_part_length(const char* path) {
  const char* last_slash = std::strrchr(path, '/');
  return last_slash == nullptr ? 0 : static_cast<std::size_t>(last_slash - path + 1);
}

// Every name is a file's name here, read as it is spelt.
const char* why_not_a_file_name(const char*) { return nullptr; }

std::size_t name_length_as_read(const char* path) { return std::strlen(path); }
