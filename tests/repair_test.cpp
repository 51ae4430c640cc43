// End-to-end runs of the repair: the bytes that come back, the backup, and
// every failure that can be caused for real or with the fault library.
#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "repair/strip_copy.h"
#include "tests/samples.h"
#include "tests/scratch_mount.h"
#include "tests/tool_runner.h"

namespace {

using Names = std::vector<std::string>;

// A text of `size` bytes with a 0x1A in every `one_in`, as a program that
// pads with them leaves it.
std::string text_with_dense_marks(std::size_t size, std::size_t one_in) {
  std::vector<std::size_t> marks;
  for (std::size_t at = one_in / 2; at < size; at += one_in) marks.push_back(at);
  return text_with_marks(size, marks);
}

// A copy of zapsub in `bin` that any user can run: the build may lie in a
// folder that only root can enter.
std::string tool_for_any_user(const ScratchDir& bin) {
  chmod(bin.path().c_str(), 0755);
  bin.write("zapsub", read_file(ZAPSUB_BINARY));
  chmod(bin.at("zapsub").c_str(), 0755);
  return bin.at("zapsub");
}

}  // namespace

TEST(Repair, EveryByteButTheMarksComesBack) {
  const std::size_t slot = kCopyBufferSize / kWritesInFlight;
  const std::size_t buffer = kCopyBufferSize;
  const auto at_once = static_cast<std::size_t>(kWriteAtOnceUpTo);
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
      {"at the read slots' edges", text_with_marks(slot * 2 + 1, {slot - 1, slot, slot + 1, 2 * slot})},
      {"at the buffer's edges", text_with_marks(buffer * 2 + 1, {buffer - 1, buffer, buffer + 1})},
      {"a byte past the buffer", text_with_marks(buffer + 1, {buffer})},
      {"dense marks over several buffers", text_with_dense_marks(buffer * 3 + 5, 37)},
      // Past the bytes written at once, the rest written in the background.
      {"dense marks past the writes made at once", text_with_dense_marks(at_once + slot * 3 + 5, 37)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write("FILE.TXT", c.bytes);
    ToolRun run = run_tool(dir.path(), {.args = {"FILE.TXT", "0"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.keys_read, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(dir.read("FILE.TXT"), without_marks(c.bytes));
    auto new_size = static_cast<std::int32_t>(without_marks(c.bytes).size());
    EXPECT_EQ(result_file(dir), record("FILE.TXT", new_size, 0));
    EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "FILE.TXT"}));
  }
}

namespace {

// The bytes that the manual page writes as `text`: \(Fo and \(Fc (« and »)
// are the single bytes 0xAE and 0xAF, \(br (│) is 0xB3, \- is a minus, and
// a group in square brackets, set off by a space on each side, is the bytes
// it names in hex.
std::string shown_bytes(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 4, "\\(Fo") == 0 || text.compare(i, 4, "\\(Fc") == 0) {
      bytes += text[i + 3] == 'o' ? '\xAE' : '\xAF';
      i += 4;
    } else if (text.compare(i, 4, "\\(br") == 0) {
      bytes += '\xB3';
      i += 4;
    } else if (text.compare(i, 2, "\\-") == 0) {
      bytes += '-';
      i += 2;
    } else if (text.compare(i, 2, " [") == 0 && text.find(']', i) != std::string::npos) {
      std::size_t end = text.find(']', i);
      std::istringstream group(text.substr(i + 2, end - i - 2));
      unsigned byte = 0;
      while (group >> std::hex >> byte) bytes += static_cast<char>(byte);
      i = end + 1;
      if (i < text.size() && text[i] == ' ') ++i;
    } else {
      bytes += text[i++];
    }
  }
  return bytes;
}

}  // namespace

TEST(Repair, TheTypicalRun) {
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "700"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
  EXPECT_EQ(result_file(dir), record("LETTER.TXT", 947, 0));
  EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));

  // The manual shows this run's result file whole, broken into lines.
  const std::string source = __FILE__;
  const std::string page =
      read_file(source.substr(0, source.rfind("tests/")) + "docs/zapsub.1.in");
  std::size_t section = page.find(".SH RESULT FILE");
  ASSERT_NE(section, std::string::npos);
  std::size_t start = page.find("\n.EX\n", section);
  ASSERT_NE(start, std::string::npos);
  start += 5;
  std::size_t end = page.find("\n.EE\n", start);
  ASSERT_NE(end, std::string::npos);
  std::string shown;
  for (std::size_t line = start; line <= end;) {
    std::size_t line_end = page.find('\n', line);
    shown += shown_bytes(page.substr(line, line_end - line));
    line = line_end + 1;
  }
  EXPECT_EQ(shown, result_file(dir));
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
    // Windows drops a name's trailing dots: "NAME." is NAME there.
    if (std::string(c.input).ends_with('.') && !tool_is_native()) continue;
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

namespace {

// The setups of the old-backup cases: each makes what stands under the
// backup's name, and gives why it cannot here, or "".
std::string old_file(const ScratchDir& dir) {
  dir.write("LETTER.&1A", "from an earlier run");
  return "";
}

std::string old_folder(const ScratchDir& dir) {
  mkdir(dir.at("LETTER.&1A").c_str(), 0755);
  return "";
}

std::string second_name(const ScratchDir& dir) {
  return link(dir.at("LETTER.TXT").c_str(), dir.at("LETTER.&1A").c_str()) == 0 ? "" : "no hard links";
}

// Sets or clears the flag that keeps a file from being changed, linked or
// renamed; false where that cannot be done.
bool set_immutable(const std::string& path, bool on) {
  return set_file_flag(path, FS_IMMUTABLE_FL, on);
}

// The original can neither get a second name nor move.
// In a sticky folder that others may write too: another user's file under
// the backup's name.
std::string old_file_of_another_user(const ScratchDir& dir) {
  if (!tool_is_native()) return "POSIX owners: Windows tells its owners by their access";
  if (geteuid() != 0) return "needs root to give a file to another user";
  old_file(dir);
  if (chmod(dir.path().c_str(), 01777) != 0) return "cannot make the folder sticky";
  return chown(dir.at("LETTER.&1A").c_str(), 4321, 4321) == 0 ? "" : "cannot give the file away";
}

std::string old_file_beside_an_immutable_original(const ScratchDir& dir) {
  old_file(dir);
  return set_immutable(dir.at("LETTER.TXT"), true) ? "" : "cannot make a file immutable here";
}

// The user may enter and write the folder (mode 0300) but not list it.
std::string second_name_in_a_folder_it_cannot_read(const ScratchDir& dir) {
  if (geteuid() != 0) return "needs root to run the tool as another user";
  std::string why_not = second_name(dir);
  if (!why_not.empty()) return why_not;
  for (const char* name : {"", "LETTER.TXT"}) {
    if (chown(dir.at(name).c_str(), 1234, 1234) != 0) return "cannot give the files away";
  }
  chmod(dir.path().c_str(), 0300);
  return "";
}

}  // namespace

