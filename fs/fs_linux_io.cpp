// The file-system layer on Linux: reads, writes (also in the background),
// flushes, clones, and the lease, the look for writers where there is none,
// and the lock on a file in use.
#include "fs/fs.h"

#include <aio.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

int cut_file(int fd, std::int64_t size) {
  for (;;) {
    if (ftruncate(fd, static_cast<off_t>(size)) == 0) return 0;
    if (errno != EINTR) return -1;
  }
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

// The system tells of a breaking lease with SIGIO too, which the process
// layer has the run ignore: it asks instead.
int watch_for_writers(int fd) {
  return fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 0 : -1;
}

// A lease that another program has begun to break reads as the type it is
// to become, F_UNLCK; one that has timed out is gone.
bool writers_came(int fd) { return fcntl(fd, F_GETLEASE) != F_RDLCK; }

namespace {

// True when the descriptor `number` of the process whose /proc folder is
// `process` is open for writing, as its fdinfo's flags say.
bool open_for_writing(int process, const char* number) {
  char path[sizeof "fdinfo/" + NAME_MAX];
  std::snprintf(path, sizeof path, "fdinfo/%s", number);
  OpenFile info(openat(process, path, O_RDONLY | O_CLOEXEC));
  if (!info.is_open()) return false;
  char text[256];
  ssize_t got = read(info.fd(), text, sizeof text - 1);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* flags = std::strstr(text, "flags:");
  if (flags == nullptr) return false;
  unsigned long value = std::strtoul(flags + 6, nullptr, 8);
  return (value & O_ACCMODE) != O_RDONLY;
}

// True when a descriptor of the process whose /proc folder is `process`
// holds the file `file` open for writing. A process that is not this one's
// to inspect shows none.
bool holds_for_writing(int process, const struct stat& file) {
  OpenFile listing(openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.is_open()) return false;
  DIR* descriptors = fdopendir(listing.fd());
  if (descriptors == nullptr) return false;
  listing.release();  // the listing closes it
  bool found = false;
  while (const dirent* entry = readdir(descriptors)) {
    if (entry->d_name[0] == '.') continue;
    // Followed, the descriptor's entry is the open file itself. Asked from
    // what the system holds already: a file of another program's on a
    // server that no longer answers must not hold the run.
    struct statx info;
    if (statx(dirfd(descriptors), entry->d_name, AT_STATX_DONT_SYNC, STATX_INO, &info) == 0 &&
        makedev(info.stx_dev_major, info.stx_dev_minor) == file.st_dev &&
        info.stx_ino == file.st_ino && open_for_writing(process, entry->d_name)) {
      found = true;
      break;
    }
  }
  closedir(descriptors);
  return found;
}

// True when the process whose /proc folder is `process` maps the file
// `file` shared and writable, as its maps say. Only the lines of such
// mappings are parsed: a large program has thousands of others.
bool maps_for_writing(int process, const struct stat& file) {
  OpenFile maps(openat(process, "maps", O_RDONLY | O_CLOEXEC));
  if (!maps.is_open()) return false;
  char text[16384];      // more than a line can hold: a path is at most PATH_MAX
  std::size_t kept = 0;  // the start of a line that the last read cut
  bool in_long_line = false;
  for (;;) {
    ssize_t got = read(maps.fd(), text + kept, sizeof text - 1 - kept);
    if (got <= 0) return false;
    std::size_t size = kept + static_cast<std::size_t>(got);
    text[size] = '\0';
    char* line = text;
    if (in_long_line) {
      char* end = std::strchr(line, '\n');
      if (end == nullptr) {
        kept = 0;
        continue;
      }
      line = end + 1;
      in_long_line = false;
    }
    for (char* end; (end = std::strchr(line, '\n')) != nullptr; line = end + 1) {
      *end = '\0';
      // "start-end perms offset major:minor inode path", perms as "rw-s".
      const char* access = std::strchr(line, ' ');
      if (access == nullptr || access[2] != 'w' || access[4] != 's') continue;
      unsigned long offset, inode;
      unsigned major_number, minor_number;
      if (std::sscanf(access + 5, " %lx %x:%x %lu", &offset, &major_number, &minor_number,
                      &inode) == 4 &&
          makedev(major_number, minor_number) == file.st_dev && inode == file.st_ino) {
        return true;
      }
    }
    kept = size - static_cast<std::size_t>(line - text);
    if (kept == sizeof text - 1) {
      // No end in the whole buffer: the line is skipped to its end.
      in_long_line = true;
      kept = 0;
    }
    std::memmove(text, line, kept);
  }
}

}  // namespace

// The look that fuser makes, through /proc: every process but this one.
bool writers_seen(int fd) {
  struct stat file;
  if (fstat(fd, &file) != 0) return false;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return false;
  char own[16];
  std::snprintf(own, sizeof own, "%d", static_cast<int>(getpid()));
  bool found = false;
  while (!found) {
    const dirent* entry = readdir(processes);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || std::strcmp(entry->d_name, own) == 0) {
      continue;
    }
    OpenFile process(openat(dirfd(processes), entry->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    found = process.is_open() &&
            (holds_for_writing(process.fd(), file) || maps_for_writing(process.fd(), file));
  }
  closedir(processes);
  return found;
}

int hold_against_other_runs(int fd, OpenFile& holder) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? -1 : 0;
  }
  // The lock belongs to the open file, which a duplicate keeps open.
  holder.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  return holder.is_open() ? 0 : -1;
}

