// End-to-end runs that only the Windows build has: names that differ only in
// case, devices, read-only files, drive letters and backslashes, and names
// in the ANSI code page. Skipped unless the tool is zapsub.exe under wine,
// whose drive Z: is the root and whose ANSI code page is 1252.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/samples.h"
#include "tests/scratch_mount.h"
#include "tests/tool_runner.h"

namespace {

using Names = std::vector<std::string>;

// `path` as a Windows path under wine: the drive Z: and backslashes.
std::string windows_path(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return "Z:" + path;
}

bool read_only(const ScratchDir& dir, const std::string& name) {
  struct stat info;
  return stat(dir.at(name).c_str(), &info) == 0 && (info.st_mode & 0222) == 0;
}

// The path of the test helper `name` of the Windows build, beside zapsub.exe.
std::string helper_path(const std::string& name) {
  const char* tool = std::getenv("ZAPSUB_TEST_TOOL");
  std::string folder = tool != nullptr ? tool : "";
  return folder.substr(0, folder.rfind('/') + 1) + name;
}

// What the Windows helper `name` prints for `args`, run under wine to its end.
std::string helper_output(const std::string& name, const std::vector<std::string>& args) {
  const char* launcher = std::getenv("ZAPSUB_TEST_LAUNCHER");
  if (launcher == nullptr) return "";
  std::string program = helper_path(name);
  std::vector<std::string> words = {launcher, program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // A file, not a pipe: wine's background processes may keep a pipe open.
  ScratchDir io;
  int out = open(io.at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  OwnedProcess helper;
  if (helper.fork_child() == 0) {
    dup2(out, STDOUT_FILENO);
    execv(launcher, argv.data());
    _exit(127);
  }
  helper.wait();
  close(out);
  return io.read("out");
}

// What Windows keeps with the file at `path` (a Windows path), as a program
// there sees it: "short", "attributes", "created", "owner" and "access";
// given `attributes` (hexadecimal) first, where they are not empty.
std::map<std::string, std::string> facts_of(const std::string& path,
                                            const std::string& attributes = "") {
  std::map<std::string, std::string> facts;
  std::vector<std::string> args = {path};
  if (!attributes.empty()) args.push_back(attributes);
  std::string text = helper_output("zapsub_file_facts.exe", args);
  for (std::size_t line = 0; line < text.size();) {
    std::size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    std::size_t space = text.find(' ', line);
    if (space < end) facts[text.substr(line, space - line)] = text.substr(space + 1, end - space - 1);
    line = end + 1;
  }
  return facts;
}

}  // namespace

TEST(Windows, DevicesAreNeverRepaired) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  // Known by their names: a look that opened COM1.txt or LPT1 would open
  // the port.
  for (const char* device : {"NUL", "nul", "NUL.txt", "AUX", "COM1", "CON", "COM1.txt", "LPT1",
                             "aux.log"}) {
    SCOPED_TRACE(device);
    ScratchDir dir;
    ToolRun size = run_tool(dir.path(), {.args = {device}});
    EXPECT_EQ(size.status, 0);
    EXPECT_EQ(size.out, std::string(device) + " size on disk: 0");
    ToolRun run = run_tool(dir.path(), {.args = {device, "4294967292"}, .stdin_bytes = "x"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.keys_read, 1);
    EXPECT_EQ(run.out, std::string("whoops ... ") + device + " is not a regular file; nothing done\n");
    EXPECT_EQ(result_file(dir), record("not a file :(", -1, -1));
    EXPECT_EQ(dir.list(), Names{"!ZAPSUB.TMP"});
  }
}

TEST(Windows, NamesIgnoreCase) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  ToolRun run = run_tool(dir.path(), {.args = {"letter.txt", "700", "k"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(result_file(dir), record("letter.&1A", 947, 0));
  // The repaired copy takes the name the file had; the backup is named as
  // the command line spelt it.
  EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT", "letter.&1A"}));
  EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
  EXPECT_EQ(dir.read("letter.&1A"), letter());

  // An input whose name is its own backup's in another case is that
  // backup, maybe the only copy of an original (a kept LETTER.&1A given
  // as letter.&1a): it is never repaired, with 'k' or without.
  struct OwnBackup {
    const char* listed;
    const char* given;
    const char* backup;
  } own_backups[] = {{"NOTE.&1a", "NOTE.&1a", "NOTE.&1A"},
                     {"LETTER.&1A", "letter.&1a", "letter.&1A"}};
  for (const OwnBackup& c : own_backups) {
    for (bool keep : {true, false}) {
      SCOPED_TRACE(std::string(c.given) + (keep ? " with k" : " without k"));
      ScratchDir own;
      own.write(c.listed, letter());
      std::vector<std::string> args = {c.given, "0"};
      if (keep) args.push_back("k");
      run = run_tool(own.path(), {.args = args, .stdin_bytes = "x"});
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.keys_read, 1);
      EXPECT_EQ(run.out, std::string("whoops ... ") + c.given + " would be its own backup " +
                             c.backup + "; nothing done\n");
      EXPECT_EQ(result_file(own), record("backup is the file :(", -1, -1));
      EXPECT_EQ(own.read(c.listed), letter());
      EXPECT_EQ(own.list(), (Names{"!ZAPSUB.TMP", c.listed}));
    }
  }

  // An old backup spelt in another case is the old backup; its entry, with
  // its spelling, takes the original.
  ScratchDir old;
  old.write("LETTER.TXT", letter());
  old.write("letter.&1a", "from an earlier run");
  run = run_tool(old.path(), {.args = {"LETTER.TXT", "0", "k"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(old.read("LETTER.TXT"), without_marks(letter()));
  EXPECT_EQ(old.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT", "letter.&1a"}));
  EXPECT_EQ(old.read("letter.&1a"), letter());
}

TEST(Windows, ReadOnlyFileIsRepairedAndStaysReadOnlyAndSoDoesItsBackup) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept backup" : "no backup");
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    // Wine shows a file without write bits as read-only, also to root.
    ASSERT_EQ(chmod(dir.at("LETTER.TXT").c_str(), 0444), 0);
    std::vector<std::string> args = {"LETTER.TXT", "0"};
    if (keep) args.push_back("k");
    ToolRun run = run_tool(dir.path(), {.args = args});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
    EXPECT_TRUE(read_only(dir, "LETTER.TXT"));
    if (keep) {
      EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.&1A", "LETTER.TXT"}));
      EXPECT_EQ(dir.read("LETTER.&1A"), letter());
      // The backup is the original file, and keeps its attribute.
      EXPECT_TRUE(read_only(dir, "LETTER.&1A"));
    } else {
      EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
    }
  }
}

// A read-only old backup cannot be deleted here, and is never replaced: the
// backup cannot be made, and both files stay as they are.
TEST(Windows, ReadOnlyOldBackupStopsTheRepairWithK) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  dir.write("LETTER.&1A", "from an earlier run");
  ASSERT_EQ(chmod(dir.at("LETTER.&1A").c_str(), 0444), 0);
  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0", "k"}, .stdin_bytes = "xy"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.keys_read, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(comparable_errors(run.err),
            comparable_errors("failed to create backup file\n: Permission denied\n"));
  EXPECT_EQ(result_file(dir), record("LETTER.&1A", -1, -1));
  EXPECT_EQ(dir.read("LETTER.TXT"), letter());
  EXPECT_EQ(dir.read("LETTER.&1A"), "from an earlier run");
  EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.&1A", "LETTER.TXT"}));

  // Without 'k' no backup is wanted, and the old one is left alone.
  run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
  EXPECT_EQ(dir.read("LETTER.&1A"), "from an earlier run");
}

TEST(Windows, DrivePathsBackslashesAndDottedFolders) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  ScratchDir dir;
  mkdir(dir.at("v1.0").c_str(), 0755);
  dir.write("v1.0/NOTES", letter());
  ToolRun run = run_tool(dir.path(), {.args = {"v1.0\\NOTES", "0", "k"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(dir.read("v1.0/NOTES"), without_marks(letter()));
  EXPECT_EQ(dir.read("v1.&1A"), letter());
  EXPECT_EQ(result_file(dir), record("v1.&1A", 947, 0));

  ScratchDir other;
  other.write("LETTER.TXT", letter());
  std::string path = windows_path(other.at("LETTER.TXT"));
  std::string backup = windows_path(other.at("LETTER.&1A"));
  run = run_tool(dir.path(), {.args = {path, "0", "k"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(other.read("LETTER.TXT"), without_marks(letter()));
  EXPECT_EQ(other.read("LETTER.&1A"), letter());
  EXPECT_EQ(result_file(dir), record(backup, 947, 0));
  EXPECT_EQ(other.list(), (Names{"LETTER.&1A", "LETTER.TXT"}));
}

// The names that the tool gets and reports are the ANSI code page's bytes
// (1252 here): e acute is one byte 0xE9, and the registered sign is 0xAE,
// an editor command bracket.
TEST(Windows, NamesInTheAnsiCodePage) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  ScratchDir dir;
  const std::string cafe = "caf\xC3\xA9.txt";  // the POSIX side's UTF-8
  dir.write(cafe, letter());
  ToolRun run = run_tool(dir.path(), {.args = {cafe}});
  EXPECT_EQ(run.out, "caf\xE9.txt size on disk: 950");
  run = run_tool(dir.path(), {.args = {cafe, "0"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(dir.read(cafe), without_marks(letter()));
  EXPECT_EQ(result_file(dir), record("caf\xE9.txt", 947, 0));

  const std::string registered = "brand\xC2\xAE.txt";
  dir.write(registered, letter());
  run = run_tool(dir.path(), {.args = {registered, "0"}, .stdin_bytes = "x"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "whoops ... brand\xAE.txt(?) name holds byte AEh or AFh, which the editor would run\n");
  EXPECT_EQ(dir.read(registered), letter());

  // A character that code page 1252 lacks cannot reach the tool as itself.
  const std::string kana = "\xE3\x81\x82.txt";
  dir.write(kana, letter());
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "with g" : "result mode");
    std::vector<std::string> args = {kana, "0"};
    if (quiet) args.push_back("g");
    run = run_tool(dir.path(), {.args = args, .stdin_bytes = "x"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.keys_read, 1);
    EXPECT_EQ(run.out, "whoops ... ?.txt(?) name holds characters that the command line's code page lacks\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir.read(kana), letter());
  }
  EXPECT_EQ(result_file(dir), record("unusable name :(", -1, -1));
}

// Wine shows a POSIX symbolic link as the file it leads to, and would delete
// or replace that file through it: an old backup or a result file that is
// such a link is left alone, and so is what it leads to. The editor would
// run such a result file as this run's, so the run is refused.
TEST(Windows, PosixLinksAreNeverDeletedOrReplacedThrough) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  ScratchDir dir;
  ScratchDir elsewhere;
  elsewhere.write("precious", "keep me");
  dir.write("LETTER.TXT", letter());
  ASSERT_EQ(symlink(elsewhere.at("precious").c_str(), dir.at("LETTER.&1A").c_str()), 0);
  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0", "k"}, .stdin_bytes = "x"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(comparable_errors(run.err), comparable_errors("failed to create backup file\n: File exists\n"));
  EXPECT_EQ(dir.read("LETTER.TXT"), letter());
  EXPECT_EQ(elsewhere.read("precious"), "keep me");

  ScratchDir report;
  report.write("LETTER.TXT", letter());
  ASSERT_EQ(symlink(elsewhere.at("precious").c_str(), report.at("!ZAPSUB.TMP").c_str()), 0);
  run = run_tool(report.path(), {.args = {"LETTER.TXT"}, .stdin_bytes = "x"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out,
            "whoops ... !ZAPSUB.TMP of an earlier run cannot be replaced: the editor must not run "
            "it; nothing done\n");
  // Neither removed nor written in place: the open for that refuses a link.
  EXPECT_EQ(run.err,
            "\"unlink\" error: Operation not permitted\n"
            "\"open\" error: Too many levels of symbolic links\n");
  EXPECT_EQ(elsewhere.read("precious"), "keep me");
  EXPECT_EQ(report.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));

  // A file named through such a link is repaired where it is; the link stays.
  ScratchDir linked;
  linked.write("REAL.TXT", letter());
  ASSERT_EQ(symlink("REAL.TXT", linked.at("LETTER.TXT").c_str()), 0);
  run = run_tool(linked.path(), {.args = {"LETTER.TXT", "0"}, .stdin_bytes = "x"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(linked.read("REAL.TXT"), without_marks(letter()));
  struct stat info;
  ASSERT_EQ(lstat(linked.at("LETTER.TXT").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(linked.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT", "REAL.TXT"}));
}

namespace {

// Another program that holds a file open while a test runs the tool, with
// the access and sharing that zapsub_hold_open takes, until released.
class HeldOpen {
 public:
  HeldOpen(const ScratchDir& dir, const std::string& name, const char* access,
           const char* sharing)
      : marker_(control_.at("held")) {
    const char* launcher = std::getenv("ZAPSUB_TEST_LAUNCHER");
    std::string program = helper_path("zapsub_hold_open.exe");
    std::string file = windows_path(dir.at(name));
    std::string marker = windows_path(marker_);
    if (holder_.fork_child() == 0) {
      execl(launcher, launcher, program.c_str(), file.c_str(), marker.c_str(), access, sharing,
            static_cast<char*>(nullptr));
      _exit(127);
    }
    holding_ = wait_for_file(marker_);
  }
  ~HeldOpen() { release(); }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;

  bool holding() const { return holding_; }
  /// The holder's process number, as Windows gives it.
  std::string process_number() const { return read_file(marker_); }
  /// Lets the file go, and waits until the holder has ended.
  void release() {
    unlink(marker_.c_str());
    holder_.wait();
  }

 private:
  ScratchDir control_;
  std::string marker_;
  OwnedProcess holder_;
  bool holding_ = false;
};

}  // namespace

// An editor, an indexer or a virus scanner reads the file while the run
// goes: the repaired copy takes its place where the system lets a rename
// replace a file that others hold open; where it does not (older Windows,
// wine, FAT), or the holder lets nobody delete or rename it, the run ends
// with the file, and any old backup, as they were.
TEST(Windows, AFileAnotherProgramReadsIsReplacedOrLeftAsItWas) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  for (const char* sharing : {"r", "rw", "rd", "rwd"}) {
    for (int backups : {0, 1, 2}) {  // none, a new one, one over an old one
      SCOPED_TRACE(std::string("sharing ") + sharing + ", backups " + std::to_string(backups));
      ScratchDir dir;
      dir.write("LETTER.TXT", letter());
      if (backups == 2) dir.write("LETTER.&1A", "from an earlier run");
      std::vector<std::string> args = {"LETTER.TXT", "0"};
      if (backups > 0) args.push_back("k");
      HeldOpen holder(dir, "LETTER.TXT", "r", sharing);
      ASSERT_TRUE(holder.holding());
      ToolRun run = run_tool(dir.path(), {.args = args, .stdin_bytes = "x"});
      holder.release();
      Names left = {"!ZAPSUB.TMP", "LETTER.TXT"};
      if (run.status == 0) {
        EXPECT_EQ(run.out + run.err, "");
        EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
        if (backups > 0) {
          EXPECT_EQ(dir.read("LETTER.&1A"), letter());
          left.insert(left.begin() + 1, "LETTER.&1A");
        }
        EXPECT_EQ(dir.list(), left);
        continue;
      }
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.keys_read, 1);
      EXPECT_EQ(run.out, "whoops ... LETTER.TXT is in use by another program; it is unchanged\n");
      EXPECT_EQ(run.err, "\"rename\" error: File is in use by another program\n");
      EXPECT_EQ(result_file(dir), record("copy failed :(", -1, -1));
      EXPECT_EQ(dir.read("LETTER.TXT"), letter());
      if (backups == 2) {
        EXPECT_EQ(dir.read("LETTER.&1A"), "from an earlier run");
        left.insert(left.begin() + 1, "LETTER.&1A");
      }
      EXPECT_EQ(dir.list(), left);
    }
  }
}

// A program that keeps only a mapped view of the file (its handles closed)
// stops the final rename over it, and the run fails. A 'k' run over an old
// backup has set that one aside by then: it comes back under its name,
// which the original's second name, kept by the view until it ends, gives
// up at once.
TEST(Windows, AMappedFileStopsTheRepairAndTheOldBackupComesBack) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  ScratchDir dir;
  dir.write("F.TXT", letter());
  dir.write("F.&1A", "from an earlier run");
  {
    HeldOpen holder(dir, "F.TXT", "m", "-");
    ASSERT_TRUE(holder.holding());
    ToolRun run = run_tool(dir.path(), {.args = {"F.TXT", "0", "k"}, .stdin_bytes = "x"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.keys_read, 1);
    EXPECT_EQ(run.out, "whoops ... F.TXT is in use by another program; it is unchanged\n");
    EXPECT_EQ(run.err, "\"rename\" error: File is in use by another program\n");
    EXPECT_EQ(result_file(dir), record("copy failed :(", -1, -1));
    EXPECT_EQ(dir.read("F.TXT"), letter());
    EXPECT_EQ(dir.read("F.&1A"), "from an earlier run");
  }
  // Once the view is gone, nothing of the run is left.
  EXPECT_EQ(dir.read("F.TXT"), letter());
  EXPECT_EQ(dir.read("F.&1A"), "from an earlier run");
  EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "F.&1A", "F.TXT"}));
}

// An old backup that another program holds so that nobody may read it
// cannot give way: with 'k' the backup is not made, the run says why, and
// both files stay as they were.
TEST(Windows, AnOldBackupAnotherProgramHoldsIsInUse) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  dir.write("LETTER.&1A", "from an earlier run");
  HeldOpen holder(dir, "LETTER.&1A", "r", "-");
  ASSERT_TRUE(holder.holding());
  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0", "k"}, .stdin_bytes = "x"});
  holder.release();
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.keys_read, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "failed to create backup file\n: File is in use by another program\n");
  EXPECT_EQ(result_file(dir), record("LETTER.&1A", -1, -1));
  EXPECT_EQ(dir.read("LETTER.TXT"), letter());
  EXPECT_EQ(dir.read("LETTER.&1A"), "from an earlier run");
  EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.&1A", "LETTER.TXT"}));
}

// A kill while the repaired copy is written leaves nothing of it: the
// system removes the new file, marked to go with the process until it is
// whole. The file stands as it was.
TEST(Windows, AKillDuringTheCopyLeavesNoCopyBehind) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  const std::string original = text_with_marks(96 << 20, {5, 50 << 20});
  for (std::size_t copied : {std::size_t{1} << 20, std::size_t{16} << 20}) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE("killed with " + std::to_string(copied) + " bytes copied" +
                   (keep ? ", with k" : ""));
      ScratchDir dir;
      dir.write("BIG.TXT", original);
      std::vector<std::string> args = {"BIG.TXT", "0"};
      if (keep) args.push_back("k");
      RunningTool tool(dir.path(), {.args = args});
      // Kill once the copy has its name and at least `copied` bytes.
      bool seen = false;
      for (int waited = 0; waited < 60000 && !seen; waited += 2) {
        for (const std::string& name : dir.list()) {
          struct stat info;
          if (name.rfind(".zapsub-", 0) == 0 && stat(dir.at(name).c_str(), &info) == 0 &&
              static_cast<std::size_t>(info.st_size) >= copied) {
            seen = true;
          }
        }
        if (!seen) usleep(2000);
      }
      ASSERT_TRUE(seen);
      tool.send_signal(SIGKILL);
      ToolRun run = tool.finish();
      EXPECT_EQ(run.signal, SIGKILL);
      // The system removes the copy once it has seen the process go; the
      // result file, written before the copy began, stays.
      const Names whole = {"!ZAPSUB.TMP", "BIG.TXT"};
      Names left;
      for (int waited = 0; waited < 5000; waited += 10) {
        left = dir.list();
        if (left == whole) break;
        usleep(10000);
      }
      EXPECT_EQ(left, whole);
      EXPECT_TRUE(dir.read("BIG.TXT") == original);
    }
  }
}

// A program that writes to the file while the run would copy it ends the
// run before anything changes: the last write time that the change check
// reads is not fully updated while a writer holds the file. The size
// report reads nothing, and is given.
TEST(Windows, AFileAnotherProgramWritesToIsLeftBeforeAnythingChanges) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  struct Case {
    const char* access;
    const char* sharing;
  } cases[] = {{"w", "rwd"}, {"rw", "rw"}, {"rw", "rwd"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.access) + " sharing " + c.sharing);
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    dir.write("LETTER.&1A", "from an earlier run");
    HeldOpen holder(dir, "LETTER.TXT", c.access, c.sharing);
    ASSERT_TRUE(holder.holding());
    ToolRun size = run_tool(dir.path(), {.args = {"LETTER.TXT"}});
    ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0", "k"}, .stdin_bytes = "x"});
    holder.release();
    EXPECT_EQ(size.status, 0);
    EXPECT_EQ(size.out, "LETTER.TXT size on disk: 950");
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.keys_read, 1);
    EXPECT_EQ(run.out, "whoops ... LETTER.TXT is in use by another program; it is unchanged\n");
    EXPECT_EQ(run.err, "\"open\" error: File is in use by another program\n");
    EXPECT_EQ(result_file(dir), record("LETTER.TXT", -1, -1));
    EXPECT_EQ(dir.read("LETTER.TXT"), letter());
    EXPECT_EQ(dir.read("LETTER.&1A"), "from an earlier run");
    EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.&1A", "LETTER.TXT"}));
  }
}

// A name that is a device's in every folder cannot be a backup's: with 'k'
// the backup cannot be made, and nothing changes.
TEST(Windows, ABackupNameThatIsADeviceIsNoBackup) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  struct Case {
    const char* folder;
    const char* backup;
  } cases[] = {{"nul.d", "nul.&1A"}, {"COM1.v2", "COM1.&1A"}, {"aux.old", "aux.&1A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.at(c.folder).c_str(), 0755), 0);
    dir.write(std::string(c.folder) + "/NOTES", letter());
    std::string input = std::string(c.folder) + "\\NOTES";
    ToolRun run = run_tool(dir.path(), {.args = {input, "0", "k"}, .stdin_bytes = "x"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.keys_read, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "failed to create backup file\n: the backup's name is a device's, not a file's\n");
    EXPECT_EQ(result_file(dir), record(c.backup, -1, -1));
    EXPECT_EQ(dir.read(std::string(c.folder) + "/NOTES"), letter());
    EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", c.folder}));
  }
}

// A network path that leads nowhere is no file, for the size report too.
TEST(Windows, AMissingNetworkPathIsNoSuchFile) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  const std::string missing = "\\\\nosuchserver\\share\\LETTER.TXT";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{missing}, std::vector<std::string>{missing, "0"}}) {
    SCOPED_TRACE(args.size());
    ScratchDir dir;
    ToolRun run = run_tool(dir.path(), {.args = args, .stdin_bytes = "x"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.keys_read, 1);
    EXPECT_EQ(run.out, "whoops ... " + missing + "(?) file length?\n");
    EXPECT_EQ(run.err, "\"stat\" error: No such file or directory\n");
    EXPECT_EQ(result_file(dir), record("file exists??? :(", -1, -1));
  }
}

// The system drops the dots and spaces at the end of a name: the file is
// the one without them, and so is its backup's name.
TEST(Windows, TrailingDotsAreNoPartOfTheBackupsName) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  struct Case {
    const char* given;
    const char* file;
    const char* backup;
  } cases[] = {{"LETTER.TXT.", "LETTER.TXT", "LETTER.&1A"},
               {"LETTER.TXT. .", "LETTER.TXT", "LETTER.&1A"},
               {"NOTES.", "NOTES", "NOTES.&1A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    ScratchDir dir;
    dir.write(c.file, letter());
    ToolRun run = run_tool(dir.path(), {.args = {c.given, "0", "k"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(result_file(dir), record(c.backup, 947, 0));
    EXPECT_EQ(dir.read(c.file), without_marks(letter()));
    EXPECT_EQ(dir.read(c.backup), letter());
    Names left = {"!ZAPSUB.TMP", c.backup, c.file};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(dir.list(), left);
  }
}

// A kept backup is the only copy of an original: given in any spelling
// that the system resolves to it (dots and spaces at the end, which it
// drops, another case, its short name), it is never repaired, with 'k' or
// without.
TEST(Windows, AKeptBackupIsNeverRepairedWhateverItsSpelling) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  const std::string long_name = "Meeting notes.&1A";
  ScratchDir names;
  names.write(long_name, "x");
  std::string short_name = facts_of(windows_path(names.at(long_name)))["short"];
  ASSERT_NE(short_name.find('~'), std::string::npos) << short_name;
  std::string short_lower = short_name;
  for (char& c : short_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string listed;
    std::string given;
    std::string backup;  // as the message names it
  } cases[] = {
      {"LETTER.&1A", "letter.&1a.", "letter.&1A"},
      {"LETTER.&1A", "letter.&1a ", "letter.&1A"},
      {"LETTER.&1A", "Letter.&1a . .", "Letter.&1A"},
      {"LETTER.&1A", "LETTER.&1a. ", "LETTER.&1A"},
      {long_name, short_lower + ".", short_lower.substr(0, short_lower.size() - 1) + "A"},
      {long_name, short_name.substr(0, short_name.size() - 1) + "a ", short_name},
  };
  for (const Case& c : cases) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE("\"" + c.given + "\"" + (keep ? " with k" : " without k"));
      ScratchDir dir;
      dir.write(c.listed, letter());
      std::vector<std::string> args = {c.given, "0"};
      if (keep) args.push_back("k");
      ToolRun run = run_tool(dir.path(), {.args = args, .stdin_bytes = "x"});
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.keys_read, 1);
      EXPECT_EQ(run.out,
                "whoops ... " + c.given + " would be its own backup " + c.backup + "; nothing done\n");
      EXPECT_EQ(result_file(dir), record("backup is the file :(", -1, -1));
      EXPECT_EQ(dir.read(c.listed), letter());
      EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", c.listed}));
    }
  }
}

