// Times the repair against plain ways to do the same work, in the same run
// and in turn, and prints the median ratios and zapsub's peak memory:
// - a 4 KiB text with one 0x1A: `zapsub FILE 0` against minimal_repair, the
//   least a safe repair must do, so the difference is the tool's own
//   start-up and checks;
// - a 1 MiB and a 256 MiB text with about one 0x1A in every 1,000 bytes:
//   `zapsub FILE 0 k` against
//     cat FILE > OUT && sync OUT
//     tr -d '\032' < FILE > OUT && sync OUT
// - on XFS (a loop mount, where root and xfsprogs allow one), a 256 MiB text
//   whose only 0x1A stands in the last MiB against the same text with it in
//   the first bytes: everything before the mark can be shared, not copied.
//   zapsub_bench ZAPSUB_BINARY MINIMAL_REPAIR_BINARY SCRATCH_FOLDER
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s (give programs by absolute path)\n", argv[0]);
    std::exit(2);
  }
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

// Text with a 0x1A at about every 1,000th byte, the same on every run; or,
// with `only_mark_at` given, the same text with its one 0x1A there.
void make_sample(const std::string& path, std::size_t size, std::int64_t only_mark_at = -1) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::exit(2);
  unsigned state = 12345;
  std::string chunk;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    unsigned roll = (state >> 8) % 1000;
    char byte = roll == 0 ? '\x1A' : roll < 150 ? ' ' : roll < 170 ? '\n' : static_cast<char>('a' + roll % 26);
    if (only_mark_at >= 0) byte = static_cast<std::int64_t>(i) == only_mark_at ? '\x1A' : byte == '\x1A' ? 'z' : byte;
    chunk += byte;
    if (chunk.size() == 1 << 16) {
      std::fwrite(chunk.data(), 1, chunk.size(), out);
      chunk.clear();
    }
  }
  std::fwrite(chunk.data(), 1, chunk.size(), out);
  if (std::fclose(out) != 0) std::exit(2);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Puts the original back under its name after a run with the k switch.
