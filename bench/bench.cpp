// Times the repair against the two plain ways to copy a file to disk, in
// the same run and in turn:
//   cat FILE > OUT && sync OUT
//   tr -d '\032' < FILE > OUT && sync OUT
//   zapsub FILE 0 k
// for a 1 MiB and a 256 MiB text with about one 0x1A in every 1,000 bytes,
// and prints the median ratios and zapsub's peak memory.
//   zapsub_bench ZAPSUB_BINARY SCRATCH_FOLDER
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Timed {
  double seconds = 0;
  long peak_kib = 0;
};

// Runs a command to its end; the time is the wall-clock time of the whole.
Timed run(const std::vector<std::string>& command, const std::string& folder) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::string here = folder;
  if (chdir(here.c_str()) != 0) std::exit(2);
  timespec start;
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child;
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::exit(2);
  int status = 0;
  struct rusage usage;
  wait4(child, &status, 0, &usage);
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", command[0].c_str());
    std::exit(2);
  }
  return {static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9,
          usage.ru_maxrss};
}

// Text with a 0x1A at about every 1,000th byte, the same on every run.
void make_sample(const std::string& path, std::size_t size) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::exit(2);
  unsigned state = 12345;
  std::string chunk;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    unsigned roll = (state >> 8) % 1000;
    chunk += roll == 0 ? '\x1A' : roll < 150 ? ' ' : roll < 170 ? '\n' : static_cast<char>('a' + roll % 26);
    if (chunk.size() == 1 << 16) {
      std::fwrite(chunk.data(), 1, chunk.size(), out);
      chunk.clear();
    }
  }
  std::fwrite(chunk.data(), 1, chunk.size(), out);
  std::fclose(out);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void bench_size(const std::string& zapsub, const std::string& folder, std::size_t size, int rounds) {
  const std::string file = folder + "/FILE.TXT";
  const std::string backup = folder + "/FILE.&1A";
  const std::string out = folder + "/OUT";
  make_sample(file, size);

  const std::vector<std::string> cat = {"/bin/sh", "-c", "cat FILE.TXT > OUT && sync OUT"};
  const std::vector<std::string> tr = {"/bin/sh", "-c", "tr -d '\\032' < FILE.TXT > OUT && sync OUT"};
  const std::vector<std::string> repair = {zapsub, "FILE.TXT", "0", "k"};

  std::vector<double> against_cat;
  std::vector<double> against_tr;
  std::vector<double> zapsub_times;
  long peak_kib = 0;
  for (int round = 0; round < rounds; ++round) {
    double times[3];
    for (int turn = 0; turn < 3; ++turn) {
      int contestant = (turn + round) % 3;  // each goes first in turn
      // Every timed run starts alike: the last output has just been
      // deleted, so none pays for truncating it and all find the same
      // memory free.
      unlink(out.c_str());
      if (contestant == 2) {
        Timed timed = run(repair, folder);
        times[2] = timed.seconds;
        peak_kib = std::max(peak_kib, timed.peak_kib);
        // Back to the original for the next turn; not timed.
        unlink(file.c_str());
        if (rename(backup.c_str(), file.c_str()) != 0) std::exit(2);
      } else {
        times[contestant] = run(contestant == 0 ? cat : tr, folder).seconds;
      }
    }
    std::printf("  round %2d: cat %.3f s, tr %.3f s, zapsub %.3f s\n", round + 1, times[0], times[1], times[2]);
    against_cat.push_back(times[2] / times[0]);
    against_tr.push_back(times[2] / times[1]);
    zapsub_times.push_back(times[2]);
  }
  unlink(out.c_str());
  unlink(file.c_str());
  std::remove((folder + "/!ZAPSUB.TMP").c_str());
  std::printf("%4zu MiB, %d rounds: zapsub %.3f s; zapsub/cat %.3f, zapsub/tr %.3f; peak memory %.2f MiB\n",
              size >> 20, rounds, median(zapsub_times), median(against_cat), median(against_tr),
              static_cast<double>(peak_kib) / 1024);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ZAPSUB_BINARY SCRATCH_FOLDER\n", argv[0]);
    return 2;
  }
  std::string folder = argv[2];
  mkdir(folder.c_str(), 0755);
  std::printf("median of rounds; goal: zapsub/cat <= 1.10, zapsub/tr <= 0.60, peak < 4 MiB\n");
  bench_size(argv[1], folder, std::size_t{1} << 20, 11);
  bench_size(argv[1], folder, std::size_t{256} << 20, 11);
  return 0;
}
