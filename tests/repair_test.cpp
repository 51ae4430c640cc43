// End-to-end runs of the repair: the bytes that come back, the backup, and
// every failure that can be caused for real or with the fault library.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repair/repair.h"
#include "report/report.h"
#include "tests/tool_runner.h"

namespace {

std::string record(const std::string& name, std::int32_t first, std::int32_t second) {
  return host_report_bytes({name, first, second});
}

std::string without_marks(std::string bytes) {
  std::erase(bytes, '\x1A');
  return bytes;
}

// A text of `size` bytes with 0x1A at each of `marks`.
std::string text_with_marks(std::size_t size, const std::vector<std::size_t>& marks) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 23);
  for (std::size_t at : marks) text[at] = '\x1A';
  return text;
}

std::string letter() { return text_with_marks(950, {0, 333, 949}); }

using Names = std::vector<std::string>;

}  // namespace

TEST(Repair, EveryByteButTheMarksComesBack) {
  const std::size_t edge = kCopyBufferSize;
  const std::size_t window = kMapWindowSize;
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"at the start", "\x1A\x1A" "Dear Ada,\n"},
      {"in the middle", "Dear\x1A Ada,\n"},
      {"in runs", "De\x1A\x1A\x1A" "ar\x1A\x1A Ada\x1A\x1A\x1A\x1A,\n"},
      {"at the end", "Dear Ada,\n\x1A"},
      {"none at all", "Dear Ada,\n"},
      {"nothing but marks", "\x1A\x1A\x1A\x1A"},
      {"at the buffer's edges", text_with_marks(edge * 2 + 1, {edge - 1, edge, edge + 1, 2 * edge})},
      {"at the window's edges", text_with_marks(window * 2 + 1, {window - 1, window, window + 1})},
      {"a byte past the window", text_with_marks(window + 1, {window})},
  };
  // Both ways through the copy: mapped, and read where mapping is refused.
  for (const char* faults : {"", "mmap"})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (*faults != '\0' ? ", read" : ", mapped"));
    ScratchDir dir;
    dir.write("FILE.TXT", c.bytes);
    ToolRun run = run_tool(dir.path(), {.args = {"FILE.TXT", "0"}, .faults = faults});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.keys_read, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(dir.read("FILE.TXT"), without_marks(c.bytes));
    auto new_size = static_cast<std::int32_t>(without_marks(c.bytes).size());
    EXPECT_EQ(result_file(dir), record("FILE.TXT", new_size, 0));
    EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "FILE.TXT"}));
  }
}

TEST(Repair, TheTypicalRun) {
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "700"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
  EXPECT_EQ(result_file(dir), record("LETTER.TXT", 947, 0));
  EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
}

