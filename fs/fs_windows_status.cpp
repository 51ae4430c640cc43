// The file-system layer on Windows: the status of files, the folders held
// open, their listings, and the C runtime's descriptors that wrap handles.
#include "fs/fs.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <aclapi.h>
#include <winternl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <string>

#include "fs/fs_windows.h"
#include "fs/fs_windows_test_hooks.h"

namespace {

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

// Windows has no user ids: a digest of the owner's SID stands for one, so
// that two files can be told to have one owner or two, where `file` may
// read its owner (READ_CONTROL); 0 where it may not.
std::uint32_t owner_digest(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return 0;
  }
  LocalMemory<void> descriptor_owner(descriptor);
  if (owner == nullptr || !IsValidSid(owner)) return 0;
  const auto* bytes = static_cast<const unsigned char*>(owner);
  std::uint32_t digest = 2166136261u;  // FNV-1a
  for (DWORD at = 0, length = GetLengthSid(owner); at < length; ++at) {
    digest = (digest ^ bytes[at]) * 16777619u;
  }
  return digest;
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

// `wide` in the ANSI code page as a text of its own; null with errno
// EILSEQ when the code page cannot name it, or ENOMEM.
HeapBuffer<char> narrow_copy(const std::wstring& wide) {
  std::string narrow;
  if (narrow_name(wide, GetACP(), narrow) != 0) return nullptr;
  return copy_of_start(narrow.c_str(), narrow.size());
}

}  // namespace

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

int descriptor_of(ScopedHandle& file, int flags) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), flags | _O_BINARY);
  if (fd < 0) {
    errno = EMFILE;
    return -1;
  }
  file.release();
  return fd;
}

HANDLE open_to_query(const wchar_t* path) {
  return CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::int64_t nanoseconds_of(const FILETIME& time) {
  // Past 1893 the count no longer fits a signed 64 bits: it is made in
  // unsigned ones, where it fits until 7446, and read back as signed, which
  // keeps every difference and lets ticks_of give the time back.
  std::uint64_t ticks = static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
  return static_cast<std::int64_t>(ticks * 100);
}

std::uint64_t ticks_of(std::int64_t nanoseconds) {
  return static_cast<std::uint64_t>(nanoseconds) / 100;
}

bool query_basic_and_standard(HANDLE file, FILE_BASIC_INFO& basic, FILE_STANDARD_INFO& standard) {
  return GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
         GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard);
}

namespace {

// describe_handle, with which file it is where `identity` asks for it, and
// the file's attributes and times taken from `known_basic` where the
// caller has just asked for them.
int describe_handle_asking(HANDLE file, bool identity, FileStatus& status,
                           const FILE_BASIC_INFO* known_basic = nullptr) {
  status = FileStatus{};
  // FILE_TYPE_UNKNOWN is a failure only with an error of its own.
  SetLastError(NO_ERROR);
  DWORD type = GetFileType(file);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return fail_with_last_error();
  if (type != FILE_TYPE_DISK) return 0;
  // Which file it is takes the volume's serial number, which both
  // FileIdInfo and GetFileInformationByHandle ask the volume for (wine
  // looks through the mount table each time, about a millisecond): one of
  // them is asked, and the times, attributes and size come from the file.
  // The file index is unique on NTFS, not on ReFS, whose numbers are 128
  // bits: where the volume gives those, they tell which file it is.
  FILE_ID_INFO id;
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!identity || GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) {
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (known_basic != nullptr) {
      basic = *known_basic;
      if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard)) {
        return fail_with_last_error();
      }
    } else if (!query_basic_and_standard(file, basic, standard)) {
      return fail_with_last_error();
    }
    info.dwFileAttributes = basic.FileAttributes;
    info.ftLastWriteTime.dwLowDateTime = static_cast<DWORD>(basic.LastWriteTime.QuadPart & 0xFFFFFFFF);
    info.ftLastWriteTime.dwHighDateTime = static_cast<DWORD>(basic.LastWriteTime.QuadPart >> 32);
    info.nFileSizeLow = static_cast<DWORD>(standard.EndOfFile.QuadPart & 0xFFFFFFFF);
    info.nFileSizeHigh = static_cast<DWORD>(standard.EndOfFile.QuadPart >> 32);
    describe(info, status);
    if (!identity) return 0;
    status.device = id.VolumeSerialNumber;
    std::memcpy(&status.file_number, id.FileId.Identifier, sizeof status.file_number);
    std::memcpy(&status.file_number_high, id.FileId.Identifier + sizeof status.file_number,
                sizeof status.file_number_high);
    return 0;
  }
  // Volumes without 128-bit numbers (FAT, older systems).
  if (!GetFileInformationByHandle(file, &info)) return fail_with_last_error();
  describe(info, status);
  return 0;
}

}  // namespace

int describe_handle(HANDLE file, FileStatus& status) {
  return describe_handle_asking(file, true, status);
}

