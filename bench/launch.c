// Runs a program and reports on descriptor 3 its wall-clock time, its peak
// memory and its exit status, as "NANOSECONDS PEAK_KIB STATUS". A process's
// peak counts the pages of the one that started it until it calls exec, so
// the benchmark, with its C++ runtime and its heap, cannot start the tool
// itself: this launcher is small and static, and forks, so that the peak is
// the program's alone.
//   launch PROGRAM ARG...   (PROGRAM by absolute path)
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2 || fcntl(3, F_SETFD, FD_CLOEXEC) != 0) return 2;
  struct timespec start;
  struct timespec end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) return 2;
  clock_gettime(CLOCK_MONOTONIC, &end);
  long long nanoseconds =
      (long long)(end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  char report[80];
  int length = snprintf(report, sizeof report, "%lld %ld %d\n", nanoseconds, usage.ru_maxrss, code);
  return write(3, report, (size_t)length) == length ? 0 : 2;
}