TEST(Repair, KeptBackupsAndWhereTheyGo) {
  struct Case {
    const char* input;
    const char* backup;
  } cases[] = {
      {"LETTER.TXT", "LETTER.&1A"}, {"README", "README.&1A"},  {"A.B.C", "A.B.&1A"},
      {"v1.0/NOTES", "v1.&1A"},     {"NAME.", "NAME.&1A"},     {"./NOTES", ".&1A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ScratchDir dir;
    mkdir(dir.at("v1.0").c_str(), 0755);
    dir.write(c.input, letter());
    ToolRun run = run_tool(dir.path(), {.args = {c.input, "0", "keepBak"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(dir.read(c.input), without_marks(letter()));
    EXPECT_EQ(dir.read(c.backup), letter());
    EXPECT_EQ(result_file(dir), record(c.backup, 947, 0));
  }
}

TEST(Repair, AnOldBackupMakesWayForTheNewOne) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "deleted");
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    dir.write("LETTER.&1A", "from an earlier run");
    std::vector<std::string> args = {"LETTER.TXT", "0"};
    if (keep) args.push_back("k");
    ToolRun run = run_tool(dir.path(), {.args = args});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
    if (keep) {
      EXPECT_EQ(dir.read("LETTER.&1A"), letter());
    } else {
      EXPECT_FALSE(dir.exists("LETTER.&1A"));
    }
  }
}

// What each failure leaves: the original whole under its own name (or, where
// it cannot go back, under the backup's), and the outcome's texts.
TEST(Repair, FailuresNeverCostTheFile) {
  const std::string unchanged =
      "whoops ... couldn't write LETTER.TXT anew; it is unchanged\n";
  const std::string io_error = ": Input/output error\n";
  struct Case {
    const char* what;
    ToolOptions options;
    int status;
    std::string out;
    std::string err;
    std::string result;
    Names left;           // the folder afterwards, "!ZAPSUB.TMP" aside
    bool repaired = false;  // LETTER.TXT holds the repaired bytes, not the original
  } cases[] = {
      {"old backup is a folder", {.args = {"LETTER.TXT", "0"}}, 255, "",
       "failed to create backup file\n: File exists\n", record("LETTER.&1A", -1, -1),
       {"LETTER.&1A", "LETTER.TXT"}},
      {"backup cannot be read", {.args = {"LETTER.TXT", "0"}, .faults = "open@.&1A"}, 255,
       "whoops ... can't open in_file LETTER.&1A\n", "", record("LETTER.&1A", -1, -1),
       {"LETTER.TXT"}},
      {"new file cannot be made", {.args = {"LETTER.TXT", "0"}, .faults = "open@.zapsub-#1"}, 255,
       "whoops ... can't open out_file LETTER.TXT\n", "", record("LETTER.TXT", -1, -1),
       {"LETTER.TXT"}},
      {"write fails at the size limit", {.args = {"LETTER.TXT", "0"}, .file_size_limit = 600},
       255, unchanged, "\"write\" error: File too large\n", record("copy failed :(", -1, -1),
       {"LETTER.TXT"}},
      {"read fails", {.args = {"LETTER.TXT", "0"}, .faults = "mmap,read"}, 255, unchanged,
       "\"read\" error" + io_error, record("copy failed :(", -1, -1), {"LETTER.TXT"}},
      {"fsync fails", {.args = {"LETTER.TXT", "0"}, .faults = "fsync"}, 255, unchanged,
       "\"fsync\" error" + io_error, record("copy failed :(", -1, -1), {"LETTER.TXT"}},
      {"folder fsync fails", {.args = {"LETTER.TXT", "0"}, .faults = "fsync-dir"}, 255, unchanged,
       "\"fsync\" error" + io_error, record("copy failed :(", -1, -1), {"LETTER.TXT"}},
      {"original cannot go back",
       {.args = {"LETTER.TXT", "0"}, .faults = "read,renameat2@.&1A"}, 255,
       "whoops ... couldn't write LETTER.TXT anew\n"
       "whoops ... LETTER.TXT could not be put back: all of its bytes are in LETTER.&1A\n",
       "\"read\" error" + io_error + "\"rename\" error" + io_error,
       record("copy failed :(", -1, -1), {"LETTER.&1A"}},
      // The fourth status query of LETTER.TXT is the one after the move into place.
      {"new file's size cannot be had",
       {.args = {"LETTER.TXT", "0"}, .faults = "stat@LETTER.TXT#4"}, 255,
       "whoa ... LETTER.TXT(?) file length?\n", "\"stat\" error" + io_error,
       record("new file exists??? :(", -1, -1), {"LETTER.&1A", "LETTER.TXT"}, true},
      {"backup will not go", {.args = {"LETTER.TXT", "0"}, .faults = "unlink@.&1A"}, 0,
       "~.1A wouldn't remove!: LETTER.&1A\n", "", record("LETTER.&1A", ~947, 0),
       {"LETTER.&1A", "LETTER.TXT"}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    if (std::string(c.what) == "old backup is a folder") mkdir(dir.at("LETTER.&1A").c_str(), 0755);
    c.options.stdin_bytes = "xy";
    ToolRun run = run_tool(dir.path(), c.options);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.keys_read, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(result_file(dir), c.result);
    Names left = dir.list();
    std::erase(left, "!ZAPSUB.TMP");
    EXPECT_EQ(left, c.left);
    if (dir.exists("LETTER.TXT")) {
      EXPECT_EQ(dir.read("LETTER.TXT"), c.repaired ? without_marks(letter()) : letter());
    }
    if (dir.exists("LETTER.&1A") && !std::string(c.what).starts_with("old backup")) {
      EXPECT_EQ(dir.read("LETTER.&1A"), letter());
    }
  }
}

// A file cut short by another process while it is mapped is a read error,
// not the end of the process.
TEST(Repair, AFileCutWhileMappedIsAReadError) {
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0"}, .faults = "shrink-after-map"});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "whoops ... couldn't write LETTER.TXT anew; it is unchanged\n");
  EXPECT_EQ(run.err, "\"read\" error: Input/output error\n");
  EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
}

TEST(Repair, RefusesWhatItCannotRepairSafely) {
  struct Case {
    const char* what;
    const char* input;
    std::string out;
    std::string name;
  } cases[] = {
      {"a folder", "DOCS", "whoops ... DOCS is not a regular file; nothing done\n", "not a file :("},
      {"a FIFO", "PIPE", "whoops ... PIPE is not a regular file; nothing done\n", "not a file :("},
      {"its own backup through a link", "LETTER.TXT",
       "whoops ... LETTER.TXT would be its own backup LETTER.&1A; nothing done\n",
       "backup is the file :("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    mkdir(dir.at("DOCS").c_str(), 0755);
    ASSERT_EQ(mkfifo(dir.at("PIPE").c_str(), 0644), 0);
    ASSERT_EQ(symlink("LETTER.TXT", dir.at("LETTER.&1A").c_str()), 0);
    // 4294967292 reads as -4: even an empty folder is then 4 bytes too long.
    ToolRun run = run_tool(dir.path(), {.args = {c.input, "4294967292"}, .stdin_bytes = "x"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.keys_read, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(result_file(dir), record(c.name, -1, -1));
    EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "DOCS", "LETTER.&1A", "LETTER.TXT", "PIPE"}));
    EXPECT_EQ(dir.read("LETTER.TXT"), letter());
  }
}

// Where the file system refuses the no-replace rename, the fallback still
// renames, and still never replaces.
TEST(Repair, WorksWhereNoReplaceRenameIsRefused) {
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0", "k"}, .faults = "noreplace-unsupported"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
  EXPECT_EQ(dir.read("LETTER.&1A"), letter());

  ScratchDir blocked;
  blocked.write("LETTER.TXT", letter());
  mkdir(blocked.at("LETTER.&1A").c_str(), 0755);
  run = run_tool(blocked.path(), {.args = {"LETTER.TXT", "0"}, .faults = "noreplace-unsupported"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "failed to create backup file\n: File exists\n");
  EXPECT_EQ(blocked.read("LETTER.TXT"), letter());
}

TEST(Repair, KeepsPermissionsAndOwner) {
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  ASSERT_EQ(chmod(dir.at("LETTER.TXT").c_str(), 0640), 0);
  bool may_give_away = geteuid() == 0;
  if (may_give_away) {
    ASSERT_EQ(chown(dir.at("LETTER.TXT").c_str(), 1234, 5678), 0);
  }
  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0"}});
  EXPECT_EQ(run.status, 0);
  struct stat info;
  ASSERT_EQ(stat(dir.at("LETTER.TXT").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (may_give_away) {
    EXPECT_EQ(info.st_uid, 1234u);
    EXPECT_EQ(info.st_gid, 5678u);
  }
}

// A crash mid-repair leaves no half-written file under the original's name,
// so the next run stops at the missing name instead of deleting the backup.
TEST(Repair, ACrashLeavesTheOriginalWholeUnderTheBackup) {
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  ToolRun crashed = run_tool(dir.path(), {.args = {"LETTER.TXT", "0"}, .faults = "fsync-crash"});
  EXPECT_EQ(crashed.signal, SIGKILL);
  EXPECT_FALSE(dir.exists("LETTER.TXT"));
  EXPECT_EQ(dir.read("LETTER.&1A"), letter());

  ToolRun rerun = run_tool(dir.path(), {.args = {"LETTER.TXT", "0"}});
  EXPECT_EQ(rerun.status, 255);
  EXPECT_EQ(rerun.out, "whoops ... LETTER.TXT(?) file length?\n");
  EXPECT_EQ(dir.read("LETTER.&1A"), letter());
}

// The copy goes to the end of the file as it is when the copy runs, not to
// the size seen before the confirmation screen.
TEST(Repair, CopiesTheFileAsItIsWhenTheCopyRuns) {
  struct Case {
    const char* what;
    std::string changed_to;
  } cases[] = {
      {"grew", letter() + "a tail\x1A added while the screen waited"},
      {"shrank", letter().substr(0, 400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    TerminalSession terminal(dir.path(), {"LETTER.TXT", "0", "b"});
    ASSERT_TRUE(terminal.wait_for("[Esc]"));
    ASSERT_TRUE(terminal.wait_for_key_read());
    dir.write("LETTER.TXT", c.changed_to);
    terminal.type("\r");
    EXPECT_EQ(terminal.finish(), 0);
    EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(c.changed_to));
    auto new_size = static_cast<std::int32_t>(without_marks(c.changed_to).size());
    EXPECT_EQ(result_file(dir), record("LETTER.TXT", new_size, 0));
  }
}