// With 'k' an old backup makes way for the new one where it is a readable
// file; anything else in its way stops the repair, and it stays as it was.
// Without 'k' no backup is made and an old one stays as it is: it may be
// the only copy of something.
TEST(Repair, WhatBecomesOfAnOldBackup) {
  const std::string failed = "failed to create backup file\n";
  struct Case {
    const char* what;
    std::string (*setup)(const ScratchDir&);
    ToolOptions options;
    int status;
    std::string out;
    std::string err;
    std::string result;
    std::string backup;  // under the backup's name afterwards: bytes, or "(folder)"
  } cases[] = {
      {"a file goes for the new backup", old_file, {.args = {"LETTER.TXT", "0", "k"}}, 0, "", "",
       record("LETTER.&1A", 947, 0), letter()},
      {"a file stays without k", old_file, {.args = {"LETTER.TXT", "0"}}, 0, "", "",
       record("LETTER.TXT", 947, 0), "from an earlier run"},
      // An interrupted run with 'k' can leave the backup as a second name of
      // the file itself; that is an old backup like any other.
      {"a second name of the file", second_name, {.args = {"LETTER.TXT", "0", "k"}}, 0, "", "",
       record("LETTER.&1A", 947, 0), letter()},
      // Also in a folder that cannot be listed: the backup's name is no
      // other spelling of the file's, so nothing needs the listing.
      {"a second name in a folder that cannot be read", second_name_in_a_folder_it_cannot_read,
       {.args = {"LETTER.TXT", "0", "k"}, .run_as_user = 1234}, 0, "", "",
       record("LETTER.&1A", 947, 0), letter()},
      {"a folder", old_folder, {.args = {"LETTER.TXT", "0", "k"}}, 255, "",
       failed + ": File exists\n", record("LETTER.&1A", -1, -1), "(folder)"},
      // Where files have one name only, the backup is made by a rename that
      // never replaces; where the no-replace rename is refused too, by its
      // fallback.
      {"a folder, no hard links", old_folder, {.args = {"LETTER.TXT", "0", "k"}, .faults = "link"},
       255, "", failed + ": File exists\n", record("LETTER.&1A", -1, -1), "(folder)"},
      {"a folder, no hard links nor a rename that never replaces", old_folder,
       {.args = {"LETTER.TXT", "0", "k"}, .faults = "link,noreplace-unsupported"}, 255, "",
       failed + ": File exists\n", record("LETTER.&1A", -1, -1), "(folder)"},
      // That user's file is not this file's old backup, whatever its name
      // says: even a run as root leaves it, and makes no backup.
      {"another user's file", old_file_of_another_user, {.args = {"LETTER.TXT", "0", "k"}}, 255,
       "", failed + ": the old backup belongs to another user than the file\n",
       record("LETTER.&1A", -1, -1), "from an earlier run"},
      // The original cannot be linked. Linux takes that refusal (EPERM) for a
      // file system without hard links, and so does Windows (access denied)
      // on a volume that claims none, as every drive under wine: the backup
      // is a copy; the repair cannot take the name of an immutable file, and
      // the old backup comes back where it was.
      {"a file, and the original can be neither linked nor replaced",
       old_file_beside_an_immutable_original, {.args = {"LETTER.TXT", "0", "k"}}, 255,
       "whoops ... couldn't write LETTER.TXT anew; it is unchanged\n",
       "\"rename\" error: Operation not permitted\n", record("copy failed :(", -1, -1),
       "from an earlier run"},
  };
  std::string not_here;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fault library and another user are the native build's.
    if ((!c.options.faults.empty() || c.options.run_as_user >= 0) && !tool_is_native()) continue;
    ScratchDir dir;
    ScratchDir bin;
    dir.write("LETTER.TXT", letter());
    std::string why_not = c.setup(dir);
    if (!why_not.empty()) {
      not_here += std::string(c.what) + ": " + why_not + "; ";
      continue;
    }
    if (c.options.run_as_user >= 0) c.options.binary = tool_for_any_user(bin);
    c.options.stdin_bytes = "xy";
    ToolRun run = run_tool(dir.path(), c.options);
    // An immutable file would outlive its folder.
    set_immutable(dir.at("LETTER.TXT"), false);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.keys_read, c.status == 0 ? 0 : 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(comparable_errors(run.err), comparable_errors(c.err));
    EXPECT_EQ(result_file(dir), c.result);
    EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.&1A", "LETTER.TXT"}));
    EXPECT_EQ(dir.read("LETTER.TXT"), c.status == 0 ? without_marks(letter()) : letter());
    struct stat backup;
    ASSERT_EQ(lstat(dir.at("LETTER.&1A").c_str(), &backup), 0);
    EXPECT_EQ(S_ISDIR(backup.st_mode) ? "(folder)" : dir.read("LETTER.&1A"), c.backup);
  }
  if (!not_here.empty()) GTEST_SKIP() << not_here;
}

