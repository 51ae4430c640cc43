// The file-system layer on Linux: the status of files, the folders held
// open, and their listings.
#include "fs/fs.h"

#include <dirent.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

int close_file(int fd) { return close(fd); }

// A directory has no byte count of its own; stat's figure is its block size.
static void describe(const struct stat& info, FileStatus& status) {
  status.is_regular = S_ISREG(info.st_mode);
  status.is_directory = S_ISDIR(info.st_mode);
  status.size = status.is_directory ? 0 : static_cast<std::int64_t>(info.st_size);
  status.changed_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 +
                      static_cast<std::int64_t>(info.st_ctim.tv_nsec);
  status.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                       static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  status.device = static_cast<std::uint64_t>(info.st_dev);
  status.file_number = static_cast<std::uint64_t>(info.st_ino);
  status.owner = static_cast<std::uint32_t>(info.st_uid);
  status.group = static_cast<std::uint32_t>(info.st_gid);
}

int query_file_status(const char* path, FileStatus& status) {
  struct stat info;
  if (stat(path, &info) != 0) return -1;
  describe(info, status);
  return 0;
}

int query_open_file_status(int fd, FileStatus& status) {
  struct stat info;
  if (fstat(fd, &info) != 0) return -1;
  describe(info, status);
  return 0;
}

int query_made_file_status(int fd, FileStatus& status) { return query_open_file_status(fd, status); }

int open_folder(const char* path, std::size_t length, OpenFolder& folder) {
  HeapBuffer<char> text = copy_of_start(path, length);
  if (!text) return -1;
  // A hold on the folder, not a right to read it: a folder that the user
  // may enter and write but not list serves as well.
  int fd = open(length == 0 ? "." : text.get(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  folder.file.reset(fd);
  folder.path = std::move(text);
  return 0;
}

int open_in_folder(const OpenFolder& folder, const char* name) {
  return openat(folder.fd(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int query_entry(const OpenFolder& folder, const char* name, FileStatus& status) {
  struct stat info;
  if (fstatat(folder.fd(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  describe(info, status);
  status.is_link = S_ISLNK(info.st_mode);
  return 0;
}

// One query gives it all here.
int query_entry_size(const OpenFolder& folder, const char* name, std::int64_t& size) {
  FileStatus status;
  if (query_entry(folder, name, status) != 0) return -1;
  size = status.size;
  return 0;
}

// The name /proc gives the open file `fd`, links resolved, in `path` of
// PATH_MAX bytes.
static int path_of_open_file(int fd, char* path) {
  char by_descriptor[32];
  std::snprintf(by_descriptor, sizeof by_descriptor, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(by_descriptor, path, PATH_MAX - 1);
  if (length < 0) return -1;
  if (length >= PATH_MAX - 1) {
    errno = ENAMETOOLONG;
    return -1;
  }
  path[length] = '\0';
  // A file that lost its last name has none: /proc shows it as "(deleted)".
  // Anything that does not start at the root is no name in a folder.
  struct stat info;
  if (path[0] != '/' || fstat(fd, &info) != 0 || info.st_nlink == 0) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

int locate_open_file(int fd, FolderEntry& found) {
  HeapBuffer<char> path = allocate<char>(PATH_MAX);
  if (!path) {
    errno = ENOMEM;
    return -1;
  }
  if (path_of_open_file(fd, path.get()) != 0) return -1;
  return open_folder_of(path.get(), found);
}

int visit_names(const OpenFolder& folder, bool (*visit)(const char* name, void* context),
                void* context) {
  // A descriptor of its own: the listing moves the one it reads with.
  OpenFile listing(openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.is_open()) return -1;
  DIR* dir = fdopendir(listing.fd());
  if (dir == nullptr) return -1;
  listing.release();  // the listing closes it
  // readdir gives null at the end and on a failed read alike; only errno
  // tells them apart.
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (visit(entry->d_name, context)) break;
  }
  closedir(dir);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

// Linux's folders that ignore case (exFAT, ext4's casefold) are listed.
int look_up_listed_name(const OpenFolder&, const char*, HeapBuffer<char>&) {
  errno = ENOTSUP;
  return -1;
}

CaseRule folder_case_rule(const OpenFolder& folder) {
  // ext4's casefold attribute folds the names of the folder that has it.
  // Without it the system cannot say: FUSE file systems (exFAT) fold case
  // and show no attribute.
  constexpr long kCasefold = 0x40000000;  // FS_CASEFOLD_FL, which older headers lack
  long flags = 0;
  if (ioctl(folder.fd(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & kCasefold) != 0) {
    return CaseRule::kFolds;
  }
  return CaseRule::kUnknown;
}

bool folder_is_append_only(const OpenFolder& folder) {
  // statx asks the hold on the folder itself, which no other call can.
  struct statx info;
  if (statx(folder.fd(), "", AT_EMPTY_PATH, 0, &info) != 0) return false;
  return (info.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
         (info.stx_attributes & STATX_ATTR_APPEND) != 0;
}

// No short names: a name that leads somewhere is a listed one. (FAT's short
// names, which the kernel's vfat resolves, are not read yet.)
int find_long_name(const OpenFolder& folder, const char* name, HeapBuffer<char>& listed) {
  listed.reset();
  struct stat status;
  return fstatat(folder.fd(), name, &status, AT_SYMLINK_NOFOLLOW);
}

bool entry_is_users_own_file(const OpenFolder& folder, const char* name) {
  // A file of other names too is not a temporary alone: its other names
  // are someone's.
  struct stat info;
  if (fstatat(folder.fd(), name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
      info.st_nlink != 1) {
    return false;
  }
  if (info.st_uid == geteuid()) return true;
  // FAT and exFAT record no owners: every file shows the owner they were
  // mounted for (root's, through FUSE), whoever made it.
  struct statfs volume;
  if (fstatfs(folder.fd(), &volume) != 0) return false;
  switch (static_cast<unsigned long>(volume.f_type)) {
    case 0x4D44:      // FAT
    case 0x2011BAB0:  // exFAT
      return true;
    case 0x65735546:  // FUSE on a disk of this machine's: exFAT, FAT and NTFS drivers
      return major(info.st_dev) != 0;
    default:
      return false;
  }
}

bool entry_is_locked(const OpenFolder& folder, const char* name) {
  OpenFile file(openat(folder.fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.is_open()) return false;
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return fcntl(file.fd(), F_OFD_GETLK, &whole) == 0 && whole.l_type != F_UNLCK;
}

bool folder_may_be_shared_by_machines(const OpenFolder& folder) {
  struct statfs volume;
  struct stat info;
  if (fstatfs(folder.fd(), &volume) != 0 || fstat(folder.fd(), &info) != 0) return true;
  // The file systems that keep their files on a disk of this machine's, or
  // in its memory; any other may be another machine's too (NFS, SMB, Ceph,
  // 9P, virtiofs, cluster file systems), or cannot be told of.
  switch (static_cast<unsigned long>(volume.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // f2fs
    case 0x4D44:      // FAT
    case 0x2011BAB0:  // exFAT
    case 0x7366746E:  // NTFS (ntfs3)
    case 0x5346544E:  // NTFS
    case 0x3153464A:  // JFS
    case 0x52654973:  // ReiserFS
    case 0x2FC12FC1:  // ZFS
    case 0xCA451A4E:  // bcachefs
    case 0x482B:      // HFS+
    case 0x3434:      // NILFS
      return false;
    case 0x65735546:  // FUSE: local only where a disk of this machine's holds it
      return major(info.st_dev) == 0;
    default:
      return true;
  }
}
