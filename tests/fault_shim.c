/* Test-only library, preloaded into the real zapsub: makes chosen system
 * calls fail, to provoke the faults that a test cannot cause from outside
 * (a read error, a failed fsync, a file system without hard links or the
 * no-replace rename, a crash at any step, no memory).
 *
 * ZAPSUB_TEST_FAULTS holds comma-separated entries CALL[@TEXT][#N]: CALL
 * fails when its path holds TEXT (read and fsync: on a regular file other
 * than standard input; fsync-dir: on a folder); with #N only the N-th such
 * call fails. Besides the calls:
 *   kill-at#N          SIGKILL just before the N-th call that changes the
 *                      disk (an open that creates, a write to a file, made
 *                      at once or started in the background, fsync, link,
 *                      rename, unlink)
 *   write-past@N       fail with EIO every write to a regular file that
 *                      reaches past its byte N, as one over a bad block there
 *                      would: write, writev, pwrite, pwritev, and the writes
 *                      in the background, which then end with the error
 *   write-at@N         fail with EIO only the writes to a regular file that
 *                      cover its byte N, as a bad block there would, and
 *                      let those before and after it through
 *   aio-unavailable    refuse writes in the background with EAGAIN, as where
 *                      no thread can be made for them
 *   term-at#N          SIGTERM just before the N-th such call: an
 *                      interruption that the run may hold back
 *   pause-at-fsync@F   at the fsync of a regular file, create the file F and
 *                      wait until the test removes it
 *   pause-after-stat@F the same once the first status query by path has
 *                      been answered (the run flow's look at the input)
 *   pause-at-exchange@F  the same at the first exchange of two names
 *   pause-at-exchange-back@F  the same at the second one
 *   pause-at-link@F    the same at each hard link that is made
 *   pause-at-backup-link@F  the same once a hard link is made under a
 *                      name that holds ".&1A"
 *   pause-at-clone@F   the same at each request to share a file's blocks
 *                      with another (FICLONERANGE), before the file system
 *                      answers, also where it refuses: after the look for
 *                      the first 0x1A, before the copy reads the file
 *   append-at-fsync@F  at the fsync of a regular file, append a line to F,
 *                      as another program writing to it would
 *   note-fsync-dir@F   once a rename has been made (other than the result
 *                      file's), append a line to F at each flush of a
 *                      folder, for a test to count
 *   stat-after-rename@TEXT  fail the status query of TEXT once a rename
 *                      has been made (other than the result file's)
 *   malloc-over@N      fail every allocation of more than N bytes
 *   link-invalid-function  refuse hard links with ESPIPE, which the wine
 *                      server gives a Windows program as
 *                      ERROR_INVALID_FUNCTION, Windows's refusal of a hard
 *                      link on FAT (preloaded into a wine server: in wine 8
 *                      the server makes the links)
 *   link-by-descriptor  refuse a hard link made from a descriptor alone
 *                      (AT_EMPTY_PATH) with ENOENT, as Linux before 6.10
 *                      does a process that may not read every file
 *   tmpfile            refuse files with no name, as a file system without
 *                      them does
 *   nolease            refuse read leases, as a file system without them
 *                      does (see fcntl below)
 *   hidden-writers     show no other process in /proc, as where the writers
 *                      are another user's or on another machine
 *   dupfd              refuse to duplicate a descriptor, as where the
 *                      process has as many open as it may
 *   getrandom          refuse random bits with ENOSYS, as a system without
 *                      the call does
 *   shrink-after-read  once a read of a regular file other than standard
 *                      input has given bytes, cut the file to nothing, as
 *                      another program would meanwhile */
#define _GNU_SOURCE
#include <aio.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

/* POSIX allows a data pointer from dlsym to become a function pointer. */
#define LOOKUP(real, name) (*(void**)&(real) = dlsym(RTLD_NEXT, name))

static int call_seen[16];

/* True when the entry for `call` is present, its text is in `path` (when it
 * has one) and, with #N, this is the N-th matching call. */