namespace {

// LETTER.TXT as a link to a link to the letter, each short enough, in
// folders so deep that the path they lead to is longer than a path may be.
void link_beyond_the_longest_path(const ScratchDir& dir) {
  const std::string level(200, 'd');
  std::string twelve_levels;
  for (int i = 0; i < 12; ++i) twelve_levels += level + "/";
  mkdir(dir.at("deep").c_str(), 0755);
  // Made relative to each folder: the deepest have no path that names them.
  int folder = open(dir.at("deep").c_str(), O_RDONLY | O_DIRECTORY);
  for (int depth = 1; depth <= 24 && folder >= 0; ++depth) {
    mkdirat(folder, level.c_str(), 0755);
    int inner = openat(folder, level.c_str(), O_RDONLY | O_DIRECTORY);
    close(folder);
    folder = inner;
    if (depth == 12) symlinkat((twelve_levels + "LETTER.TXT").c_str(), folder, "next");
  }
  int file = openat(folder, "LETTER.TXT", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(file, 0);
  const std::string text = letter();
  EXPECT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(file);
  close(folder);
  ASSERT_EQ(unlink(dir.at("LETTER.TXT").c_str()), 0);
  ASSERT_EQ(symlink(("deep/" + twelve_levels + "next").c_str(), dir.at("LETTER.TXT").c_str()), 0);
}

}  // namespace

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
    Names left;             // the folder afterwards, "!ZAPSUB.TMP" aside
    bool repaired = false;  // LETTER.TXT holds the repaired bytes, not the original
    void (*posix_setup)(const ScratchDir&) = nullptr;  // makes LETTER.TXT something else
  } cases[] = {
      // The system follows the links; the path behind them is too long to
      // resolve, and that is the reason given: the file was opened, its
      // folder could not be found.
      {"the path behind a link is too long", {.args = {"LETTER.TXT", "0"}}, 255,
       "whoops ... can't find the folder that holds LETTER.TXT; it is unchanged\n",
       "\"locate\" error: File name too long\n", record("LETTER.TXT", -1, -1),
       {"LETTER.TXT", "deep"}, false,
       link_beyond_the_longest_path},
      {"file cannot be read", {.args = {"LETTER.TXT", "0"}, .faults = "open@LETTER.TXT"}, 255,
       "whoops ... can't open in_file LETTER.TXT\n", "\"open\" error: Permission denied\n",
       record("LETTER.TXT", -1, -1),
       {"LETTER.TXT"}},
      {"new file cannot be made", {.args = {"LETTER.TXT", "0"}, .faults = "open@.zapsub-#2"}, 255,
       "whoops ... can't open out_file LETTER.TXT\n", "\"open\" error: Permission denied\n",
       record("LETTER.TXT", -1, -1),
       {"LETTER.TXT"}},
      {"write fails at the size limit", {.args = {"LETTER.TXT", "0"}, .file_size_limit = 600},
       255, unchanged, "\"write\" error: File too large\n", record("copy failed :(", -1, -1),
       {"LETTER.TXT"}},
      {"read fails", {.args = {"LETTER.TXT", "0", "k"}, .faults = "read"}, 255, unchanged,
       "\"read\" error" + io_error, record("copy failed :(", -1, -1), {"LETTER.TXT"}},
      // Without its hold on the file, a second run could repair it at once.
      {"the hold against other runs cannot be kept", {.args = {"LETTER.TXT", "0"}, .faults = "dupfd"},
       255, unchanged, "\"lock\" error: Too many open files\n", record("copy failed :(", -1, -1),
       {"LETTER.TXT"}},
      {"fsync fails", {.args = {"LETTER.TXT", "0"}, .faults = "fsync"}, 255, unchanged,
       "\"fsync\" error" + io_error, record("copy failed :(", -1, -1), {"LETTER.TXT"}},
      // The folder is left as it was: the backup made for the run goes again.
      {"final rename fails", {.args = {"LETTER.TXT", "0", "k"}, .faults = "rename@.zapsub-#1"}, 255,
       unchanged, "\"rename\" error" + io_error, record("copy failed :(", -1, -1),
       {"LETTER.TXT"}},
      // Without hard links the backup is a copy of the original, which must
      // fit and take the backup's name before the file's name changes.
      {"no hard links, and the backup's copy cannot take its name",
       {.args = {"LETTER.TXT", "0", "k"}, .faults = "link,renameat2@.zapsub-"}, 255, "",
       "failed to create backup file\n: Input/output error\n", record("LETTER.&1A", -1, -1),
       {"LETTER.TXT"}},
      {"no hard links, and no room for the backup's copy",
       {.args = {"LETTER.TXT", "0", "k"}, .file_size_limit = 948, .faults = "link"}, 255, "",
       "failed to create backup file\n: File too large\n", record("LETTER.&1A", -1, -1),
       {"LETTER.TXT"}},
      {"new file's size cannot be had",
       {.args = {"LETTER.TXT", "0"}, .faults = "stat-after-rename@LETTER.TXT"}, 255,
       "whoa ... LETTER.TXT(?) file length?\n", "\"stat\" error" + io_error,
       record("new file exists??? :(", -1, -1), {"LETTER.TXT"}, true},
      // The data is on the disk by then: the repair stands.
      {"folder fsync fails", {.args = {"LETTER.TXT", "0"}, .faults = "fsync-dir"}, 0, "", "",
       record("LETTER.TXT", 947, 0), {"LETTER.TXT"}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fault library and the setups are POSIX's.
    if ((!c.options.faults.empty() || c.posix_setup != nullptr) && !tool_is_native()) continue;
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    if (c.posix_setup != nullptr) c.posix_setup(dir);
    c.options.stdin_bytes = "xy";
    ToolRun run = run_tool(dir.path(), c.options);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.keys_read, c.status == 0 ? 0 : 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(comparable_errors(run.err), comparable_errors(c.err));
    EXPECT_EQ(result_file(dir), c.result);
    Names left = dir.list();
    std::erase(left, "!ZAPSUB.TMP");
    EXPECT_EQ(left, c.left);
    if (dir.exists("LETTER.TXT")) {
      EXPECT_EQ(dir.read("LETTER.TXT"), c.repaired ? without_marks(letter()) : letter());
    }
    if (dir.exists("LETTER.&1A")) {
      EXPECT_EQ(dir.read("LETTER.&1A"), letter());
    }
  }
}

// Where the names were exchanged, the original that will not go once the
// repair stands stays whole under its name of the tool's own, and the run
// says where.
TEST(Repair, AnOriginalThatWillNotGoIsSaid) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library is the native build's";
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0"}, .faults = "unlink@.zapsub-"});
  Names left = dir.list();
  if (left.size() == 2) GTEST_SKIP() << "this file system exchanges no names";
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.keys_read, 0);
  ASSERT_EQ(left.size(), 3u);  // sorted: the result file, the original, the repair
  const std::string original = left[1];
  EXPECT_EQ(original.rfind(".zapsub-", 0), 0u) << original;
  EXPECT_EQ(run.out, "whoops ... the original of LETTER.TXT stays as " + original + "\n");
  EXPECT_EQ(run.err, "\"unlink\" error: Operation not permitted\n");
  EXPECT_EQ(dir.read(original), letter());
  EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
  EXPECT_EQ(result_file(dir), record("LETTER.TXT", 947, 0));
}

// An old backup set aside that will not go once the repair stands stays
// whole under its name of the tool's own, and the run says where.
TEST(Repair, AnOldBackupThatWillNotGoIsSaid) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library is the native build's";
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  dir.write("LETTER.&1A", "from an earlier run");
  ToolRun run =
      run_tool(dir.path(), {.args = {"LETTER.TXT", "0", "k"}, .faults = "unlink@.&1A"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.keys_read, 0);
  Names left = dir.list();
  ASSERT_EQ(left.size(), 4u);  // sorted: the result file, the one set aside, the two
  const std::string aside = left[1];
  EXPECT_EQ(aside.rfind(".zapsub-", 0), 0u) << aside;
  EXPECT_EQ(run.out, "whoops ... the old backup LETTER.&1A stays as " + aside + "\n");
  EXPECT_EQ(run.err, "\"unlink\" error: Operation not permitted\n");
  EXPECT_EQ(dir.read(aside), "from an earlier run");
  EXPECT_EQ(dir.read("LETTER.&1A"), letter());
  EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
  EXPECT_EQ(result_file(dir), record("LETTER.&1A", 947, 0));
}

// An old backup set aside that cannot come back once the run has failed
// stays whole under its name of the tool's own, and the run says where: it
// never says "unchanged" while the old backup has lost its name.
TEST(Repair, AnOldBackupThatCannotComeBackIsSaid) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library is the native build's";
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  dir.write("LETTER.&1A", "from an earlier run");
  // The final exchange fails, and so does the second rename of an .&1A
  // name: the first sets the old backup aside, the second would put it back.
  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0", "k"}, .stdin_bytes = "xy",
                                      .faults = "rename@.zapsub-#1,renameat2@.&1A#2"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.keys_read, 1);
  Names left = dir.list();
  ASSERT_EQ(left.size(), 3u);  // sorted: the result file, the one set aside, the file
  const std::string aside = left[1];
  EXPECT_EQ(aside.rfind(".zapsub-", 0), 0u) << aside;
  EXPECT_EQ(run.out, "whoops ... couldn't write LETTER.TXT anew\n"
                     "whoops ... the old backup LETTER.&1A could not be put back: it stands as " +
                         aside + "\n");
  EXPECT_EQ(run.err, "\"rename\" error: Input/output error\n\"rename\" error: Input/output error\n");
  EXPECT_EQ(result_file(dir), record("copy failed :(", -1, -1));
  EXPECT_EQ(dir.read(aside), "from an earlier run");
  EXPECT_EQ(dir.read("LETTER.TXT"), letter());
}

