// The file-system layer on Windows, with the wide-character calls. Names
// arrive as the bytes of the ANSI code page, as the command line gave them,
// and are converted once for each call. Descriptors are the C runtime's,
// each wrapping a system handle.
#include "fs/fs.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "fs/fs_windows.h"
#include "fs/own_name.h"

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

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


namespace {

// Every open shares reading, writing and deleting with other programs: the
// repair must not stop an editor that reads the file, and a rename or a
// delete of a file that this process holds open must not fail on its own
// handle. The file that is read to be repaired alone keeps writers out.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The errno of a link or stream made by name where the name no longer led
// to the file that was opened (means_changed_hands). No system error of
// errno_of's gives it.
constexpr int kChangedHands = EAGAIN;

// The waits, in milliseconds, between the tries of a step that another
// program's open of the file stops: a virus scanner or an indexer holds a
// file a moment (Git for Windows retries its renames so), and an editor
// holds it for good. About two thirds of a second in all.
constexpr DWORD kBusyWaits[] = {1, 10, 20, 40, 80, 160, 320};

// FileRenameInfoEx and its flags, which mingw-w64's headers lack or hide:
// the class is 22 since Windows 10 1607; ignoring the read-only attribute
// came with 1809.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
constexpr DWORD kRenameIgnoreReadOnly = 0x40;

// Paths this long or longer go to the system in the "\\?\" form: the old
// limit is MAX_PATH with the end, and a folder's path must leave room for
// an 8.3 name.
constexpr std::size_t kLongPathFrom = MAX_PATH - 12;

// The errno value that the shared logic expects for a system error.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    // A network path that leads nowhere; devices are told by their names.
    case ERROR_BAD_DEV_TYPE:
      return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
    case ERROR_USER_MAPPED_FILE:
      return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOTSUP;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    default:
      return EIO;
  }
}

// Sets errno for the last system error and gives -1.
int fail_with_last_error() {
  errno = errno_of(GetLastError());
  return -1;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The full path of `path` as the system reads it (the current folder's in
// front, "/" as "\\", trailing dots and spaces gone), with `file_part` at
// its last part; empty when there is none.
std::wstring full_path_of(const std::wstring& path, std::size_t* file_part = nullptr) {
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

// The final path of the open file `file`, links resolved, as
// GetFinalPathNameByHandleW gives it with `flags`; empty, with the system
// error set, when there is none.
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

// Wraps the handle that `file` owns in a C runtime descriptor, which owns it
// from then on. Gives -1 with EMFILE, the handle still `file`'s, when no
// descriptor is left.
int descriptor_of(ScopedHandle& file, int flags) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), flags | _O_BINARY);
  if (fd < 0) {
    errno = EMFILE;
    return -1;
  }
  file.release();
  return fd;
}

