// The file-system layer on Linux: it uses renameat2, FICLONERANGE,
// /proc/self/fd and the file flags of linux/fs.h.
#include "fs/fs.h"
#include "fs/own_name.h"

#include <aio.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

long process_id() {
  // The tool never forks: its number is asked once.
  static const long id = static_cast<long>(getpid());
  return id;
}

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

std::size_t folder_part_length(const char* path) {
  const char* last_slash = std::strrchr(path, '/');
  return last_slash == nullptr ? 0 : static_cast<std::size_t>(last_slash - path + 1);
}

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

// Every name is a file's name here, read as it is spelt.
const char* why_not_a_file_name(const char*) { return nullptr; }

std::size_t name_length_as_read(const char* path) { return std::strlen(path); }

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
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (visit(entry->d_name, context)) break;
  }
  closedir(dir);
  return 0;
}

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

int link_open_file(int fd, const OpenFolder& folder, const char* name) {
  // The descriptor names the very file that was opened, also one that has
  // no name yet.
  char by_descriptor[32];
  std::snprintf(by_descriptor, sizeof by_descriptor, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, by_descriptor, folder.fd(), name, AT_SYMLINK_FOLLOW) == 0) return 0;
  // FAT and its kin give EPERM; some network file systems EOPNOTSUPP.
  if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK) errno = ENOTSUP;
  return -1;
}

int remove_entry(const OpenFolder& folder, const char* name) {
  return unlinkat(folder.fd(), name, 0);
}

int remove_file(const char* path) { return unlink(path); }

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

int create_new_file(const OpenFolder& folder, const char* name, unsigned mode, int) {
  return openat(folder.fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                static_cast<mode_t>(mode));
}

int remove_new_file(const OpenFolder& folder, const char* name) {
  return unlinkat(folder.fd(), name, 0);
}

int replace_with_new_file(const OpenFolder& folder, const char* from, const char* to) {
  return renameat(folder.fd(), from, folder.fd(), to);
}

// Another program's open stops no rename here.
int wait_until_replaceable(const OpenFolder&, const char*) { return 0; }

bool means_in_use(int) { return false; }

bool means_changed_hands(int) { return false; }

std::int64_t file_clock_now() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