// On a file system that shares storage the tool itself shares the whole
// blocks before the first 0x1A, and the backup keeps the original's bytes:
// on a file long enough for the clean start to be scanned ahead of the
// copy too, with the first mark in the scanned stretch, at its end, and in
// the copy's last read.
TEST(Repair, SharesWhatPrecedesTheFirstMarkOnXfs) {
  if (!tool_is_native()) GTEST_SKIP() << "the Windows build copies everything";
  ScratchMount xfs("xfs");
  if (!xfs.mounted()) GTEST_SKIP() << xfs.why_not();
  const std::size_t mib = 1 << 20;
  struct Case {
    std::size_t size;
    std::vector<std::size_t> marks;
  } cases[] = {
      {mib + 123, {700000, 900001}},
      {12 * mib + 5, {9 * mib + 4099, 9 * mib + 4100, 11 * mib}},
      {12 * mib + 5, {11 * mib + mib / 2 - 1, 12 * mib}},
      {12 * mib + 5, {12 * mib + 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, the first mark at " + std::to_string(c.marks[0]));
    const std::string original = text_with_marks(c.size, c.marks);
    xfs.write("LETTER.TXT", original);
    std::remove(xfs.at("LETTER.&1A").c_str());
    ToolRun run = run_tool(xfs.path(), {.args = {"LETTER.TXT", "0", "k"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_TRUE(xfs.read("LETTER.TXT") == without_marks(original));
    EXPECT_TRUE(xfs.read("LETTER.&1A") == original);
    EXPECT_EQ(shared_storage_bytes(xfs.at("LETTER.TXT")), static_cast<std::int64_t>(c.marks[0] / 4096 * 4096));
  }
}

// A file cut short by another process while it is read is a change seen,
// not the end of the process nor a short copy in its place.
TEST(Repair, AFileCutWhileItIsReadIsAChange) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0"}, .faults = "nolease,shrink-after-read"});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "whoops ... couldn't write LETTER.TXT anew; it is unchanged\n");
  EXPECT_EQ(run.err, "\"stat\" error: the file changed while it was copied\n");
  EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
}

// A file with no byte to drop is decided on by one read: nothing of it is
// written (the fault library fails every write past the result file's
// few hundred bytes), the file keeps its very entry and times, and with 'k'
// a backup is made only where none stands: a second name of the file, or a
// copy where files have one name.
TEST(Repair, AFileWithNothingToDropIsOnlyRead) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  const std::string clean = text_with_marks(5000, {});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* old_backup;  // nullptr: none stands
    std::string faults;
    std::string record_name;
    const char* backup_after;  // nullptr: none
    bool backup_is_the_file;
  } cases[] = {
      {"without k", {"CLEAN.TXT", "0"}, nullptr, "write-past@2000", "CLEAN.TXT", nullptr, false},
      // The backup is a copy of its own, not a second name of the file.
      {"k, no backup yet", {"CLEAN.TXT", "0", "k"}, nullptr, "", "CLEAN.&1A", "", false},
      {"k, an old backup stands", {"CLEAN.TXT", "0", "k"}, "an old backup\n", "write-past@2000,link",
       "CLEAN.TXT", "an old backup\n", false},
      {"k, no hard links", {"CLEAN.TXT", "0", "k"}, nullptr, "link", "CLEAN.&1A", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write("CLEAN.TXT", clean);
    if (c.old_backup != nullptr) dir.write("CLEAN.&1A", c.old_backup);
    struct stat before;
    ASSERT_EQ(stat(dir.at("CLEAN.TXT").c_str(), &before), 0);
    ToolRun run = run_tool(dir.path(), {.args = c.args, .faults = c.faults});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(result_file(dir), record(c.record_name, static_cast<std::int32_t>(clean.size()), 0));
    EXPECT_EQ(dir.read("CLEAN.TXT"), clean);
    struct stat after;
    ASSERT_EQ(stat(dir.at("CLEAN.TXT").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    if (c.backup_after == nullptr) {
      EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "CLEAN.TXT"}));
      // Not even a second name: the time of the file's last change stays.
      EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
      continue;
    }
    EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "CLEAN.&1A", "CLEAN.TXT"}));
    EXPECT_EQ(dir.read("CLEAN.&1A"), *c.backup_after != '\0' ? std::string(c.backup_after) : clean);
    struct stat backup;
    ASSERT_EQ(stat(dir.at("CLEAN.&1A").c_str(), &backup), 0);
    EXPECT_EQ(backup.st_ino == after.st_ino, c.backup_is_the_file);
    if (!c.backup_is_the_file && c.old_backup == nullptr) {
      EXPECT_EQ(backup.st_mtim.tv_nsec, before.st_mtim.tv_nsec);  // a copy with the file's time
    }
  }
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
    ToolRun run = run_tool(dir.path(), {.args = {c.input, "4294967292", "k"}, .stdin_bytes = "x"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.keys_read, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(result_file(dir), record(c.name, -1, -1));
    EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "DOCS", "LETTER.&1A", "LETTER.TXT", "PIPE"}));
    EXPECT_EQ(dir.read("LETTER.TXT"), letter());
  }
}

// Where files have one name only, the backup is a copy, made by a rename
// that never replaces (where the no-replace rename is refused too, its
// fallback), with the original's modification time and permission bits
// (exFAT keeps none of its own).
TEST(Repair, WorksWithoutHardLinks) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  struct Case {
    const char* faults;
    const char* volume;  // a file system of its own, or "" for the scratch folder's
    bool keeps_modes;
  } cases[] = {
      {"link", "", true},
      {"link,noreplace-unsupported", "", true},
      {"", "exfat", false},
  };
  std::string not_here;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.faults) + " " + c.volume);
    std::unique_ptr<ScratchMount> volume;
    ScratchDir dir;
    if (*c.volume != '\0') {
      volume = std::make_unique<ScratchMount>(c.volume);
      if (!volume->mounted()) {
        not_here += volume->why_not() + "; ";
        continue;
      }
    }
    const std::string folder = volume ? volume->path() : dir.path();
    const std::string file = folder + "/LETTER.TXT";
    write_file(file, letter());
    const struct timespec long_ago[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0);
    if (c.keeps_modes) {
      ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    }
    ToolRun run = run_tool(folder, {.args = {"LETTER.TXT", "0", "k"}, .faults = c.faults});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(file), without_marks(letter()));
    EXPECT_EQ(read_file(folder + "/LETTER.&1A"), letter());
    struct stat backup;
    ASSERT_EQ(stat((folder + "/LETTER.&1A").c_str(), &backup), 0);
    EXPECT_EQ(backup.st_mtim.tv_sec, 946684800);
    if (c.keeps_modes) {
      EXPECT_EQ(backup.st_mode & 07777, 0640u);
    }
  }
  if (!not_here.empty()) GTEST_SKIP() << not_here;
}