// Opens `path` only to ask about it, links followed; folders open too.
HANDLE open_to_query(const wchar_t* path) {
  return CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// 100-nanosecond ticks since 1601, in nanoseconds.
std::int64_t nanoseconds_of(const FILETIME& time) {
  auto ticks = static_cast<std::int64_t>(static_cast<std::uint64_t>(time.dwHighDateTime) << 32 |
                                         time.dwLowDateTime);
  return ticks * 100;
}

// The status of a file or folder on a disk, as the system describes it.
void describe(const BY_HANDLE_FILE_INFORMATION& info, FileStatus& status) {
  status.device = info.dwVolumeSerialNumber;
  status.file_number = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  status.modified_ns = nanoseconds_of(info.ftLastWriteTime);
  status.is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.is_read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  status.is_regular = !status.is_directory;
  status.size = status.is_directory
                    ? 0
                    : static_cast<std::int64_t>(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 |
                                                info.nFileSizeLow);
}

// The status of the open file `file`, for both status queries. NUL, CON and
// the other devices are found, with no size, and never a regular file.
int describe_handle(HANDLE file, FileStatus& status) {
  status = FileStatus{};
  // FILE_TYPE_UNKNOWN is a failure only with an error of its own.
  SetLastError(NO_ERROR);
  DWORD type = GetFileType(file);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return fail_with_last_error();
  if (type != FILE_TYPE_DISK) return 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return fail_with_last_error();
  describe(info, status);
  // The file index is unique on NTFS, not on ReFS, whose numbers are 128
  // bits: where the volume gives those, they tell which file it is.
  FILE_ID_INFO id;
  if (GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) {
    status.device = id.VolumeSerialNumber;
    std::memcpy(&status.file_number, id.FileId.Identifier, sizeof status.file_number);
    std::memcpy(&status.file_number_high, id.FileId.Identifier + sizeof status.file_number,
                sizeof status.file_number_high);
  }
  return 0;
}

// A file or folder that is no link, found by its attributes `found`. Which
// file it is takes an open; where the open fails, that stays unknown (so
// that its name leads to no other file's) and the rest is what the folder
// tells.
int describe_found(const std::wstring& name, const WIN32_FILE_ATTRIBUTE_DATA& found,
                   FileStatus& status) {
  ScopedHandle file(open_to_query(name.c_str()));
  if (file.is_valid() && describe_handle(file.get(), status) == 0) return 0;
  BY_HANDLE_FILE_INFORMATION info = {};
  info.dwFileAttributes = found.dwFileAttributes;
  info.ftLastWriteTime = found.ftLastWriteTime;
  info.nFileSizeHigh = found.nFileSizeHigh;
  info.nFileSizeLow = found.nFileSizeLow;
  describe(info, status);
  return 0;
}

// A link, or a name that only an open can tell about. `attribute_error` is
// why the attribute query failed, or ERROR_SUCCESS where it found a link.
int describe_through_open(const std::wstring& name, DWORD attribute_error, FileStatus& status) {
  ScopedHandle file(open_to_query(name.c_str()));
  if (file.is_valid()) return describe_handle(file.get(), status);
  // The attribute query tells best why a name is missing; the open tells
  // why a link leads nowhere, or about a name that the query refused.
  bool open_tells = attribute_error == ERROR_SUCCESS || attribute_error == ERROR_INVALID_PARAMETER;
  errno = errno_of(open_tells ? GetLastError() : attribute_error);
  return -1;
}

// Gives the open file `file` the attributes `attributes`; none is
// FILE_ATTRIBUTE_NORMAL, since 0 would leave them as they are.
bool set_attributes(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

constexpr DWORD without_read_only(DWORD attributes) {
  return attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
}

// True when `name` leads, through a link that the system does not show as
// one, to an entry of another name: wine shows a POSIX symbolic link as its
// target, and deletes or replaces the target through it. Only the last part
// of the names is compared, since linked folders, mapped drives and subst
// drives all give one file several folder paths.
bool is_hidden_link(const std::wstring& name) {
  ScopedHandle file(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.is_valid()) return false;
  std::wstring real = final_path_with(file.get(), FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
  std::size_t given = 0;
  std::wstring full = full_path_of(name, &given);
  if (real.empty() || full.empty() || given >= full.size()) return false;
  std::size_t last_slash = real.rfind(L'\\');
  std::size_t found = last_slash != std::wstring::npos ? last_slash + 1 : 0;
  return CompareStringOrdinal(real.c_str() + found, -1, full.c_str() + given, -1, TRUE) !=
         CSTR_EQUAL;
}

// True, with errno EPERM, when a delete of `name` or a rename over it would
// take what a hidden link leads to instead of the link.
bool refused_through_hidden_link(const std::wstring& name) {
  if (!is_hidden_link(name)) return false;
  errno = EPERM;
  return true;
}

int move_replacing(const std::wstring& from, const std::wstring& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  return fail_with_last_error();
}

// The errors of a step that another program's open of the file stops, for
// as long as it holds it.
bool stopped_by_an_open(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION || error == ERROR_USER_MAPPED_FILE;
}

// Runs `attempt` (which gives a system error, or ERROR_SUCCESS) until it
// gives something other than an error of stopped_by_an_open, waiting
// between the tries, for kBusyWaits in all; gives what the last try gave.
template <typename Attempt>
DWORD retry_while_stopped(Attempt attempt) {
  DWORD error = attempt();
  for (DWORD wait : kBusyWaits) {
    if (!stopped_by_an_open(error)) break;
    Sleep(wait);
    error = attempt();
  }
  return error;
}

// True when some handle, this process's own among them, holds open the
// file that `name` leads to: one that lets nobody share it cannot be had.
bool is_open_anywhere(const std::wstring& name) {
  ScopedHandle alone(CreateFileW(name.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !alone.is_valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

// Renames the file open as `moving` over `target` with FileRenameInfoEx:
// replacing a file that others hold open (their handles go on with the old
// file, as after a POSIX rename) and a read-only one, whose attribute stays
// (the old file may live on as the backup). Gives the system error, or
// ERROR_SUCCESS.
DWORD rename_over_by_handle(HANDLE moving, const std::wstring& target) {
  std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t);
  HeapBuffer<unsigned char> buffer = allocate<unsigned char>(size);
  if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
  std::memset(buffer.get(), 0, size);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.get());
  rename->Flags = kRenameReplaceIfExists | kRenamePosixSemantics | kRenameIgnoreReadOnly;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(rename->FileName, target.c_str(), name_bytes + sizeof(wchar_t));
  if (SetFileInformationByHandle(moving, kFileRenameInfoEx, rename, static_cast<DWORD>(size))) {
    return ERROR_SUCCESS;
  }
  return GetLastError();
}

// True for the errors of a system or a volume that has no FileRenameInfoEx
// or not all of its flags: older Windows, FAT, network shares, wine.
bool refuses_rename_by_handle(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_LEVEL;
}

// The old file of a rename that replaced it, found by its file number: its
// other names (a backup) keep it after its own is taken.
HANDLE open_by_number(const OpenFolder& folder, const BY_HANDLE_FILE_INFORMATION& info) {
  FILE_ID_DESCRIPTOR id = {};
  id.dwSize = sizeof id;
  id.Type = FileIdType;
  id.FileId.QuadPart = static_cast<LONGLONG>(static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 |
                                             info.nFileIndexLow);
  return OpenFileById(handle_of(folder.fd()), &id, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                      kShareAll, nullptr, FILE_FLAG_BACKUP_SEMANTICS);
}

// The rename where FileRenameInfoEx is refused: MoveFileExW, which fails
// while any other program holds the target open, and replaces no read-only
// file. A read-only target's attribute is off for the move and then back:
// on the old file, through its number, where other names keep it (the
// backup of a read-only file stays read-only), or on the target itself
// where the move failed. Gives the system error, or ERROR_SUCCESS.
DWORD move_over_by_name(const OpenFolder& folder, const std::wstring& source,
                        const std::wstring& target) {
  DWORD attributes = GetFileAttributesW(target.c_str());
  bool read_only =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  BY_HANDLE_FILE_INFORMATION old = {};
  if (read_only) {
    ScopedHandle old_file(CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                      kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!old_file.is_valid() || !GetFileInformationByHandle(old_file.get(), &old) ||
        !set_attributes(old_file.get(), without_read_only(attributes))) {
      return GetLastError();
    }
  }
  DWORD error = retry_while_stopped([&] {
    return MoveFileExW(source.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? ERROR_SUCCESS
               : GetLastError();
  });
  if (read_only) {
    ScopedHandle old_file(open_by_number(folder, old));
    if (old_file.is_valid()) {
      set_attributes(old_file.get(), attributes);
    } else if (error != ERROR_SUCCESS) {
      SetFileAttributesW(target.c_str(), attributes);
    }
  }
  return error;
}

// The final path of the open file `file`, as a plain path: "\\?\C:\..." and
// "\\?\UNC\server\..." as the paths they stand for.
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

// The path for the system calls of `path`, in the ANSI code page.
std::wstring path_for_system(const char* path) { return system_path(wide_name(path)); }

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

// The wide path of `name` in `folder`.
std::wstring in_folder(const OpenFolder& folder, const char* name) {
  std::wstring path = path_for_system((std::string(folder.path.get()) + name).c_str());
  return std::strchr(name, '~') != nullptr ? long_form(path) : path;
}

// True when the system reads `path` as a device's name (NUL, CON, COM1,
// also COM1.txt where the system does), told by the name alone: opening a
// port to ask would open it.
bool names_a_device(const std::wstring& path) {
  std::wstring full = full_path_of(path);
  return full.rfind(L"\\\\.\\", 0) == 0 && full.find(L'\\', 4) == std::wstring::npos;
}

// The status of the file or folder that the system path `name` leads to.
int query_status_of(const std::wstring& name, FileStatus& status) {
  status = FileStatus{};
  if (names_a_device(name)) {
    status.is_device = true;
    return 0;
  }
  WIN32_FILE_ATTRIBUTE_DATA found;
  if (GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &found)) {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return describe_found(name, found, status);
    }
    return describe_through_open(name, ERROR_SUCCESS, status);
  }
  return describe_through_open(name, GetLastError(), status);
}

// `wide` in the ANSI code page, in memory from std::malloc; fails with
// EILSEQ when the code page cannot name it.
int narrow_copy(const std::wstring& wide, char*& bytes) {
  std::string narrow;
  if (narrow_name(wide, GetACP(), narrow) != 0) return -1;
  bytes = _strdup(narrow.c_str());
  if (bytes == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

// Read-only is the file's, not the name's: one name of a read-only file
// that has others may go all the same, since its bytes stay under them (the
// second name made for a backup that could not take its place). The file
// keeps the attribute. Gives 0, or -1 with errno: EACCES for a file of one
// name, or one that is not read-only.
int remove_name_of_read_only_file(const std::wstring& name) {
  ScopedHandle file(open_to_query(name.c_str()));
  BY_HANDLE_FILE_INFORMATION info;
  if (!file.is_valid() || !GetFileInformationByHandle(file.get(), &info) ||
      info.nNumberOfLinks < 2 || (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      !SetFileAttributesW(name.c_str(), without_read_only(info.dwFileAttributes))) {
    errno = EACCES;
    return -1;
  }
  int result = DeleteFileW(name.c_str()) ? 0 : fail_with_last_error();
  // Put back through the open file: the name may be gone.
  ScopedHandle still(ReOpenFile(file.get(), FILE_WRITE_ATTRIBUTES, kShareAll, 0));
  if (still.is_valid()) set_attributes(still.get(), info.dwFileAttributes);
  return result;
}

// A name removed while a handle holds its file open stays in the folder
// until that handle is closed, where the system or the volume has no POSIX
// deletes (older Windows, FAT, wine), and keeps the name taken meanwhile:
// such a name moves to one of the tool's own first, and goes from there.
// A read-only file of one name stays (remove_by_name), under its own name.
// Gives the name to remove.
std::wstring name_to_remove(const std::wstring& name) {
  if (!is_open_anywhere(name)) return name;
  ScopedHandle file(open_to_query(name.c_str()));
  BY_HANDLE_FILE_INFORMATION info;
  if (!file.is_valid() || !GetFileInformationByHandle(file.get(), &info) ||
      ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 && info.nNumberOfLinks < 2)) {
    return name;
  }
  file.close();
  std::wstring folder = name.substr(0, name.rfind(L'\\') + 1);
  for (unsigned attempt = 0; attempt < kOwnNameAttempts; ++attempt) {
    char own[kOwnNameRoom];
    own_name(attempt, ".tmp", own);
    std::wstring moved = folder + wide_name(own);
    if (MoveFileExW(name.c_str(), moved.c_str(), 0)) return moved;
    if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  return name;
}

// Removes `name`; a read-only file stays, since it may be the only copy of
// someone's text, unless another name keeps its bytes.
int remove_by_name(const std::wstring& name) {
  if (refused_through_hidden_link(name)) return -1;
  std::wstring removed = name_to_remove(name);
  if (DeleteFileW(removed.c_str())) return 0;
  int result = GetLastError() == ERROR_ACCESS_DENIED ? remove_name_of_read_only_file(removed)
                                                      : fail_with_last_error();
  if (result != 0 && removed != name) {
    int error = errno;
    MoveFileExW(removed.c_str(), name.c_str(), 0);
    errno = error;
  }
  return result;
}

// The security for a new file of permission bits `mode`: without bits for
// the group and others, only its owner may open it until copy_attributes
// gives it the original's access control, as the POSIX build's private
// creation mode. nullptr lets the folder's rules apply.
LocalMemory<void> creation_security(unsigned mode) {
  PSECURITY_DESCRIPTOR owner_only = nullptr;
  if ((mode & 077) == 0) {
    ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                         &owner_only, nullptr);
  }
  return LocalMemory<void>(owner_only);
}

// True when `file` is owned by `owner`.
bool is_owned_by(HANDLE file, PSID owner) {
  PSID current = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool asked = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &current, nullptr,
                               nullptr, nullptr, &descriptor) == ERROR_SUCCESS;
  LocalMemory<void> descriptor_owner(descriptor);
  return asked && owner != nullptr && current != nullptr && EqualSid(owner, current);
}

// True when the access control lists `a` and `b` hold the same entries in
// the same order (or neither is there).
bool same_access(PACL a, PACL b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->AceCount != b->AceCount) return false;
  for (DWORD i = 0; i < a->AceCount; ++i) {
    void* entry_a = nullptr;
    void* entry_b = nullptr;
    if (!GetAce(a, i, &entry_a) || !GetAce(b, i, &entry_b)) return false;
    WORD size = static_cast<ACE_HEADER*>(entry_a)->AceSize;
    if (size != static_cast<ACE_HEADER*>(entry_b)->AceSize ||
        std::memcmp(entry_a, entry_b, size) != 0) {
      return false;
    }
  }
  return true;
}

// True when `file` shows the access control list `access`.
bool shows_access(HANDLE file, PACL access) {
  PACL current = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool asked = GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               &current, nullptr, &descriptor) == ERROR_SUCCESS;
  LocalMemory<void> descriptor_owner(descriptor);
  return asked && same_access(current, access);
}

// The errors of a volume that keeps no security at all (FAT).
bool keeps_no_security(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

const char kOtherAccount[] =
    "the file belongs to another account, and this one may not make that account a file's owner";

// Gives `target` the owner and access control list of `source`, each set
// checked by what the file shows after it. Fails with EPERM and the
// reason kOtherAccount when the owner cannot be given: the file would
// change hands, and its new owner could change who may open it.
int copy_security(HANDLE source, HANDLE target, AttributeFailure& failure) {
  failure = {"acl", nullptr};
  PSID owner = nullptr;
  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD got = GetSecurityInfo(source, SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &access, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) {
    if (keeps_no_security(got)) return 0;
    errno = errno_of(got);
    return -1;
  }
  LocalMemory<void> descriptor_owner(descriptor);
  failure = {"chown", nullptr};
  if (owner != nullptr && !is_owned_by(target, owner)) {
    // Wine says yes and keeps the owner: the file must show it.
    if (SetSecurityInfo(target, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr,
                        nullptr, nullptr) != ERROR_SUCCESS ||
        !is_owned_by(target, owner)) {
      failure.reason = kOtherAccount;
      errno = EPERM;
      return -1;
    }
  }
  failure = {"acl", nullptr};
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL listed = nullptr;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision) ||
      !GetSecurityDescriptorDacl(descriptor, &present, &listed, &defaulted)) {
    return fail_with_last_error();
  }
  // With no list at all the new file stays its owner's alone.
  if (!present) return 0;
  // Protected from what the folder hands down where the original is.
  SECURITY_INFORMATION which = DACL_SECURITY_INFORMATION |
                               ((control & SE_DACL_PROTECTED) != 0
                                    ? PROTECTED_DACL_SECURITY_INFORMATION
                                    : UNPROTECTED_DACL_SECURITY_INFORMATION);
  DWORD set = SetSecurityInfo(target, SE_FILE_OBJECT, which, nullptr, nullptr, access, nullptr);
  if (set != ERROR_SUCCESS) {
    if (keeps_no_security(set)) return 0;
    errno = errno_of(set);
    return -1;
  }
  if (shows_access(target, access)) return 0;
  // SetSecurityInfo hands the folder's inheritable entries down anew, and
  // wine's adds what the file's POSIX mode gives Everyone: the original's
  // list is then given as it is, as the object's own security.
  if (!SetKernelObjectSecurity(target, DACL_SECURITY_INFORMATION, descriptor)) {
    return fail_with_last_error();
  }
  if (shows_access(target, access)) return 0;
  failure.reason = "the new file would not take the original's access control list";
  errno = EACCES;
  return -1;
}

// The names of the named streams of `file` (":Zone.Identifier:$DATA"), none
// where the volume keeps none. Gives 0, or -1 with errno.
int list_named_streams(HANDLE file, std::vector<std::wstring>& names) {
  names.clear();
  for (std::size_t room = 4096;; room *= 2) {
    HeapBuffer<unsigned char> records = allocate<unsigned char>(room);
    if (!records) {
      errno = ENOMEM;
      return -1;
    }
    if (GetFileInformationByHandleEx(file, FileStreamInfo, records.get(),
                                     static_cast<DWORD>(room))) {
      names = named_streams_of(records.get(), room);
      return 0;
    }
    DWORD error = GetLastError();
    if (error == ERROR_MORE_DATA && room < (1u << 24)) continue;
    // No stream at all, or a volume without streams (FAT; wine).
    if (error == ERROR_HANDLE_EOF || refuses_rename_by_handle(error)) return 0;
    errno = errno_of(error);
    return -1;
  }
}

// Copies the stream at `from_path` of the file that `source` describes to
// the new stream `to_path`. Gives 0, or -1 with errno.
int copy_stream(const std::wstring& from_path, const FileStatus& source,
                const std::wstring& to_path) {
  ScopedHandle from(CreateFileW(from_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!from.is_valid()) return fail_with_last_error();
  // The stream was found by a path: it must be the original's.
  FileStatus opened;
  if (describe_handle(from.get(), opened) != 0) return -1;
  if (!same_file(opened, source)) {
    errno = kChangedHands;
    return -1;
  }
  ScopedHandle to(CreateFileW(to_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!to.is_valid()) return fail_with_last_error();
  unsigned char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from.get(), buffer, sizeof buffer, &got, nullptr)) return fail_with_last_error();
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(to.get(), buffer, got, &put, nullptr)) return fail_with_last_error();
    if (put != got) {
      errno = ENOSPC;
      return -1;
    }
  }
  if (!CloseHandle(to.release())) return fail_with_last_error();
  return 0;
}

