// What the Windows files of the platform layer share: owners for system
// handles and for memory that the system allocates, and the conversion of
// names. Only the Windows implementation files include it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

/// Owns a system handle and closes it, with `Close`, on every path.
/// INVALID_HANDLE_VALUE and nullptr hold nothing.
template <BOOL(WINAPI* Close)(HANDLE)>
class HandleOwner {
 public:
  explicit HandleOwner(HANDLE handle) : handle_(handle) {}
  ~HandleOwner() { close(); }
  HandleOwner(const HandleOwner&) = delete;
  HandleOwner& operator=(const HandleOwner&) = delete;

  bool is_valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  /// Closes the handle now.
  void close() {
    if (is_valid()) Close(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  /// Gives the handle up to another owner.
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

/// A file, event or other kernel object's handle.
using ScopedHandle = HandleOwner<CloseHandle>;
/// A folder search of FindFirstFileW.
using ScopedSearch = HandleOwner<FindClose>;

/// Memory that the system allocated for the caller to release with LocalFree
/// (security descriptors, the wide command line).
struct LocalFreeMemory {
  void operator()(void* memory) const { LocalFree(memory); }
};
template <typename T>
using LocalMemory = std::unique_ptr<T, LocalFreeMemory>;

/// `path`, in the bytes of the ANSI code page as the command line gives
/// names, as the wide-character name that the system calls take; empty when
/// it cannot be converted.
std::wstring wide_name(const char* path);

/// `wide` in the bytes of `code_page`, with the flags that code page
/// allows (UTF-8 takes none of those that tell a character it lacks).
/// Gives 0, or -1 with errno EILSEQ when the code page cannot spell it.
int narrow_name(const std::wstring& wide, unsigned code_page, std::string& bytes);

/// Length of the folder part of `path` in the bytes of `code_page`: a
/// double-byte code page's second byte may be a backslash, and ends no
/// folder.
std::size_t folder_part_length_in(const char* path, unsigned code_page);

/// The names of the named streams (":Zone.Identifier:$DATA") in the
/// FILE_STREAM_INFO records of `records`, `size` bytes, as
/// GetFileInformationByHandleEx gives them; the unnamed one, which holds
/// the file's bytes, is not among them.
std::vector<std::wstring> named_streams_of(const unsigned char* records, std::size_t size);

/// What the repaired file is given of the original's FILE_BASIC_INFO: its
/// creation time, and of its attributes read-only, hidden, system and
/// not-content-indexed; archive is set, since its bytes changed. The other
/// times are left as the system keeps them.
FILE_BASIC_INFO basic_info_to_keep(const FILE_BASIC_INFO& original);

/// The path to hand the system calls for `path`: itself, or where its full
/// form would reach the system's old path limit (MAX_PATH), that form as a
/// "\\?\" path, which has none. A device's name stays as it is.
std::wstring system_path(const std::wstring& path);
