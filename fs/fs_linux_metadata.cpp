// The file-system layer on Linux: what a file has besides its bytes (owner,
// extended attributes with the ACL among them, the file flags of linux/fs.h).
#include "fs/fs.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";

// Errors that mean "this file system or this process cannot have that here":
// the attribute is left out and the copy goes on.
bool cannot_have_here(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM || error == EACCES ||
         error == EINVAL || error == ENOSYS || error == ENODATA || error == ENOTTY;
}

// The value of the attribute `name` of `fd` in a buffer of the caller's, grown
// as needed; gives its size, or -1 with errno.
long read_attribute(int fd, const char* name, HeapBuffer<char>& value, std::size_t& room) {
  for (;;) {
    ssize_t size = fgetxattr(fd, name, value.get(), room);
    if (size >= 0) return static_cast<long>(size);
    if (errno != ERANGE) return -1;
    ssize_t needed = fgetxattr(fd, name, nullptr, 0);
    if (needed < 0) return -1;
    room = static_cast<std::size_t>(needed) + 64;
    value = allocate<char>(room);
    if (!value) {
      errno = ENOMEM;
      return -1;
    }
  }
}

// The permission bits of the owning group's own entry in an access ACL
// (which the mode's group bits do not show: they show the ACL's mask), or -1.
int group_entry_bits(const char* acl, long size) {
  // Version header (4 bytes), then entries of tag (2), permissions (2), id (4).
  constexpr unsigned kGroupObject = 0x04;
  for (long at = 4; at + 8 <= size; at += 8) {
    unsigned tag = static_cast<unsigned char>(acl[at]) | static_cast<unsigned char>(acl[at + 1]) << 8;
    if (tag == kGroupObject) return static_cast<unsigned char>(acl[at + 2]) & 07;
  }
  return -1;
}

// Gives `to` the owner and group of `from`, or finds it has them already
// (a file system that stores no owner gives every file the same).
int copy_owner(const struct stat& from, int to) {
  if (fchown(to, from.st_uid, from.st_gid) == 0) return 0;
  int error = errno;
  struct stat now;
  if (fstat(to, &now) == 0 && now.st_uid == from.st_uid && now.st_gid == from.st_gid) return 0;
  errno = error;
  return -1;
}

// Gives `to` those of the file flags `wanted` that `from` has, where the
// file system has them.
void add_file_flags(int from, int to, long wanted) {
  long flags = 0;
  if (ioctl(from, FS_IOC_GETFLAGS, &flags) != 0 || (flags & wanted) == 0) return;
  long new_flags = 0;
  if (ioctl(to, FS_IOC_GETFLAGS, &new_flags) != 0) return;
  new_flags |= flags & wanted;
  (void)ioctl(to, FS_IOC_SETFLAGS, &new_flags);
}

// The file flags that say how the file is kept (no dump, no access times,
// synchronous writes, compression, secure deletion). Immutable and
// append-only are not among them: a file with those cannot be replaced at
// all.
constexpr long kKeptFileFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_COMPR_FL |
                                FS_SECRM_FL | FS_UNRM_FL;

// Gives `to` the extended attribute `name` of `from`, in a buffer of the
// caller's. Gives 1 when it was read (and given, where `to` can have it), 0
// when it cannot be read here, and -1 with errno for another failure. Where an ACL cannot be given, `mode`
// loses the group bits that the ACL's mask would otherwise hand the owning
// group.
int copy_one_attribute(int from, int to, const char* name, HeapBuffer<char>& value,
                       std::size_t& room, mode_t& mode) {
  long size = read_attribute(from, name, value, room);
  if (size < 0) return cannot_have_here(errno) ? 0 : -1;
  if (fsetxattr(to, name, value.get(), static_cast<std::size_t>(size), 0) == 0) return 1;
  if (!cannot_have_here(errno)) return -1;
  if (std::strcmp(name, kAccessAcl) == 0) {
    int group_bits = group_entry_bits(value.get(), size);
    if (group_bits >= 0) mode &= static_cast<mode_t>(~070 | group_bits << 3);
  }
  return 1;
}

// Gives `to` every extended attribute of `from` that it can have here, its
// access control list among them. Gives -1 with errno for a failure other
// than "not here".
int copy_extended_attributes(int from, int to, mode_t& mode) {
  std::size_t room = 4096;
  HeapBuffer<char> value = allocate<char>(room);
  HeapBuffer<char> names;
  if (!value) {
    errno = ENOMEM;
    return -1;
  }
  ssize_t list_size = flistxattr(from, nullptr, 0);
  if (list_size > 0) {
    names = allocate<char>(static_cast<std::size_t>(list_size));
    if (!names) {
      errno = ENOMEM;
      return -1;
    }
    list_size = flistxattr(from, names.get(), static_cast<std::size_t>(list_size));
  }
  if (list_size < 0 && !cannot_have_here(errno)) return -1;
  bool has_acl = false;
  for (ssize_t at = 0; at < list_size;) {
    const char* name = names.get() + at;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
    int copied = copy_one_attribute(from, to, name, value, room, mode);
    if (copied < 0) return -1;
    has_acl = has_acl || (copied > 0 && std::strcmp(name, kAccessAcl) == 0);
  }
  // The new file took the folder's default ACL when it was created; with
  // the mode given after this its entries would open it to others.
  if (!has_acl && fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA &&
      !cannot_have_here(errno)) {
    return -1;
  }
  return 0;
}

}  // namespace

int copy_attributes(int from, int to, const FileStatus& to_now, AttributeFailure& failure) {
  failure.reason = nullptr;
  // Read now rather than before the copy: a mode narrowed meanwhile is the
  // one to give.
  failure.call = "fstat";
  struct stat info;
  if (fstat(from, &info) != 0) return -1;
  mode_t mode = info.st_mode & 07777;
  // Only root may give a file away: a file that would change hands is not
  // replaced. A new file of the original's own owner and group (the
  // caller's, most often) needs no change.
  failure.call = "chown";
  bool same_owner = to_now.owner == info.st_uid && to_now.group == info.st_gid;
  if (!same_owner && copy_owner(info, to) != 0) return -1;
  failure.call = "xattr";
  if (copy_extended_attributes(from, to, mode) != 0) return -1;
  add_file_flags(from, to, kKeptFileFlags);
  // Last, since a write or a change of owner clears the set-user-ID bits.
  failure.call = "chmod";
  if (fchmod(to, mode) != 0 && !cannot_have_here(errno)) return -1;
  return 0;
}

void copy_empty_file_flags(int from, int to) { add_file_flags(from, to, FS_NOCOW_FL); }

int set_modified_time(int fd, std::int64_t modified_ns) {
  // The access time is given as it stands, not left out: exFAT through FUSE
  // drops a modification time sent without one.
  struct stat info;
  if (fstat(fd, &info) != 0) return -1;
  const struct timespec times[2] = {
      info.st_atim,
      {static_cast<time_t>(modified_ns / 1000000000), static_cast<long>(modified_ns % 1000000000)}};
  return futimens(fd, times);
}