// Gives the new file `target` every named stream of `source` (the mark of
// a file from the internet, Zone.Identifier, among them).
int copy_named_streams(HANDLE source, HANDLE target) {
  std::vector<std::wstring> names;
  if (list_named_streams(source, names) != 0) return -1;
  if (names.empty()) return 0;
  FileStatus original;
  if (describe_handle(source, original) != 0) return -1;
  std::wstring from = final_path_with(source, FILE_NAME_NORMALIZED);
  std::wstring to = final_path_with(target, FILE_NAME_NORMALIZED);
  if (from.empty() || to.empty()) return fail_with_last_error();
  for (const std::wstring& name : names) {
    if (copy_stream(from + name, original, to + name) != 0) return -1;
  }
  return 0;
}

// Compresses `file`, as its volume does by default.
int compress(HANDLE file) {
  USHORT format = COMPRESSION_FORMAT_DEFAULT;
  DWORD returned = 0;
  if (DeviceIoControl(file, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned,
                      nullptr)) {
    return 0;
  }
  return fail_with_last_error();
}

// The attributes that a file can be given which the repair keeps.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

std::vector<std::wstring> named_streams_of(const unsigned char* records, std::size_t size) {
  std::vector<std::wstring> names;
  const std::size_t name_at = offsetof(FILE_STREAM_INFO, StreamName);
  for (std::size_t at = 0; at + name_at <= size;) {
    FILE_STREAM_INFO record;
    std::memcpy(&record, records + at, name_at);
    std::size_t length = record.StreamNameLength / sizeof(wchar_t);
    if (at + name_at + length * sizeof(wchar_t) > size) break;
    std::wstring name(length, L'\0');
    std::memcpy(name.data(), records + at + name_at, length * sizeof(wchar_t));
    // The file's own bytes are the unnamed stream "::$DATA".
    static const std::wstring kData = L":$DATA";
    if (name != L"::$DATA" && name.size() > kData.size() &&
        name.compare(name.size() - kData.size(), kData.size(), kData) == 0) {
      names.push_back(name);
    }
    if (record.NextEntryOffset == 0) break;
    at += record.NextEntryOffset;
  }
  return names;
}