// Where the system lets no process link a file from its descriptor alone
// (Linux before 6.10, for a process that may not read every file), each
// new file takes its name through /proc.
TEST(Repair, LinksThroughProcWhereTheDescriptorAloneIsRefused) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  ToolRun run =
      run_tool(dir.path(), {.args = {"LETTER.TXT", "700"}, .faults = "link-by-descriptor"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
  EXPECT_EQ(result_file(dir), record("LETTER.TXT", 947, 0));
  EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
}

namespace {

// An access ACL as the kernel stores it: owner rw, user 1234 rw, group r,
// mask rw, others nothing. The mode's group bits show the mask (rw).
std::string access_acl() {
  auto entry = [](unsigned tag, unsigned permissions, std::uint32_t id) {
    std::string bytes(8, '\0');
    bytes[0] = static_cast<char>(tag);
    bytes[2] = static_cast<char>(permissions);
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>(id >> (8 * i) & 0xFF);
    return bytes;
  };
  std::string acl = std::string("\x02\0\0\0", 4);
  acl += entry(0x01, 6, 0xFFFFFFFF);  // owner
  acl += entry(0x02, 6, 1234);        // user 1234
  acl += entry(0x04, 4, 0xFFFFFFFF);  // owning group
  acl += entry(0x10, 6, 0xFFFFFFFF);  // mask
  acl += entry(0x20, 0, 0xFFFFFFFF);  // others
  return acl;
}

std::string attribute(const std::string& path, const char* name) {
  char value[256];
  ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(size));
}

}  // namespace

TEST(Repair, KeepsPermissionsOwnerAclAttributesAndFlags) {
  if (!tool_is_native()) GTEST_SKIP() << "POSIX permission bits, owners and attributes";
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  std::string path = dir.at("LETTER.TXT");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  bool may_give_away = geteuid() == 0;
  if (may_give_away) {
    ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
  }
  bool has_acl = setxattr(path.c_str(), "system.posix_acl_access", access_acl().data(),
                          access_acl().size(), 0) == 0;
  bool has_attribute = setxattr(path.c_str(), "user.origin", "editor", 6, 0) == 0;
  long flags = FS_NODUMP_FL | FS_NOATIME_FL;
  int fd = open(path.c_str(), O_RDONLY);
  bool has_flags = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) close(fd);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  if (may_give_away) {
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 5678u);
  }
  if (has_acl) {
    EXPECT_EQ(attribute(path, "system.posix_acl_access"), access_acl());
  }
  if (has_attribute) {
    EXPECT_EQ(attribute(path, "user.origin"), "editor");
  }
  if (has_flags) {
    fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    long now = 0;
    EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &now), 0);
    EXPECT_EQ(now & (FS_NODUMP_FL | FS_NOATIME_FL), FS_NODUMP_FL | FS_NOATIME_FL);
    close(fd);
  }
  if (!has_acl || !has_attribute) GTEST_SKIP() << "this file system stores no ACL or user attributes";
}

// A new file takes the group of a set-group-ID folder; a file of the
// caller's own owner and group must still get its own group back.
TEST(Repair, KeepsTheCallersGroupInASetGroupIdFolder) {
  if (!tool_is_native()) GTEST_SKIP() << "POSIX permission bits and owners";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder another group";
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.at("shared").c_str(), 0755), 0);
  ASSERT_EQ(chown(dir.at("shared").c_str(), 0, 5678), 0);
  ASSERT_EQ(chmod(dir.at("shared").c_str(), 02775), 0);
  dir.write("shared/LETTER.TXT", letter());
  std::string path = dir.at("shared/LETTER.TXT");
  ASSERT_EQ(chown(path.c_str(), geteuid(), getegid()), 0);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);

  ToolRun run = run_tool(dir.at("shared"), {.args = {"LETTER.TXT", "0"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(dir.read("shared/LETTER.TXT"), without_marks(letter()));
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_gid, getegid());
  EXPECT_EQ(after.st_mode & 07777, 0640u);
}

// A write by an owner other than root clears the set-user-ID bit, so the
// bits are set once the data is written.
TEST(Repair, KeepsSetUserIdForAnOwnerOtherThanRoot) {
  if (!tool_is_native()) GTEST_SKIP() << "POSIX permission bits and owners";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  dir.write("TOOL.SH", letter());
  ASSERT_EQ(chown(dir.at("TOOL.SH").c_str(), 1234, 1234), 0);
  ASSERT_EQ(chmod(dir.at("TOOL.SH").c_str(), 04755), 0);
  ScratchDir bin;
  ToolRun run = run_tool(dir.path(), {.args = {"TOOL.SH", "0"}, .run_as_user = 1234,
                                      .binary = tool_for_any_user(bin)});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(dir.read("TOOL.SH"), without_marks(letter()));
  struct stat after;
  ASSERT_EQ(stat(dir.at("TOOL.SH").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 04755u);
  EXPECT_EQ(after.st_uid, 1234u);
}

// An interruption at any step, the naming of every temporary and each call
// from the final rename to the report's among them, leaves nothing of the
// run's behind, and the record tells what became of the file: repaired, or
// a run that did not end, with the file and its old backup as they were.
TEST(Repair, AnInterruptionAtAnyStepIsToldTruly) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library and POSIX signals";
  const std::string repaired = without_marks(letter());
  bool completed = false;
  for (int step = 1; step < 40 && !completed; ++step) {
    SCOPED_TRACE("interrupted at step " + std::to_string(step));
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    dir.write("LETTER.&1A", "from an earlier run");
    ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0", "k"},
                                        .faults = "term-at#" + std::to_string(step)});
    completed = run.signal == 0;
    if (!completed) {
      EXPECT_EQ(run.signal, SIGTERM);
    }
    for (const std::string& name : dir.list()) EXPECT_FALSE(name.starts_with(".zapsub-")) << name;
    if (dir.read("LETTER.TXT") == repaired) {
      EXPECT_EQ(result_file(dir), record("LETTER.&1A", 947, 0));
      EXPECT_EQ(dir.read("LETTER.&1A"), letter());
    } else {
      EXPECT_EQ(dir.read("LETTER.TXT"), letter());
      EXPECT_EQ(dir.read("LETTER.&1A"), "from an earlier run");
      const std::string result = dir.exists("!ZAPSUB.TMP") ? result_file(dir) : "(none)";
      EXPECT_TRUE(result == "(none)" || result == record("interrupted :(", -1, -1)) << result;
    }
  }
  EXPECT_TRUE(completed) << "never ran to its end";
}

