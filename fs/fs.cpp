// The calls of the file-system layer that are built on its others, the same
// on every platform.
#include "fs/fs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process/process.h"

OpenFolder::~OpenFolder() {
  if (fd >= 0) close_file(fd);
}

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

int open_folder_of(const char* path, OpenFolder& folder, char*& name) {
  name = nullptr;
  std::size_t folder_length = folder_part_length(path);
  if (open_folder(path, folder_length, folder) != 0) return -1;
  std::size_t name_size = std::strlen(path + folder_length) + 1;
  name = static_cast<char*>(std::malloc(name_size));
  if (name == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(name, path + folder_length, name_size);
  return 0;
}

bool same_file(const FileStatus& a, const FileStatus& b) {
  return a.device == b.device && a.file_number == b.file_number &&
         a.file_number_high == b.file_number_high;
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
  char* other_case;  // the spelling found in another case, from strdup, or nullptr
};

bool check_spelling(const char* listed, void* context) {
  auto& search = *static_cast<SpellingSearch*>(context);
  if (std::strcmp(listed, search.name) == 0) {
    search.found = Spelling::kExact;
    return true;
  }
  if (search.found != Spelling::kOtherCase && equal_but_for_ascii_case(listed, search.name)) {
    search.found = Spelling::kOtherCase;
    search.other_case = strdup(listed);
  }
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
  SpellingSearch search = {name, Spelling::kUnlisted, nullptr};
  int visited = visit_names(folder, check_spelling, &search);
  std::free(search.other_case);
  return visited != 0 ? Spelling::kUnreadable : search.found;
}

int find_listed_spelling(const OpenFolder& folder, const char* name, char*& listed) {
  listed = nullptr;
  // A folder that tells case apart finds no such name in the other case,
  // and needs no listing.
  HeapBuffer<char> flipped(strdup(name));
  if (!flipped) {
    errno = ENOMEM;
    return -1;
  }
  bool has_letters = false;
  for (char* at = flipped.get(); *at != '\0'; ++at) {
    if (*at >= 'a' && *at <= 'z') {
      *at = static_cast<char>(*at - 'a' + 'A');
      has_letters = true;
    } else if (*at >= 'A' && *at <= 'Z') {
      *at = static_cast<char>(*at - 'A' + 'a');
      has_letters = true;
    }
  }
  FileStatus status;
  if (!has_letters || query_entry(folder, flipped.get(), status) != 0) return 0;
  SpellingSearch search = {name, Spelling::kUnlisted, nullptr};
  if (visit_names(folder, check_spelling, &search) != 0) return 0;
  if (search.found == Spelling::kOtherCase) {
    listed = search.other_case;
  } else {
    std::free(search.other_case);
  }
  return 0;
}

bool same_entry(const OpenFolder& folder_a, const char* a, const OpenFolder& folder_b,
                const char* b) {
  if (!same_folder(folder_a, folder_b)) return false;
  if (std::strcmp(a, b) == 0) return true;
  if (!equal_but_for_ascii_case(a, b)) return false;
  // Two spellings that lead somewhere are one entry, unless the folder
  // lists both as they are spelt: entries of a folder that tells case apart.
  FileStatus status;
  if (query_entry(folder_b, b, status) != 0) return false;
  return listed_spelling(folder_a, a) != Spelling::kExact ||
         listed_spelling(folder_b, b) != Spelling::kExact;
}