FILE_BASIC_INFO basic_info_to_keep(const FILE_BASIC_INFO& original) {
  FILE_BASIC_INFO kept = {};
  // The other times stay as the system sets them: 0 leaves them.
  kept.CreationTime = original.CreationTime;
  // Its bytes changed: a backup program is to take the file again.
  kept.FileAttributes = (original.FileAttributes & kKeptAttributes) | FILE_ATTRIBUTE_ARCHIVE;
  return kept;
}

std::wstring system_path(const std::wstring& path) {
  // "\\?\" paths are taken as they are; "\\.\" ones name devices.
  if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) return path;
  std::wstring full = full_path_of(path);
  if (full.size() < kLongPathFrom || full.rfind(L"\\\\.\\", 0) == 0) return path;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

int query_file_status(const char* path, FileStatus& status) {
  return query_status_of(path_for_system(path), status);
}

int query_open_file_status(int fd, FileStatus& status) {
  return describe_handle(handle_of(fd), status);
}

int remove_file(const char* path) { return remove_by_name(path_for_system(path)); }

std::size_t folder_part_length(const char* path) { return folder_part_length_in(path, GetACP()); }

int open_folder(const char* path, std::size_t length, OpenFolder& folder) {
  HeapBuffer<char> text = copy_of_start(path, length);
  if (!text) return -1;
  // The folder itself: the current one, or the current one of a drive.
  std::string opened = length == 0 ? "." : text.get();
  if (opened.back() == ':') opened += '.';
  // Without delete sharing: while the run holds it, the folder cannot be
  // renamed or removed, so its path keeps leading to it.
  ScopedHandle handle(CreateFileW(path_for_system(opened.c_str()).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.is_valid()) return fail_with_last_error();
  int fd = descriptor_of(handle, _O_RDONLY);
  if (fd < 0) return -1;
  folder.file.reset(fd);
  folder.path = std::move(text);
  return 0;
}

int open_in_folder(const OpenFolder& folder, const char* name) {
  // Without write sharing: a program that holds the file open for writing
  // stops the open, and none can start writing while it is read. The last
  // write time is not fully updated until every handle that wrote is
  // closed, so a writer could not be seen by it.
  ScopedHandle file(CreateFileW(in_folder(folder, name).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.is_valid()) return fail_with_last_error();
  return descriptor_of(file, _O_RDONLY);
}

int query_entry(const OpenFolder& folder, const char* name, FileStatus& status) {
  std::wstring path = in_folder(folder, name);
  if (names_a_device(path)) return query_status_of(path, status);
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail_with_last_error();
  // A link, shown as one or (under wine) as its target, is described as
  // what it leads to, where it leads anywhere, and marked as a link.
  bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || is_hidden_link(path);
  if (query_status_of(path, status) != 0) {
    if (!link) return -1;
    status = FileStatus{};
  }
  status.is_link = link;
  return 0;
}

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
  // ".." are names of their own.
  std::size_t length = std::strlen(path);
  std::size_t start = folder_part_length(path);
  bool only_dots = true;
  for (std::size_t i = start; i < length; ++i) only_dots = only_dots && path[i] == '.';
  if (only_dots) return length;
  while (length > start && (path[length - 1] == '.' || path[length - 1] == ' ')) --length;
  return length;
}

int locate_open_file(int fd, FolderEntry& found) {
  std::wstring final_path;
  if (final_path_of_handle(handle_of(fd), final_path) != 0) return -1;
  char* path = nullptr;
  if (narrow_copy(final_path, path) != 0) return -1;
  HeapBuffer<char> path_owner(path);
  return open_folder_of(path, found);
}

int visit_names(const OpenFolder& folder, bool (*visit)(const char* name, void* context),
                void* context) {
  WIN32_FIND_DATAW entry;
  ScopedSearch search(FindFirstFileW(in_folder(folder, "*").c_str(), &entry));
  if (!search.is_valid()) return fail_with_last_error();
  do {
    if (std::wcscmp(entry.cFileName, L".") == 0 || std::wcscmp(entry.cFileName, L"..") == 0) {
      continue;
    }
    char* listed = nullptr;
    // A name that the code page cannot spell is no name the run can have
    // been given.
    if (narrow_copy(entry.cFileName, listed) != 0) continue;
    HeapBuffer<char> owner(listed);
    if (visit(listed, context)) break;
  } while (FindNextFileW(search.get(), &entry));
  return 0;
}

int rename_entry(const OpenFolder& from_folder, const char* from, const OpenFolder& to_folder,
                 const char* to, RenameMode mode) {
  std::wstring source = in_folder(from_folder, from);
  std::wstring target = in_folder(to_folder, to);
  if (mode == RenameMode::kNoReplace) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists,
    // also when it is spelt in another case.
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
    return fail_with_last_error();
  }
  if (refused_through_hidden_link(target)) return -1;
  // A read-only file is not replaced, such as an old backup: Windows
  // refuses it (wine does not, so the test is made here).
  DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    errno = EACCES;
    return -1;
  }
  return move_replacing(source, target);
}