// Under wine every folder is a Linux one, which tells case apart, while a
// name that no entry has as spelt leads to one in another case. A folder
// that lists LETTER.TXT and letter.txt tells case apart: the backup of
// letter.txt is letter.&1A, never LETTER.&1A (another text's only earlier
// copy), and where that name cannot be made beside it the run changes
// nothing.
TEST(Windows, AFolderThatTellsCaseApartKeepsAnotherFilesBackup) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "with k" : "without k");
    ScratchDir dir;
    dir.write("LETTER.TXT", "another text");
    dir.write("LETTER.&1A", "another text's earlier copy");
    dir.write("letter.txt", letter());
    std::vector<std::string> args = {"letter.txt", "0"};
    if (keep) args.push_back("k");
    ToolRun run = run_tool(dir.path(), {.args = args, .stdin_bytes = "xy"});
    EXPECT_EQ(dir.read("LETTER.TXT"), "another text");
    EXPECT_EQ(dir.read("LETTER.&1A"), "another text's earlier copy");
    EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.&1A", "LETTER.TXT", "letter.txt"}));
    if (!keep) {
      // No backup is wanted: the file is repaired, and nothing else changes.
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out + run.err, "");
      EXPECT_EQ(dir.read("letter.txt"), without_marks(letter()));
      continue;
    }
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.keys_read, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "failed to create backup file\n: the backup's name leads to an entry spelt in another "
              "case, in a folder that tells case apart\n");
    EXPECT_EQ(result_file(dir), record("letter.&1A", -1, -1));
    EXPECT_EQ(dir.read("letter.txt"), letter());
  }
}