namespace {

// The entry `name` itself opened only to ask about it: a link is not
// followed.
HANDLE open_entry_to_query(const std::wstring& name) {
  return CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// is_hidden_link for the entry `name`, open as `file` by open_entry_to_query.
bool leads_elsewhere(HANDLE file, const std::wstring& name) {
  std::wstring real = final_path_with(file, FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
  std::size_t given = 0;
  std::wstring full = full_path_of(name, &given);
  if (real.empty() || full.empty() || given >= full.size()) return false;
  std::size_t last_slash = real.rfind(L'\\');
  std::size_t found = last_slash != std::wstring::npos ? last_slash + 1 : 0;
  return CompareStringOrdinal(real.c_str() + found, -1, full.c_str() + given, -1, TRUE) !=
         CSTR_EQUAL;
}

}  // namespace

bool is_hidden_link(const std::wstring& name) {
  ScopedHandle file(open_entry_to_query(name));
  return file.is_valid() && leads_elsewhere(file.get(), name);
}

bool is_link_tag(DWORD tag) { return IsReparseTagNameSurrogate(tag); }

bool is_link_entry(const std::wstring& name, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  // The entry itself, so that no cloud file is downloaded to be asked.
  ScopedHandle entry(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                 OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!entry.is_valid() ||
      !GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return true;  // a tag that cannot be read is taken for a link's
  }
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link_tag(tag.ReparseTag);
}

int query_file_status(const char* path, FileStatus& status) {
  return query_status_of(path_for_system(path), status);
}

int query_open_file_status(int fd, FileStatus& status) {
  if (describe_handle(handle_of(fd), status) != 0) return -1;
  // Asked of the files the tool has open alone, which are the ones whose
  // owners it compares: for every other status it would be a query to the
  // system for nothing.
  status.owner = owner_digest(handle_of(fd));
  return 0;
}

// Nothing of it is compared with another file's, and the attribute copy
// asks the new file itself for its owner.
int query_made_file_status(int fd, FileStatus& status) {
  return describe_handle_asking(handle_of(fd), false, status);
}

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
  // Most entries are no link: the entry opened once tells so, and is the
  // file to describe. Only a link, or an entry that cannot be opened, is
  // asked about by its name again.
  {
    ScopedHandle entry(open_entry_to_query(path));
    FILE_BASIC_INFO basic;
    if (entry.is_valid() &&
        GetFileInformationByHandleEx(entry.get(), FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
        !leads_elsewhere(entry.get(), path)) {
      return describe_handle_asking(entry.get(), true, status, &basic);
    }
  }
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail_with_last_error();
  // A link, shown as one or (under wine) as its target, is described as
  // what it leads to, where it leads anywhere, and marked as a link.
  bool link = is_link_entry(path, attributes) || is_hidden_link(path);
  if (query_status_of(path, status) != 0) {
    if (!link) return -1;
    status = FileStatus{};
  }
  status.is_link = link;
  return 0;
}

int query_entry_size(const OpenFolder& folder, const char* name, std::int64_t& size) {
  // The attributes of the entry itself, a reparse point not followed.
  WIN32_FILE_ATTRIBUTE_DATA found;
  if (!GetFileAttributesExW(in_folder(folder, name).c_str(), GetFileExInfoStandard, &found)) {
    return fail_with_last_error();
  }
  size = static_cast<std::int64_t>(static_cast<std::uint64_t>(found.nFileSizeHigh) << 32 |
                                   found.nFileSizeLow);
  return 0;
}

int locate_open_file(int fd, FolderEntry& found) {
  std::wstring final_path;
  if (final_path_of_handle(handle_of(fd), final_path) != 0) return -1;
  HeapBuffer<char> path = narrow_copy(final_path);
  if (!path) return -1;
  return open_folder_of(path.get(), found);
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
    // A name that the code page cannot spell is no name the run can have
    // been given.
    HeapBuffer<char> listed = narrow_copy(entry.cFileName);
    if (!listed) {
      if (errno == ENOMEM) return -1;
      continue;
    }
    if (visit(listed.get(), context)) return 0;
  } while (FindNextFileW(search.get(), &entry));
  // The search ends with this error and no other: a listing cut short is
  // no listing.
  if (GetLastError() != ERROR_NO_MORE_FILES) return fail_with_last_error();
  return 0;
}

int look_up_listed_name(const OpenFolder& folder, const char* name, HeapBuffer<char>& listed) {
  // A search without wildcards finds the one entry of that name, as the
  // folder spells it (ignoring case where the folder does): one call where
  // a listing takes one for each entry. Names with the system's wildcards
  // are listed; they name no file anyway.
  if (std::strpbrk(name, "*?<>\"") != nullptr) {
    errno = ENOTSUP;
    return -1;
  }
  WIN32_FIND_DATAW entry;
  ScopedSearch search(FindFirstFileW(in_folder(folder, name).c_str(), &entry));
  if (!search.is_valid()) return fail_with_last_error();
  listed = narrow_copy(entry.cFileName);
  return listed ? 0 : -1;
}

CaseRule folder_case_rule(const OpenFolder& folder) {
  // FileCaseSensitiveInformation, which mingw-w64's winternl.h lacks: the
  // class is 71 since Windows 10 1803, and its flag marks a folder that
  // tells case apart. Older systems and wine refuse the class. (The enum
  // of the header stops before 71, so the value is copied into it.)
  const int class_number = 71;
  FILE_INFORMATION_CLASS case_sensitive_information;
  std::memcpy(&case_sensitive_information, &class_number, sizeof class_number);
  constexpr ULONG kCaseSensitiveDir = 0x1;
  ULONG flags = 0;
  IO_STATUS_BLOCK io = {};
  if (!NT_SUCCESS(NtQueryInformationFile(handle_of(folder.fd()), &io, &flags, sizeof flags,
                                         case_sensitive_information))) {
    return CaseRule::kUnknown;
  }
  return (flags & kCaseSensitiveDir) != 0 ? CaseRule::kTellsApart : CaseRule::kFolds;
}

// Windows has no folders that keep every entry.
bool folder_is_append_only(const OpenFolder&) { return false; }

int find_long_name(const OpenFolder& folder, const char* name, HeapBuffer<char>& listed) {
  listed.reset();
  std::wstring wide = wide_name(name);
  // A search for a name with no wildcard finds the one entry that the name
  // leads to, a short name among them, and gives its long name; '*' and
  // '?' would make it a pattern, and are no file's name.
  if (wide.empty() || wide.find_first_of(L"*?") != std::wstring::npos) {
    errno = ENOENT;
    return -1;
  }
  WIN32_FIND_DATAW entry;
  ScopedSearch search(FindFirstFileW(in_folder(folder, name).c_str(), &entry));
  if (!search.is_valid()) return fail_with_last_error();
  if (CompareStringOrdinal(entry.cFileName, -1, wide.c_str(), -1, TRUE) == CSTR_EQUAL) return 0;
  listed = narrow_copy(entry.cFileName);
  // A long name that the code page cannot spell is still another name.
  if (!listed && errno == EILSEQ) listed = copy_of_start("?", 1);
  return listed ? 0 : -1;
}

namespace {

// True when this process's user owns what `owner` names: the user, or the
// owner the user's new files get (the Administrators group, for an
// elevated administrator).
bool is_this_users(PSID owner) {
  HANDLE token_handle = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_handle)) return false;
  ScopedHandle token(token_handle);
  for (TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
    DWORD size = 0;
    GetTokenInformation(token.get(), kind, nullptr, 0, &size);
    HeapBuffer<unsigned char> buffer = allocate<unsigned char>(size);
    if (size == 0 || !buffer || !GetTokenInformation(token.get(), kind, buffer.get(), size, &size)) {
      continue;
    }
    PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(buffer.get())->Owner;
    if (EqualSid(sid, owner)) return true;
  }
  return false;
}

}  // namespace