static int should_fail(const char* call, const char* path) {
  const char* faults = getenv("ZAPSUB_TEST_FAULTS");
  if (faults == NULL) return 0;
  size_t call_length = strlen(call);
  int index = 0;
  for (const char* entry = faults; *entry != '\0'; ++index) {
    const char* end = strchr(entry, ',');
    if (end == NULL) end = entry + strlen(entry);
    char text[256];
    size_t length = (size_t)(end - entry) < sizeof text - 1 ? (size_t)(end - entry) : sizeof text - 1;
    memcpy(text, entry, length);
    text[length] = '\0';
    entry = *end == ',' ? end + 1 : end;

    int only = 0;
    char* count = strchr(text, '#');
    if (count != NULL) {
      only = atoi(count + 1);
      *count = '\0';
    }
    char* pattern = strchr(text, '@');
    if (pattern != NULL) *pattern++ = '\0';
    if (strlen(text) != call_length || strncmp(text, call, call_length) != 0) continue;
    if (pattern != NULL && (path == NULL || strstr(path, pattern) == NULL)) continue;
    if (only > 0 && (index >= 16 || ++call_seen[index] != only)) continue;
    return 1;
  }
  return 0;
}

/* The TEXT of the entry for `call`, or NULL when there is none. */
static const char* fault_text(const char* call, char* text, size_t room) {
  const char* faults = getenv("ZAPSUB_TEST_FAULTS");
  size_t call_length = strlen(call);
  for (const char* entry = faults; entry != NULL && *entry != '\0';) {
    const char* end = strchr(entry, ',');
    if (end == NULL) end = entry + strlen(entry);
    if (strncmp(entry, call, call_length) == 0 && entry[call_length] == '@') {
      const char* start = entry + call_length + 1;
      size_t length = (size_t)(end - start) < room - 1 ? (size_t)(end - start) : room - 1;
      memcpy(text, start, length);
      text[length] = '\0';
      return text;
    }
    entry = *end == ',' ? end + 1 : end;
  }
  return NULL;
}

/* True when an entry for `call` is present, whatever its text or count. */
static int has_entry(const char* call) {
  const char* faults = getenv("ZAPSUB_TEST_FAULTS");
  size_t call_length = strlen(call);
  for (const char* entry = faults; entry != NULL && *entry != '\0';) {
    const char* end = strchr(entry, ',');
    if (end == NULL) end = entry + strlen(entry);
    if (strncmp(entry, call, call_length) == 0 &&
        (entry[call_length] == '@' || entry[call_length] == '#' || entry + call_length == end)) {
      return 1;
    }
    entry = *end == ',' ? end + 1 : end;
  }
  return 0;
}

/* Ends the process, as a power cut or `kill -9` would, at the chosen call
 * that changes the disk. */
static void maybe_killed(void) {
  if (should_fail("kill-at", NULL)) raise(SIGKILL);
  if (should_fail("term-at", NULL)) raise(SIGTERM);
}

static int renamed;

/* With the entry `call`@F: creates the file F and waits until the test
 * removes it. */