// A path past the old limit of 260 characters works with 'k' as without:
// the backup is made by the open file's handle, and no step asks the
// system for a path of it (wine's answer stops at 260 characters).
TEST(Windows, APathPastTheOldLimitKeepsItsBackup) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  ScratchDir dir;
  std::string folder;
  for (char part = 'a'; windows_path(dir.at(folder)).size() < 300; ++part) {
    folder += std::string(60, part) + "/";
    ASSERT_EQ(mkdir(dir.at(folder).c_str(), 0755), 0);
  }
  dir.write(folder + "LETTER.TXT", letter());
  const std::string input = windows_path(dir.at(folder + "LETTER.TXT"));
  ASSERT_GT(input.size(), 260u);
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "with k" : "without k");
    dir.write(folder + "LETTER.TXT", letter());
    std::vector<std::string> args = {input, "0"};
    if (keep) args.push_back("k");
    ToolRun run = run_tool(dir.path(), {.args = args});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(dir.read(folder + "LETTER.TXT"), without_marks(letter()));
    if (keep) {
      EXPECT_EQ(result_file(dir), record(windows_path(dir.at(folder + "LETTER.&1A")), 947, 0));
      EXPECT_EQ(dir.read(folder + "LETTER.&1A"), letter());
      ASSERT_EQ(unlink(dir.at(folder + "LETTER.&1A").c_str()), 0);
    }
    EXPECT_EQ(list_folder(dir.at(folder)), Names{"LETTER.TXT"});
  }
}

