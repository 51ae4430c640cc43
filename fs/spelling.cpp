// Names as a folder lists them, on every platform.
#include "fs/spelling.h"

#include <cerrno>
#include <cstring>

namespace {

bool same_folder(const OpenFolder& a, const OpenFolder& b) {
  if (a.fd() == b.fd()) return true;
  FileStatus status_a;
  FileStatus status_b;
  return query_open_file_status(a.fd(), status_a) == 0 &&
         query_open_file_status(b.fd(), status_b) == 0 && same_file(status_a, status_b);
}

struct SpellingSearch {
  const char* name;
  Spelling found = Spelling::kUnlisted;
  bool keep_other_case = false;  // keep the spelling found in another case
  HeapBuffer<char> other_case;   // that spelling, where it is kept
  bool out_of_memory = false;    // it could not be kept
};

bool check_spelling(const char* listed, void* context) {
  auto& search = *static_cast<SpellingSearch*>(context);
  if (std::strcmp(listed, search.name) == 0) {
    search.found = Spelling::kExact;
    return true;
  }
  if (search.found != Spelling::kOtherCase && equal_but_for_ascii_case(listed, search.name)) {
    search.found = Spelling::kOtherCase;
    if (search.keep_other_case) {
      search.other_case = copy_of_start(listed, std::strlen(listed));
      search.out_of_memory = !search.other_case;
      return search.out_of_memory;
    }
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
  SpellingSearch search;
  search.name = name;
  int visited = visit_names(folder, check_spelling, &search);
  return visited != 0 ? Spelling::kUnreadable : search.found;
}

int find_listed_spelling(const OpenFolder& folder, const char* name, HeapBuffer<char>& listed) {
  listed.reset();
  // Where the system can look the name up, neither the listing nor the
  // look at the other case below is needed.
  HeapBuffer<char> looked_up;
  if (look_up_listed_name(folder, name, looked_up) == 0) {
    if (std::strcmp(looked_up.get(), name) != 0 && equal_but_for_ascii_case(looked_up.get(), name)) {
      listed = std::move(looked_up);
    }
    return 0;
  }
  // A folder that tells case apart finds no such name in the other case,
  // and needs no listing.
  HeapBuffer<char> flipped = copy_of_start(name, std::strlen(name));
  if (!flipped) return -1;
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
  SpellingSearch search;
  search.name = name;
  search.keep_other_case = true;
  if (visit_names(folder, check_spelling, &search) != 0) return 0;
  if (search.out_of_memory) {
    errno = ENOMEM;
    return -1;
  }
  if (search.found == Spelling::kOtherCase) listed = std::move(search.other_case);
  return 0;
}

bool same_entry(const OpenFolder& folder_a, const char* a, const OpenFolder& folder_b,
                const char* b) {
  // The names first: they cost nothing to compare, the folders a status
  // query each.
  if (!equal_but_for_ascii_case(a, b)) return false;
  if (!same_folder(folder_a, folder_b)) return false;
  if (std::strcmp(a, b) == 0) return true;
  // Two spellings that lead somewhere are one entry, unless the folder
  // lists both as they are spelt: entries of a folder that tells case apart.
  FileStatus status;
  if (query_entry(folder_b, b, status) != 0) return false;
  return listed_spelling(folder_a, a) != Spelling::kExact ||
         listed_spelling(folder_b, b) != Spelling::kExact;
}