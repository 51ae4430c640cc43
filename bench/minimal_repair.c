// The least that a safe repair of a small file must do, as the yardstick for
// the tool's own start-up and small-file cost: read the file, write it without
// its 0x1A bytes to a temporary, flush that to the disk, rename it over the
// file, flush the folder, and leave a small report through a temporary and a
// rename. No checks beyond the calls' own results, no backup.
//   minimal_repair NAME   (a file in the current folder)
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int write_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, bytes, size);
    if (put <= 0) return -1;
    bytes += put;
    size -= (size_t)put;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  static char buffer[1 << 16];
  int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  int out = open(".minimal.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) return 1;
  long kept_total = 0;
  for (;;) {
    ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0) return 1;
    if (got == 0) break;
    size_t kept = 0;
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] != 0x1A) buffer[kept++] = buffer[i];
    }
    if (write_all(out, buffer, kept) != 0) return 1;
    kept_total += (long)kept;
  }
  close(in);
  if (fsync(out) != 0 || close(out) != 0) return 1;
  if (rename(".minimal.tmp", argv[1]) != 0) return 1;
  int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || fsync(folder) != 0) return 1;
  close(folder);

  char report[64];
  int length = snprintf(report, sizeof report, "repaired %ld\n", kept_total);
  int result = open(".report.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (result < 0 || write_all(result, report, (size_t)length) != 0 || close(result) != 0) return 1;
  return rename(".report.tmp", "REPORT.TMP") == 0 ? 0 : 1;
}