// exFAT (a USB stick, a memory card) claims no hard links: a link refused
// there means none, and the backup is a copy, made before the file's name
// is given to the repair, so the name never stands empty. Under wine the
// FUSE driver's exFAT, given a drive letter, refuses the link as access
// denied.
TEST(Windows, WithKOnAnExfatDriveTheBackupIsACopy) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  ScratchMount volume("exfat");
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  const char* prefix = std::getenv("WINEPREFIX");
  ASSERT_NE(prefix, nullptr);
  const std::string drive = std::string(prefix) + "/dosdevices/x:";
  unlink(drive.c_str());
  ASSERT_EQ(symlink(volume.path().c_str(), drive.c_str()), 0);
  ScratchDir here;
  for (bool old_backup : {false, true}) {
    SCOPED_TRACE(old_backup ? "over an old backup" : "the first backup");
    volume.write("LETTER.TXT", letter());
    if (old_backup) volume.write("LETTER.&1A", "from an earlier run");
    ToolRun run = run_tool(here.path(), {.args = {"X:\\LETTER.TXT", "0", "k"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(result_file(here), record("X:\\LETTER.&1A", 947, 0));
    EXPECT_EQ(volume.read("LETTER.TXT"), without_marks(letter()));
    EXPECT_EQ(volume.read("LETTER.&1A"), letter());
    struct stat backup;
    ASSERT_EQ(stat(volume.at("LETTER.&1A").c_str(), &backup), 0);
    EXPECT_EQ(backup.st_nlink, 1u);  // a copy: exFAT gives a file one name
    EXPECT_EQ(volume.list(), (Names{"LETTER.&1A", "LETTER.TXT"}));
  }
  unlink(drive.c_str());
}

// A "\\?\" path goes to the file system as it is spelt: NUL.TXT and CON
// there are files, not devices, and F.TXT. keeps its dot. Each is repaired,
// and its backup named as the path spells it.
TEST(Windows, ALiteralPathNamesFilesThatOtherPathsCannot) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  struct Case {
    const char* file;
    const char* backup;
  } cases[] = {{"nul.txt", "nul.&1A"}, {"CON", "CON.&1A"}, {"F.TXT.", "F.TXT.&1A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ScratchDir dir;
    ScratchDir here;
    dir.write(c.file, letter());
    std::string literal = "\\\\?\\" + windows_path(dir.at(c.file));
    ToolRun run = run_tool(here.path(), {.args = {literal, "0", "k"}, .stdin_bytes = "x"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(result_file(here),
              record("\\\\?\\" + windows_path(dir.at(c.backup)), 947, 0));
    EXPECT_EQ(dir.read(c.file), without_marks(letter()));
    EXPECT_EQ(dir.read(c.backup), letter());
    Names left = {c.backup, c.file};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(dir.list(), left);
  }
}

// F.TXT:x names a stream of F.TXT: its repair would go into F.TXT, and its
// backup would be F.TXT's own. It is refused before anything is looked at.
TEST(Windows, AStreamPartIsRefusedBeforeAnythingChanges) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  ScratchDir dir;
  dir.write("F.TXT", letter());
  const std::string whole = windows_path(dir.at("F.TXT"));
  for (const std::string& name : {std::string("F.TXT:x"), std::string("F.TXT:x:$DATA"),
                                  std::string("F.TXT::$DATA"), whole + ":x"}) {
    for (const char* size : {"", "0"}) {
      SCOPED_TRACE(name + " " + size);
      std::vector<std::string> args = {name, "k"};
      if (*size != '\0') args = {name, size, "k"};
      ToolRun run = run_tool(dir.path(), {.args = args, .stdin_bytes = "x"});
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.keys_read, 1);
      EXPECT_EQ(run.out, "whoops ... " + name +
                             "(?) name holds a stream part (a ':' after the drive), which is no "
                             "file of its own\n");
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(result_file(dir), record("unusable name :(", -1, -1));
      EXPECT_EQ(dir.read("F.TXT"), letter());
      EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "F.TXT"}));
    }
  }
}