// Killed before any one of the calls that change the disk, the run leaves
// the name holding the whole original or the whole repair, also without
// hard links (the backup is a copy there), a backup that is the whole
// original, and a second run that loses nothing either and leaves none of
// the first one's temporaries.
TEST(Repair, AKillAtAnyStepLeavesTheFileWhole) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* faults;
    bool old_backup;
    const char* volume;  // a file system of its own, or "" for the scratch folder's
    std::string original = letter();
  } cases[] = {
      {"no backup", {"LETTER.TXT", "0"}, "", false, ""},
      {"kept backup", {"LETTER.TXT", "0", "k"}, "", false, ""},
      {"kept backup over an old one", {"LETTER.TXT", "0", "k"}, "", true, ""},
      {"a named new file", {"LETTER.TXT", "0", "k"}, "tmpfile,", true, ""},
      {"kept backup, no hard links", {"LETTER.TXT", "0", "k"}, "link,", false, ""},
      {"kept backup over an old one, no hard links", {"LETTER.TXT", "0", "k"}, "link,", true, ""},
      // One name a file, names that ignore case, a file number a spelling.
      {"kept backup over an old one on exFAT", {"LETTER.TXT", "0", "k"}, "", true, "exfat"},
      // Past the bytes it writes at once the copy writes its slots in the
      // background: kills land among those writes too.
      {"kept backup over an old one, long enough to write in the background",
       {"LETTER.TXT", "0", "k"},
       "", true, "",
       text_with_dense_marks(static_cast<std::size_t>(kWriteAtOnceUpTo) + kCopyBufferSize + 7,
                             40)},
      // Through FUSE the copy has its name from its first byte: a kill in
      // the middle of it leaves part of a copy, for the next run to remove.
      {"a copy cut short on exFAT", {"LETTER.TXT", "0"}, "", false, "exfat",
       text_with_dense_marks(static_cast<std::size_t>(kWriteAtOnceUpTo) + kCopyBufferSize + 7,
                             40)},
  };
  std::string not_here;
  for (const Case& c : cases) {
    std::unique_ptr<ScratchMount> volume;
    if (*c.volume != '\0') {
      volume = std::make_unique<ScratchMount>(c.volume);
      if (!volume->mounted()) {
        not_here += std::string(c.what) + ": " + volume->why_not() + "; ";
        continue;
      }
    }
    const std::string repaired = without_marks(c.original);
    bool completed = false;
    for (int step = 1; step < 80 && !completed; ++step) {
      SCOPED_TRACE(std::string(c.what) + ", killed at step " + std::to_string(step));
      ScratchDir scratch;
      const std::string folder = volume ? volume->path() : scratch.path();
      for (const std::string& name : list_folder(folder)) unlink((folder + "/" + name).c_str());
      write_file(folder + "/LETTER.TXT", c.original);
      if (c.old_backup) write_file(folder + "/LETTER.&1A", "from an earlier run");
      std::string faults = std::string(c.faults) + "kill-at#" + std::to_string(step);
      ToolRun run = run_tool(folder, {.args = c.args, .faults = faults});
      completed = run.signal == 0;
      if (completed) {
        EXPECT_EQ(run.status, 0);
      } else {
        EXPECT_EQ(run.signal, SIGKILL);
      }
      // The original stands whole under its own name, where files have one
      // name only too; an old backup stands whole under its name or set
      // aside until the repair has the file's name.
      const Names left = list_folder(folder);
      auto has = [&left](const std::string& name) {
        return std::find(left.begin(), left.end(), name) != left.end();
      };
      std::string under_name = has("LETTER.TXT") ? read_file(folder + "/LETTER.TXT") : "(none)";
      std::string backup = has("LETTER.&1A") ? read_file(folder + "/LETTER.&1A") : "(none)";
      bool old_backup_kept = false;
      for (const std::string& name : left) {
        if (read_file(folder + "/" + name) == "from an earlier run") old_backup_kept = true;
      }
      bool whole = under_name == c.original || under_name == repaired;
      EXPECT_TRUE(whole) << under_name.size() << " bytes under the name";
      if (backup != "(none)" && backup != "from an earlier run") {
        EXPECT_TRUE(backup == c.original) << backup.size() << " bytes in the backup";
      }
      if (c.old_backup && under_name != repaired) {
        EXPECT_TRUE(old_backup_kept);
      }

      ToolRun again = run_tool(folder, {.args = c.args});
      // The next run removes every temporary of the killed one's; an old
      // backup set aside stays, named, and so does what the copy's name held
      // about the exchange: the repair, or the original.
      for (const std::string& name : list_folder(folder)) {
        EXPECT_FALSE(name.starts_with(".zapsub-") && name.ends_with(".tmp")) << name;
        if (name.starts_with(".zapsub-") && name.ends_with(".prev")) {
          const std::string held = read_file(folder + "/" + name);
          EXPECT_TRUE(held == c.original || held == repaired) << held.size() << " bytes in " << name;
          EXPECT_NE(again.out.find(name + " was left by an unfinished run"), std::string::npos)
              << again.out;
        } else if (name.starts_with(".zapsub-")) {
          EXPECT_NE(again.out.find(name + " is an old backup that an unfinished run set aside"),
                    std::string::npos)
              << again.out;
        }
      }
      if (under_name == "(none)") continue;
      EXPECT_EQ(again.status, 0);
      EXPECT_TRUE(read_file(folder + "/LETTER.TXT") == repaired);
    }
    EXPECT_TRUE(completed) << c.what << ": never ran to its end";
  }
  if (!not_here.empty()) GTEST_SKIP() << not_here;
}

// An interruption while the copy is made removes the new file and ends the
// run by that signal: the file stays as it was, and the editor finds no
// result file of an earlier run to take for this one's. From the backup to
// the final rename it is held back: the repair and its backup stand, then
// the signal ends the run. One that the caller ignores (a run under nohup)
// stays ignored: it neither ends the repair nor removes its new file. The
// backup copy that 'k' makes of a file with nothing to drop is made as the
// repaired copy is: an interruption meanwhile removes it, unnamed or named.
TEST(Repair, AnInterruptionLeavesTheOriginalOrTheRepair) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library and POSIX signals";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* held_at;  // where the fault library holds the run for the signal
    bool ignored;         // the caller ignores the signal
    bool ends_by_signal;
    bool repaired;
    std::string result;
    Names left;
    bool nothing_to_drop = false;
    const char* more_faults = "";
  } cases[] = {
      {"in the copy", {"LETTER.TXT", "0", "k"}, "pause-at-fsync", false, true, false,
       record("interrupted :(", -1, -1), {"!ZAPSUB.TMP", "LETTER.TXT"}},
      // Held back until the editor has the record: it tells of the repair.
      {"from the backup to the final rename", {"LETTER.TXT", "0", "k"}, "pause-at-backup-link", false,
       true, true, record("LETTER.&1A", 947, 0), {"!ZAPSUB.TMP", "LETTER.&1A", "LETTER.TXT"}},
      {"ignored by the caller", {"LETTER.TXT", "0"}, "pause-at-fsync", true, false, true,
       record("LETTER.TXT", 947, 0), {"!ZAPSUB.TMP", "LETTER.TXT"}},
      {"in the backup copy of a file with nothing to drop", {"LETTER.TXT", "0", "k"},
       "pause-at-fsync", false, true, false, record("interrupted :(", -1, -1),
       {"!ZAPSUB.TMP", "LETTER.TXT"}, true},
      {"in the backup copy of a file with nothing to drop, named as it is made",
       {"LETTER.TXT", "0", "k"}, "pause-at-fsync", false, true, false,
       record("interrupted :(", -1, -1), {"!ZAPSUB.TMP", "LETTER.TXT"}, true, "tmpfile,"},
  };
  for (const Case& c : cases)
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM}) {
    SCOPED_TRACE(std::string(c.what) + ", " + strsignal(signal_number));
    ScratchDir dir;
    ScratchDir control;
    const std::string text = c.nothing_to_drop ? text_with_marks(950, {}) : letter();
    dir.write("LETTER.TXT", text);
    dir.write("!ZAPSUB.TMP", record("OLD.TXT", 12, 0));
    std::string pause = control.at("paused");
    RunningTool tool(dir.path(), {.args = c.args,
                                  .faults = c.more_faults + std::string(c.held_at) + "@" + pause,
                                  .ignored_signal = c.ignored ? signal_number : 0});
    ASSERT_TRUE(wait_for_file(pause));
    tool.send_signal(signal_number);
    // The signal is pending once sent: the run cannot go on before it has
    // ended the run, been held back or been ignored.
    ASSERT_EQ(unlink(pause.c_str()), 0);
    ToolRun run = tool.finish();
    EXPECT_EQ(run.signal, c.ends_by_signal ? signal_number : 0);
    EXPECT_EQ(run.status, c.ends_by_signal ? -1 : 0);
    EXPECT_EQ(dir.list(), c.left);
    EXPECT_EQ(result_file(dir), c.result);
    EXPECT_EQ(dir.read("LETTER.TXT"), c.repaired ? without_marks(text) : text);
    if (dir.exists("LETTER.&1A")) {
      EXPECT_EQ(dir.read("LETTER.&1A"), text);
    }
  }
}

