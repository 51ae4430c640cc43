// Times the repair against plain ways to do the same work, in the same run
// and in turn, and prints for each figure the median with the least and the
// most beside it, the goal it is held to and whether it meets it:
// - a 4 KiB text with one 0x1A: `zapsub FILE 0` against minimal_repair, the
//   least a safe repair must do, so the difference is the tool's own
//   start-up and checks;
// - a 1 MiB and a 256 MiB text with about one 0x1A in every 1,000 bytes, in
//   the scratch folder: `zapsub FILE 0 k` against
//     cat FILE > OUT && sync OUT
//     tr -d '\032' < FILE > OUT && sync OUT
//   (the 1 MiB row in microseconds);
// - a 256 MiB text with one 0x1A in about every 40 bytes, on an ext4 loop
//   mount against cat and sync and against a plain durable copy (dd, 1 MiB
//   at a time, with fsync), on a btrfs loop mount against the plain copy
//   (cat shares the blocks there), and on a tmpfs against cat and sync,
//   once quiet and once with every processor kept busy meanwhile (cat
//   under the same load);
// - a 256 MiB text with no 0x1A on the ext4 mount, `zapsub FILE 0`, and
//   one of nothing but 0x1A on the tmpfs, each against one read of it;
// - on XFS (a loop mount), a 256 MiB text whose only 0x1A stands in the last
//   MiB against the same text with it in the first bytes: everything before
//   the mark can be shared, not copied; and the late mark once more on a
//   text saved just before each run, whose first clone waits for it to
//   reach the disk, against the same text saved long before;
// - the tool's peak memory on every row.
// Every program runs under `launch`, which times it and reads its peak
// memory alone. The mounts need root, xfsprogs for XFS and btrfs-progs for
// btrfs; a row that cannot have its mount is skipped and says why.
//   zapsub_bench ZAPSUB MINIMAL_REPAIR LAUNCH SCRATCH_FOLDER
//
// With --windows it times zapsub.exe under wine instead, against
// minimal_repair_windows.exe, the least a durable repair does on Windows,
// both started by the same wine in one session, in turn: a 4 KiB text with
// one 0x1A, and 64 MiB texts with one 0x1A in about every 1,000 bytes and
// in about every 40; each run finds the same freshly written file, and
// both are run as `zapsub.exe FILE 0` and `minimal_repair_windows.exe
// FILE`, so that neither keeps a backup. Peak memory is each wine
// process's, wine's own part in it too, so the tool's is told as what it
// takes beyond the least repair's, with no goal.
//   zapsub_bench --windows WINE_RUN ZAPSUB_EXE MINIMAL_REPAIR_EXE LAUNCH SCRATCH_FOLDER
// WINE_RUN runs a Windows program under the wine session that WINEPREFIX
// names (cmake/wine-run.sh).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string launcher;

struct Timed {
  double seconds = 0;
  long peak_kib = 0;
};

// Runs a command to its end under the launcher, in `folder`; the time is the
// wall-clock time of the whole, and the peak is the command's own.
Timed run(const std::vector<std::string>& command, const std::string& folder) {
  std::vector<char*> argv = {const_cast<char*>(launcher.c_str())};
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  if (chdir(folder.c_str()) != 0) std::exit(2);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) std::exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  pid_t child;
  int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(report[1]);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot run %s (give programs by absolute path)\n", argv[0]);
    std::exit(2);
  }
  char text[80] = {};
  long got = read(report[0], text, sizeof text - 1);
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  long long nanoseconds = 0;
  long peak_kib = 0;
  int code = -1;
  if (got <= 0 || std::sscanf(text, "%lld %ld %d", &nanoseconds, &peak_kib, &code) != 3 || code != 0 ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", command[0].c_str());
    std::exit(2);
  }
  return {static_cast<double>(nanoseconds) / 1e9, peak_kib};
}

