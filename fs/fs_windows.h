// What the Windows files of the platform layer share: owners for system
// handles and for memory that the system allocates, and the conversion of
// names; and for the file-system layer's files, its system errors as errno
// values and the helpers that more than one of them calls. Only the Windows
// implementation files include it.
//
// The file-system layer works with the wide-character calls. Names arrive
// as the bytes of the ANSI code page, as the command line gave them, and
// are converted once for each call. Descriptors are the C runtime's, each
// wrapping a system handle.
#pragma once

#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fs/fs.h"

/// Owns a system handle and closes it, with `Close`, on every path; the
/// owner can be moved and returned, and the last one closes it.
/// INVALID_HANDLE_VALUE and nullptr hold nothing.
template <BOOL(WINAPI* Close)(HANDLE)>
class HandleOwner {
 public:
  explicit HandleOwner(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~HandleOwner() { close(); }
  HandleOwner(HandleOwner&& other) noexcept : handle_(other.release()) {}
  HandleOwner& operator=(HandleOwner&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.release();
    }
    return *this;
  }
  HandleOwner(const HandleOwner&) = delete;
  HandleOwner& operator=(const HandleOwner&) = delete;

  bool is_valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  /// Closes the handle now. errno and the system's last error stay as they
  /// were, so that an owner going out of scope on a failure's path never
  /// hides the failure's cause.
  void close() {
    if (is_valid()) {
      int error = errno;
      DWORD system_error = GetLastError();
      Close(handle_);
      SetLastError(system_error);
      errno = error;
    }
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

// Every open shares reading, writing and deleting with other programs: the
// repair must not stop an editor that reads the file, and a rename or a
// delete of a file that this process holds open must not fail on its own
// handle. The file that is read to be repaired alone keeps writers out.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The errno of a link or stream made by name where the name no longer led
// to the file that was opened (means_changed_hands). No system error of
// errno_of's gives it.
constexpr int kChangedHands = EAGAIN;

// --- System errors (fs_windows_errors.cpp) ---------------------------------

/// The errno value that the shared logic expects for a system error.
int errno_of(DWORD error);

/// Sets errno for the last system error and gives -1.
int fail_with_last_error();

/// True for the errors of a system or a volume that lacks a call, one of
/// its information classes or one of its flags: older Windows, FAT,
/// network shares, wine.
bool means_not_supported(DWORD error);

// --- Names (fs_windows_names.cpp) ------------------------------------------

/// `path`, in the bytes of the ANSI code page as the command line gives
/// names, as the wide-character name that the system calls take; empty when
/// it cannot be converted.
std::wstring wide_name(const char* path);

/// `wide` in the bytes of `code_page`, with the flags that code page
/// allows (UTF-8 takes none of those that tell a character it lacks).
/// Gives 0, or -1 with errno EILSEQ when the code page cannot spell it.
int narrow_name(const std::wstring& wide, unsigned code_page, std::string& bytes);

/// The full path of `path` as the system reads it (the current folder's in
/// front, "/" as "\\", trailing dots and spaces gone), with `file_part` at
/// its last part; empty when there is none.
std::wstring full_path_of(const std::wstring& path, std::size_t* file_part = nullptr);

/// The final path of the open file `file`, links resolved, as
/// GetFinalPathNameByHandleW gives it with `flags`; empty, with the system
/// error set, when there is none.
std::wstring final_path_with(HANDLE file, DWORD flags);

/// The final path of the open file `file`, as a plain path: "\\?\C:\..." and
/// "\\?\UNC\server\..." as the paths they stand for.
int final_path_of_handle(HANDLE file, std::wstring& final_path);

/// The path to hand the system calls for `path`: itself, or where its full
/// form would reach the system's old path limit (MAX_PATH), that form as a
/// "\\?\" path, which has none. A device's name stays as it is.
std::wstring system_path(const std::wstring& path);

/// `path` as the native calls (NtSetInformationFile) take it, which know
/// no current folder and no length limit: "\\??\\C:\\...", or
/// "\\??\\UNC\\server\\..." for a network path; a "\\?\\" path as it is
/// spelt, any other as the system reads it. Empty where it has no full form.
std::wstring native_path_of(const std::wstring& path);

/// The path for the system calls of `path`, in the ANSI code page.
std::wstring path_for_system(const char* path);

/// The wide path of `name` in `folder`.
std::wstring in_folder(const OpenFolder& folder, const char* name);

// --- Descriptors and status (fs_windows_status.cpp) ------------------------

/// The system handle that the C runtime descriptor `fd` wraps.
HANDLE handle_of(int fd);

/// Wraps the handle that `file` owns in a C runtime descriptor, which owns it
/// from then on. Gives -1 with EMFILE, the handle still `file`'s, when no
/// descriptor is left.
int descriptor_of(ScopedHandle& file, int flags);

/// Opens `path` only to ask about it, links followed; folders open too.
HANDLE open_to_query(const wchar_t* path);

/// 100-nanosecond ticks since 1601, in nanoseconds: read as signed, they
/// wrap past 1893, which keeps every difference.
std::int64_t nanoseconds_of(const FILETIME& time);

/// The 100-nanosecond ticks since 1601 of nanoseconds_of's `nanoseconds`.
std::uint64_t ticks_of(std::int64_t nanoseconds);

/// The status of the open file `file`, for the status queries but that of
/// a file the tool made, its owner left out. NUL, CON and the other devices
/// are found, with no size, and never a regular file.
int describe_handle(HANDLE file, FileStatus& status);

/// The times, attributes, size and count of names of the open file `file`,
/// from the file alone. (GetFileInformationByHandle asks the volume too:
/// wine looks through its mount table for that, about a millisecond.)
bool query_basic_and_standard(HANDLE file, FILE_BASIC_INFO& basic, FILE_STANDARD_INFO& standard);

/// True when `name` leads, through a link that the system does not show as
/// one, to an entry of another name: wine shows a POSIX symbolic link as its
/// target, and deletes or replaces the target through it. Only the last part
/// of the names is compared, since linked folders, mapped drives and subst
/// drives all give one file several folder paths.
bool is_hidden_link(const std::wstring& name);

/// True when the entry `name`, whose attributes are `attributes`, is a
/// link as is_link_tag tells by its reparse tag, read from the entry itself
/// (no cloud file is downloaded for it); also where the tag cannot be read.
bool is_link_entry(const std::wstring& name, DWORD attributes);