// Lines that another program writes while the copy is made are not lost:
// the run sees the change and leaves the file to that program.
TEST(Repair, AWriterMeanwhileKeepsItsLines) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  std::string appended = letter() + "a line written meanwhile\n";
  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0"},
                                      .stdin_bytes = "x",
                                      .faults = "nolease,append-at-fsync@" + dir.at("LETTER.TXT")});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "whoops ... couldn't write LETTER.TXT anew; it is unchanged\n");
  EXPECT_EQ(run.err, "\"stat\" error: the file changed while it was copied\n");
  EXPECT_EQ(dir.read("LETTER.TXT"), appended);
  EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
}

// Two runs with 'k' on one file at once. Held in its copy, the first finds
// the file replaced under it and leaves it be; held at its backup link, after
// both found the file unchanged, it links the very file it copied, the
// original, never the other's repair. Either way the name ends repaired and
// the backup holds the original.
// A second run on a file that a first is repairing (the editor's macro run
// twice) leaves it to the first, wherever the first is.
TEST(Repair, TwoRunsAtOnce) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  struct Case {
    const char* held_at;
  } cases[] = {{"pause-at-fsync"}, {"pause-at-backup-link"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held_at);
    ScratchDir dir;
    ScratchDir control;
    dir.write("LETTER.TXT", letter());
    std::string pause = control.at("paused");
    RunningTool first(dir.path(), {.args = {"LETTER.TXT", "0", "k"},
                                   .stdin_bytes = "x",
                                   .faults = std::string(c.held_at) + "@" + pause});
    ASSERT_TRUE(wait_for_file(pause));
    ToolRun second = run_tool(dir.path(), {.args = {"LETTER.TXT", "0", "k", "g"}, .stdin_bytes = "x"});
    EXPECT_EQ(second.status, 255);
    EXPECT_EQ(second.out, "whoops ... couldn't write LETTER.TXT anew; it is unchanged\n");
    EXPECT_EQ(second.err, "\"lock\" error: another run is repairing the file\n");
    unlink(pause.c_str());
    ToolRun late = first.finish();
    EXPECT_EQ(late.status, 0);
    EXPECT_EQ(late.err, "");
    EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
    EXPECT_EQ(dir.read("LETTER.&1A"), letter());
    EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.&1A", "LETTER.TXT"}));
  }
}