// An editor that cannot spell a file's long name in the ANSI code page
// passes its short (8.3) name: it is the file, which keeps its long name.
TEST(Windows, AShortNameIsANameLikeAnyOther) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  ScratchDir dir;
  const std::string kana = "\xE3\x81\x82\xE3\x81\x84.txt";  // two kana, as the POSIX side spells them
  dir.write(kana, letter());
  std::string short_name = facts_of(windows_path(dir.at(kana)))["short"];
  ASSERT_NE(short_name.find('~'), std::string::npos) << short_name;
  ASSERT_EQ(short_name.substr(short_name.size() - 4), ".TXT");
  ToolRun run = run_tool(dir.path(), {.args = {short_name}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, short_name + " size on disk: 950");
  run = run_tool(dir.path(), {.args = {short_name, "0", "k"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  const std::string backup = short_name.substr(0, short_name.size() - 3) + "&1A";
  EXPECT_EQ(result_file(dir), record(backup, 947, 0));
  EXPECT_EQ(dir.read(kana), without_marks(letter()));
  EXPECT_EQ(dir.read(backup), letter());
  EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", backup, kana}));
}

// A short name made into the backup's may be another file's short name:
// wine's short names of "A long file name.text" and of "A lot of notes
// 13096.&1A" share their stem. That file, maybe the only copy of someone's
// earlier text, is no old backup of this one: the backup is not made, and
// nothing changes. An old backup listed under the short name itself gives
// way as any other.
TEST(Windows, AShortNameNeverTakesAnotherFilesEntryForTheOldBackup) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  const std::string file = "A long file name.text";
  const std::string other = "A lot of notes 13096.&1A";
  ScratchDir dir;
  dir.write(file, letter());
  dir.write(other, "someone's earlier text");
  const std::string short_file = facts_of(windows_path(dir.at(file)))["short"];
  const std::string short_other = facts_of(windows_path(dir.at(other)))["short"];
  ASSERT_EQ(short_file, "A_LO~RBX.TEX");
  ASSERT_EQ(short_other, "A_LO~RBX.&1A");
  ToolRun run = run_tool(dir.path(), {.args = {short_file, "0", "k"}, .stdin_bytes = "xy"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.keys_read, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "failed to create backup file\n: the backup's name is another file's short name\n");
  EXPECT_EQ(result_file(dir), record(short_other, -1, -1));
  EXPECT_EQ(dir.read(file), letter());
  EXPECT_EQ(dir.read(other), "someone's earlier text");
  EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", file, other}));

  // Without 'k' no backup is wanted, and the other file is left alone.
  run = run_tool(dir.path(), {.args = {short_file, "0"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(dir.read(file), without_marks(letter()));
  EXPECT_EQ(dir.read(other), "someone's earlier text");

  ScratchDir own;
  own.write(file, letter());
  own.write(short_other, "from an earlier run");
  run = run_tool(own.path(), {.args = {short_file, "0", "k"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(own.read(file), without_marks(letter()));
  EXPECT_EQ(own.read(short_other), letter());
  EXPECT_EQ(own.list(), (Names{"!ZAPSUB.TMP", file, short_other}));
}

// The repaired file keeps what Windows keeps with a file, as wine shows it:
// the access control list of a file its owner alone may open (mode 0600 on
// the POSIX side), its owner, hidden and system, and it is marked for the
// next backup. The backup is the original file itself.
TEST(Windows, TheRepairKeepsWhatWindowsKeepsWithTheFile) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "with k" : "without k");
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    ASSERT_EQ(chmod(dir.at("LETTER.TXT").c_str(), 0600), 0);
    // Hidden and system; wine shows every file with the archive attribute,
    // so that it sets on the repaired file is seen by the layer's tests.
    std::map<std::string, std::string> before = facts_of(windows_path(dir.at("LETTER.TXT")), "6");
    ASSERT_EQ(before["attributes"], "26");
    ASSERT_NE(before["access"], "");
    ASSERT_EQ(before["access"].find("WD"), std::string::npos) << before["access"];
    std::vector<std::string> args = {"LETTER.TXT", "0"};
    if (keep) args.push_back("k");
    ToolRun run = run_tool(dir.path(), {.args = args});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
    std::map<std::string, std::string> after = facts_of(windows_path(dir.at("LETTER.TXT")));
    EXPECT_EQ(after["attributes"], "26");
    EXPECT_EQ(after["access"], before["access"]);
    EXPECT_EQ(after["owner"], before["owner"]);
    if (keep) {
      std::map<std::string, std::string> backup = facts_of(windows_path(dir.at("LETTER.&1A")));
      EXPECT_EQ(backup["short"], "LETTER.&1A");
      backup["short"] = before["short"];
      EXPECT_EQ(backup, before);
    }
  }
}

// A file that belongs to another account (another user on the POSIX side,
// whom wine shows as such) would come out as this account's: it is left as
// it is, and so is an old backup, with a reason in Windows's own terms.
TEST(Windows, AFileOfAnotherAccountIsLeftAsItIs) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  if (geteuid() != 0) GTEST_SKIP() << "a file is given to another user by root alone";
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "with k" : "without k");
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    dir.write("LETTER.&1A", "from an earlier run");
    ASSERT_EQ(chown(dir.at("LETTER.TXT").c_str(), 4321, 4321), 0);
    std::vector<std::string> args = {"LETTER.TXT", "0"};
    if (keep) args.push_back("k");
    ToolRun run = run_tool(dir.path(), {.args = args, .stdin_bytes = "x"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.keys_read, 1);
    EXPECT_EQ(run.out, "whoops ... couldn't write LETTER.TXT anew; it is unchanged\n");
    EXPECT_EQ(run.err,
              "\"chown\" error: the file belongs to another account, and this one may not make "
              "that account a file's owner\n");
    EXPECT_EQ(result_file(dir), record("copy failed :(", -1, -1));
    EXPECT_EQ(dir.read("LETTER.TXT"), letter());
    EXPECT_EQ(dir.read("LETTER.&1A"), "from an earlier run");
    EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.&1A", "LETTER.TXT"}));
  }
}

namespace {

// Runs `words` with `environment` added, to its end; gives its exit status.
int run_with(const std::vector<std::string>& words,
             const std::vector<std::pair<const char*, std::string>>& environment) {
  OwnedProcess child;
  if (child.fork_child() == 0) {
    for (const auto& [name, value] : environment) {
      if (value.empty()) {
        unsetenv(name);
      } else {
        setenv(name, value.c_str(), 1);
      }
    }
    int quiet = open("/dev/null", O_RDWR);
    dup2(quiet, STDIN_FILENO);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = child.wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A wine server of its own, with the fault library preloaded, serving the
// tool's runs while its owner lives: in wine 8 the server makes the hard
// links, so a volume that has none (FAT, exFAT, some network shares) is
// made there. It serves a copy of the tests' prefix, each file a hard link
// of the prefix's own, since the tests' shared server must go on serving
// the others.
class WineServerWithFaults {
 public:
  explicit WineServerWithFaults(const std::string& faults) {
    const char* shared = std::getenv("WINEPREFIX");
    if (shared == nullptr) {
      why_not_ = "no WINEPREFIX";
      return;
    }
    shared_ = shared;
    prefix_ = home_.at("prefix");
    std::error_code error;
    std::filesystem::copy(shared_, prefix_,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::create_hard_links |
                              std::filesystem::copy_options::copy_symlinks,
                          error);
    if (error) {
      why_not_ = "cannot copy the prefix: " + error.message();
      return;
    }
    // The server with the faults; then the programs that a session starts,
    // without them.
    if (run_with({"wineserver", "-p"}, {{"WINEPREFIX", prefix_},
                                        {"LD_PRELOAD", ZAPSUB_FAULT_SHIM},
                                        {"ZAPSUB_TEST_FAULTS", faults}}) != 0 ||
        run_with({"wineboot", "-i"}, {{"WINEPREFIX", prefix_}, {"WINEDEBUG", "-all"}}) != 0) {
      why_not_ = "the wine server with faults did not start";
      return;
    }
    setenv("WINEPREFIX", prefix_.c_str(), 1);
  }
  ~WineServerWithFaults() {
    if (!prefix_.empty()) run_with({"wineserver", "-k"}, {{"WINEPREFIX", prefix_}});
    if (!shared_.empty()) setenv("WINEPREFIX", shared_.c_str(), 1);
  }
  WineServerWithFaults(const WineServerWithFaults&) = delete;
  WineServerWithFaults& operator=(const WineServerWithFaults&) = delete;

  bool serving() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }

 private:
  ScratchDir home_;
  std::string shared_;
  std::string prefix_;
  std::string why_not_;
};

}  // namespace

// Where files have one name only (FAT and exFAT sticks, some network
// shares: a hard link fails as Windows fails it there), the backup is a
// copy of the original with its modification time, and the repair takes
// the file's name with one rename: the name never stands empty, a kill at
// any moment of the run leaves the file whole under it, and a second run
// loses nothing. The repaired copy goes with a kill until the backup is
// whole under its name.
TEST(Windows, WithoutHardLinksTheFileNeverLeavesItsName) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  WineServerWithFaults server("link-invalid-function");
  ASSERT_TRUE(server.serving()) << server.why_not();
  const std::string repaired = without_marks(letter());
  {
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    dir.write("LETTER.&1A", "from an earlier run");
    struct timespec times[2] = {{1577934245, 0}, {1577934245, 0}};  // 2020-01-02 03:04:05
    ASSERT_EQ(utimensat(AT_FDCWD, dir.at("LETTER.TXT").c_str(), times, 0), 0);
    ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0", "k"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(result_file(dir), record("LETTER.&1A", 947, 0));
    EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.&1A", "LETTER.TXT"}));
    EXPECT_EQ(dir.read("LETTER.TXT"), repaired);
    EXPECT_EQ(dir.read("LETTER.&1A"), letter());
    struct stat backup;
    ASSERT_EQ(stat(dir.at("LETTER.&1A").c_str(), &backup), 0);
    EXPECT_EQ(backup.st_nlink, 1u);  // a copy, not a second name
    EXPECT_EQ(backup.st_mtim.tv_sec, 1577934245);
  }
  // Kills swept over the run, from wine's start to past the repair's end:
  // the fault library's count of steps would count wine's own writes, and
  // the server's renames are not the tool's to count.
  const std::string big = text_with_marks(16 << 20, {3, 8 << 20});
  const std::string big_repaired = without_marks(big);
  bool completed = false;
  for (int delay_ms = 100; delay_ms <= 700; delay_ms += 25) {
    SCOPED_TRACE("killed after " + std::to_string(delay_ms) + " ms");
    ScratchDir dir;
    dir.write("BIG.TXT", big);
    dir.write("BIG.&1A", "from an earlier run");
    RunningTool tool(dir.path(), {.args = {"BIG.TXT", "0", "k"}});
    usleep(static_cast<useconds_t>(delay_ms) * 1000);
    tool.send_signal(SIGKILL);
    ToolRun run = tool.finish();
    if (run.signal == 0) completed = true;
    ASSERT_TRUE(dir.exists("BIG.TXT"));
    const std::string under_name = dir.read("BIG.TXT");
    EXPECT_TRUE(under_name == big || under_name == big_repaired) << under_name.size() << " bytes";
    bool old_backup_kept = false;
    for (const std::string& name : dir.list()) {
      if (dir.read(name) == "from an earlier run") old_backup_kept = true;
    }
    if (under_name != big_repaired) {
      EXPECT_TRUE(old_backup_kept);
    } else {
      EXPECT_TRUE(dir.read("BIG.&1A") == big);
    }
    if (dir.read("BIG.&1A") != big) {
      for (const std::string& name : dir.list()) {
        if (name.starts_with(".zapsub-")) {
          EXPECT_FALSE(dir.read(name) == big_repaired) << name;
        }
      }
    }
    ToolRun again = run_tool(dir.path(), {.args = {"BIG.TXT", "0", "k"}});
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(dir.read("BIG.TXT") == big_repaired);
    // Whatever copy the kill left, the next run has removed it.
    for (const std::string& name : dir.list()) {
      EXPECT_FALSE(name.starts_with(".zapsub-") && name.ends_with(".tmp")) << name;
    }
  }
  EXPECT_TRUE(completed) << "no run reached its end before its kill";
  // A watcher that looks at the name all through larger runs never finds
  // it empty.
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE("watched run " + std::to_string(attempt));
    ScratchDir dir;
    dir.write("BIG.TXT", big);
    dir.write("BIG.&1A", "from an earlier run");
    RunningTool tool(dir.path(), {.args = {"BIG.TXT", "0", "k"}});
    // Until the repair has the name (or a guard count of looks).
    const auto repaired_size = static_cast<off_t>(without_marks(big).size());
    bool ever_empty = false;
    for (int looks = 0; looks < 5000000; ++looks) {
      struct stat info;
      if (stat(dir.at("BIG.TXT").c_str(), &info) != 0) {
        ever_empty = true;
      } else if (info.st_size == repaired_size) {
        break;
      }
    }
    ToolRun run = tool.finish();
    EXPECT_FALSE(ever_empty);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(dir.read("BIG.TXT") == without_marks(big));
    EXPECT_TRUE(dir.read("BIG.&1A") == big);
  }
}

// Where a file held open may not be replaced (wine), the final record
// takes the name once the claim has stepped aside. Where the record then
// cannot have the name (the fault library fails the second rename of a
// file of the tool's own), the claim comes back and takes the record in
// place; where the claim cannot come back either (the third one too: each
// entry counts only the calls that the entries before it let through), no
// record is written to it, since it is to go when it is closed: it goes,
// and the console says that the editor finds no result file.
TEST(Windows, AFinalRecordThatCannotTakeTheNameStandsOnlyWhereTheClaimDid) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  struct Case {
    const char* faults;
    bool claim_comes_back;
  } cases[] = {
      {"rename@.zapsub-#2", true},
      {"rename@.zapsub-#2,rename@.zapsub-#2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    WineServerWithFaults server(c.faults);
    ASSERT_TRUE(server.serving()) << server.why_not();
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT"}, .stdin_bytes = "x"});
    EXPECT_EQ(dir.read("LETTER.TXT"), letter());
    if (c.claim_comes_back) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out.find("!ZAPSUB.TMP"), std::string::npos) << run.out;
      EXPECT_EQ(result_file(dir), record("LETTER.TXT", 950, 1));
      EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
    } else {
      EXPECT_NE(run.out.find("whoops ... no !ZAPSUB.TMP ?!?"), std::string::npos)
          << "status " << run.status << ": " << run.out << run.err;
      EXPECT_EQ(dir.list(), (Names{"LETTER.TXT"}));
    }
  }
}

// The claim, once aside, cannot be marked to go where wine sees it
// read-only (its POSIX write bits taken while the run repairs a large
// file), nor come back under the name (the fault library fails the third
// rename of a file of the tool's own: the claim's, the repaired copy's,
// then this one): no record is written to it under its name of the tool's
// own; it is removed, and the console says that the editor finds no
// result file.
TEST(Windows, AClaimThatCanNeitherGoNorComeBackIsRemoved) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  WineServerWithFaults server("rename@.zapsub-#3");
  ASSERT_TRUE(server.serving()) << server.why_not();
  ScratchDir dir;
  const std::string big = text_with_marks(16 << 20, {3, 8 << 20});
  dir.write("BIG.TXT", big);
  RunningTool tool(dir.path(), {.args = {"BIG.TXT", "0"}, .stdin_bytes = "x"});
  // Until the claim has the name (or a guard count of looks).
  bool made_read_only = false;
  for (int looks = 0; looks < 5000000 && !made_read_only; ++looks) {
    made_read_only = chmod(dir.at("!ZAPSUB.TMP").c_str(), 0444) == 0;
  }
  ToolRun run = tool.finish();
  ASSERT_TRUE(made_read_only);
  EXPECT_NE(run.out.find("whoops ... no !ZAPSUB.TMP ?!?"), std::string::npos)
      << "status " << run.status << ": " << run.out << run.err;
  EXPECT_EQ(dir.list(), (Names{"BIG.TXT"}));
  EXPECT_TRUE(dir.read("BIG.TXT") == without_marks(big));
}