int write_all_at(int fd, const void* buffer, std::size_t size, std::int64_t offset) {
  auto bytes = static_cast<const unsigned char*>(buffer);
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

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// The file system that refused to share storage, so that later files there
// are copied without asking again.
static bool clone_refused = false;
static dev_t clone_refused_device = 0;

std::int64_t clone_range(int from, int to, std::int64_t offset, std::int64_t up_to) {
  // The file system shares whole blocks, and the copy that follows reads
  // from the end of the shared part into a buffer that starts on a page:
  // that end is page-aligned too, and less than a page is never worth a
  // call.
  auto page = static_cast<std::int64_t>(page_size());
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

namespace {

// The look for a byte that scan_for_byte's readers make together: each
// takes the next piece of the file that none has taken, and none takes one
// that starts past the first stop any of them has found.
struct ByteSearch {
  int fd;
  unsigned char byte;
  std::int64_t from;
  std::int64_t to;
  std::size_t piece_size;
  std::atomic<std::int64_t> next_piece{0};
  std::atomic<std::int64_t> stop{0};  // no byte looked for before it, as far as found yet
};

struct SearchReader {
  ByteSearch* search;
  unsigned char* piece;
};

void lower_stop(std::atomic<std::int64_t>& stop, std::int64_t at) {
  std::int64_t now = stop.load();
  while (at < now && !stop.compare_exchange_weak(now, at)) {
  }
}

// Reads piece after piece until a piece holds the byte, ends short or
// fails, or the next one starts past the stop: every piece before the
// final stop is taken by some reader, and read whole without a stop in it.
void read_pieces(ByteSearch& search, unsigned char* piece) {
  const auto piece_size = static_cast<std::int64_t>(search.piece_size);
  for (;;) {
    const std::int64_t offset = search.from + search.next_piece.fetch_add(1) * piece_size;
    if (offset >= search.stop.load()) return;
    const auto want = static_cast<std::size_t>(std::min(piece_size, search.to - offset));
    ssize_t got = pread(search.fd, piece, want, static_cast<off_t>(offset));
    if (got < 0) {
      lower_stop(search.stop, offset);  // the caller's own read says why
      return;
    }
    const auto count = static_cast<std::size_t>(got);
    const void* found = std::memchr(piece, search.byte, count);
    if (found != nullptr) {
      lower_stop(search.stop, offset + (static_cast<const unsigned char*>(found) - piece));
      return;
    }
    if (count < want) {
      lower_stop(search.stop, offset + got);
      return;
    }
  }
}

void* read_pieces_in_thread(void* reader) {
  auto* own = static_cast<SearchReader*>(reader);
  read_pieces(*own->search, own->piece);
  return nullptr;
}

}  // namespace

std::int64_t scan_for_byte(int fd, unsigned char byte, std::int64_t from, std::int64_t to,
                           unsigned char* buffer, std::size_t piece_size, std::size_t pieces) {
  if (from >= to || piece_size == 0 || pieces == 0) return from;
  ByteSearch search{fd, byte, from, to, piece_size};
  search.stop = to;
  // The caller reads too; each other reader is a thread of its own, with
  // every signal blocked, so that the tool's handlers run where they always
  // do, and a stack of its own small size: it only reads.
  constexpr std::size_t kMostReaders = 8;
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  const std::size_t readers =
      std::min({pieces, kMostReaders, static_cast<std::size_t>(std::max(processors, 1L))});
  SearchReader others[kMostReaders];
  pthread_t threads[kMostReaders];
  std::size_t started = 0;
  pthread_attr_t attributes;
  if (readers > 1 && pthread_attr_init(&attributes) == 0) {
    const auto least_stack = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attributes, std::max(std::size_t{64} << 10, least_stack));
    sigset_t every_signal;
    sigset_t before;
    sigfillset(&every_signal);
    pthread_sigmask(SIG_BLOCK, &every_signal, &before);
    for (std::size_t reader = 1; reader < readers; ++reader) {
      others[started] = {&search, buffer + reader * piece_size};
      // One that cannot start leaves its share to those that did.
      if (pthread_create(&threads[started], &attributes, read_pieces_in_thread, &others[started]) != 0) break;
      ++started;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
  }
  read_pieces(search, buffer);
  for (std::size_t thread = 0; thread < started; ++thread) pthread_join(threads[thread], nullptr);
  return search.stop.load();
}

void start_writeback(int fd) {
#ifdef SYNC_FILE_RANGE_WRITE
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

// An open stops no other program here.
int hold_off_other_openers(int, OpenFile& holder) {
  holder.reset(-1);
  return 0;
}