int link_open_file(int fd, const OpenFolder& folder, const char* name) {
  std::wstring existing;
  if (final_path_of_handle(handle_of(fd), existing) != 0) return -1;
  std::wstring link = in_folder(folder, name);
  if (!CreateHardLinkW(link.c_str(), system_path(existing).c_str(), nullptr)) {
    DWORD error = GetLastError();
    // FAT and its kin have no hard links.
    errno = error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ? ENOTSUP
                                                                            : errno_of(error);
    return -1;
  }
  // The link is made by name: it must name the file that was opened.
  FileStatus opened;
  std::string whole = std::string(folder.path.get()) + name;
  if (query_open_file_status(fd, opened) == 0 && leads_to_file(whole.c_str(), opened)) return 0;
  DeleteFileW(link.c_str());
  errno = kChangedHands;
  return -1;
}

int remove_entry(const OpenFolder& folder, const char* name) {
  return remove_by_name(in_folder(folder, name));
}

// Windows has no flush of a folder; the renames are written through.
int flush_folder(const OpenFolder&) { return 0; }

// Windows has no files without a name: the new file is named from the
// start.
int create_unnamed_file(const OpenFolder&, unsigned, int) {
  errno = ENOTSUP;
  return -1;
}

int create_new_file(const OpenFolder& folder, const char* name, unsigned mode, int like) {
  LocalMemory<void> security_descriptor = creation_security(mode);
  SECURITY_ATTRIBUTES security = {sizeof security, security_descriptor.get(), FALSE};
  // Without the owner's write bit the file is read-only, as far as Windows
  // has permission bits at all.
  DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // A file is encrypted as it is created, or its first bytes are on the
  // disk in the clear.
  BY_HANDLE_FILE_INFORMATION original = {};
  if (like >= 0 && !GetFileInformationByHandle(handle_of(like), &original)) {
    return fail_with_last_error();
  }
  bool encrypted = (original.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0;
  if (encrypted) {
    attributes = (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_ENCRYPTED;
  }
  // WRITE_DAC, WRITE_OWNER and READ_CONTROL let copy_attributes give it the
  // original's owner and access control, reading its compression; delete
  // sharing lets an interruption remove it while it is open.
  ScopedHandle file(CreateFileW(in_folder(folder, name).c_str(),
                                GENERIC_READ | GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, &security, CREATE_NEW,
                                attributes, nullptr));
  if (!file.is_valid()) return fail_with_last_error();
  BY_HANDLE_FILE_INFORMATION made;
  if (encrypted && (!GetFileInformationByHandle(file.get(), &made) ||
                    (made.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) == 0)) {
    file.close();
    remove_new_file(folder, name);
    errno = ENOTSUP;  // the repair would be written in the clear
    return -1;
  }
  int fd = descriptor_of(file, _O_WRONLY);
  if (fd >= 0) return fd;
  file.close();
  remove_new_file(folder, name);
  errno = EMFILE;
  return -1;
}

int remove_new_file(const OpenFolder& folder, const char* name) {
  std::wstring path = in_folder(folder, name);
  if (DeleteFileW(path.c_str())) return 0;
  if (GetLastError() != ERROR_ACCESS_DENIED) return fail_with_last_error();
  // Read-only, as the original whose place it was to take: the attribute
  // is this process's own to drop.
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      !SetFileAttributesW(path.c_str(), without_read_only(attributes)) ||
      !DeleteFileW(path.c_str())) {
    return fail_with_last_error();
  }
  return 0;
}

int replace_with_new_file(const OpenFolder& folder, const char* from, const char* to) {
  std::wstring source = in_folder(folder, from);
  std::wstring target = in_folder(folder, to);
  if (refused_through_hidden_link(target)) return -1;
  // A read-only file gives way to the new file, as a POSIX rename lets it.
  DWORD error = ERROR_SUCCESS;
  {
    ScopedHandle moving(CreateFileW(source.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!moving.is_valid()) return fail_with_last_error();
    error = retry_while_stopped([&] { return rename_over_by_handle(moving.get(), target); });
  }
  if (refuses_rename_by_handle(error)) error = move_over_by_name(folder, source, target);
  if (error == ERROR_SUCCESS) return 0;
  errno = stopped_by_an_open(error) && is_open_anywhere(target) ? EBUSY : errno_of(error);
  return -1;
}

int wait_until_replaceable(const OpenFolder& folder, const char* name) {
  // An open for deleting, shared with every other, fails only where some
  // handle lets nobody delete or rename the file.
  std::wstring path = in_folder(folder, name);
  DWORD error = retry_while_stopped([&] {
    ScopedHandle probe(CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr));
    DWORD why = probe.is_valid() ? ERROR_SUCCESS : GetLastError();
    // Anything else is the rename's to tell.
    return why == ERROR_SHARING_VIOLATION ? why : ERROR_SUCCESS;
  });
  if (error == ERROR_SUCCESS) return 0;
  errno = EBUSY;
  return -1;
}

bool means_in_use(int error) { return error == EBUSY; }

bool means_changed_hands(int error) { return error == kChangedHands; }

std::int64_t file_clock_now() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  return nanoseconds_of(now);
}