static void pause_at(const char* call) {
  char marker_path[256];
  if (fault_text(call, marker_path, sizeof marker_path) == NULL) return;
  static int (*real_open)(const char*, int, ...);
  if (real_open == NULL) LOOKUP(real_open, "open");
  int marker = real_open(marker_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (marker >= 0) close(marker);
  /* Bounded, so a test that forgets to go on cannot hang the suite. */
  for (int waited = 0; access(marker_path, F_OK) == 0 && waited < 20000; ++waited) usleep(1000);
}

static int fd_is(int fd, mode_t type) {
  struct stat info;
  return fstat(fd, &info) == 0 && (info.st_mode & S_IFMT) == type;
}

int unlink(const char* path) {
  static int (*real)(const char*);
  if (real == NULL) LOOKUP(real, "unlink");
  maybe_killed();
  if (should_fail("unlink", path)) {
    errno = EPERM;
    return -1;
  }
  return real(path);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static int (*real)(int, const char*, int, const char*, unsigned);
  if (real == NULL) LOOKUP(real, "renameat2");
  maybe_killed();
  if ((flags & RENAME_EXCHANGE) != 0) {
    /* Held before the file system answers, also where it refuses. */
    static int exchanges;
    ++exchanges;
    if (exchanges == 1) pause_at("pause-at-exchange");
    if (exchanges == 2) pause_at("pause-at-exchange-back");
  }
  if (should_fail("noreplace-unsupported", NULL)) {
    errno = EINVAL;
    return -1;
  }
  if (should_fail("renameat2", from)) {
    errno = EIO;
    return -1;
  }
  /* The exchange is the final rename: it meets the same faults. */
  if ((flags & RENAME_EXCHANGE) != 0 && should_fail("rename", from)) {
    errno = EIO;
    return -1;
  }
  int result = real(from_dir, from, to_dir, to, flags);
  if (result == 0 && strstr(to, "!ZAPSUB.TMP") == NULL) renamed = 1;
  return result;
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (real == NULL) LOOKUP(real, "rename");
  maybe_killed();
  if (should_fail("rename", from)) {
    errno = EIO;
    return -1;
  }
  int result = real(from, to);
  if (result == 0 && strstr(to, "!ZAPSUB.TMP") == NULL) renamed = 1;
  return result;
}

int link(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (real == NULL) LOOKUP(real, "link");
  maybe_killed();
  /* FAT and its kin have no hard links and say so with EPERM. */
  if (should_fail("link", from)) {
    errno = EPERM;
    return -1;
  }
  if (should_fail("link-invalid-function", from)) {
    errno = ESPIPE;
    return -1;
  }
  return real(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static int (*real)(int, const char*, int, const char*, int);
  if (real == NULL) LOOKUP(real, "linkat");
  maybe_killed();
  pause_at("pause-at-link");
  if (should_fail("link", from)) {
    errno = EPERM;
    return -1;
  }
  if (should_fail("link-invalid-function", from)) {
    errno = ESPIPE;
    return -1;
  }
  if ((flags & AT_EMPTY_PATH) != 0 && should_fail("link-by-descriptor", NULL)) {
    errno = ENOENT;
    return -1;
  }
  int result = real(from_dir, from, to_dir, to, flags);
  if (result == 0 && strstr(to, ".&1A") != NULL) pause_at("pause-at-backup-link");
  return result;
}

int ioctl(int fd, unsigned long request, ...) {
  static int (*real)(int, unsigned long, ...);
  if (real == NULL) LOOKUP(real, "ioctl");
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (request == FICLONERANGE) pause_at("pause-at-clone");
  return real(fd, request, argument);
}

/* With write-past@N: true when a write of `size` bytes at `offset` (-1: at
 * the write position) of the regular file `fd` reaches past its byte N;
 * with write-at@N, when it covers byte N. */
static int write_fails(int fd, off_t offset, size_t size) {
  char past[32];
  char at[32];
  int has_past = fault_text("write-past", past, sizeof past) != NULL;
  int has_at = fault_text("write-at", at, sizeof at) != NULL;
  if (fd <= STDERR_FILENO || !(has_past || has_at) || !fd_is(fd, S_IFREG)) return 0;
  if (offset < 0) offset = lseek(fd, 0, SEEK_CUR);
  off_t end = offset + (off_t)size;
  if (has_past && end > (off_t)atoll(past)) return 1;
  return has_at && offset <= (off_t)atoll(at) && end > (off_t)atoll(at);
}

/* What each write to a file meets first: the kill, then the fault. */
static int before_write(int fd, off_t offset, size_t size) {
  if (fd > STDERR_FILENO) maybe_killed();
  if (write_fails(fd, offset, size)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

static size_t vector_size(const struct iovec* vector, int count) {
  size_t size = 0;
  for (int i = 0; i < count; ++i) size += vector[i].iov_len;
  return size;
}

ssize_t write(int fd, const void* bytes, size_t size) {
  static ssize_t (*real)(int, const void*, size_t);
  if (real == NULL) LOOKUP(real, "write");
  if (before_write(fd, -1, size) < 0) return -1;
  return real(fd, bytes, size);
}

ssize_t writev(int fd, const struct iovec* vector, int count) {
  static ssize_t (*real)(int, const struct iovec*, int);
  if (real == NULL) LOOKUP(real, "writev");
  if (before_write(fd, -1, vector_size(vector, count)) < 0) return -1;
  return real(fd, vector, count);
}

ssize_t pwrite(int fd, const void* bytes, size_t size, off_t offset) {
  static ssize_t (*real)(int, const void*, size_t, off_t);
  if (real == NULL) LOOKUP(real, "pwrite");
  if (before_write(fd, offset, size) < 0) return -1;
  return real(fd, bytes, size, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t size, off_t offset) {
  static ssize_t (*real)(int, const void*, size_t, off_t);
  if (real == NULL) LOOKUP(real, "pwrite64");
  if (before_write(fd, offset, size) < 0) return -1;
  return real(fd, bytes, size, offset);
}

ssize_t pwritev(int fd, const struct iovec* vector, int count, off_t offset) {
  static ssize_t (*real)(int, const struct iovec*, int, off_t);
  if (real == NULL) LOOKUP(real, "pwritev");
  if (before_write(fd, offset, vector_size(vector, count)) < 0) return -1;
  return real(fd, vector, count, offset);
}

ssize_t pwritev64(int fd, const struct iovec* vector, int count, off_t offset) {
  static ssize_t (*real)(int, const struct iovec*, int, off_t);
  if (real == NULL) LOOKUP(real, "pwritev64");
  if (before_write(fd, offset, vector_size(vector, count)) < 0) return -1;
  return real(fd, vector, count, offset);
}

/* The writes in the background (POSIX AIO), under both names the C library
 * gives them. One that write-past fails is taken as started and reads as
 * ended with EIO, so that the caller learns of it where it learns of a real
 * one: from aio_error and aio_return. The library's thread writes with
 * calls of its own, out of this library's reach. */
static const void* failed_writes[16];

static int is_failed_write(const void* request) {
  for (size_t i = 0; i < sizeof failed_writes / sizeof failed_writes[0]; ++i) {
    if (request != NULL && failed_writes[i] == request) return 1;
  }
  return 0;
}

/* 0 when the request is for the real call to start, 1 when it is taken as
 * failed, -1 when it is refused. */
static int before_background_write(const void* request, int fd, off_t offset, size_t size) {
  if (fd > STDERR_FILENO) maybe_killed();
  if (should_fail("aio-unavailable", NULL)) {
    errno = EAGAIN;
    return -1;
  }
  if (!write_fails(fd, offset, size)) return 0;
  for (size_t i = 0; i < sizeof failed_writes / sizeof failed_writes[0]; ++i) {
    if (failed_writes[i] == NULL) {
      failed_writes[i] = request;
      return 1;
    }
  }
  /* No room to keep it: refused, so it is written at once and fails there. */
  errno = EAGAIN;
  return -1;
}

static ssize_t failed_write_return(const void* request) {
  for (size_t i = 0; i < sizeof failed_writes / sizeof failed_writes[0]; ++i) {
    if (failed_writes[i] == request) failed_writes[i] = NULL;
  }
  return -1;
}

int aio_write(struct aiocb* request) {
  static int (*real)(struct aiocb*);
  if (real == NULL) LOOKUP(real, "aio_write");
  int taken = before_background_write(request, request->aio_fildes, request->aio_offset,
                                      request->aio_nbytes);
  if (taken != 0) return taken < 0 ? -1 : 0;
  return real(request);
}

int aio_write64(struct aiocb64* request) {
  static int (*real)(struct aiocb64*);
  if (real == NULL) LOOKUP(real, "aio_write64");
  int taken = before_background_write(request, request->aio_fildes, request->aio_offset,
                                      request->aio_nbytes);
  if (taken != 0) return taken < 0 ? -1 : 0;
  return real(request);
}

int aio_error(const struct aiocb* request) {
  static int (*real)(const struct aiocb*);
  if (real == NULL) LOOKUP(real, "aio_error");
  return is_failed_write(request) ? EIO : real(request);
}

int aio_error64(const struct aiocb64* request) {
  static int (*real)(const struct aiocb64*);
  if (real == NULL) LOOKUP(real, "aio_error64");
  return is_failed_write(request) ? EIO : real(request);
}

ssize_t aio_return(struct aiocb* request) {
  static ssize_t (*real)(struct aiocb*);
  if (real == NULL) LOOKUP(real, "aio_return");
  return is_failed_write(request) ? failed_write_return(request) : real(request);
}

ssize_t aio_return64(struct aiocb64* request) {
  static ssize_t (*real)(struct aiocb64*);
  if (real == NULL) LOOKUP(real, "aio_return64");
  return is_failed_write(request) ? failed_write_return(request) : real(request);
}

/* A failed write has ended: waiting for it ends at once. */
int aio_suspend(const struct aiocb* const list[], int count, const struct timespec* timeout) {
  static int (*real)(const struct aiocb* const[], int, const struct timespec*);
  if (real == NULL) LOOKUP(real, "aio_suspend");
  for (int i = 0; i < count; ++i) {
    if (is_failed_write(list[i])) return 0;
  }
  return real(list, count, timeout);
}

int aio_suspend64(const struct aiocb64* const list[], int count, const struct timespec* timeout) {
  static int (*real)(const struct aiocb64* const[], int, const struct timespec*);
  if (real == NULL) LOOKUP(real, "aio_suspend64");
  for (int i = 0; i < count; ++i) {
    if (is_failed_write(list[i])) return 0;
  }
  return real(list, count, timeout);
}

ssize_t getrandom(void* buffer, size_t size, unsigned flags) {
  static ssize_t (*real)(void*, size_t, unsigned);
  if (real == NULL) LOOKUP(real, "getrandom");
  if (should_fail("getrandom", NULL)) {
    errno = ENOSYS;
    return -1;
  }
  return real(buffer, size, flags);
}

extern void* __libc_malloc(size_t size);

void* malloc(size_t size) {
  static void* (*real)(size_t);
  static int looking_up;
  char text[32];
  /* getenv takes no memory, so this cannot recurse. */
  if (fault_text("malloc-over", text, sizeof text) != NULL && size > (size_t)atol(text)) {
    errno = ENOMEM;
    return NULL;
  }
  /* The next malloc, not libc's own: a sanitizer's allocator may stand
   * between. Anything the look-up itself asks for comes from libc. */
  if (real == NULL) {
    if (looking_up) return __libc_malloc(size);
    looking_up = 1;
    LOOKUP(real, "malloc");
    looking_up = 0;
  }
  return real(size);
}

static int open_common(const char* name, const char* path, int flags, mode_t mode) {
  static int (*real_open)(const char*, int, ...);
  static int (*real_open64)(const char*, int, ...);
  if (real_open == NULL) LOOKUP(real_open, "open");
  if (real_open64 == NULL) LOOKUP(real_open64, "open64");
  if (flags & O_CREAT) maybe_killed();
  if (should_fail("open", path)) {
    errno = EACCES;
    return -1;
  }
  return strcmp(name, "open") == 0 ? real_open(path, flags, mode) : real_open64(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  return open_common("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  return open_common("open64", path, flags, mode);
}

static int failing_stat(const char* path);

int stat(const char* path, struct stat* info) {
  static int (*real)(const char*, struct stat*);
  static int answered;
  if (real == NULL) LOOKUP(real, "stat");
  if (failing_stat(path) < 0) return -1;
  int result = real(path, info);
  if (answered++ == 0) pause_at("pause-after-stat");
  return result;
}

static ssize_t failing_read(int fd) {
  /* Standard input is left alone: it carries the keys. */
  if (fd != STDIN_FILENO && fd_is(fd, S_IFREG) && should_fail("read", NULL)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

/* Gives `got`, the result of a read of `fd`, after the file is cut short
 * where the faults ask for it. */
static ssize_t after_read(int fd, ssize_t got) {
  if (got > 0 && fd != STDIN_FILENO && fd_is(fd, S_IFREG) && should_fail("shrink-after-read", NULL)) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    truncate(path, 0);
  }
  return got;
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  static ssize_t (*real)(int, void*, size_t, off_t);
  if (real == NULL) LOOKUP(real, "pread");
  if (failing_read(fd) < 0) return -1;
  return after_read(fd, real(fd, buffer, size, offset));
}

ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
  static ssize_t (*real)(int, void*, size_t, off_t);
  if (real == NULL) LOOKUP(real, "pread64");
  if (failing_read(fd) < 0) return -1;
  return after_read(fd, real(fd, buffer, size, offset));
}

int fsync(int fd) {
  static int (*real)(int);
  if (real == NULL) LOOKUP(real, "fsync");
  maybe_killed();
  char text[256];
  if (fd_is(fd, S_IFREG)) pause_at("pause-at-fsync");
  if (fd_is(fd, S_IFREG) && fault_text("append-at-fsync", text, sizeof text) != NULL) {
    int other = open(text, O_WRONLY | O_APPEND);
    if (other >= 0) {
      static const char line[] = "a line written meanwhile\n";
      if (write(other, line, sizeof line - 1) < 0) perror("append-at-fsync");
      close(other);
    }
  }
  if (renamed && fd_is(fd, S_IFDIR) && fault_text("note-fsync-dir", text, sizeof text) != NULL) {
    int note = open(text, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (note >= 0) {
      static const char line[] = "folder flushed\n";
      if (write(note, line, sizeof line - 1) < 0) perror("note-fsync-dir");
      close(note);
    }
  }
  if ((fd_is(fd, S_IFREG) && should_fail("fsync", NULL)) ||
      (fd_is(fd, S_IFDIR) && should_fail("fsync-dir", NULL))) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

/* The calls relative to an open folder, which the repair makes. An open of
 * a file with no name (O_TMPFILE) creates one of the tool's own, and is
 * matched as ".zapsub-unnamed"; "tmpfile" makes it fail as on a file system
 * without such files. */
static int openat_common(const char* name, int dir, const char* path, int flags, mode_t mode) {
  static int (*real_openat)(int, const char*, int, ...);
  static int (*real_openat64)(int, const char*, int, ...);
  if (real_openat == NULL) LOOKUP(real_openat, "openat");
  if (real_openat64 == NULL) LOOKUP(real_openat64, "openat64");
  int unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  if ((flags & O_CREAT) || unnamed) maybe_killed();
  /* A file system without hard links has no unnamed files either. */
  if (unnamed && (should_fail("tmpfile", NULL) || has_entry("link"))) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (should_fail("open", unnamed ? ".zapsub-unnamed" : path)) {
    errno = EACCES;
    return -1;
  }
  return strcmp(name, "openat") == 0 ? real_openat(dir, path, flags, mode)
                                     : real_openat64(dir, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  return openat_common("openat", dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
  va_end(args);
  return openat_common("openat64", dir, path, flags, mode);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static int (*real)(int, const char*, int, const char*);
  if (real == NULL) LOOKUP(real, "renameat");
  maybe_killed();
  if (should_fail("rename", from)) {
    errno = EIO;
    return -1;
  }
  int result = real(from_dir, from, to_dir, to);
  if (result == 0 && strstr(to, "!ZAPSUB.TMP") == NULL) renamed = 1;
  return result;
}

int unlinkat(int dir, const char* path, int flags) {
  static int (*real)(int, const char*, int);
  if (real == NULL) LOOKUP(real, "unlinkat");
  maybe_killed();
  if (should_fail("unlink", path)) {
    errno = EPERM;
    return -1;
  }
  return real(dir, path, flags);
}

static int failing_stat(const char* path) {
  if (should_fail("stat", path) || (renamed && should_fail("stat-after-rename", path))) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int fstatat(int dir, const char* path, struct stat* info, int flags) {
  static int (*real)(int, const char*, struct stat*, int);
  if (real == NULL) LOOKUP(real, "fstatat");
  if (failing_stat(path) < 0) return -1;
  return real(dir, path, info, flags);
}

int fstatat64(int dir, const char* path, struct stat64* info, int flags) {
  static int (*real)(int, const char*, struct stat64*, int);
  if (real == NULL) LOOKUP(real, "fstatat64");
  if (failing_stat(path) < 0) return -1;
  return real(dir, path, info, flags);
}

/* "nolease" refuses read leases, as a file system without them does: for
 * the runs that play a writer from inside the tool's own process, which a
 * lease would keep waiting. */
static int fcntl_common(const char* name, int fd, int command, void* argument) {
  static int (*real_fcntl)(int, int, ...);
  static int (*real_fcntl64)(int, int, ...);
  if (real_fcntl == NULL) LOOKUP(real_fcntl, "fcntl");
  if (real_fcntl64 == NULL) LOOKUP(real_fcntl64, "fcntl64");
  if (command == F_SETLEASE && should_fail("nolease", NULL)) {
    errno = EINVAL;
    return -1;
  }
  if (command == F_DUPFD_CLOEXEC && should_fail("dupfd", NULL)) {
    errno = EMFILE;
    return -1;
  }
  int (*real)(int, int, ...) = strcmp(name, "fcntl") == 0 || real_fcntl64 == NULL ? real_fcntl : real_fcntl64;
  return real(fd, command, argument);
}

int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  return fcntl_common("fcntl", fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  return fcntl_common("fcntl64", fd, command, argument);
}

/* "hidden-writers": the look for writers through /proc finds no process. */
DIR* opendir(const char* path) {
  static DIR* (*real)(const char*);
  if (real == NULL) LOOKUP(real, "opendir");
  if (strcmp(path, "/proc") == 0 && should_fail("hidden-writers", NULL)) {
    errno = EACCES;
    return NULL;
  }
  return real(path);
}