bool entry_is_users_own_file(const OpenFolder& folder, const char* name) {
  ScopedHandle file(CreateFileW(in_folder(folder, name).c_str(),
                                READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  // A file of other names too is not a temporary alone: its other names
  // are someone's.
  if (!file.is_valid() || !query_basic_and_standard(file.get(), basic, standard) ||
      (basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      standard.NumberOfLinks != 1) {
    return false;
  }
  DWORD volume_flags = 0;
  if (!GetVolumeInformationByHandleW(file.get(), nullptr, 0, nullptr, nullptr, &volume_flags,
                                     nullptr, 0)) {
    return false;
  }
  // FAT and exFAT keep no owner: the file is anyone's.
  if ((volume_flags & FILE_PERSISTENT_ACLS) == 0) return true;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  LocalMemory<void> descriptor_owner(descriptor);
  return owner != nullptr && IsValidSid(owner) && is_this_users(owner);
}

// On Windows the process number tells of every process of the machine:
// no lock is asked.
bool entry_is_locked(const OpenFolder&, const char*) { return false; }

bool folder_may_be_shared_by_machines(const OpenFolder& folder) {
  // A volume of another machine's answers with the protocol it is reached
  // by; a local one has none to give.
  FILE_REMOTE_PROTOCOL_INFO remote = {};
  remote.StructureVersion = 1;
  remote.StructureSize = sizeof remote;
  if (GetFileInformationByHandleEx(handle_of(folder.fd()), FileRemoteProtocolInfo, &remote,
                                   sizeof remote)) {
    return true;
  }
  DWORD error = GetLastError();
  return error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&
         error != ERROR_INVALID_FUNCTION && error != ERROR_CALL_NOT_IMPLEMENTED;
}
