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
#include <shellapi.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

// Every open shares reading, writing and deleting with other programs: the
// repair must not stop an editor that reads the file, and a rename or a
// delete of a file that this process holds open must not fail on its own
// handle.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring wide_name(const char* path) {
  int length = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), length);
  wide.resize(static_cast<std::size_t>(length - 1));
  return wide;
}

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

// Wraps `handle` in a C runtime descriptor, or closes it and gives -1.
int descriptor_of(HANDLE handle, int flags) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
  }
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

int identify_handle(HANDLE file, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return fail_with_last_error();
  identity.device = info.dwVolumeSerialNumber;
  identity.file_number = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  identity.size = static_cast<std::int64_t>(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 |
                                            info.nFileSizeLow);
  identity.modified_ns = nanoseconds_of(info.ftLastWriteTime);
  identity.is_regular = GetFileType(file) == FILE_TYPE_DISK &&
                        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return 0;
}

// Takes a file of this process's own away, read-only or not.
bool remove_own_file(const std::wstring& name) {
  if (DeleteFileW(name.c_str())) return true;
  if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  DWORD attributes = GetFileAttributesW(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         SetFileAttributesW(name.c_str(),
                            attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) &&
         DeleteFileW(name.c_str());
}

// True when `name` leads, through a link that the system does not show as
// one, to an entry of another name: wine shows a POSIX symbolic link as its
// target, and deletes or replaces the target through it. Only the last part
// of the names is compared, since linked folders, mapped drives and subst
// drives all give one file several folder paths.
bool is_hidden_link(const std::wstring& name) {
  HANDLE file = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  wchar_t real[MAX_PATH * 4];
  DWORD real_length = GetFinalPathNameByHandleW(file, real, MAX_PATH * 4,
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
  CloseHandle(file);
  wchar_t full[MAX_PATH * 4];
  wchar_t* given = nullptr;
  DWORD full_length = GetFullPathNameW(name.c_str(), MAX_PATH * 4, full, &given);
  if (real_length == 0 || real_length >= MAX_PATH * 4 || full_length == 0 ||
      full_length >= MAX_PATH * 4 || given == nullptr) {
    return false;
  }
  const wchar_t* last_slash = std::wcsrchr(real, L'\\');
  const wchar_t* found = last_slash != nullptr ? last_slash + 1 : real;
  return CompareStringOrdinal(found, -1, given, -1, TRUE) != CSTR_EQUAL;
}

// The file created last by create_file_beside. It is this process's own, so
// a failed repair may remove it even after it was given the original's
// read-only attribute.
std::wstring own_new_file;

}  // namespace

int query_file_status(const char* path, FileStatus& status) {
  std::wstring name = wide_name(path);
  status = FileStatus{};
  WIN32_FILE_ATTRIBUTE_DATA data;
  bool found = GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) != 0;
  if (found && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // Which file it is takes an open here; where that fails it stays
    // unknown, and the file's name leads to no other file's.
    FileIdentity identity;
    if (identify_path(path, identity) == 0) {
      status.device = identity.device;
      status.file_number = identity.file_number;
    }
    status.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status.is_regular = !status.is_directory;
    if (status.is_directory) return 0;
    if (data.nFileSizeHigh != 0 || data.nFileSizeLow > INT32_MAX) {
      errno = EOVERFLOW;
      return -1;
    }
    status.size = static_cast<std::int32_t>(data.nFileSizeLow);
    return 0;
  }
  DWORD attribute_error = found ? ERROR_SUCCESS : GetLastError();
  // NUL, CON and their kin (also NUL.txt) are devices in every folder:
  // found, with no size, and never a regular file.
  if (attribute_error == ERROR_BAD_DEV_TYPE) return 0;

  // A link, or a name that only an open can tell about (AUX, COM1).
  HANDLE file = open_to_query(name.c_str());
  if (file == INVALID_HANDLE_VALUE) {
    DWORD open_error = GetLastError();
    errno = errno_of(found || attribute_error == ERROR_INVALID_PARAMETER ? open_error
                                                                          : attribute_error);
    return -1;
  }
  int result = 0;
  if (GetFileType(file) == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) {
      result = fail_with_last_error();
    } else {
      status.device = info.dwVolumeSerialNumber;
      status.file_number = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
      if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        status.is_directory = true;
      } else if (info.nFileSizeHigh != 0 || info.nFileSizeLow > INT32_MAX) {
        errno = EOVERFLOW;
        result = -1;
      } else {
        status.is_regular = true;
        status.size = static_cast<std::int32_t>(info.nFileSizeLow);
      }
    }
  }
  CloseHandle(file);
  return result;
}

int identify_open_file(int fd, FileIdentity& identity) {
  return identify_handle(handle_of(fd), identity);
}