// A folder's default ACL is handed down to every file made in it; the
// repaired file has what the original had, and no more.
TEST(Repair, AFoldersDefaultAclIsNotHandedDown) {
  if (!tool_is_native()) GTEST_SKIP() << "POSIX ACLs";
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  ASSERT_EQ(chmod(dir.at("LETTER.TXT").c_str(), 0640), 0);
  if (setxattr(dir.path().c_str(), "system.posix_acl_default", access_acl().data(),
               access_acl().size(), 0) != 0) {
    GTEST_SKIP() << "this file system stores no ACL";
  }
  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(attribute(dir.at("LETTER.TXT"), "system.posix_acl_access"), "(none)");
  struct stat after;
  ASSERT_EQ(stat(dir.at("LETTER.TXT").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
}

// The file behind a symbolic link is repaired where it is; the link stays.
TEST(Repair, ASymbolicLinkStaysAndItsFileIsRepaired) {
  ScratchDir dir;
  ScratchDir elsewhere;
  elsewhere.write("REAL.TXT", letter());
  ASSERT_EQ(symlink(elsewhere.at("REAL.TXT").c_str(), dir.at("LETTER.TXT").c_str()), 0);
  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0", "k"}});
  EXPECT_EQ(run.status, 0);
  struct stat info;
  ASSERT_EQ(lstat(dir.at("LETTER.TXT").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(elsewhere.read("REAL.TXT"), without_marks(letter()));
  EXPECT_EQ(elsewhere.list(), (Names{"REAL.TXT"}));
  ASSERT_EQ(lstat(dir.at("LETTER.&1A").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(dir.read("LETTER.&1A"), letter());
}

// A user who may read and replace a file that is not theirs would take it
// over with the repair: the file is left as it is instead.
TEST(Repair, AFileThatWouldChangeHandsIsLeftAsItIs) {
  if (!tool_is_native()) GTEST_SKIP() << "POSIX owners";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  dir.write("SHARED.TXT", letter());
  ASSERT_EQ(chown(dir.at("SHARED.TXT").c_str(), 1235, 1235), 0);
  ASSERT_EQ(chmod(dir.at("SHARED.TXT").c_str(), 0666), 0);
  ScratchDir bin;
  ToolRun run = run_tool(dir.path(), {.args = {"SHARED.TXT", "0", "g"}, .stdin_bytes = "x",
                                      .run_as_user = 1234, .binary = tool_for_any_user(bin)});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "whoops ... couldn't write SHARED.TXT anew; it is unchanged\n");
  EXPECT_EQ(run.err, "\"chown\" error: Operation not permitted\n");
  struct stat after;
  ASSERT_EQ(stat(dir.at("SHARED.TXT").c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, 1235u);
  EXPECT_EQ(dir.read("SHARED.TXT"), letter());
  EXPECT_EQ(dir.list(), (Names{"SHARED.TXT"}));
}

// When the result file cannot be written either, an old one from an earlier
// run goes, so the editor never takes it for this run's.
TEST(Repair, NoStaleResultFileAfterAFailedOne) {
  ScratchMount dir("tmpfs", "64k");
  if (!dir.mounted()) GTEST_SKIP() << dir.why_not();
  dir.write("LETTER.TXT", letter());
  // An old result file that takes no space, so its removal frees none.
  dir.write("!ZAPSUB.TMP", "");
  // Fill the file system to its last byte.
  int filler = open(dir.at("filler").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'f');
  while (write(filler, block.data(), block.size()) > 0) {
  }
  close(filler);

  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0"}, .stdin_bytes = "x"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out,
            "whoops ... no !ZAPSUB.TMP ?!?\n"
            "whoops ... couldn't write LETTER.TXT anew; it is unchanged\n");
  EXPECT_EQ(run.err, "\"write\" error: No space left on device\n");
  EXPECT_EQ(dir.list(), (Names{"LETTER.TXT", "filler"}));
  EXPECT_EQ(dir.read("LETTER.TXT"), letter());
}

// Past the first bytes copied, the system writes in the background while
// the next bytes are stripped; a write that fails there ends the run as one
// made at once does. Both limits fall past the bytes written at once.
TEST(Repair, AWriteFailedInTheBackgroundLeavesTheFileUnchanged) {
  const auto at_once = static_cast<std::size_t>(kWriteAtOnceUpTo);
  const std::string original = text_with_dense_marks(at_once + 2 * kCopyBufferSize + 7, 40);
  // Every byte the new file gets past those written at once is written in
  // the background.
  const std::string past_at_once = "write-past@" + std::to_string(at_once);
  const std::string io_error = "\"write\" error: Input/output error\n";
  const auto last_byte =
      original.size() - static_cast<std::size_t>(std::count(original.begin(), original.end(), '\x1A')) - 1;
  const std::string room_for_a_part =
      std::to_string((original.size() + at_once + kCopyBufferSize / 8) >> 10) + "k";
  struct Case {
    const char* what;
    long file_size_limit;
    const char* mount_size;  // a tmpfs of this size, else none
    std::string faults;
    std::string err;
  } cases[] = {
      {"the size limit", static_cast<long>(at_once + kCopyBufferSize / 2), nullptr, "",
       "\"write\" error: File too large\n"},
      // The text, and room for the bytes of its copy written at once and
      // an eighth of a buffer more.
      {"a full disk", -1, room_for_a_part.c_str(), "", "\"write\" error: No space left on device\n"},
      // A bad block under the background writes, and under the writes made
      // at once where nothing can write in the background.
      {"a bad block in the background", -1, nullptr, past_at_once, io_error},
      {"a bad block, nothing writing in the background", -1, nullptr,
       "aio-unavailable," + past_at_once, io_error},
      // A bad block under the copy's last byte alone: the last write is
      // the only one to fail, and its own error is told.
      {"a bad block under the last write", -1, nullptr, "write-past@" + std::to_string(last_byte),
       io_error},
      // One write in the middle fails, and those after it go through.
      {"a bad block in the middle", -1, nullptr,
       "write-at@" + std::to_string(at_once + kCopyBufferSize + 100), io_error},
  };
  std::string not_here;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.faults.empty() && !tool_is_native()) continue;  // the fault library is POSIX's
    ScratchDir scratch;
    std::optional<ScratchMount> tmpfs;
    if (c.mount_size != nullptr) {
      tmpfs.emplace("tmpfs", c.mount_size);
      if (!tmpfs->mounted()) {
        not_here += tmpfs->why_not() + "; ";
        continue;
      }
    }
    const std::string folder = tmpfs ? tmpfs->path() : scratch.path();
    write_file(folder + "/LETTER.TXT", original);
    ToolRun run = run_tool(folder, {.args = {"LETTER.TXT", "0"}, .stdin_bytes = "x",
                                    .file_size_limit = c.file_size_limit, .faults = c.faults});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "whoops ... couldn't write LETTER.TXT anew; it is unchanged\n");
    EXPECT_EQ(comparable_errors(run.err), comparable_errors(c.err));
    EXPECT_EQ(read_file(folder + "/!ZAPSUB.TMP"), record("copy failed :(", -1, -1));
    EXPECT_EQ(list_folder(folder), (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
    EXPECT_TRUE(read_file(folder + "/LETTER.TXT") == original);
  }
  if (!not_here.empty()) GTEST_SKIP() << not_here;
}

// Memory that cannot be had ends the run as a failure, never as a crash.
TEST(Repair, NoMemoryIsAFailureNotACrash) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail from outside";
#endif
  ScratchDir dir;
  // A path of 3,000 bytes: its backup path and its result file are larger
  // than any allocation the fault library lets through.
  std::string path;
  while (path.size() < 2990) path += "./";
  path += "LETTER.TXT";
  dir.write("LETTER.TXT", letter());
  const std::string faults = "malloc-over@2000";
  ToolRun repair = run_tool(dir.path(), {.args = {path, "0"}, .faults = faults});
  EXPECT_EQ(repair.status, 255);
  EXPECT_EQ(repair.out, "");
  EXPECT_EQ(result_file(dir), record("malloc failed :(", -1, -1));
  EXPECT_EQ(dir.read("LETTER.TXT"), letter());

  ToolRun quiet = run_tool(dir.path(), {.args = {path, "0", "g"}, .stdin_bytes = "x", .faults = faults});
  EXPECT_EQ(quiet.status, 255);
  EXPECT_EQ(quiet.out, "malloc failed :(");
  EXPECT_EQ(quiet.keys_read, 1);

  ToolRun size_report = run_tool(dir.path(), {.args = {path}, .faults = faults});
  EXPECT_EQ(size_report.status, 0);
  EXPECT_EQ(result_file(dir), record(path, 950, 1));
}
// A file changed while the confirmation screen waited is no longer the one
// whose sizes it showed: the run leaves it as it is now.
TEST(Repair, AFileChangedWhileTheScreenWaitedIsLeftAsItIs) {
  if (!tool_is_native()) GTEST_SKIP() << "a pseudo-terminal";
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
    ASSERT_TRUE(terminal.wait_for("it is unchanged"));
    terminal.type("x");
    EXPECT_EQ(terminal.finish(), 255);
    EXPECT_EQ(dir.read("LETTER.TXT"), c.changed_to);
    EXPECT_EQ(result_file(dir), record("copy failed :(", -1, -1));
    EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
  }
}

// The renames last only once their folders are on the disk: each folder a
// name changed in is flushed after the final rename (the file's, and with
// 'k' the backup's where it lies in another folder).
TEST(Repair, FlushesEveryFolderANameChangedIn) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::size_t flushes;
  } cases[] = {
      {"the file's folder", {"v1.0/NOTES", "0"}, 1},
      // v1.&1A, beside the folder v1.0.
      {"with its backup in the folder above", {"v1.0/NOTES", "0", "k"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ScratchDir notes;
    ASSERT_EQ(mkdir(dir.at("v1.0").c_str(), 0755), 0);
    dir.write("v1.0/NOTES", letter());
    ToolRun run = run_tool(dir.path(), {.args = c.args, .faults = "note-fsync-dir@" + notes.at("flushes")});
    EXPECT_EQ(run.status, 0);
    std::string flushed = notes.exists("flushes") ? notes.read("flushes") : "";
    EXPECT_EQ(static_cast<std::size_t>(std::count(flushed.begin(), flushed.end(), '\n')), c.flushes);
  }
}

// A system that gives no random bits leaves the file as it was, and the
// run says so, naming that call: the copy could not be given a name.
TEST(Repair, NoRandomBitsIsToldAsSuch) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  ToolRun run = run_tool(dir.path(),
                         {.args = {"LETTER.TXT", "0"}, .stdin_bytes = "x", .faults = "getrandom"});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out,
            "whoops ... no !ZAPSUB.TMP ?!?\n"
            "whoops ... couldn't write LETTER.TXT anew; it is unchanged\n");
  EXPECT_EQ(run.err, "\"getrandom\" error: Function not implemented\n");
  EXPECT_EQ(dir.read("LETTER.TXT"), letter());
  EXPECT_EQ(dir.list(), (Names{"LETTER.TXT"}));
}