long read_at(int fd, void* buffer, std::size_t size, std::int64_t offset) {
  for (;;) {
    ssize_t got = pread(fd, buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

// What a write call that gave `put` did: took that many bytes (above 0),
// met a signal first and is to be made again (0), or failed (-1, errno set;
// a write that takes nothing counts as a full disk).
static ssize_t bytes_taken(ssize_t put) {
  if (put > 0) return put;
  if (put == 0) {
    errno = ENOSPC;
    return -1;
  }
  return errno == EINTR ? 0 : -1;
}

// Writes up to kMaxRunsPerWrite runs with gathered writes.
static int write_some_runs(int fd, const ByteRun* runs, int count) {
  struct iovec vector[kMaxRunsPerWrite];
  int pending = 0;
  for (int i = 0; i < count; ++i) {
    if (runs[i].size == 0) continue;
    vector[pending].iov_base = const_cast<unsigned char*>(runs[i].bytes);
    vector[pending].iov_len = runs[i].size;
    ++pending;
  }
  struct iovec* next = vector;
  while (pending > 0) {
    ssize_t put = bytes_taken(writev(fd, next, pending));
    if (put < 0) return -1;
    // Past the runs written whole, then into the one written in part.
    auto left = static_cast<std::size_t>(put);
    while (pending > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --pending;
    }
    if (pending > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return 0;
}

int write_runs(int fd, const ByteRun* runs, int count) {
  for (int first = 0; first < count; first += kMaxRunsPerWrite) {
    int chunk = count - first < kMaxRunsPerWrite ? count - first : kMaxRunsPerWrite;
    if (write_some_runs(fd, runs + first, chunk) != 0) return -1;
  }
  return 0;
}

// Writes all `size` bytes at `offset`, with the rules of write_all.
static int write_all_at(int fd, const unsigned char* bytes, std::size_t size, std::int64_t offset) {
  while (size > 0) {
    ssize_t put = bytes_taken(pwrite(fd, bytes, size, static_cast<off_t>(offset)));
    if (put < 0) return -1;
    bytes += put;
    size -= static_cast<std::size_t>(put);
    offset += put;
  }
  return 0;
}

// The C library's writes in the background: a thread of its own, with every
// signal held, writes each file's requests in the order they came.
static_assert(sizeof(aiocb) <= sizeof(BackgroundWrite::system_record));
static_assert(alignof(aiocb) <= 16);  // the record's own alignment

static aiocb& request_of(BackgroundWrite& write) {
  return *reinterpret_cast<aiocb*>(write.system_record);
}

int start_write(BackgroundWrite& write) {
  write.error = 0;
  aiocb& request = request_of(write);
  std::memset(&request, 0, sizeof request);
  request.aio_fildes = write.fd;
  request.aio_buf = const_cast<unsigned char*>(write.bytes);
  request.aio_nbytes = write.size;
  request.aio_offset = static_cast<off_t>(write.offset);
  // Zeroed, the record would ask for a signal at the end of the write.
  request.aio_sigevent.sigev_notify = SIGEV_NONE;
  if (aio_write(&request) == 0) {
    write.running = true;
    return 0;
  }
  // No thread to write it (EAGAIN: none could be made): it is written now.
  if (errno != EAGAIN && errno != ENOSYS) return -1;
  if (write_all_at(write.fd, write.bytes, write.size, write.offset) != 0) write.error = errno;
  return 0;
}

int finish_write(BackgroundWrite& write) {
  if (write.running) {
    aiocb& request = request_of(write);
    const aiocb* waited_for[1] = {&request};
    int state;
    // aio_suspend ends early on a signal, whose handler has then run.
    while ((state = aio_error(&request)) == EINPROGRESS) aio_suspend(waited_for, 1, nullptr);
    ssize_t put = aio_return(&request);
    write.running = false;
    if (put < 0) {
      write.error = state;
    } else if (static_cast<std::size_t>(put) < write.size) {
      // A short write, as at a full disk or the size limit: the rest is
      // written here, which tells why it stops.
      auto done = static_cast<std::size_t>(put);
      if (write_all_at(write.fd, write.bytes + done, write.size - done,
                       write.offset + put) != 0) {
        write.error = errno;
      }
    }
  }
  if (write.error == 0) return 0;
  errno = write.error;
  write.error = 0;
  return -1;
}

std::size_t map_granularity() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// Mappings longer than this are read ahead further than by default.
constexpr std::size_t kSequentialHintFrom = 128 * 1024;

const unsigned char* map_for_reading(int fd, std::int64_t offset, std::size_t length) {
  void* bytes = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (bytes == MAP_FAILED) return nullptr;
  // Read-ahead already covers a short mapping whole.
  if (length > kSequentialHintFrom) madvise(bytes, length, MADV_SEQUENTIAL);
  return static_cast<const unsigned char*>(bytes);
}

void unmap(const unsigned char* bytes, std::size_t length) {
  munmap(const_cast<unsigned char*>(bytes), length);
}

// The file system that refused to share storage, so that later files there
// are copied without asking again.
static bool clone_refused = false;
static dev_t clone_refused_device = 0;

std::int64_t clone_range(int from, int to, std::int64_t offset, std::int64_t up_to) {
  // The file system shares whole blocks, and the copy that follows maps its
  // input from the end of the shared part, so that must be page-aligned too:
  // less than a page is never worth a call.
  auto page = static_cast<std::int64_t>(map_granularity());
  if (up_to - offset < page) return offset;
  struct stat info;
  if (fstat(to, &info) != 0) return -1;
  if (clone_refused && info.st_dev == clone_refused_device) {
    errno = EOPNOTSUPP;
    return -1;
  }
  auto block = static_cast<std::int64_t>(info.st_blksize);
  std::int64_t unit = block % page == 0 ? block : page % block == 0 ? page : block * page;
  std::int64_t end = up_to / unit * unit;
  if (end <= offset) return offset;
  struct file_clone_range range;
  std::memset(&range, 0, sizeof range);
  range.src_fd = from;
  range.src_offset = static_cast<std::uint64_t>(offset);
  range.src_length = static_cast<std::uint64_t>(end - offset);
  range.dest_offset = static_cast<std::uint64_t>(offset);
  if (ioctl(to, FICLONERANGE, &range) != 0) {
    // "Not here": no shared storage on this file system (or no such call),
    // two file systems, blocks it will not share, or a file in use as swap.
    if (errno == EOPNOTSUPP || errno == ENOTTY || errno == ENOSYS || errno == EXDEV ||
        errno == EINVAL || errno == ETXTBSY) {
      clone_refused = true;
      clone_refused_device = info.st_dev;
      errno = EOPNOTSUPP;
    }
    return -1;
  }
  if (lseek(to, static_cast<off_t>(end), SEEK_SET) < 0) return -1;
  return end;
}

static sigjmp_buf map_fault_exit;
static volatile sig_atomic_t catching_map_faults = 0;
static bool map_fault_handler_installed = false;

static void on_map_fault(int signal_number) {
  if (catching_map_faults) siglongjmp(map_fault_exit, 1);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

int run_catching_map_faults(int (*work)(void*), void* context) {
  // Installed once and left: outside a guarded stretch the handler ends the
  // process as the default action would.
  if (!map_fault_handler_installed) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_map_fault;
    // SIGBUS is not held back while the handler runs, so the jump out of it
    // leaves the signal mask as it was and need not save it.
    action.sa_flags = SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
    map_fault_handler_installed = true;
  }
  volatile int result = -1;
  if (sigsetjmp(map_fault_exit, 0) == 0) {
    catching_map_faults = 1;
    result = work(context);
  } else {
    result = kMapFault;
    errno = EIO;
  }
  catching_map_faults = 0;
  return result;
}

void start_writeback(int fd) {
#ifdef SYNC_FILE_RANGE_WRITE
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

int flush_to_disk(int fd) {
  for (;;) {
    if (fsync(fd) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int flush_folder(const OpenFolder& folder) {
  // The hold on the folder cannot flush it: that takes a descriptor that
  // reads it.
  OpenFile readable(openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.is_open()) return -1;
  if (flush_to_disk(readable.fd()) == 0) return 0;
  return errno == EINVAL || errno == ENOTSUP || errno == EROFS ? 0 : -1;
}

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

void copy_empty_file_flags(int from, int to) { add_file_flags(from, to, FS_NOCOW_FL); }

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

// The system tells of a breaking lease with SIGIO too, which the process
// layer has the run ignore: it asks instead.
int watch_for_writers(int fd) {
  return fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 0 : -1;
}

// A lease that another program has begun to break reads as the type it is
// to become, F_UNLCK; one that has timed out is gone.
bool writers_came(int fd) { return fcntl(fd, F_GETLEASE) != F_RDLCK; }

int hold_against_other_runs(int fd, OpenFile& holder) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? -1 : 0;
  }
  // The lock belongs to the open file, which a duplicate keeps open.
  holder.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  return holder.is_open() ? 0 : -1;
}

int close_file(int fd) { return close(fd); }