// Compression is best given while the file is empty: its bytes are then
// written compressed, not compressed after. copy_attributes checks it.
void copy_empty_file_flags(int from, int to) {
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle_of(from), &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0) {
    compress(handle_of(to));
  }
}

// The record that has a call on a synchronous handle read or write at
// `offset` rather than at the file's position.
static OVERLAPPED at_offset(std::int64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return at;
}

long read_at(int fd, void* buffer, std::size_t size, std::int64_t offset) {
  OVERLAPPED at = at_offset(offset);
  DWORD wanted = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD got = 0;
  if (ReadFile(handle_of(fd), buffer, wanted, &got, &at)) return static_cast<long>(got);
  if (GetLastError() == ERROR_HANDLE_EOF) return 0;
  return fail_with_last_error();
}

// Writes all `size` bytes at `offset`, or at the file's position where
// `offset` is below 0, with the rules of write_all.
static int write_whole(HANDLE file, const unsigned char* bytes, std::size_t size,
                       std::int64_t offset) {
  while (size > 0) {
    OVERLAPPED at = at_offset(offset);
    DWORD wanted = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD put = 0;
    if (!WriteFile(file, bytes, wanted, &put, offset >= 0 ? &at : nullptr)) {
      return fail_with_last_error();
    }
    if (put == 0) {
      errno = ENOSPC;
      return -1;
    }
    bytes += put;
    size -= put;
    if (offset >= 0) offset += put;
  }
  return 0;
}

