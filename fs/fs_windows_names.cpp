// The file-system layer on Windows: names, from the bytes of the ANSI code
// page to the paths that the system calls take, and this process's number.
// rand_s is declared only with this asked for, before the first header.
#define _CRT_RAND_S
#include "fs/fs.h"

#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/fs_windows.h"
#include "fs/fs_windows_test_hooks.h"
#include "fs/own_name.h"

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

const char kRandomSourceCall[] = "rand_s";

int random_bits(std::uint64_t& bits) {
  // rand_s takes its bits from the system's source, as RtlGenRandom gives
  // them: no seed to guess.
  unsigned int low = 0;
  unsigned int high = 0;
  int error = rand_s(&low);
  if (error == 0) error = rand_s(&high);
  if (error != 0) {
    errno = error;
    return -1;
  }
  bits = static_cast<std::uint64_t>(high) << 32 | low;
  return 0;
}

namespace {

// Paths this long or longer go to the system in the "\\?\" form: the old
// limit is MAX_PATH with the end, and a folder's path must leave room for
// an 8.3 name.
constexpr std::size_t kLongPathFrom = MAX_PATH - 12;

// A short (8.3) name leads to the entry of its long name, but a rename or a
// link by name would make it a name of its own: a rename over
// "LETTER~1.TXT" would leave the repair under that name and drop the long
// one. An existing entry's short name, which the system makes with a '~',
// is taken in its long form.
std::wstring long_form(const std::wstring& path) {
  std::wstring long_path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length =
        GetLongPathNameW(path.c_str(), long_path.data(), static_cast<DWORD>(long_path.size()));
    if (length == 0) return path;
    if (length < long_path.size()) {
      long_path.resize(length);
      return long_path;
    }
    long_path.resize(length);
  }
}

}  // namespace

std::wstring wide_name(const char* path) {
  // Bytes that are no character of the code page (a broken UTF-8 sequence)
  // would become U+FFFD, the name of no file that was meant.
  int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide.data(), length);
  wide.resize(static_cast<std::size_t>(length - 1));
  return wide;
}

int narrow_name(const std::wstring& wide, unsigned code_page, std::string& bytes) {
  // UTF-8 spells every character, and refuses WC_NO_BEST_FIT_CHARS and the
  // used-default flag: only a broken UTF-16 name (a lone surrogate) fails.
  bool utf8 = code_page == CP_UTF8;
  DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL lossy = FALSE;
  BOOL* lossy_at = utf8 ? nullptr : &lossy;
  int size = WideCharToMultiByte(code_page, flags, wide.c_str(), -1, nullptr, 0, nullptr, lossy_at);
  if (size <= 0 || lossy) {
    errno = EILSEQ;
    return -1;
  }
  bytes.assign(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(code_page, flags, wide.c_str(), -1, bytes.data(), size, nullptr,
                          lossy_at) != size ||
      lossy) {
    errno = EILSEQ;
    return -1;
  }
  bytes.resize(static_cast<std::size_t>(size - 1));
  return 0;
}

std::size_t folder_part_length_in(const char* path, unsigned code_page) {
  // "\" and "/" both separate folders; "C:" ends a drive.
  std::size_t length = 0;
  for (std::size_t i = 0; path[i] != '\0'; ++i) {
    if (IsDBCSLeadByteEx(code_page, static_cast<BYTE>(path[i])) && path[i + 1] != '\0') {
      ++i;
      continue;
    }
    if (path[i] == '\\' || path[i] == '/' || path[i] == ':') length = i + 1;
  }
  return length;
}

std::wstring full_path_of(const std::wstring& path, std::size_t* file_part) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    wchar_t* part = nullptr;
    DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(),
                                    &part);
    if (length == 0) return std::wstring();
    if (length < full.size()) {
      if (file_part != nullptr) {
        *file_part = part != nullptr ? static_cast<std::size_t>(part - full.data()) : length;
      }
      full.resize(length);
      return full;
    }
    full.resize(length);
  }
}

std::wstring final_path_with(HANDLE file, DWORD flags) {
  std::wstring real(MAX_PATH, L'\0');
  for (;;) {
    DWORD length =
        GetFinalPathNameByHandleW(file, real.data(), static_cast<DWORD>(real.size()), flags);
    if (length == 0) return std::wstring();
    if (length < real.size()) {
      real.resize(length);
      return real;
    }
    real.resize(length);
  }
}

int final_path_of_handle(HANDLE file, std::wstring& final_path) {
  final_path = final_path_with(file, FILE_NAME_NORMALIZED);
  if (final_path.empty()) return fail_with_last_error();
  if (final_path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    final_path = L"\\" + final_path.substr(7);
  } else if (final_path.rfind(L"\\\\?\\", 0) == 0) {
    final_path = final_path.substr(4);
  }
  return 0;
}

std::wstring system_path(const std::wstring& path) {
  // "\\?\" paths are taken as they are; "\\.\" ones name devices.
  if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) return path;
  std::wstring full = full_path_of(path);
  if (full.size() < kLongPathFrom || full.rfind(L"\\\\.\\", 0) == 0) return path;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring native_path_of(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + path.substr(4);
  std::wstring full = full_path_of(path);
  if (full.empty()) return full;
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) {
    return L"\\??\\" + full.substr(4);
  }
  if (full.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

std::wstring path_for_system(const char* path) { return system_path(wide_name(path)); }

std::wstring in_folder(const OpenFolder& folder, const char* name) {
  std::wstring path = path_for_system((std::string(folder.path.get()) + name).c_str());
  return std::strchr(name, '~') != nullptr ? long_form(path) : path;
}

std::size_t folder_part_length(const char* path) { return folder_part_length_in(path, GetACP()); }

const char* why_not_a_file_name(const char* path) {
  // A drive's ':' is the second character, or the sixth after "\\?\" or
  // "\\.\"; any other is a stream part: F.TXT:x is a stream of F.TXT, whose
  // repair would go into that file, and whose backup would be F.TXT's own.
  auto is_separator = [](char c) { return c == '\\' || c == '/'; };
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  std::size_t drive_colon = std::string::npos;
  if (is_letter(path[0]) && path[1] == ':') {
    drive_colon = 1;
  } else if (is_separator(path[0]) && is_separator(path[1]) && (path[2] == '?' || path[2] == '.') &&
             is_separator(path[3]) && is_letter(path[4]) && path[5] == ':') {
    drive_colon = 5;
  }
  for (std::size_t i = 0; path[i] != '\0'; ++i) {
    if (path[i] == ':' && i != drive_colon) {
      return "name holds a stream part (a ':' after the drive), which is no file of its own";
    }
  }
  return nullptr;
}

std::size_t name_length_as_read(const char* path) {
  // The system drops the dots and spaces at the end of a name, but "." and
  // ".." are names of their own, and a "\\?\" path goes to the file system
  // as it is spelt.
  std::size_t length = std::strlen(path);
  if (std::strncmp(path, "\\\\?\\", 4) == 0) return length;
  std::size_t start = folder_part_length(path);
  bool only_dots = true;
  for (std::size_t i = start; i < length; ++i) only_dots = only_dots && path[i] == '.';
  if (only_dots) return length;
  while (length > start && (path[length - 1] == '.' || path[length - 1] == ' ')) --length;
  return length;
}