// Text with a 0x1A at about `marks_in_1000` of every 1,000 bytes, the same
// on every run; or, with `only_mark_at` given, the same text with its one
// 0x1A there.
void make_sample(const std::string& path, std::size_t size, unsigned marks_in_1000,
                 std::int64_t only_mark_at = -1) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::exit(2);
  unsigned state = 12345;
  std::string chunk;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    unsigned roll = (state >> 8) % 1000;
    char byte = roll < marks_in_1000 ? '\x1A'
                : roll < 150         ? ' '
                : roll < 170         ? '\n'
                                     : static_cast<char>('a' + roll % 26);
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

// The median of some runs, with the least and the most of them.
struct Spread {
  double median = 0;
  double least = 0;
  double most = 0;
};

Spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  double median = values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  return {median, values.front(), values.back()};
}

// "MEDIAN UNIT (LEAST..MOST)", each figure times `scale` in `format`.
std::string shown(const Spread& spread, const char* format, const char* unit = "",
                  double scale = 1) {
  char text[96];
  std::string pattern = std::string(format) + unit + " (" + format + ".." + format + ")";
  std::snprintf(text, sizeof text, pattern.c_str(), spread.median * scale, spread.least * scale,
                spread.most * scale);
  return text;
}

int goals_met = 0;
int goals_missed = 0;

// Prints a ratio's spread and whether its median meets `goal`.
void print_ratio(const char* what, const std::vector<double>& ratios, double goal) {
  bool met = spread_of(ratios).median <= goal;
  (met ? goals_met : goals_missed) += 1;
  std::printf("  %s %s, goal <= %.2f: %s\n", what, shown(spread_of(ratios), "%.3f").c_str(), goal,
              met ? "met" : "NOT MET");
}

// The tool's peak memory on each row, for the summary.
struct Peak {
  std::string row;
  std::size_t size;  // of the text repaired
  long kib;
};
std::vector<Peak> peaks;

void note_peak(const std::string& row, std::size_t size, long kib) {
  peaks.push_back({row, size, kib});
  std::printf("  zapsub's peak memory %.2f MiB\n", static_cast<double>(kib) / 1024);
}

// The times of rounds in which every contestant runs once, each going first
// in turn, and each contestant's highest peak memory.
struct Rounds {
  std::vector<std::vector<double>> seconds;  // by contestant, then round
  std::vector<long> peak_kib;                // by contestant
};

// Runs `rounds` rounds of turn(0) to turn(labels.size() - 1), and prints
// each round where `print_rounds`.
template <typename Turn>
Rounds alternate(int rounds, const std::vector<const char*>& labels, bool print_rounds, Turn turn) {
  const int contestants = static_cast<int>(labels.size());
  Rounds result;
  result.seconds.resize(labels.size());
  result.peak_kib.resize(labels.size());
  for (int round = 0; round < rounds; ++round) {
    for (int step = 0; step < contestants; ++step) {
      int contestant = (step + round) % contestants;
      Timed timed = turn(contestant);
      result.seconds[static_cast<std::size_t>(contestant)].push_back(timed.seconds);
      long& peak = result.peak_kib[static_cast<std::size_t>(contestant)];
      peak = std::max(peak, timed.peak_kib);
    }
    if (!print_rounds) continue;
    std::printf("    round %2d:", round + 1);
    for (std::size_t c = 0; c < labels.size(); ++c) {
      std::printf("%s %s %.3f s", c == 0 ? "" : ",", labels[c], result.seconds[c].back());
    }
    std::printf("\n");
  }
  return result;
}

// Contestant `a`'s time over contestant `b`'s, round by round.
std::vector<double> ratios(const Rounds& rounds, std::size_t a, std::size_t b) {
  std::vector<double> result;
  for (std::size_t round = 0; round < rounds.seconds[a].size(); ++round) {
    result.push_back(rounds.seconds[a][round] / rounds.seconds[b][round]);
  }
  return result;
}

