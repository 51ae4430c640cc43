// The file-system layer on POSIX systems (Linux first).
#include "fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int query_file_status(const char* path, FileStatus& status) {
  struct stat info;
  if (stat(path, &info) != 0) return -1;
  status.is_regular = S_ISREG(info.st_mode);
  status.is_directory = S_ISDIR(info.st_mode);
  // A directory has no byte count of its own; stat's figure is its block size.
  if (status.is_directory) {
    status.size = 0;
    return 0;
  }
  if (info.st_size > INT32_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  status.size = static_cast<std::int32_t>(info.st_size);
  return 0;
}

int rename_no_replace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // Some file systems (the FAT family among them) refuse the flag; they have
  // no hard links either, so the fallback must not rely on link().
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return -1;
  return rename_over_claimed_name(from, to);
}

int rename_over_claimed_name(const char* from, const char* to) {
  // The exclusive create fails if anything stands under `to`; once it has
  // succeeded, the plain rename replaces only our own empty claim.
  int claim = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (claim < 0) return -1;
  close(claim);
  if (rename(from, to) == 0) return 0;
  int error = errno;
  unlink(to);
  errno = error;
  return -1;
}

int rename_replace(const char* from, const char* to) { return rename(from, to); }

int remove_file(const char* path) { return unlink(path); }

std::string folder_of(const char* path) {
  const char* last_slash = std::strrchr(path, '/');
  if (last_slash == nullptr) return std::string();
  return std::string(path, static_cast<std::size_t>(last_slash - path + 1));
}

bool folder_lists_name(const char* folder, const char* name) {
  DIR* dir = opendir(*folder != '\0' ? folder : ".");
  if (dir == nullptr) return false;
  bool listed = false;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, name) == 0) {
      listed = true;
      break;
    }
  }
  closedir(dir);
  return listed;
}

static bool equal_ignoring_ascii_case(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

bool same_file(const char* a, const char* b) {
  struct stat info_a;
  struct stat info_b;
  if (stat(a, &info_a) != 0 || stat(b, &info_b) != 0) return false;
  if (info_a.st_dev == info_b.st_dev && info_a.st_ino == info_b.st_ino) return true;
  // Some case-ignoring file systems give the two spellings of one file
  // different inode numbers. Two names that differ only in case, where the
  // folder does not list the second spelling, are one file found by folding.
  if (std::strcmp(a, b) == 0 || !equal_ignoring_ascii_case(a, b)) return false;
  std::string folder = folder_of(b);
  return !folder_lists_name(folder.c_str(), b + folder.size());
}

int create_file_beside(const char* path, unsigned mode, std::string& created_path) {
  std::string folder = folder_of(path);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, ".zapsub-%ld-%u.tmp", static_cast<long>(getpid()), attempt);
    std::string candidate = folder + name;
    int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                  static_cast<mode_t>(mode));
    if (fd >= 0) {
      created_path = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int open_for_reading(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool is_regular_file(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

long read_at(int fd, void* buffer, std::size_t size, std::int64_t offset) {
  for (;;) {
    ssize_t got = pread(fd, buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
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
    ssize_t put = writev(fd, next, pending);
    if (put < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (put == 0) {
      errno = ENOSPC;
      return -1;
    }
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

int write_all(int fd, const void* buffer, std::size_t size) {
  const ByteRun whole = {static_cast<const unsigned char*>(buffer), size};
  return write_runs(fd, &whole, 1);
}

std::int64_t size_of_open_file(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

std::size_t map_granularity() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

const unsigned char* map_for_reading(int fd, std::int64_t offset, std::size_t length) {
  void* bytes = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (bytes == MAP_FAILED) return nullptr;
  madvise(bytes, length, MADV_SEQUENTIAL);
  return static_cast<const unsigned char*>(bytes);
}

void unmap(const unsigned char* bytes, std::size_t length) {
  munmap(const_cast<unsigned char*>(bytes), length);
}

static sigjmp_buf map_fault_exit;
static volatile sig_atomic_t catching_map_faults = 0;

static void on_map_fault(int signal_number) {
  if (catching_map_faults) siglongjmp(map_fault_exit, 1);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

int run_catching_map_faults(int (*work)(void*), void* context) {
  struct sigaction action;
  struct sigaction previous;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_map_fault;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &previous);
  volatile int result = -1;
  if (sigsetjmp(map_fault_exit, 1) == 0) {
    catching_map_faults = 1;
    result = work(context);
  } else {
    result = kMapFault;
    errno = EIO;
  }
  int error = errno;
  catching_map_faults = 0;
  sigaction(SIGBUS, &previous, nullptr);
  errno = error;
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

int flush_folder_of(const char* path) {
  std::string folder = folder_of(path);
  int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = flush_to_disk(fd);
  int error = errno;
  close(fd);
  if (result != 0 && (error == EINVAL || error == ENOTSUP || error == EROFS)) return 0;
  errno = error;
  return result;
}

void copy_owner_and_mode(int from, int to) {
  struct stat info;
  if (fstat(from, &info) != 0) return;
  // Failures are expected (only root may give a file away; some file systems
  // store no owner): the new file then keeps its private creation mode or
  // takes what can be had.
  if (fchown(to, info.st_uid, info.st_gid) != 0) (void)!fchown(to, static_cast<uid_t>(-1), info.st_gid);
  (void)!fchmod(to, info.st_mode & 07777);
}

int close_file(int fd) { return close(fd); }