namespace {

// A program that opens each file made, renamed into or changed in a folder,
// letting others only read it, for `hold_ms` milliseconds, as a virus
// scanner or an indexer does, until it goes.
class FolderScanner {
 public:
  FolderScanner(const ScratchDir& dir, int hold_ms) : marker_(control_.at("watching")) {
    const char* launcher = std::getenv("ZAPSUB_TEST_LAUNCHER");
    std::string program = helper_path("zapsub_scan_folder.exe");
    std::string folder = windows_path(dir.path());
    std::string marker = windows_path(marker_);
    std::string hold = std::to_string(hold_ms);
    if (scanner_.fork_child() == 0) {
      execl(launcher, launcher, program.c_str(), folder.c_str(), marker.c_str(), hold.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    watching_ = wait_for_file(marker_);
  }
  ~FolderScanner() { stop(); }
  FolderScanner(const FolderScanner&) = delete;
  FolderScanner& operator=(const FolderScanner&) = delete;

  bool watching() const { return watching_; }
  /// Stops watching, and waits until the last hold has ended.
  void stop() {
    unlink(marker_.c_str());
    scanner_.wait();
  }

 private:
  ScratchDir control_;
  std::string marker_;
  OwnedProcess scanner_;
  bool watching_ = false;
};

}  // namespace

// A scanner holds each new or changed file of the folder for 1.5 s: the
// result file the editor then runs tells what became of the file, never a
// run that did not end, and nothing of the tool's own is left, an earlier
// result file set aside included.
TEST(Windows, AScannerHoldingEachNewFileChangesNoRecord) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  struct Case {
    std::vector<std::string> args;
    bool earlier_result;
    std::string backup_record;  // the record's name for a repair with 'k'
  } cases[] = {
      {{"LETTER.TXT", "700"}, false, "LETTER.TXT"},
      {{"LETTER.TXT", "700", "k"}, false, "LETTER.&1A"},
      {{"LETTER.TXT", "700"}, true, "LETTER.TXT"},
      {{"LETTER.TXT"}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() == 1 ? "size report" : c.backup_record);
    SCOPED_TRACE(c.earlier_result ? "with an earlier result file" : "without");
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    if (c.earlier_result) dir.write("!ZAPSUB.TMP", record("OLD.TXT", 12, 0));
    FolderScanner scanner(dir, 1500);
    ASSERT_TRUE(scanner.watching());
    ToolRun run = run_tool(dir.path(), {.args = c.args, .stdin_bytes = "x"});
    // What the editor runs the moment the tool has ended.
    const std::string result = result_file(dir);
    EXPECT_EQ(run.out.find("!ZAPSUB.TMP"), std::string::npos) << run.out;
    EXPECT_NE(result, record("interrupted :(", -1, -1));
    if (c.args.size() == 1) {
      EXPECT_EQ(result, record("LETTER.TXT", 950, 1));
    } else if (dir.read("LETTER.TXT") == without_marks(letter())) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(result, record(c.backup_record, 947, 0));
    } else {
      // Left as it was, and said so: the scanner held it past every wait.
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(dir.read("LETTER.TXT"), letter());
      EXPECT_NE(result.find("\xAEsv12,-1\xAF\xAEsv13,-1\xAF"), std::string::npos) << result;
    }
    scanner.stop();
    for (const std::string& name : dir.list()) {
      EXPECT_FALSE(name.starts_with(".zapsub-")) << name << " after status " << run.status << ": "
                                                 << run.out << run.err;
    }
  }
}