// The kind of file system that holds `folder`, as mount names it.
const char* file_system_of(const std::string& folder) {
  struct statfs about;
  if (statfs(folder.c_str(), &about) != 0) return "unknown";
  switch (static_cast<unsigned long>(about.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x01021994:
      return "tmpfs";
    case 0x794C7630:
      return "overlay";
    default:
      return "another file system";
  }
}

// Puts the original back under its name after a run with the k switch.
void restore_from_backup(const std::string& file, const std::string& backup) {
  unlink(file.c_str());
  if (rename(backup.c_str(), file.c_str()) != 0) std::exit(2);
}

// With ZAPSUB_BENCH_ROWS set, only the rows whose name holds it run: to
// time one row again alone.
bool row_chosen(const std::string& name) {
  const char* chosen = std::getenv("ZAPSUB_BENCH_ROWS");
  return chosen == nullptr || name.find(chosen) != std::string::npos;
}

// What a row's repair is held to: a plain program doing the same or less,
// run in turn with it, and the most the repair may take of its time (0: the
// ratio is shown with no goal).
struct Peer {
  const char* label;
  std::string shell_command;  // reads FILE.TXT, writes OUT or nothing
  double goal;
};

const Peer kCat = {"cat+sync", "cat FILE.TXT > OUT && sync OUT", 0};
const Peer kTr = {"tr+sync", "tr -d '\\032' < FILE.TXT > OUT && sync OUT", 0};
// A plain durable copy, 1 MiB read and written at a time: where cat
// shares the blocks (btrfs), what a copy that writes every byte costs.
const Peer kPlainCopy = {"plain copy", "dd if=FILE.TXT of=OUT bs=1M conv=fsync status=none", 0};
// One read of the file, the least that finding out it has no 0x1A costs.
const Peer kOneRead = {"one read", "cat FILE.TXT > /dev/null", 0};

Peer held_to(Peer peer, double goal) {
  peer.goal = goal;
  return peer;
}

// The processes that keep every processor busy while they live, spinning.
struct BusyProcessors {
  std::vector<pid_t> spinners;
  BusyProcessors() {
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < processors; ++i) {
      const pid_t parent = getpid();
      pid_t child = fork();
      if (child == 0) {
        // A benchmark that dies must not leave the machine spinning.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (child > 0) spinners.push_back(child);
    }
  }
  ~BusyProcessors() {
    for (pid_t child : spinners) kill(child, SIGKILL);
    for (pid_t child : spinners) waitpid(child, nullptr, 0);
  }
};

// How a row's text is made and how its times are shown.
struct Row {
  const char* what;           // the row's name
  std::size_t size;           // of the text
  unsigned marks_in_1000;     // 0x1A bytes in every 1,000: 0 none, 1000 every byte
  int rounds;
  bool keep = true;           // `zapsub FILE 0 k`, the original put back after each run
  bool busy = false;          // every processor kept busy meanwhile
};

std::string marks_text(unsigned marks_in_1000) {
  if (marks_in_1000 == 0) return "no 0x1A";
  if (marks_in_1000 >= 1000) return "every byte 0x1A";
  return "one 0x1A in " + std::to_string(1000 / marks_in_1000) + " bytes";
}

// The repair of the row's text, `zapsub FILE 0 k` (or without `k`), against
// each of `peers`, in turn, in `folder`.
void bench_against_tools(const std::string& zapsub, const std::string& folder, const Row& row,
                         const std::vector<Peer>& peers) {
  const std::string row_name = std::string(row.what) + ", " + std::to_string(row.size >> 20) +
                               " MiB, " + file_system_of(folder) + (row.busy ? ", busy" : "");
  if (!row_chosen(row_name)) return;
  const std::string file = folder + "/FILE.TXT";
  const std::string backup = folder + "/FILE.&1A";
  const std::string out = folder + "/OUT";
  make_sample(file, row.size, row.marks_in_1000);

  std::vector<std::string> repair = {zapsub, "FILE.TXT", "0"};
  if (row.keep) repair.push_back("k");
  std::vector<const char*> labels = {"zapsub"};
  for (const Peer& peer : peers) labels.push_back(peer.label);
  // Under a megabyte's worth of work, milliseconds would hide the difference.
  const bool small = row.size <= std::size_t{1} << 20;
  const char* format = small ? "%.0f" : "%.3f";
  const char* unit = small ? " us" : " s";
  const double scale = small ? 1e6 : 1;

  std::printf("%s, %zu MiB, %s, in %s%s, %d rounds:\n", row.what, row.size >> 20,
              marks_text(row.marks_in_1000).c_str(), file_system_of(folder),
              row.busy ? ", every processor busy" : "", row.rounds);
  std::optional<BusyProcessors> busy;
  if (row.busy) busy.emplace();
  Rounds times = alternate(row.rounds, labels, !small, [&](int contestant) {
    // Every timed run starts alike: the last output has just been deleted,
    // so none pays for truncating it and all find the same memory free.
    unlink(out.c_str());
    if (contestant != 0) {
      return run({"/bin/sh", "-c", peers[static_cast<std::size_t>(contestant - 1)].shell_command}, folder);
    }
    Timed timed = run(repair, folder);
    if (row.keep) restore_from_backup(file, backup);  // for the next turn; not timed
    return timed;
  });
  busy.reset();
  unlink(out.c_str());
  unlink(file.c_str());
  std::remove((folder + "/!ZAPSUB.TMP").c_str());
  std::printf("  zapsub %s", shown(spread_of(times.seconds[0]), format, unit, scale).c_str());
  for (std::size_t peer = 0; peer < peers.size(); ++peer) {
    std::printf(", %s %s", peers[peer].label,
                shown(spread_of(times.seconds[peer + 1]), format, unit, scale).c_str());
  }
  std::printf("\n");
  for (std::size_t peer = 0; peer < peers.size(); ++peer) {
    const std::string what = std::string("zapsub/") + peers[peer].label;
    const std::vector<double> ratio = ratios(times, 0, peer + 1);
    if (peers[peer].goal > 0) {
      print_ratio(what.c_str(), ratio, peers[peer].goal);
    } else {
      std::printf("  %s %s, no goal\n", what.c_str(), shown(spread_of(ratio), "%.3f").c_str());
    }
  }
  note_peak(row_name, row.size, times.peak_kib[0]);
  std::fflush(stdout);
}

// The 4 KiB repair against the minimal safe repair; each run finds the same
// freshly written file.
void bench_small(const std::string& zapsub, const std::string& minimal, const std::string& folder,
                 int rounds) {
  if (!row_chosen(std::string("4 KiB, ") + file_system_of(folder))) return;
  const std::string file = folder + "/SMALL.TXT";
  const std::vector<std::string> repair = {zapsub, "SMALL.TXT", "0"};
  const std::vector<std::string> least = {minimal, "SMALL.TXT"};
  std::printf("4 KiB, one 0x1A, in %s, %d rounds (not printed):\n", file_system_of(folder), rounds);
  Rounds times = alternate(rounds, {"zapsub", "minimal"}, false, [&](int contestant) {
    make_sample(file, 4096, 0, 2000);
    return run(contestant == 0 ? repair : least, folder);
  });
  unlink(file.c_str());
  std::remove((folder + "/!ZAPSUB.TMP").c_str());
  std::remove((folder + "/REPORT.TMP").c_str());
  std::printf("  zapsub %s, minimal safe repair %s\n", shown(spread_of(times.seconds[0]), "%.2f", " ms", 1e3).c_str(),
              shown(spread_of(times.seconds[1]), "%.2f", " ms", 1e3).c_str());
  print_ratio("zapsub/minimal", ratios(times, 0, 1), 1.20);
  std::printf("  minimal safe repair's peak memory %.2f MiB (a static program's least)\n",
              static_cast<double>(times.peak_kib[1]) / 1024);
  note_peak(std::string("4 KiB, ") + file_system_of(folder), 4096, times.peak_kib[0]);
  std::fflush(stdout);
}

// Runs a helper command with its errors discarded; gives its exit status,
// or -1 when it could not be run or was ended by a signal. Its output goes
// to `output` where given, else it is discarded too.
int run_helper(const std::vector<std::string>& command, std::string* output = nullptr) {
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  int pipe_ends[2] = {-1, -1};
  if (output != nullptr && pipe2(pipe_ends, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child;
  int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    close(pipe_ends[1]);
    char text[256];
    long got;
    while (spawned == 0 && (got = read(pipe_ends[0], text, sizeof text)) > 0) {
      output->append(text, static_cast<std::size_t>(got));
    }
    close(pipe_ends[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The scratch mount, its loop device and its image (none for a tmpfs),
// taken down at any exit once made.
std::string mounted_folder;
std::string mounted_device;
std::string mounted_image;

void unmount_scratch() {
  if (mounted_folder.empty()) return;
  // run() leaves this process in the folder of the last run, which would
  // keep the mount busy.
  if (chdir("/") != 0) return;
  if (run_helper({"umount", mounted_folder}) == 0) {
    rmdir(mounted_folder.c_str());
    if (!mounted_device.empty() && run_helper({"losetup", "-d", mounted_device}) == 0) {
      unlink(mounted_image.c_str());
    }
  }
  mounted_folder.clear();
  mounted_device.clear();
  mounted_image.clear();
}

// Mounts a fresh file system of `type` (ext4, xfs with shared extents, or
// tmpfs) of 1 GiB in `folder`; gives the mount point, or "" with `why`
// saying what was missing. The loop device under ext4 and xfs writes
// straight through to its image, as a disk would: a buffered one would hold
// all the writes until the final flush, and so hide the writeback that the
// tool starts while it copies.
std::string mount_scratch(const std::string& folder, const std::string& type, std::string& why) {
  const std::string point = folder + "/" + type;
  if (geteuid() != 0) {
    why = "a mount needs root";
    return "";
  }
  mkdir(point.c_str(), 0755);
  if (type == "tmpfs") {
    if (run_helper({"mount", "-t", "tmpfs", "-o", "size=1g", "tmpfs", point}) != 0) {
      why = "mount -t tmpfs failed";
      return "";
    }
    mounted_folder = point;
    return point;
  }
  const std::string image = folder + "/" + type + ".img";
  unlink(image.c_str());
  int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  bool sized = fd >= 0 && ftruncate(fd, off_t{1} << 30) == 0;
  if (fd >= 0) close(fd);
  if (!sized) {
    why = "no room for a 1 GiB image file";
    return "";
  }
  std::vector<std::string> make = {"mkfs.ext4", "-q", "-F", image};
  if (type == "xfs") make = {"mkfs.xfs", "-q", "-f", "-m", "reflink=1", image};
  if (type == "btrfs") make = {"mkfs.btrfs", "-q", "-f", image};
  std::string device;
  if (run_helper(make) != 0) {
    why = "mkfs." + type + " failed or is missing";
  } else if (run_helper({"losetup", "--direct-io=on", "--find", "--show", image}, &device) != 0 ||
             device.empty()) {
    why = "losetup failed";
  } else {
    device.erase(device.find_last_not_of('\n') + 1);
    if (run_helper({"mount", device, point}) == 0) {
      mounted_folder = point;
      mounted_device = device;
      mounted_image = image;
      return point;
    }
    run_helper({"losetup", "-d", device});
    why = "mount of the loop device failed";
  }
  unlink(image.c_str());
  return "";
}

// The 4 KiB row on a fresh file system of `type`.
void bench_small_on_mount(const std::string& zapsub, const std::string& minimal,
                          const std::string& folder, const std::string& type, int rounds) {
  std::string why;
  std::string place = mount_scratch(folder, type, why);
  if (place.empty()) {
    std::printf("4 KiB on %s: skipped, %s\n", type.c_str(), why.c_str());
    return;
  }
  bench_small(zapsub, minimal, place, rounds);
  unmount_scratch();
}

// A row and what it is held to.
struct HeldRow {
  Row row;
  std::vector<Peer> peers;
};

// The rows `rows` on a fresh file system of `type`, mounted for them.
void bench_on_mount(const std::string& zapsub, const std::string& folder, const std::string& type,
                    const std::vector<HeldRow>& rows) {
  std::string why;
  std::string place = mount_scratch(folder, type, why);
  if (place.empty()) {
    for (const HeldRow& held : rows) std::printf("%s on %s: skipped, %s\n", held.row.what, type.c_str(), why.c_str());
    return;
  }
  for (const HeldRow& held : rows) bench_against_tools(zapsub, place, held.row, held.peers);
  unmount_scratch();
}

// On XFS, 256 MiB with its only 0x1A in the last MiB against the same text
// with it in the first bytes, `zapsub FILE 0 k`; then the late mark on a
// text saved just before each run against the same one saved long before.
void bench_xfs_late_mark(const std::string& zapsub, const std::string& folder, int rounds) {
  if (!row_chosen("late mark, 256 MiB, xfs")) return;
  std::string why;
  std::string xfs = mount_scratch(folder, "xfs", why);
  if (xfs.empty()) {
    std::printf("late mark on XFS: skipped, %s\n", why.c_str());
    std::fflush(stdout);
    return;
  }
  const std::size_t size = std::size_t{256} << 20;
  const auto late = static_cast<std::int64_t>(size - (std::size_t{1} << 19));
  make_sample(xfs + "/LATE.TXT", size, 0, late);
  make_sample(xfs + "/EARLY.TXT", size, 0, 64);
  sync();
  auto repair = [&](const std::string& name) {
    const std::string stem = name.substr(0, name.size() - 3);
    Timed timed = run({zapsub, name, "0", "k"}, xfs);
    restore_from_backup(xfs + "/" + name, xfs + "/" + stem + "&1A");
    return timed;
  };

  std::printf("late mark on XFS, 256 MiB, its only 0x1A in the last MiB or in the first bytes, "
              "%d rounds:\n", rounds);
  Rounds times = alternate(rounds, {"late mark", "early mark"}, true, [&](int contestant) {
    return repair(contestant == 0 ? "LATE.TXT" : "EARLY.TXT");
  });
  std::printf("  late mark %s, early mark %s\n", shown(spread_of(times.seconds[0]), "%.3f", " s").c_str(),
              shown(spread_of(times.seconds[1]), "%.3f", " s").c_str());
  print_ratio("late/early", ratios(times, 0, 1), 0.30);
  note_peak("late mark, 256 MiB, xfs", size, std::max(times.peak_kib[0], times.peak_kib[1]));

  // What the user of an editor sees who saves and repairs at once.
  std::printf("late mark on XFS, 256 MiB, saved just before the run or long before, %d rounds:\n",
              rounds);
  unlink((xfs + "/EARLY.TXT").c_str());  // room for the text saved anew
  Rounds fresh = alternate(rounds, {"saved just before", "saved long before"}, true, [&](int contestant) {
    if (contestant == 1) return repair("LATE.TXT");
    unlink((xfs + "/FRESH.TXT").c_str());
    make_sample(xfs + "/FRESH.TXT", size, 0, late);
    return repair("FRESH.TXT");
  });
  std::printf("  saved just before %s, long before %s; no goal: the first clone waits for the "
              "saved text to reach the disk\n",
              shown(spread_of(fresh.seconds[0]), "%.3f", " s").c_str(),
              shown(spread_of(fresh.seconds[1]), "%.3f", " s").c_str());
  unmount_scratch();
  std::fflush(stdout);
}

// The peak memory of every row against the goal: under 8 MiB, and flat,
// the same on every large text whatever its marks or its file system, give
// or take 0.5 MiB.
void print_peaks() {
  long most = 0;
  long least_large = -1;
  long most_large = 0;
  std::printf("zapsub's peak memory, alone:\n");
  for (const Peak& peak : peaks) {
    std::printf("  %s: %.2f MiB\n", peak.row.c_str(), static_cast<double>(peak.kib) / 1024);
    most = std::max(most, peak.kib);
    if (peak.size < std::size_t{64} << 20) continue;
    most_large = std::max(most_large, peak.kib);
    least_large = least_large < 0 ? peak.kib : std::min(least_large, peak.kib);
  }
  bool met = most < 8 * 1024 && most_large - least_large <= 512;
  (met ? goals_met : goals_missed) += 1;
  std::printf("  goal under 8 MiB on every row, and the 256 MiB rows within 0.5 MiB of one another: %s\n",
              met ? "met" : "NOT MET");
}

// Writes the file `to` anew with the bytes of `from`, to start a run on
// a freshly written file; not timed.
void copy_sample(const std::string& from, const std::string& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  std::FILE* out = std::fopen(to.c_str(), "wb");
  if (in == nullptr || out == nullptr) std::exit(2);
  static char chunk[1 << 16];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    if (std::fwrite(chunk, 1, got, out) != got) std::exit(2);
  }
  std::fclose(in);
  if (std::fclose(out) != 0) std::exit(2);
}

// The Windows rows' peak memory: zapsub.exe's and the least repair's, each
// wine's process whole.
struct WindowsPeak {
  std::string row;
  long zapsub_kib;
  long least_kib;
};
std::vector<WindowsPeak> windows_peaks;

// `zapsub.exe NAME 0` against `minimal_repair_windows.exe NAME` on a text of
// `size` bytes with `marks_in_1000` 0x1A bytes in every 1,000 (or, with
// `only_mark_at`, one there), each under WINE_RUN, written afresh before
// each run; prints the times, the ratio against `goal` and the peaks.
void bench_windows_row(const std::string& wine_run, const std::string& zapsub,
                       const std::string& least, const std::string& folder, const std::string& row,
                       std::size_t size, unsigned marks_in_1000, std::int64_t only_mark_at,
                       int rounds, double goal) {
  const std::string master = folder + "/MASTER.BIN";
  const std::string file = folder + "/FILE.TXT";
  make_sample(master, size, marks_in_1000, only_mark_at);
  const std::vector<std::string> repair = {wine_run, zapsub, "FILE.TXT", "0"};
  const std::vector<std::string> floor = {wine_run, least, "FILE.TXT"};
  std::printf("%s, in %s, %d rounds%s:\n", row.c_str(), file_system_of(folder), rounds,
              rounds > 15 ? " (not printed)" : "");
  Rounds times = alternate(rounds, {"zapsub.exe", "least"}, rounds <= 15, [&](int contestant) {
    copy_sample(master, file);
    return run(contestant == 0 ? repair : floor, folder);
  });
  for (const char* left : {"/FILE.TXT", "/MASTER.BIN", "/!ZAPSUB.TMP", "/REPORT.TMP"}) {
    std::remove((folder + left).c_str());
  }
  std::printf("  zapsub.exe %s, least durable repair %s\n",
              shown(spread_of(times.seconds[0]), "%.1f", " ms", 1e3).c_str(),
              shown(spread_of(times.seconds[1]), "%.1f", " ms", 1e3).c_str());
  std::vector<double> beyond;
  for (std::size_t round = 0; round < times.seconds[0].size(); ++round) {
    beyond.push_back(times.seconds[0][round] - times.seconds[1][round]);
  }
  std::printf("  zapsub.exe's time beyond the least repair's %s\n",
              shown(spread_of(beyond), "%.1f", " ms", 1e3).c_str());
  print_ratio("zapsub.exe/least", ratios(times, 0, 1), goal);
  std::printf("  peak memory under wine: zapsub.exe %.2f MiB, least repair %.2f MiB\n",
              static_cast<double>(times.peak_kib[0]) / 1024,
              static_cast<double>(times.peak_kib[1]) / 1024);
  windows_peaks.push_back({row, times.peak_kib[0], times.peak_kib[1]});
  std::fflush(stdout);
}

// The Windows rows' peak memory beyond the least repair's, and how much
// more the largest text takes than the smallest. No goal: wine's part in
// each peak (its own libraries, and about a megabyte for every thread it
// starts) is no part of what the tool takes on Windows; the Linux rows hold
// the tool's own memory to its goal.
void print_windows_peaks() {
  std::printf("zapsub.exe's peak memory beyond the least repair's, under wine (no goal):\n");
  long most = 0;
  long at_4_kib = windows_peaks.empty() ? 0 : windows_peaks.front().zapsub_kib;
  for (const WindowsPeak& peak : windows_peaks) {
    std::printf("  %s: %.2f MiB\n", peak.row.c_str(),
                static_cast<double>(peak.zapsub_kib - peak.least_kib) / 1024);
    most = std::max(most, peak.zapsub_kib);
  }
  std::printf("  the largest text's peak is %.2f MiB above the 4 KiB one's\n",
              static_cast<double>(most - at_4_kib) / 1024);
}

int bench_windows(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: %s --windows WINE_RUN ZAPSUB_EXE MINIMAL_REPAIR_EXE LAUNCH SCRATCH_FOLDER\n",
                 argv[0]);
    return 2;
  }
  const std::string wine_run = argv[2];
  launcher = argv[5];
  const std::string folder = argv[6];
  mkdir(folder.c_str(), 0755);
  std::printf("zapsub.exe under wine against the least durable repair, both started by the same "
              "wine;\neach figure is the median of alternating runs, with the least and the most "
              "in parentheses,\nwine's own start in every time.\n");
  const std::size_t big = std::size_t{64} << 20;
  // Wine's own start varies by some tens of milliseconds from run to run,
  // as much as the whole difference measured: the short row takes as many
  // rounds as that needs for a steady median.
  bench_windows_row(wine_run, argv[3], argv[4], folder, "4 KiB, one 0x1A", 4096, 0, 2000, 101, 1.20);
  bench_windows_row(wine_run, argv[3], argv[4], folder, "sparse marks, 64 MiB, one 0x1A in 1000 bytes",
                    big, 1, -1, 11, 1.20);
  bench_windows_row(wine_run, argv[3], argv[4], folder, "dense marks, 64 MiB, one 0x1A in 40 bytes",
                    big, 25, -1, 11, 1.20);
  print_windows_peaks();
  std::printf("goals met: %d of %d\n", goals_met, goals_met + goals_missed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--windows") return bench_windows(argc, argv);
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ZAPSUB MINIMAL_REPAIR LAUNCH SCRATCH_FOLDER\n", argv[0]);
    return 2;
  }
  const std::string zapsub = argv[1];
  launcher = argv[3];
  const std::string folder = argv[4];
  mkdir(folder.c_str(), 0755);
  std::atexit(unmount_scratch);
  std::printf("Each figure is the median of alternating runs, with the least and the most in "
              "parentheses;\ntimes and peak memory are each program's alone.\n");
  bench_small(zapsub, argv[2], folder, 201);
  const std::size_t mib_256 = std::size_t{256} << 20;
  bench_against_tools(zapsub, folder, {"sparse marks", std::size_t{1} << 20, 1, 11},
                      {held_to(kCat, 1.10), held_to(kTr, 0.60)});
  bench_against_tools(zapsub, folder, {"sparse marks", mib_256, 1, 11},
                      {held_to(kCat, 1.10), held_to(kTr, 0.60)});
  bench_on_mount(zapsub, folder, "ext4",
                 {{{"dense marks", mib_256, 25, 11}, {held_to(kCat, 1.05), held_to(kPlainCopy, 1.20)}},
                  {{"no marks", mib_256, 0, 11, false}, {held_to(kOneRead, 1.50)}}});
  bench_small_on_mount(zapsub, argv[2], folder, "tmpfs", 201);
  bench_on_mount(zapsub, folder, "tmpfs",
                 {{{"dense marks", mib_256, 25, 11}, {held_to(kCat, 1.30)}},
                  {{"marks alone", mib_256, 1000, 11}, {held_to(kOneRead, 1.50)}},
                  {{"dense marks", mib_256, 25, 11, true, true}, {held_to(kCat, 1.20)}}});
  // cat shares the blocks on btrfs: a copy that writes them is the yardstick.
  bench_on_mount(zapsub, folder, "btrfs",
                 {{{"dense marks", mib_256, 25, 11}, {kCat, held_to(kPlainCopy, 1.20)}}});
  bench_xfs_late_mark(zapsub, folder, 11);
  print_peaks();
  std::printf("goals met: %d of %d\n", goals_met, goals_met + goals_missed);
  return 0;
}
