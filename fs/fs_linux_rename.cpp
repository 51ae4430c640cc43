// The file-system layer on Linux: renames, links, new files and removal,
// each relative to a folder held open.
#include "fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int rename_entry(const OpenFolder& from_folder, const char* from, const OpenFolder& to_folder,
                 const char* to, RenameMode mode) {
  if (mode == RenameMode::kReplace) return renameat(from_folder.fd(), from, to_folder.fd(), to);
  if (renameat2(from_folder.fd(), from, to_folder.fd(), to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return -1;
  // The file system refuses the flag. A hard link never replaces; where
  // there are none, a look before the plain rename is the best left. No
  // claim of `to` is made: a claim cut short by a crash would leave an empty
  // file under the name.
  if (linkat(from_folder.fd(), from, to_folder.fd(), to, 0) == 0) {
    if (unlinkat(from_folder.fd(), from, 0) == 0) return 0;
    int error = errno;
    unlinkat(to_folder.fd(), to, 0);
    errno = error;
    return -1;
  }
  if (errno == EEXIST) return -1;
  struct stat info;
  if (fstatat(to_folder.fd(), to, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return renameat(from_folder.fd(), from, to_folder.fd(), to);
}

// A refused link's errno, with the volumes that have no links told apart:
// FAT and its kin give EPERM; some network file systems EOPNOTSUPP.
static int link_failure() {
  if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK) errno = ENOTSUP;
  return -1;
}

int link_open_file(int fd, const OpenFolder& folder, const char* name) {
  // Whether the system refuses this process a link made from the
  // descriptor alone, as it does unless the process may read every file
  // or (since Linux 6.10) opened the file itself.
  static bool by_descriptor_refused = false;
  // The descriptor names the very file that was opened, also one that has
  // no name yet. Made from the descriptor itself where the system allows,
  // else through /proc, whose walk costs a small run more than the rest
  // of the link.
  if (!by_descriptor_refused) {
    if (linkat(fd, "", folder.fd(), name, AT_EMPTY_PATH) == 0) return 0;
    // ENOENT is the refusal (EINVAL where the flag is unknown); a file or
    // folder gone gives it too, and /proc then gives it again.
    if (errno != ENOENT && errno != EINVAL) return link_failure();
  }
  char by_descriptor[32];
  std::snprintf(by_descriptor, sizeof by_descriptor, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, by_descriptor, folder.fd(), name, AT_SYMLINK_FOLLOW) != 0) {
    return link_failure();
  }
  by_descriptor_refused = true;  // the rule, not the file: /proc was allowed
  return 0;
}

int remove_entry(const OpenFolder& folder, const char* name) {
  return unlinkat(folder.fd(), name, 0);
}

int remove_file(const char* path) { return unlink(path); }

int create_new_file(const OpenFolder& folder, const char* name, unsigned mode, int) {
  int fd = openat(folder.fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                  static_cast<mode_t>(mode));
  // Held for as long as the file is open, so that a later run that cannot
  // see this process (another numbering of processes: a container, a
  // sandbox) still sees that the file is in use (entry_is_locked).
  if (fd >= 0) {
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    fcntl(fd, F_OFD_SETLK, &whole);
  }
  return fd;
}

// Whether the entry described by `info` may be written anew in place.
static int why_not_rewritable(const struct stat& info) {
  return S_ISLNK(info.st_mode)        ? ELOOP
         : S_ISDIR(info.st_mode)      ? EISDIR
         : !S_ISREG(info.st_mode)     ? EPERM
         : info.st_nlink != 1         ? EMLINK
         : info.st_uid != geteuid()   ? EPERM
                                      : 0;
}

int open_to_rewrite(const OpenFolder& folder, const char* name) {
  // The entry is looked at before it is opened, so that no device or FIFO
  // is ever opened for writing; then again on the open file, which is the
  // one written.
  struct stat entry;
  if (fstatat(folder.fd(), name, &entry, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if ((errno = why_not_rewritable(entry)) != 0) return -1;
  OpenFile file(openat(folder.fd(), name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.is_open()) return -1;
  struct stat info;
  if (fstat(file.fd(), &info) != 0) return -1;
  if ((errno = why_not_rewritable(info)) != 0) return -1;
  if (info.st_dev != entry.st_dev || info.st_ino != entry.st_ino) {
    errno = EAGAIN;  // the name changed hands in between
    return -1;
  }
  return file.release();
}

int remove_new_file(const OpenFolder& folder, const char* name) {
  return unlinkat(folder.fd(), name, 0);
}

int replace_with_new_file(const OpenFolder& folder, const char* from, const char* to) {
  return renameat(folder.fd(), from, folder.fd(), to);
}

// An open stops no rename here: the names are enough.
int rename_open_new_file(int, const OpenFolder& folder, const char* from, const char* to,
                         RenameMode mode, bool) {
  return rename_entry(folder, from, folder, to, mode);
}

int exchange_entries(const OpenFolder& folder, const char* a, const char* b) {
  if (renameat2(folder.fd(), a, folder.fd(), b, RENAME_EXCHANGE) == 0) return 0;
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) errno = ENOTSUP;
  return -1;
}

bool may_exchange_entries() { return true; }

// A file is given nothing here that it could not be given after it is
// made: `like` is not needed.
int create_unnamed_file(const OpenFolder& folder, unsigned mode, int) {
  int fd = openat(folder.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd >= 0) return fd;
  // Older kernels and file systems without unnamed files (FUSE among them).
  if (errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOENT) {
    errno = ENOTSUP;
  }
  return -1;
}

// Another program's open stops no rename here.
int wait_until_replaceable(const OpenFolder&, const char*) { return 0; }

bool means_in_use(int) { return false; }

bool means_changed_hands(int) { return false; }

// POSIX removes no file when a process ends: the file without a name,
// where the file system has it, is what leaves nothing behind.
int mark_for_removal_at_close(int) {
  errno = ENOTSUP;
  return -1;
}

int unmark_removal_at_close(int) { return 0; }