int write_runs(int fd, const ByteRun* runs, int count) {
  // Windows gathers writes only for unbuffered, aligned files: the runs go
  // out one call each.
  for (int i = 0; i < count; ++i) {
    if (write_whole(handle_of(fd), runs[i].bytes, runs[i].size, -1) != 0) return -1;
  }
  return 0;
}

// Windows writes this file's bytes in the caller's thread: the new file is
// not opened for overlapped writes, which every other call on it would then
// have to wait for by hand. A write "in the background" is made at once.
int start_write(BackgroundWrite& write) {
  write.error = 0;
  if (write_whole(handle_of(write.fd), write.bytes, write.size, write.offset) != 0) {
    write.error = errno;
  }
  return 0;
}

int finish_write(BackgroundWrite& write) {
  if (write.error == 0) return 0;
  errno = write.error;
  write.error = 0;
  return -1;
}

std::size_t map_granularity() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwAllocationGranularity;
}

// The copy never maps the file here: a disk error in a mapped view is an
// exception in the middle of the copy, while the same error in a read is a
// failed call that the copy reports. Reads into the fixed buffer are fast
// enough.
const unsigned char* map_for_reading(int, std::int64_t, std::size_t) {
  errno = ENOTSUP;
  return nullptr;
}

void unmap(const unsigned char*, std::size_t) {}