int identify_path(const char* path, FileIdentity& identity) {
  HANDLE file = open_to_query(wide_name(path).c_str());
  if (file == INVALID_HANDLE_VALUE) return fail_with_last_error();
  int result = identify_handle(file, identity);
  CloseHandle(file);
  return result;
}

int rename_no_replace(const char* from, const char* to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists, also
  // when it is spelt in another case.
  if (MoveFileExW(wide_name(from).c_str(), wide_name(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  return fail_with_last_error();
}

int rename_replace(const char* from, const char* to) {
  std::wstring source = wide_name(from);
  std::wstring target = wide_name(to);
  // The rename would replace what the link leads to, not the link.
  if (is_hidden_link(target)) {
    errno = EPERM;
    return -1;
  }
  // A read-only file is not replaced: Windows refuses it (wine does not, so
  // the test is made here). The new file that this process made, the
  // repaired copy that carries the original's read-only attribute or the
  // result file, replaces it all the same, as the POSIX rename would, with
  // the attribute off for the move and back if the move fails; anything
  // else, such as an old backup, stays.
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  DWORD attributes = GetFileAttributesW(target.c_str());
  bool read_only = attributes != INVALID_FILE_ATTRIBUTES &&
                   (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (read_only && source != own_new_file) {
    errno = EACCES;
    return -1;
  }
  if (read_only && !SetFileAttributesW(target.c_str(),
                                       attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
    return fail_with_last_error();
  }
  if (MoveFileExW(source.c_str(), target.c_str(), flags)) return 0;
  DWORD error = GetLastError();
  if (read_only) SetFileAttributesW(target.c_str(), attributes);
  errno = errno_of(error);
  return -1;
}

int add_second_name(int fd, const char* existing, const char* new_name) {
  std::wstring name = wide_name(new_name);
  if (!CreateHardLinkW(name.c_str(), wide_name(existing).c_str(), nullptr)) {
    DWORD error = GetLastError();
    // FAT and its kin have no hard links.
    errno = error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ? ENOTSUP
                                                                            : errno_of(error);
    return -1;
  }
  // The link is made by name: it must name the file that was opened.
  FileIdentity opened;
  FileIdentity linked;
  if (identify_open_file(fd, opened) == 0 && identify_path(new_name, linked) == 0 &&
      opened.device == linked.device && opened.file_number == linked.file_number) {
    return 0;
  }
  DeleteFileW(name.c_str());
  errno = EAGAIN;  // the name changed hands meanwhile
  return -1;
}

char* path_behind_links(const char* path) {
  std::wstring name = wide_name(path);
  errno = 0;
  DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return nullptr;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && !is_hidden_link(name)) return nullptr;
  HANDLE file = open_to_query(name.c_str());
  if (file == INVALID_HANDLE_VALUE) {
    fail_with_last_error();
    return nullptr;
  }
  wchar_t real[MAX_PATH * 4];
  DWORD length = GetFinalPathNameByHandleW(file, real, MAX_PATH * 4, FILE_NAME_NORMALIZED);
  DWORD error = GetLastError();
  CloseHandle(file);
  if (length == 0 || length >= MAX_PATH * 4) {
    errno = length == 0 ? errno_of(error) : ENAMETOOLONG;
    return nullptr;
  }
  // "\\?\C:\..." and "\\?\UNC\server\..." as the plain paths they stand for.
  std::wstring plain = real;
  if (plain.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    plain = L"\\" + plain.substr(7);
  } else if (plain.rfind(L"\\\\?\\", 0) == 0) {
    plain = plain.substr(4);
  }
  BOOL lossy = FALSE;
  int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, plain.c_str(), -1, nullptr, 0,
                                 nullptr, &lossy);
  if (size <= 0 || lossy) {
    errno = EILSEQ;  // the ANSI code page cannot name it
    return nullptr;
  }
  auto* bytes = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
  if (bytes == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, plain.c_str(), -1, bytes, size, nullptr,
                      nullptr);
  return bytes;
}

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

int remove_file(const char* path) {
  std::wstring name = wide_name(path);
  // A read-only file stays: it may be the only copy of someone's text. Only
  // the new file that this process made itself is taken away regardless.
  if (name == own_new_file) return remove_own_file(name) ? 0 : fail_with_last_error();
  // The delete would take what the link leads to, not the link.
  if (is_hidden_link(name)) {
    errno = EPERM;
    return -1;
  }
  if (DeleteFileW(name.c_str())) return 0;
  DWORD error = GetLastError();
  // Read-only is the file's, not the name's: one name of a file that has
  // others may go all the same, since its bytes stay under them (the second
  // name made for a backup that could not take its place). The file keeps
  // the attribute.
  HANDLE file = error == ERROR_ACCESS_DENIED ? open_to_query(name.c_str()) : INVALID_HANDLE_VALUE;
  if (file != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file, &info) && info.nNumberOfLinks >= 2 &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetFileAttributesW(name.c_str(),
                           info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
      bool removed = DeleteFileW(name.c_str()) != 0;
      if (!removed) error = GetLastError();
      FILE_BASIC_INFO basic = {};
      basic.FileAttributes = info.dwFileAttributes;
      HANDLE still = ReOpenFile(file, FILE_WRITE_ATTRIBUTES, kShareAll, 0);
      if (still != INVALID_HANDLE_VALUE) {
        SetFileInformationByHandle(still, FileBasicInfo, &basic, sizeof basic);
        CloseHandle(still);
      }
      CloseHandle(file);
      if (removed) return 0;
      errno = errno_of(error);
      return -1;
    }
    CloseHandle(file);
  }
  errno = errno_of(error);
  return -1;
}

std::size_t folder_part_length(const char* path) {
  // "\" and "/" both separate folders; "C:" ends a drive.
  std::size_t length = 0;
  for (std::size_t i = 0; path[i] != '\0'; ++i) {
    if (path[i] == '\\' || path[i] == '/' || path[i] == ':') length = i + 1;
  }
  return length;
}

bool folder_lists_name(const char* folder, const char* name) {
  std::wstring pattern = wide_name(folder) + L"*";
  std::wstring wanted = wide_name(name);
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool listed = false;
  do {
    if (wanted == entry.cFileName) {
      listed = true;
      break;
    }
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return listed;
}

bool leads_to_same_entry(const FileStatus& input, const char* backup) {
  if (!leads_to_file(backup, input)) return false;
  DWORD attributes = GetFileAttributesW(wide_name(backup).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return true;
  }
  // Two names of one file that has one name only: a link that the system
  // does not show as one (wine shows a POSIX symbolic link as its target).
  HANDLE file = open_to_query(wide_name(backup).c_str());
  if (file == INVALID_HANDLE_VALUE) return true;
  BY_HANDLE_FILE_INFORMATION info;
  bool one_name = !GetFileInformationByHandle(file, &info) || info.nNumberOfLinks < 2;
  CloseHandle(file);
  if (one_name) return true;
  // Names ignore case here: unless the folder lists the backup's spelling
  // itself (a hard link), the backup's name is the input's in another case.
  std::size_t folder_length = folder_part_length(backup);
  std::string folder(backup, folder_length);
  return !folder_lists_name(folder.c_str(), backup + folder_length);
}

int create_file_beside(const char* path, unsigned mode, char* created, std::size_t room) {
  std::size_t folder_length = folder_part_length(path);
  if (room < folder_length + kBesideNameRoom) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(created, path, folder_length);
  // Without the owner's write bit the file is read-only, as far as Windows
  // has permission bits at all.
  DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // Without bits for the group and others, only its owner may open it until
  // copy_attributes gives it the original's access control, as the POSIX
  // build's private creation mode; otherwise the folder's rules apply.
  PSECURITY_DESCRIPTOR owner_only = nullptr;
  SECURITY_ATTRIBUTES security = {sizeof security, nullptr, FALSE};
  if ((mode & 077) == 0 &&
      ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                           &owner_only, nullptr)) {
    security.lpSecurityDescriptor = owner_only;
  }
  int fd = -1;
  for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::snprintf(created + folder_length, room - folder_length, ".zapsub-%ld-%u.tmp",
                  process_id(), attempt);
    std::wstring name = wide_name(created);
    // WRITE_DAC and READ_CONTROL let copy_attributes give it the original's
    // access control; delete sharing lets an interruption remove it while
    // it is open.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE | WRITE_DAC | READ_CONTROL,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, &security, CREATE_NEW,
                              attributes, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      fd = descriptor_of(file, _O_WRONLY);
      if (fd < 0) {
        int error = errno;
        remove_own_file(name);
        errno = error;
        break;
      }
      own_new_file = name;
      break;
    }
    DWORD error = GetLastError();
    errno = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? EEXIST : errno_of(error);
    if (errno != EEXIST) break;
  }
  if (owner_only != nullptr) LocalFree(owner_only);
  return fd;
}

