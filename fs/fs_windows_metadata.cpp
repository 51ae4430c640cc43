// The file-system layer on Windows: what a file has besides its bytes (owner
// and access control, named streams, compression, attributes).
#include "fs/fs.h"

#include <windows.h>
#include <aclapi.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "fs/fs_windows.h"
#include "fs/fs_windows_test_hooks.h"

namespace {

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
    if (error == ERROR_HANDLE_EOF || means_not_supported(error)) return 0;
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

// Compression is best given while the file is empty: its bytes are then
// written compressed, not compressed after. copy_attributes checks it.
void copy_empty_file_flags(int from, int to) {
  FILE_BASIC_INFO info;
  if (GetFileInformationByHandleEx(handle_of(from), FileBasicInfo, &info, sizeof info) &&
      (info.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0) {
    compress(handle_of(to));
  }
}

int set_modified_time(int fd, std::int64_t modified_ns) {
  // Zero leaves a time or the attributes as they are.
  FILE_BASIC_INFO basic = {};
  basic.LastWriteTime.QuadPart = static_cast<LONGLONG>(ticks_of(modified_ns));
  if (!SetFileInformationByHandle(handle_of(fd), FileBasicInfo, &basic, sizeof basic)) {
    return fail_with_last_error();
  }
  return 0;
}