void restore_from_backup(const std::string& file, const std::string& backup) {
  unlink(file.c_str());
  if (rename(backup.c_str(), file.c_str()) != 0) std::exit(2);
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
        restore_from_backup(file, backup);  // for the next turn; not timed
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

// Medians of alternating pairs: each pair runs turn(0) and turn(1), each
// going first in turn. The peak memory is of turn 0's runs, and of turn 1's
// too where both run the tool; with `labels`, each pair is printed.
struct PairMedians {
  double first = 0;
  double second = 0;
  double ratio = 0;  // first over second
  long peak_kib = 0;
};

template <typename Turn>
PairMedians alternate_pairs(int pairs, bool peak_of_both, const char* const* labels, Turn turn) {
  std::vector<double> firsts;
  std::vector<double> seconds;
  std::vector<double> ratios;
  PairMedians medians;
  for (int pair = 0; pair < pairs; ++pair) {
    double times[2] = {0, 0};
    for (int step = 0; step < 2; ++step) {
      int contestant = (step + pair) % 2;
      Timed timed = turn(contestant);
      times[contestant] = timed.seconds;
      if (contestant == 0 || peak_of_both) {
        medians.peak_kib = std::max(medians.peak_kib, timed.peak_kib);
      }
    }
    if (labels != nullptr) {
      std::printf("  pair %2d: %s %.3f s, %s %.3f s\n", pair + 1, labels[0], times[0], labels[1],
                  times[1]);
    }
    firsts.push_back(times[0]);
    seconds.push_back(times[1]);
    ratios.push_back(times[0] / times[1]);
  }
  medians.first = median(firsts);
  medians.second = median(seconds);
  medians.ratio = median(ratios);
  return medians;
}

// The 4 KiB repair against the minimal safe repair, in alternating pairs;
// each run finds the same freshly written file.
void bench_small(const std::string& zapsub, const std::string& minimal, const std::string& folder,
                 int pairs) {
  const std::string file = folder + "/SMALL.TXT";
  const std::vector<std::string> repair = {zapsub, "SMALL.TXT", "0"};
  const std::vector<std::string> least = {minimal, "SMALL.TXT"};
  PairMedians medians = alternate_pairs(pairs, false, nullptr, [&](int contestant) {
    make_sample(file, 4096, 2000);
    return run(contestant == 0 ? repair : least, folder);
  });
  unlink(file.c_str());
  std::remove((folder + "/!ZAPSUB.TMP").c_str());
  std::remove((folder + "/REPORT.TMP").c_str());
  std::printf("   4 KiB, one 0x1A, %d pairs: zapsub %.2f ms, minimal safe repair %.2f ms; "
              "zapsub/minimal %.3f (goal <= 1.30); peak memory %.2f MiB\n",
              pairs, medians.first * 1e3, medians.second * 1e3, medians.ratio,
              static_cast<double>(medians.peak_kib) / 1024);
  std::fflush(stdout);
}

// Runs a helper command with its output discarded; gives its exit status,
// or -1 when it could not be run or was ended by a signal.
int run_helper(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child;
  int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The XFS loop mount and its image, taken down at any exit once made.
std::string mounted_folder;
std::string mounted_image;

void unmount_scratch() {
  if (mounted_folder.empty()) return;
  // run() leaves this process in the folder of the last run, which would
  // keep the mount busy.
  if (chdir("/") != 0) return;
  if (run_helper({"umount", mounted_folder}) == 0) {
    rmdir(mounted_folder.c_str());
    unlink(mounted_image.c_str());
  }
  mounted_folder.clear();
}

// Mounts a fresh XFS with shared extents on a loop file in `folder`; gives
// the mount point, or "" with `why` saying what was missing.
std::string mount_xfs(const std::string& folder, std::string& why) {
  const std::string image = folder + "/xfs.img";
  const std::string point = folder + "/xfs";
  if (geteuid() != 0) {
    why = "a loop mount needs root";
    return "";
  }
  unlink(image.c_str());
  int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  bool sized = fd >= 0 && ftruncate(fd, off_t{1} << 30) == 0;
  if (fd >= 0) close(fd);
  if (!sized) {
    why = "no room for a 1 GiB image file";
    return "";
  }
  if (run_helper({"mkfs.xfs", "-q", "-f", "-m", "reflink=1", image}) != 0) {
    unlink(image.c_str());
    why = "mkfs.xfs failed or is missing (xfsprogs)";
    return "";
  }
  mkdir(point.c_str(), 0755);
  if (run_helper({"mount", "-o", "loop", image, point}) != 0) {
    unlink(image.c_str());
    why = "mount -o loop failed";
    return "";
  }
  mounted_folder = point;
  mounted_image = image;
  std::atexit(unmount_scratch);
  return point;
}

// On XFS, 256 MiB with its only 0x1A in the last MiB against the same text
// with it in the first bytes, `zapsub FILE 0 k`, in alternating pairs.
void bench_xfs_late_mark(const std::string& zapsub, const std::string& folder, int pairs) {
  std::string why;
  std::string xfs = mount_xfs(folder, why);
  if (xfs.empty()) {
    std::printf(" 256 MiB on XFS, late mark against early mark: skipped, %s\n", why.c_str());
    std::fflush(stdout);
    return;
  }
  const std::size_t size = std::size_t{256} << 20;
  const char* names[2] = {"LATE.TXT", "EARLY.TXT"};
  make_sample(xfs + "/LATE.TXT", size, static_cast<std::int64_t>(size - (std::size_t{1} << 19)));
  make_sample(xfs + "/EARLY.TXT", size, 64);
  const char* labels[2] = {"late mark", "early mark"};
  PairMedians medians = alternate_pairs(pairs, true, labels, [&](int contestant) {
    const std::string name = names[contestant];
    const std::string stem = name.substr(0, name.size() - 3);
    Timed timed = run({zapsub, name, "0", "k"}, xfs);
    restore_from_backup(xfs + "/" + name, xfs + "/" + stem + "&1A");
    return timed;
  });
  unmount_scratch();
  std::printf(" 256 MiB on XFS, %d pairs: only 0x1A in the last MiB %.3f s, in the first bytes %.3f s; "
              "late/early %.3f (goal <= 0.30); peak memory %.2f MiB\n",
              pairs, medians.first, medians.second, medians.ratio,
              static_cast<double>(medians.peak_kib) / 1024);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ZAPSUB_BINARY MINIMAL_REPAIR_BINARY SCRATCH_FOLDER\n", argv[0]);
    return 2;
  }
  std::string folder = argv[3];
  mkdir(folder.c_str(), 0755);
  std::printf("medians of alternating runs\n");
  bench_small(argv[1], argv[2], folder, 201);
  std::printf("goal: zapsub/cat <= 1.10, zapsub/tr <= 0.60, peak < 4 MiB\n");
  bench_size(argv[1], folder, std::size_t{1} << 20, 11);
  bench_size(argv[1], folder, std::size_t{256} << 20, 11);
  bench_xfs_late_mark(argv[1], folder, 11);
  return 0;
}
