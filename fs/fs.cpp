// The calls of the file-system layer that are built on its others, the same
// on every platform.
#include "fs/fs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "process/process.h"

OpenFolder::~OpenFolder() {
  if (fd >= 0) close_file(fd);
}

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

void own_name(unsigned attempt, const char* ending, char* name) {
  std::snprintf(name, kOwnNameRoom, ".zapsub-%ld-%u%s", process_id(), attempt, ending);
}

namespace {

bool same_folder(const OpenFolder& a, const OpenFolder& b) {
  if (a.fd == b.fd) return true;
  FileStatus status_a;
  FileStatus status_b;
  return query_open_file_status(a.fd, status_a) == 0 &&
         query_open_file_status(b.fd, status_b) == 0 && same_file(status_a, status_b);
}

struct SpellingSearch {
  const char* name;
  Spelling found;
};

bool check_spelling(const char* listed, void* context) {
  auto& search = *static_cast<SpellingSearch*>(context);
  if (std::strcmp(listed, search.name) == 0) {
    search.found = Spelling::kExact;
    return true;
  }
  if (equal_but_for_ascii_case(listed, search.name)) search.found = Spelling::kOtherCase;
  return false;
}

}  // namespace

bool equal_but_for_ascii_case(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char lower_a = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
    char lower_b = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (lower_a != lower_b) return false;
  }
  return *a == *b;
}

Spelling listed_spelling(const OpenFolder& folder, const char* name) {
  SpellingSearch search = {name, Spelling::kUnlisted};
  if (visit_names(folder, check_spelling, &search) != 0) return Spelling::kUnreadable;
  return search.found;
}

bool same_entry(const OpenFolder& folder_a, const char* a, const OpenFolder& folder_b,
                const char* b) {
  if (!same_folder(folder_a, folder_b)) return false;
  if (std::strcmp(a, b) == 0) return true;
  FileStatus status;
  if (query_entry(folder_b, b, status) != 0) return false;
  Spelling spelling = listed_spelling(folder_b, b);
  if (spelling == Spelling::kExact) return false;
  if (equal_but_for_ascii_case(a, b)) return true;
  return spelling != Spelling::kOtherCase;
}