int open_for_reading(const char* path) {
  HANDLE file = CreateFileW(wide_name(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail_with_last_error();
  return descriptor_of(file, _O_RDONLY);
}

bool is_regular_file(int fd) {
  HANDLE file = handle_of(fd);
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

long read_at(int fd, void* buffer, std::size_t size, std::int64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD wanted = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD got = 0;
  if (ReadFile(handle_of(fd), buffer, wanted, &got, &at)) return static_cast<long>(got);
  if (GetLastError() == ERROR_HANDLE_EOF) return 0;
  return fail_with_last_error();
}

int write_runs(int fd, const ByteRun* runs, int count) {
  // Windows gathers writes only for unbuffered, aligned files: the runs go
  // out one call each.
  HANDLE file = handle_of(fd);
  for (int i = 0; i < count; ++i) {
    const unsigned char* next = runs[i].bytes;
    std::size_t left = runs[i].size;
    while (left > 0) {
      DWORD wanted = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
      DWORD put = 0;
      if (!WriteFile(file, next, wanted, &put, nullptr)) return fail_with_last_error();
      if (put == 0) {
        errno = ENOSPC;
        return -1;
      }
      next += put;
      left -= put;
    }
  }
  return 0;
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

// Windows has no flush of a folder; the renames are written through.
int flush_folder_of(const char*) { return 0; }

int copy_attributes(int from, int to, const FileIdentity&, const char*& failed_call) {
  HANDLE source = handle_of(from);
  HANDLE target = handle_of(to);
  failed_call = "stat";
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(source, &info)) return fail_with_last_error();
  // The original's owner and access control list, where this process may
  // read them. A file that would change hands is not replaced; without a
  // readable list the new file stays its owner's alone.
  PSID owner = nullptr;
  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(source, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &access, nullptr, &descriptor) == ERROR_SUCCESS) {
    PSID new_owner = nullptr;
    PSECURITY_DESCRIPTOR new_descriptor = nullptr;
    bool same_owner = GetSecurityInfo(target, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &new_owner,
                                      nullptr, nullptr, nullptr, &new_descriptor) == ERROR_SUCCESS &&
                      owner != nullptr && new_owner != nullptr && EqualSid(owner, new_owner);
    if (new_descriptor != nullptr) LocalFree(new_descriptor);
    if (!same_owner && owner != nullptr &&
        SetSecurityInfo(target, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr,
                        nullptr, nullptr) != ERROR_SUCCESS) {
      LocalFree(descriptor);
      failed_call = "chown";
      errno = EPERM;
      return -1;
    }
    // Protected from what the folder hands down where the original is.
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    SECURITY_INFORMATION which = DACL_SECURITY_INFORMATION |
                                 ((control & SE_DACL_PROTECTED) != 0
                                      ? PROTECTED_DACL_SECURITY_INFORMATION
                                      : UNPROTECTED_DACL_SECURITY_INFORMATION);
    SetSecurityInfo(target, SE_FILE_OBJECT, which, nullptr, nullptr, access, nullptr);
    LocalFree(descriptor);
  }
  // Read-only, hidden, system and archive. The handle was opened for
  // writing, so read-only does not stop the rest of the work on it.
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  SetFileInformationByHandle(target, FileBasicInfo, &basic, sizeof basic);
  return 0;
}

namespace {

// The temporary file that an interruption removes, and whether the
// interruptions are held. The control handler runs on a thread of its own,
// so the name is read and changed under the lock only.
SRWLOCK guard_lock = SRWLOCK_INIT;
std::wstring guarded_temporary;
HANDLE interruptions_released = nullptr;  // a manual-reset event, set when not held
bool handler_installed = false;

// Ctrl-C, Ctrl-Break, closing the window, logging off and shutting down all
// end the process; with a live temporary this removes it first, once any
// held sequence of renames has run whole, and ends as the system would.
BOOL WINAPI remove_temporary_on_interruption(DWORD) {
  WaitForSingleObject(interruptions_released, INFINITE);
  AcquireSRWLockExclusive(&guard_lock);
  if (guarded_temporary.empty()) {
    ReleaseSRWLockExclusive(&guard_lock);
    return FALSE;
  }
  remove_own_file(guarded_temporary);
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

void prepare_interruption_handling() {
  if (interruptions_released == nullptr) {
    interruptions_released = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  }
  if (!handler_installed) {
    handler_installed = SetConsoleCtrlHandler(remove_temporary_on_interruption, TRUE) != 0;
  }
}

}  // namespace

void guard_temporary(const char* path) {
  std::wstring name = path != nullptr ? wide_name(path) : std::wstring();
  if (path != nullptr) prepare_interruption_handling();
  AcquireSRWLockExclusive(&guard_lock);
  guarded_temporary.swap(name);
  ReleaseSRWLockExclusive(&guard_lock);
}

void hold_interruptions() {
  prepare_interruption_handling();
  ResetEvent(interruptions_released);
}

void release_interruptions() {
  if (interruptions_released != nullptr) SetEvent(interruptions_released);
}

// Windows has no signal for a closed pipe or a size limit: such a write
// fails with an error already.
void make_failed_writes_errors() {}

int close_file(int fd) { return _close(fd); }

bool argument_is_faithful(int index, const char* argument) {
  // The command line in the ANSI code page turns each character that the
  // page lacks into another one; the wide command line has the real ones.
  int count = 0;
  LPWSTR* wide_arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide_arguments == nullptr) return true;
  bool faithful = index >= count || wide_name(argument) == wide_arguments[index];
  LocalFree(wide_arguments);
  return faithful;
}
