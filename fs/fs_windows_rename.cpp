// The file-system layer on Windows: renames, links, new files and removal,
// held and read-only files among them, by handle and with a bounded retry.
#include "fs/fs.h"

#include <fcntl.h>
#include <windows.h>
#include <sddl.h>
#include <winternl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "fs/fs_windows.h"
#include "fs/fs_windows_test_hooks.h"
#include "fs/own_name.h"

namespace {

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

// True, with errno EPERM, when a delete of `name` or a rename over it would
// take what a hidden link leads to instead of the link.
bool refused_through_hidden_link(const std::wstring& name) {
  if (!is_hidden_link(name)) return false;
  errno = EPERM;
  return true;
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

// Runs `attempt` as retry_while_stopped does, but again only while another
// program's open keeps the file from being shared (a scanner that lets
// others only read it): a removal refused as access denied is a read-only
// file's, which no wait changes.
template <typename Attempt>
DWORD retry_while_shared(Attempt attempt) {
  DWORD error = attempt();
  for (DWORD wait : kBusyWaits) {
    if (error != ERROR_SHARING_VIOLATION) break;
    Sleep(wait);
    error = attempt();
  }
  return error;
}

// MoveFileExW with `flags`, tried again while another program's open stops
// it, as a scanner's does for a moment. Gives 0, or -1 with errno.
int move_retried(const std::wstring& from, const std::wstring& to, DWORD flags) {
  DWORD error = retry_while_stopped([&] {
    return MoveFileExW(from.c_str(), to.c_str(), flags) ? ERROR_SUCCESS : GetLastError();
  });
  if (error == ERROR_SUCCESS) return 0;
  errno = errno_of(error);
  return -1;
}

// True when some handle, this process's own among them, holds open the
// file that `name` leads to: one that lets nobody share it cannot be had.
bool is_open_anywhere(const std::wstring& name) {
  ScopedHandle alone(CreateFileW(name.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !alone.is_valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

// True when what stops a rename over `name` is another program's hold, not
// this process's rights: a handle that lets nobody share the file, or, where
// the file may be opened for deleting and writing all the same, a hold that
// no open shows (a mapped view whose handles are closed). The open writes
// nothing.
bool is_held_by_another(const std::wstring& name) {
  if (is_open_anywhere(name)) return true;
  ScopedHandle writable(CreateFileW(name.c_str(), DELETE | FILE_WRITE_DATA, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return writable.is_valid();
}

// True when the volume of the open file `file` says it has hard links.
bool volume_claims_hard_links(HANDLE file) {
  DWORD flags = 0;
  return GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
         (flags & FILE_SUPPORTS_HARD_LINKS) != 0;
}

// Renames the file open as `moving` to `target` through the information
// class `info_class`: FileRenameInfo, whose `flags` say only whether to
// replace (1 or 0), or FileRenameInfoEx, whose flags are its own. Gives the
// system error, or ERROR_SUCCESS.
DWORD rename_with_info(HANDLE moving, const std::wstring& target,
                       FILE_INFO_BY_HANDLE_CLASS info_class, DWORD flags) {
  std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t);
  HeapBuffer<unsigned char> buffer = allocate<unsigned char>(size);
  if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
  std::memset(buffer.get(), 0, size);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.get());
  if (info_class == FileRenameInfo) {
    rename->ReplaceIfExists = flags != 0 ? TRUE : FALSE;
  } else {
    rename->Flags = flags;
  }
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(rename->FileName, target.c_str(), name_bytes + sizeof(wchar_t));
  if (SetFileInformationByHandle(moving, info_class, rename, static_cast<DWORD>(size))) {
    return ERROR_SUCCESS;
  }
  return GetLastError();
}

// Renames the file open as `moving` over `target` with FileRenameInfoEx:
// replacing a file that others hold open (their handles go on with the old
// file, as after a POSIX rename) and a read-only one, whose attribute stays
// (the old file may live on as the backup). Gives the system error, or
// ERROR_SUCCESS.
DWORD rename_over_by_handle(HANDLE moving, const std::wstring& target) {
  return rename_with_info(moving, target, kFileRenameInfoEx,
                          kRenameReplaceIfExists | kRenamePosixSemantics | kRenameIgnoreReadOnly);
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

// Read-only is the file's, not the name's: one name of a read-only file
// that has others may go all the same, since its bytes stay under them (the
// second name made for a backup that could not take its place). The file
// keeps the attribute. Gives 0, or -1 with errno: EACCES for a file of one
// name, or one that is not read-only.
int remove_name_of_read_only_file(const std::wstring& name) {
  ScopedHandle file(open_to_query(name.c_str()));
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!file.is_valid() || !query_basic_and_standard(file.get(), basic, standard) ||
      standard.NumberOfLinks < 2 || (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      !SetFileAttributesW(name.c_str(), without_read_only(basic.FileAttributes))) {
    errno = EACCES;
    return -1;
  }
  int result = DeleteFileW(name.c_str()) ? 0 : fail_with_last_error();
  // Put back through the open file: the name may be gone.
  ScopedHandle still(ReOpenFile(file.get(), FILE_WRITE_ATTRIBUTES, kShareAll, 0));
  if (still.is_valid()) set_attributes(still.get(), basic.FileAttributes);
  return result;
}

// A name removed while a handle or a mapped view holds its file open stays
// in the folder until that hold ends, where the system or the volume has no
// POSIX deletes (older Windows, FAT, wine), and keeps the name taken
// meanwhile: the name moves to one of the tool's own first, and goes from
// there, so that it is free at once for what is to come back to it. A view
// kept after its handles closed cannot be seen from here, so every name
// but that of a file no handle holds and no other name keeps moves. A
// read-only file of one name stays (remove_by_name), under its own name.
// Gives the name to remove.
std::wstring name_to_remove(const std::wstring& name) {
  ScopedHandle file(open_to_query(name.c_str()));
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!file.is_valid() || !query_basic_and_standard(file.get(), basic, standard) ||
      ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 && standard.NumberOfLinks < 2)) {
    return name;
  }
  file.close();
  if (standard.NumberOfLinks < 2 && !is_open_anywhere(name)) return name;
  std::wstring folder = name.substr(0, name.rfind(L'\\') + 1);
  for (unsigned attempt = 0; attempt < kOwnNameAttempts; ++attempt) {
    char own[kOwnNameRoom];
    if (own_name(".tmp", own) != 0) break;
    std::wstring moved = folder + wide_name(own);
    DWORD error = retry_while_shared([&] {
      return MoveFileExW(name.c_str(), moved.c_str(), 0) ? ERROR_SUCCESS : GetLastError();
    });
    if (error == ERROR_SUCCESS) return moved;
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
  }
  return name;
}

// Removes `name`; a read-only file stays, since it may be the only copy of
// someone's text, unless another name keeps its bytes.
int remove_by_name(const std::wstring& name) {
  if (refused_through_hidden_link(name)) return -1;
  std::wstring removed = name_to_remove(name);
  DWORD refused = retry_while_shared(
      [&] { return DeleteFileW(removed.c_str()) ? ERROR_SUCCESS : GetLastError(); });
  if (refused == ERROR_SUCCESS) return 0;
  SetLastError(refused);
  int result = refused == ERROR_ACCESS_DENIED ? remove_name_of_read_only_file(removed)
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

}  // namespace

bool leaves_rename_to_move(DWORD error, DWORD target_attributes) {
  if (means_not_supported(error)) return true;
  // Windows 10 1607 to 1803 have FileRenameInfoEx but not its flag to
  // ignore the read-only attribute; where such a system takes the flag
  // without honouring it, a read-only target refuses the rename as access
  // denied, as it would refuse any rename over it.
  return error == ERROR_ACCESS_DENIED && target_attributes != INVALID_FILE_ATTRIBUTES &&
         (target_attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

int rename_entry(const OpenFolder& from_folder, const char* from, const OpenFolder& to_folder,
                 const char* to, RenameMode mode) {
  std::wstring source = in_folder(from_folder, from);
  std::wstring target = in_folder(to_folder, to);
  if (mode == RenameMode::kNoReplace) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists,
    // also when it is spelt in another case.
    return move_retried(source, target, MOVEFILE_WRITE_THROUGH);
  }
  if (refused_through_hidden_link(target)) return -1;
  // A read-only file is not replaced, such as an old backup: Windows
  // refuses it (wine does not, so the test is made here).
  DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    errno = EACCES;
    return -1;
  }
  return move_retried(source, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

bool link_refusal_means_no_links(DWORD error, bool volume_claims_links) {
  if (volume_claims_links) return false;
  return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_NOT_SUPPORTED;
}

int link_open_file(int fd, const OpenFolder& folder, const char* name) {
  // The link is made by handle: the very file that was opened gets the
  // name, and no path of it is asked of the system (whose final path of a
  // handle stops at 260 characters under wine) nor walked again.
  std::wstring link = native_path_of(in_folder(folder, name));
  if (link.empty()) return fail_with_last_error();
  std::size_t name_bytes = link.size() * sizeof(wchar_t);
  std::size_t size = offsetof(FILE_LINK_INFORMATION, FileName) + name_bytes + sizeof(wchar_t);
  HeapBuffer<unsigned char> buffer = allocate<unsigned char>(size);
  if (!buffer) {
    errno = ENOMEM;
    return -1;
  }
  std::memset(buffer.get(), 0, size);
  auto* info = reinterpret_cast<FILE_LINK_INFORMATION*>(buffer.get());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<ULONG>(name_bytes);
  std::memcpy(info->FileName, link.c_str(), name_bytes + sizeof(wchar_t));
  HANDLE file = handle_of(fd);
  // Some systems want the right to write the file's attributes for a link;
  // the same file opened again with it, where this process may.
  ScopedHandle writable(ReOpenFile(file, FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, kShareAll, 0));
  IO_STATUS_BLOCK io = {};
  NTSTATUS status = NtSetInformationFile(writable.is_valid() ? writable.get() : file, &io, info,
                                         static_cast<ULONG>(size), FileLinkInformation);
  if (NT_SUCCESS(status)) {
    // Wine makes the link from the path that the file was opened by: where
    // that path leads to another file by now, so does the new name, which
    // then goes again.
    FileStatus opened;
    FileStatus linked;
    if (describe_handle(file, opened) == 0 && query_entry(folder, name, linked) == 0 &&
        !linked.is_link && same_file(opened, linked)) {
      return 0;
    }
    DeleteFileW(in_folder(folder, name).c_str());
    errno = kChangedHands;
    return -1;
  }
  DWORD error = RtlNtStatusToDosError(status);
  if (link_refusal_means_no_links(error, volume_claims_hard_links(file))) {
    errno = ENOTSUP;
    return -1;
  }
  // Not "no links here": the backup is not made as a copy instead.
  errno = errno_of(error);
  if (errno == ENOTSUP) errno = EOPNOTSUPP;
  return -1;
}

int remove_entry(const OpenFolder& folder, const char* name) {
  return remove_by_name(in_folder(folder, name));
}

int remove_file(const char* path) { return remove_by_name(path_for_system(path)); }

int create_new_file(const OpenFolder& folder, const char* name, unsigned mode, int like) {
  LocalMemory<void> security_descriptor = creation_security(mode);
  SECURITY_ATTRIBUTES security = {sizeof security, security_descriptor.get(), FALSE};
  // Without the owner's write bit the file is read-only, as far as Windows
  // has permission bits at all.
  DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // A file is encrypted as it is created, or its first bytes are on the
  // disk in the clear.
  // (Its attributes alone: GetFileInformationByHandle would ask the volume
  // too.)
  FILE_BASIC_INFO original = {};
  if (like >= 0 &&
      !GetFileInformationByHandleEx(handle_of(like), FileBasicInfo, &original, sizeof original)) {
    return fail_with_last_error();
  }
  bool encrypted = (original.FileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0;
  if (encrypted) {
    attributes = (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_ENCRYPTED;
  }
  // WRITE_DAC, WRITE_OWNER and READ_CONTROL let copy_attributes give it the
  // original's owner and access control, reading its compression; DELETE
  // lets it be marked to go with the process (mark_for_removal_at_close);
  // delete sharing lets an interruption remove it while it is open.
  ScopedHandle file(CreateFileW(in_folder(folder, name).c_str(),
                                GENERIC_READ | GENERIC_WRITE | WRITE_DAC | WRITE_OWNER |
                                    READ_CONTROL | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, &security, CREATE_NEW,
                                attributes, nullptr));
  if (!file.is_valid()) return fail_with_last_error();
  // Wine gives a file whose access control is its owner's alone no POSIX
  // write bit, and shows it as read-only, which refuses the mark of
  // mark_for_removal_at_close: the attributes asked for are set once more,
  // which on Windows changes nothing.
  if (attributes == FILE_ATTRIBUTE_NORMAL) set_attributes(file.get(), attributes);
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

int open_to_rewrite(const OpenFolder& folder, const char* name) {
  std::wstring path = in_folder(folder, name);
  // The entry itself, not what a link leads to; no write sharing, so that
  // nothing else writes to it meanwhile.
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.is_valid()) {
    // A folder is refused here (a file the run may not open for writing:
    // EACCES), which is no reason of its own.
    return fail_with_last_error();
  }
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!query_basic_and_standard(file.get(), basic, standard)) return fail_with_last_error();
  bool link = is_link_entry(path, basic.FileAttributes) || is_hidden_link(path);
  errno = link                                                      ? ELOOP
          : (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EISDIR
          : standard.NumberOfLinks != 1                             ? EMLINK
                                                                    : 0;
  if (errno != 0) return -1;
  return descriptor_of(file, _O_WRONLY);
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
  DWORD target_attributes = GetFileAttributesW(target.c_str());
  DWORD error = ERROR_SUCCESS;
  {
    // A virus scanner reads the new file the moment it is written, and its
    // open may let nobody rename it: the open for the rename waits too.
    ScopedHandle moving;
    error = retry_while_stopped([&] {
      moving = ScopedHandle(CreateFileW(source.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      return moving.is_valid() ? ERROR_SUCCESS : GetLastError();
    });
    if (!moving.is_valid()) {
      errno = stopped_by_an_open(error) ? EBUSY : errno_of(error);
      return -1;
    }
    error = retry_while_stopped([&] {
      DWORD why = rename_over_by_handle(moving.get(), target);
      // No wait changes this refusal: the fallback follows at once.
      return leaves_rename_to_move(why, target_attributes) ? ERROR_NOT_SUPPORTED : why;
    });
  }
  if (means_not_supported(error)) error = move_over_by_name(folder, source, target);
  if (error == ERROR_SUCCESS) return 0;
  errno = stopped_by_an_open(error) && is_held_by_another(target) ? EBUSY : errno_of(error);
  return -1;
}

namespace {

// Renames the file open as `moving` to `target` with FileRenameInfo, which
// every Windows and wine take: replacing only where `replace` is. Gives the
// system error, or ERROR_SUCCESS.
DWORD rename_by_handle(HANDLE moving, const std::wstring& target, bool replace) {
  return rename_with_info(moving, target, FileRenameInfo, replace ? 1 : 0);
}

}  // namespace

// The open file itself is renamed: its own name is not needed.
int rename_open_new_file(int fd, const OpenFolder& folder, const char*, const char* to,
                         RenameMode mode, bool wait) {
  std::wstring target = in_folder(folder, to);
  if (refused_through_hidden_link(target)) return -1;
  bool replace = mode == RenameMode::kReplace;
  DWORD target_attributes = GetFileAttributesW(target.c_str());
  auto attempt = [&] {
    // A read-only file under the name gives way as it does to the repaired
    // copy; FileRenameInfoEx alone can replace it.
    DWORD why = replace ? rename_over_by_handle(handle_of(fd), target) : ERROR_NOT_SUPPORTED;
    if (replace && !leaves_rename_to_move(why, target_attributes)) return why;
    return rename_by_handle(handle_of(fd), target, replace);
  };
  DWORD error = wait ? retry_while_stopped(attempt) : attempt();
  if (error == ERROR_SUCCESS) return 0;
  // ERROR_ALREADY_EXISTS and its kin say that the name is taken.
  errno = stopped_by_an_open(error) && is_open_anywhere(target) ? EBUSY : errno_of(error);
  return -1;
}

// The delete disposition, not FILE_FLAG_DELETE_ON_CLOSE, which cannot be
// taken back: the system removes the file when its last handle closes,
// the handles of a killed process among them.
int mark_for_removal_at_close(int fd) {
  FILE_DISPOSITION_INFO disposition = {TRUE};
  if (!SetFileInformationByHandle(handle_of(fd), FileDispositionInfo, &disposition,
                                  sizeof disposition)) {
    return fail_with_last_error();
  }
  return 0;
}

int unmark_removal_at_close(int fd) {
  FILE_DISPOSITION_INFO disposition = {FALSE};
  if (!SetFileInformationByHandle(handle_of(fd), FileDispositionInfo, &disposition,
                                  sizeof disposition)) {
    return fail_with_last_error();
  }
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(handle_of(fd), FileStandardInfo, &standard, sizeof standard)) {
    return fail_with_last_error();
  }
  if (standard.DeletePending) {
    errno = EBUSY;  // another handle's delete is pending: the file would go
    return -1;
  }
  return 0;
}

// Windows has no files without a name: the new file is named from the
// start.
int create_unnamed_file(const OpenFolder&, unsigned, int) {
  errno = ENOTSUP;
  return -1;
}

// Windows has no exchange of names: a file is replaced by one rename, by
// handle where the system can.
int exchange_entries(const OpenFolder&, const char*, const char*) {
  errno = ENOTSUP;
  return -1;
}

bool may_exchange_entries() { return false; }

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
