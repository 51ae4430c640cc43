// Names as a folder lists them, on every platform.
#include "fs/spelling.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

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

bool collect_folded(const char* listed, void* context) {
  std::string folded = listed;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static_cast<std::vector<std::string>*>(context)->push_back(std::move(folded));
  return false;
}

// `name` as the system reads it in `folder`: without the dots and spaces
// that it drops at the end of a name, except in a "\\?\" path, which it
// takes as it is. Null where there is no memory.
HeapBuffer<char> name_as_read(const OpenFolder& folder, const char* name) {
  std::string whole = std::string(folder.path ? folder.path.get() : "") + name;
  std::size_t folder_length = whole.size() - std::strlen(name);
  std::size_t length = name_length_as_read(whole.c_str());
  if (length < folder_length) length = folder_length;
  return copy_of_start(name, length - folder_length);
}

// The long name that the short name `name` of `folder` stands for, or
// `name` itself.
HeapBuffer<char> long_name_of(const OpenFolder& folder, const char* name) {
  HeapBuffer<char> listed;
  if (find_long_name(folder, name, listed) == 0 && listed) return listed;
  return copy_of_start(name, std::strlen(name));
}

}  // namespace

bool folder_tells_case_apart(const OpenFolder& folder) {
  CaseRule rule = folder_case_rule(folder);
  if (rule != CaseRule::kUnknown) return rule == CaseRule::kTellsApart;
  std::vector<std::string> folded;
  if (visit_names(folder, collect_folded, &folded) != 0) return false;
  std::sort(folded.begin(), folded.end());
  return std::adjacent_find(folded.begin(), folded.end()) != folded.end();
}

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

int find_listed_spelling(const OpenFolder& folder, const char* given, HeapBuffer<char>& listed) {
  listed.reset();
  HeapBuffer<char> read_as = name_as_read(folder, given);
  if (!read_as) {
    errno = ENOMEM;
    return -1;
  }
  const char* name = read_as.get();
  // The system drops what the name ends in: the entry is the name without it.
  auto as_read = [&]() {
    if (std::strcmp(name, given) != 0) listed = std::move(read_as);
    return 0;
  };
  // Where the system can look the name up, neither the listing nor the
  // look at the other case below is needed.
  HeapBuffer<char> looked_up;
  if (look_up_listed_name(folder, name, looked_up) == 0) {
    if (std::strcmp(looked_up.get(), name) != 0 && equal_but_for_ascii_case(looked_up.get(), name)) {
      listed = std::move(looked_up);
      return 0;
    }
    return as_read();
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
  if (!has_letters || query_entry(folder, flipped.get(), status) != 0) return as_read();
  SpellingSearch search;
  search.name = name;
  search.keep_other_case = true;
  if (visit_names(folder, check_spelling, &search) != 0) return as_read();
  if (search.out_of_memory) {
    errno = ENOMEM;
    return -1;
  }
  if (search.found == Spelling::kOtherCase) {
    listed = std::move(search.other_case);
    return 0;
  }
  return as_read();
}

bool same_entry(const OpenFolder& folder_a, const char* a, const OpenFolder& folder_b,
                const char* b) {
  // Each name as the system resolves it: without what it drops at the end,
  // and a short name as the long one it stands for.
  HeapBuffer<char> read_a = name_as_read(folder_a, a);
  HeapBuffer<char> read_b = name_as_read(folder_b, b);
  if (!read_a || !read_b) return true;  // no memory: taken for one, so nothing is touched
  // The names first: they cost nothing to compare, the folders a status
  // query each. Only a short name ('~') may spell another name's entry.
  bool short_name = std::strchr(read_a.get(), '~') != nullptr ||
                    std::strchr(read_b.get(), '~') != nullptr;
  if (!short_name && !equal_but_for_ascii_case(read_a.get(), read_b.get())) return false;
  if (!same_folder(folder_a, folder_b)) return false;
  HeapBuffer<char> long_a = short_name ? long_name_of(folder_a, read_a.get()) : std::move(read_a);
  HeapBuffer<char> long_b = short_name ? long_name_of(folder_b, read_b.get()) : std::move(read_b);
  if (!long_a || !long_b) return true;
  if (std::strcmp(long_a.get(), long_b.get()) == 0) return true;
  if (!equal_but_for_ascii_case(long_a.get(), long_b.get())) return false;
  // Spellings that differ in case alone: the folder's rule, where the
  // system says it, or where a folder lists two such names, tells case
  // apart.
  if (folder_tells_case_apart(folder_a)) return false;
  // Two spellings that lead somewhere are one entry, unless the folder
  // lists both as they are spelt.
  FileStatus status;
  if (query_entry(folder_b, long_b.get(), status) != 0) return false;
  return listed_spelling(folder_a, long_a.get()) != Spelling::kExact ||
         listed_spelling(folder_b, long_b.get()) != Spelling::kExact;
}