// A temporary of the tool's own whose number a live process has, whatever
// program it is, stays; one whose process has ended goes.
TEST(Windows, ALiveProcessKeepsItsNumbersFiles) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  HeldOpen holder(dir, "LETTER.TXT", "r", "rwd");
  ASSERT_TRUE(holder.holding());
  const std::string live = ".zapsub-" + holder.process_number() + "-0123456789abcdef.tmp";
  const std::string dead = ".zapsub-99999999-0123456789abcdef.tmp";
  dir.write(live, "a live process's");
  dir.write(dead, "a killed run's");
  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", live, "LETTER.TXT"}));
  EXPECT_EQ(dir.read(live), "a live process's");
}

// A scanner holds the earlier result file, letting others only read it, a
// moment after the run has begun: its removal waits for it as a rename
// does, and the run's record takes the name; nothing of the tool's own is
// left, the earlier file set aside included.
TEST(Windows, AnEarlierResultFileHeldAMomentGivesWay) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  dir.write("!ZAPSUB.TMP", record("OLD.TXT", 12, 0));
  HeldOpen holder(dir, "!ZAPSUB.TMP", "r", "r");
  ASSERT_TRUE(holder.holding());
  RunningTool tool(dir.path(), {.args = {"LETTER.TXT", "700"}, .stdin_bytes = "x"});
  usleep(300 * 1000);
  holder.release();
  ToolRun run = tool.finish();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(result_file(dir), record("LETTER.TXT", 947, 0));
  EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
}