// Block cloning (FSCTL_DUPLICATE_EXTENTS_TO_FILE) is for ReFS alone, and the
// copy never maps here, which is where it would ask: the copy does it all.
std::int64_t clone_range(int, int, std::int64_t, std::int64_t) {
  errno = EOPNOTSUPP;
  return -1;
}

int run_catching_map_faults(int (*work)(void*), void* context) { return work(context); }

void start_writeback(int) {}

int flush_to_disk(int fd) {
  if (FlushFileBuffers(handle_of(fd))) return 0;
  return fail_with_last_error();
}

int copy_attributes(int from, int to, const FileStatus&, AttributeFailure& failure) {
  HANDLE source = handle_of(from);
  HANDLE target = handle_of(to);
  failure = {"stat", nullptr};
  FILE_BASIC_INFO original;
  FILE_BASIC_INFO made;
  if (!GetFileInformationByHandleEx(source, FileBasicInfo, &original, sizeof original) ||
      !GetFileInformationByHandleEx(target, FileBasicInfo, &made, sizeof made)) {
    return fail_with_last_error();
  }
  if (copy_security(source, target, failure) != 0) return -1;
  failure = {"stream", nullptr};
  if (copy_named_streams(source, target) != 0) return -1;
  failure = {"compress", nullptr};
  if ((original.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0 &&
      (made.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) == 0 && compress(target) != 0) {
    return -1;
  }
  // Last, since a read-only file takes no new streams: the creation time
  // and the attributes. The handle was opened for writing, so read-only
  // does not stop the rest of the work on it.
  failure = {"attrib", nullptr};
  FILE_BASIC_INFO kept = basic_info_to_keep(original);
  if (!SetFileInformationByHandle(target, FileBasicInfo, &kept, sizeof kept)) {
    return fail_with_last_error();
  }
  return 0;
}

// The input is opened without write sharing: no other program can write to
// it while the run holds it.
int watch_for_writers(int) { return 0; }
bool writers_came(int) { return false; }

// The input's own sharing keeps other writers off; a second descriptor of
// it would keep the final rename from replacing it.
int hold_against_other_runs(int, class OpenFile&) { return 0; }

int close_file(int fd) { return _close(fd); }
