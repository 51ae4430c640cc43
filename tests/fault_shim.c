/* Test-only library, preloaded into the real zapsub: makes chosen system
 * calls fail, to provoke the faults that a test cannot cause from outside
 * (a read error, a failed fsync, a backup that will not be deleted, a file
 * system without the no-replace rename, a crash mid-copy).
 *
 * ZAPSUB_TEST_FAULTS holds comma-separated entries CALL[@TEXT][#N]: CALL
 * fails when its path holds TEXT (read and fsync: on a regular file other
 * than standard input; fsync-dir: on a folder); with #N only the N-th such
 * call fails.
 * "fsync-crash" kills the process at the fsync of a regular file. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

static int fd_is(int fd, mode_t type) {
  struct stat info;
  return fstat(fd, &info) == 0 && (info.st_mode & S_IFMT) == type;
}

int unlink(const char* path) {
  static int (*real)(const char*);
  if (real == NULL) LOOKUP(real, "unlink");
  if (should_fail("unlink", path)) {
    errno = EPERM;
    return -1;
  }
  return real(path);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static int (*real)(int, const char*, int, const char*, unsigned);
  if (real == NULL) LOOKUP(real, "renameat2");
  if (should_fail("noreplace-unsupported", NULL)) {
    errno = EINVAL;
    return -1;
  }
  if (should_fail("renameat2", from)) {
    errno = EIO;
    return -1;
  }
  return real(from_dir, from, to_dir, to, flags);
}

static int open_common(const char* name, const char* path, int flags, mode_t mode) {
  static int (*real_open)(const char*, int, ...);
  static int (*real_open64)(const char*, int, ...);
  if (real_open == NULL) LOOKUP(real_open, "open");
  if (real_open64 == NULL) LOOKUP(real_open64, "open64");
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

int stat(const char* path, struct stat* info) {
  static int (*real)(const char*, struct stat*);
  if (real == NULL) LOOKUP(real, "stat");
  if (should_fail("stat", path)) {
    errno = EIO;
    return -1;
  }
  return real(path, info);
}

static ssize_t failing_read(int fd) {
  /* Standard input is left alone: it carries the keys. */
  if (fd != STDIN_FILENO && fd_is(fd, S_IFREG) && should_fail("read", NULL)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  static ssize_t (*real)(int, void*, size_t, off_t);
  if (real == NULL) LOOKUP(real, "pread");
  if (failing_read(fd) < 0) return -1;
  return real(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
  static ssize_t (*real)(int, void*, size_t, off_t);
  if (real == NULL) LOOKUP(real, "pread64");
  if (failing_read(fd) < 0) return -1;
  return real(fd, buffer, size, offset);
}

/* "mmap" refuses to map a regular file; "shrink-after-map" maps it and then
 * cuts the file to nothing, so touching the mapping raises SIGBUS. */
void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  static void* (*real)(void*, size_t, int, int, int, off_t);
  if (real == NULL) LOOKUP(real, "mmap");
  int regular = fd >= 0 && fd_is(fd, S_IFREG);
  if (regular && should_fail("mmap", NULL)) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  void* mapped = real(address, length, protection, flags, fd, offset);
  if (regular && mapped != MAP_FAILED && should_fail("shrink-after-map", NULL)) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    truncate(path, 0);
  }
  return mapped;
}

int fsync(int fd) {
  static int (*real)(int);
  if (real == NULL) LOOKUP(real, "fsync");
  if (fd_is(fd, S_IFREG) && should_fail("fsync-crash", NULL)) raise(SIGKILL);
  if ((fd_is(fd, S_IFREG) && should_fail("fsync", NULL)) ||
      (fd_is(fd, S_IFDIR) && should_fail("fsync-dir", NULL))) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}
