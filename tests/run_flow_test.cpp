// End-to-end runs of the command line, the run flow and the result file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fs/fs.h"
#include "tests/samples.h"
#include "tests/tool_runner.h"

namespace {

// The usage text begins with the program's path as the tool got it.
const std::string kUsage =
    "syntax: " + tool_program_name() + "\b\b\b\b in_file [displayed_file_size] [keepBak]\n"
    "[zaps any 1Ahs in in_file; original erased if no keep switch]\n"
    "\t\t\t\t\tzapsub " ZAPSUB_VERSION ", every byte but 1Ah\r";

const std::string kNoResult = "(none)";

struct Case {
  const char* what;
  std::vector<std::string> args;
  int status;
  long keys_read;
  std::string out;
  std::string err;
  std::string result;         // the result file's bytes, or kNoResult
  bool repaired = false;      // LETTER.TXT lost its 0x1A bytes
};

// Each case starts in a folder with LETTER.TXT (950 bytes, three of them
// 0x1A), EMPTY.TXT, a folder DOCS, and NOTE.&1a (10 bytes).
void prepare(const ScratchDir& dir) {
  dir.write("LETTER.TXT", letter());
  dir.write("EMPTY.TXT", "");
  dir.write("NOTE.&1a", "0123456789");
  dir.write("GONE.&1A", "the original of a run killed while it was moved");
  mkdir(dir.at("DOCS").c_str(), 0755);
}

}  // namespace

TEST(RunFlow, OutcomesBeforeTheRepair) {
  const Case cases[] = {
      {"no arguments", {}, 255, 1, kUsage, "", record("syntax error", -1, -1)},
      {"backup as input", {"REPORT.&1A"}, 255, 1, kUsage, "", record("syntax error", -1, -1)},
      {"backup ending inside", {"A.&1AB", "700", "k"}, 255, 1, kUsage, "",
       record("syntax error", -1, -1)},
      {"usage with g", {"X.&1A", "g"}, 255, 1, kUsage, "", kNoResult},
      {"lower-case ending is a name", {"NOTE.&1a"}, 0, 0, "NOTE.&1a size on disk: 10", "",
       record("NOTE.&1a", 10, 1)},
      {"missing file", {"MISSING.TXT", "700"}, 255, 1, "whoops ... MISSING.TXT(?) file length?\n",
       "\"stat\" error: No such file or directory\n", record("file exists??? :(", -1, -1)},
      // Where files have one name only, a run killed in the one-rename gap
      // leaves the original under its backup's name alone.
      {"missing file beside its backup", {"GONE.TXT", "700"}, 255, 1,
       "whoops ... GONE.TXT(?) file length?\n"
       "whoops ... its backup GONE.&1A stands beside it: the file may be there\n",
       "\"stat\" error: No such file or directory\n", record("file exists??? :(", -1, -1)},
      {"size report", {"LETTER.TXT"}, 0, 0, "LETTER.TXT size on disk: 950", "",
       record("LETTER.TXT", 950, 1)},
      {"size report, empty file", {"EMPTY.TXT"}, 0, 0, "EMPTY.TXT size on disk: 0", "",
       record("EMPTY.TXT", 0, 1)},
      {"size report, folder", {"DOCS"}, 0, 0, "DOCS size on disk: 0", "", record("DOCS", 0, 1)},
      {"folder with a size", {"DOCS", "0"}, 0, 0, "", "", record("ok", 0, 0)},
      {"size report with g", {"LETTER.TXT", "g"}, 0, 0, "LETTER.TXT size on disk: 950", "",
       kNoResult},
      {"difference 3", {"LETTER.TXT", "947"}, 0, 0, "", "", record("ok", 0, 0)},
      {"difference 3 with g", {"LETTER.TXT", "947", "g"}, 0, 0, "ok", "", kNoResult},
      {"displayed larger", {"LETTER.TXT", "5000"}, 0, 0, "", "", record("ok", 0, 0)},
      {"difference 4 repairs", {"LETTER.TXT", "946"}, 0, 0, "", "", record("LETTER.TXT", 947, 0),
       true},
      {"switch word as size", {"LETTER.TXT", "kg"}, 0, 0, "", "", record("LETTER.&1A", 947, 0),
       true},
      {"upper case is no switch", {"LETTER.TXT", "Keep"}, 0, 0, "", "",
       record("LETTER.TXT", 947, 0), true},
      {"argv[6] is not seen", {"LETTER.TXT", "0", "x", "x", "x", "g"}, 0, 0, "", "",
       record("LETTER.TXT", 947, 0), true},
      {"g also read as size", {"LETTER.TXT", "gx", "x"}, 0, 0, "", "", kNoResult, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    prepare(dir);
    ToolRun run = run_tool(dir.path(), {.args = c.args, .stdin_bytes = "ab"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.keys_read, c.keys_read);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(comparable_errors(run.err), comparable_errors(c.err));
    EXPECT_EQ(result_file(dir), c.result);
    EXPECT_EQ(dir.read("LETTER.TXT"), c.repaired ? without_marks(letter()) : letter());
  }
}

// --help alone prints the usage text, which names the version, and
// --version alone the version line; both end there: no key wait, and no
// result file, an earlier one left as it was. A file of that name is
// measured as any other.
TEST(RunFlow, HelpAndVersionAlone) {
  struct Case {
    const char* asked;
    std::string out;
  } cases[] = {
      {"--help", kUsage + "\n"},
      {"--version", "zapsub " ZAPSUB_VERSION "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    ScratchDir dir;
    dir.write("!ZAPSUB.TMP", "an earlier report");
    ToolRun run = run_tool(dir.path(), {.args = {c.asked}, .stdin_bytes = "x"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.keys_read, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(dir.read("!ZAPSUB.TMP"), "an earlier report");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"!ZAPSUB.TMP"}));

    dir.write(c.asked, "0123456789");
    ToolRun file = run_tool(dir.path(), {.args = {c.asked}, .stdin_bytes = "x"});
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(file.out, std::string(c.asked) + " size on disk: 10");
    EXPECT_EQ(result_file(dir), record(c.asked, 10, 1));
  }
}

TEST(RunFlow, FailureWithoutInputEndsAtOnce) {
  ScratchDir dir;
  ToolRun run = run_tool(dir.path(), {.args = {"MISSING.TXT"}, .no_stdin = true});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(result_file(dir), record("file exists??? :(", -1, -1));
}

// A name holding 0xAE or 0xAF would hand the editor a command of its own,
// and one holding 0x1A would end its reading in the middle of a command.
TEST(RunFlow, NamesTheEditorWouldMisreadAreRefusedInResultMode) {
  if (!tool_is_native()) GTEST_SKIP() << "names are the command line's own bytes only here";
  const std::string brackets = "(?) name holds byte AEh or AFh, which the editor would run\n";
  const std::string end_mark = "(?) name holds byte 1Ah, where the editor would stop reading\n";
  struct Case {
    const char* name;
    const std::string& message;
  } cases[] = {
      {"na\xC3\xAFve.txt", brackets},
      {"evil\xAF\xAE" "ex\xAF.txt", brackets},
      {"half\x1A" "read.txt", end_mark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write(c.name, "text\x1A\x1A\x1A\x1A");
    ToolRun run = run_tool(dir.path(), {.args = {c.name, "0"}, .stdin_bytes = "a"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.keys_read, 1);
    EXPECT_EQ(run.out, std::string("whoops ... ") + c.name + c.message);
    EXPECT_EQ(result_file(dir), record("unusable name :(", -1, -1));
    EXPECT_EQ(dir.read(c.name), "text\x1A\x1A\x1A\x1A");

    // Endings whose record carries no name: a size report above 0, and "ok".
    ToolRun size_report = run_tool(dir.path(), {.args = {c.name}});
    EXPECT_EQ(size_report.status, 0);
    EXPECT_EQ(result_file(dir), record(c.name, 8, 1));
    ToolRun ok = run_tool(dir.path(), {.args = {c.name, "100"}});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(result_file(dir), record("ok", 0, 0));

    ToolRun quiet = run_tool(dir.path(), {.args = {c.name, "0", "g"}});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(dir.read(c.name), "text");
  }
}

// The result file would take the place of an input that is the result file
// itself, whatever the run would do; with 'g' there is no result file.
TEST(RunFlow, TheResultFileIsNoInputInResultMode) {
  const std::string refusal = "whoops ... %s is the result file !ZAPSUB.TMP; nothing done\n";
  const std::string text = "only copy\x1A\x1A\x1A\x1A";
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"!ZAPSUB.TMP"}}, {{"!ZAPSUB.TMP", "0"}}, {{"!ZAPSUB.TMP", "5000"}},
               {{"SAME.TMP", "0", "k"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ScratchDir dir;
    dir.write("!ZAPSUB.TMP", text);
    ASSERT_EQ(link(dir.at("!ZAPSUB.TMP").c_str(), dir.at("SAME.TMP").c_str()), 0);
    ToolRun run = run_tool(dir.path(), {.args = c.args, .stdin_bytes = "a"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.keys_read, 1);
    std::string message = refusal;
    message.replace(message.find("%s"), 2, c.args[0]);
    EXPECT_EQ(run.out, message);
    EXPECT_EQ(dir.read("!ZAPSUB.TMP"), text);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"!ZAPSUB.TMP", "SAME.TMP"}));
  }
  ScratchDir dir;
  dir.write("!ZAPSUB.TMP", text);
  ToolRun quiet = run_tool(dir.path(), {.args = {"!ZAPSUB.TMP", "0", "g"}});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(dir.read("!ZAPSUB.TMP"), "only copy");
}

// A reader that went away fails the write; the run still ends as it would.
TEST(RunFlow, AClosedPipeOnStandardOutputEndsNothingEarly) {
  ScratchDir dir;
  prepare(dir);
  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT"}, .closed_pipe_out = true});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(result_file(dir), record("LETTER.TXT", 950, 1));
}

TEST(RunFlow, FilesTooLargeForTheEditorsNumbersAreRefused) {
  ScratchDir dir;
  dir.write("BIG.TXT", "");
  ASSERT_EQ(truncate(dir.at("BIG.TXT").c_str(), off_t{1} << 31), 0);
  ToolRun run = run_tool(dir.path(), {.args = {"BIG.TXT", "0"}});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "whoops ... BIG.TXT(?) file length?\n");
  EXPECT_EQ(comparable_errors(run.err),
            comparable_errors("\"stat\" error: Value too large for defined data type\n"));
  EXPECT_EQ(result_file(dir), record("file exists??? :(", -1, -1));
  struct stat info;
  ASSERT_EQ(stat(dir.at("BIG.TXT").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, off_t{1} << 31);
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"!ZAPSUB.TMP", "BIG.TXT"}));
}

TEST(ResultFile, ReplacesAnOldFileWhole) {
  ScratchDir dir;
  prepare(dir);
  dir.write("!ZAPSUB.TMP", std::string(5000, 'o'));
  run_tool(dir.path(), {.args = {"LETTER.TXT", "950"}});
  EXPECT_EQ(result_file(dir), record("ok", 0, 0));
}

TEST(ResultFile, ReplacesALinkRatherThanWritingThroughIt) {
  // Wine shows a POSIX link as its target and can only leave it alone (see
  // Windows.PosixLinksAreNeverDeletedOrReplacedThrough).
  if (!tool_is_native()) GTEST_SKIP() << "a POSIX symbolic link";
  ScratchDir dir;
  prepare(dir);
  ScratchDir elsewhere;
  elsewhere.write("precious", "keep me");
  ASSERT_EQ(symlink(elsewhere.at("precious").c_str(), dir.at("!ZAPSUB.TMP").c_str()), 0);
  run_tool(dir.path(), {.args = {"LETTER.TXT"}});
  EXPECT_EQ(elsewhere.read("precious"), "keep me");
  struct stat info;
  ASSERT_EQ(lstat(dir.at("!ZAPSUB.TMP").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(result_file(dir), record("LETTER.TXT", 950, 1));
}

TEST(ResultFile, FailureIsSaidAndLeavesNothingHalfWritten) {
  struct Fault {
    const char* what;
    bool folder_in_the_way;
    long file_size_limit;
  } faults[] = {{"a folder holds the name", true, -1}, {"the write fails", false, 32}};
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.what);
    ScratchDir dir;
    prepare(dir);
    if (fault.folder_in_the_way) mkdir(dir.at("!ZAPSUB.TMP").c_str(), 0755);
    ToolRun run =
        run_tool(dir.path(), {.args = {"LETTER.TXT", "950"}, .file_size_limit = fault.file_size_limit});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "whoops ... no !ZAPSUB.TMP ?!?\n");
    std::vector<std::string> expected = {"DOCS", "EMPTY.TXT", "GONE.&1A", "LETTER.TXT", "NOTE.&1a"};
    if (fault.folder_in_the_way) expected.insert(expected.begin(), "!ZAPSUB.TMP");
    EXPECT_EQ(dir.list(), expected);
  }
}

// The final record's rename failing alone, the claim made: the record goes
// in place into the claimed file. Where it cannot be written there either,
// the claim goes, and only then is the editor told there is none.
TEST(ResultFile, AFinalRecordThatCannotBeRenamedLeavesNoClaim) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  // An empty file's size report carries its name twice: with a long name
  // it is longer than the claim, so that writes past the claim's length
  // fail the final record alone.
  const std::string name = std::string(120, 'n') + ".TXT";
  const std::string claim = record("interrupted :(", -1, -1);
  struct Case {
    const char* what;
    std::string faults;
    std::string out;
    std::string result;
  } cases[] = {
      {"the rename fails", "rename@.zapsub", name + " size on disk: 0", record(name, 0, 1)},
      {"the rename and every longer write fail",
       "rename@.zapsub,write-past@" + std::to_string(claim.size()),
       "whoops ... no !ZAPSUB.TMP ?!?\n" + name + " size on disk: 0", kNoResult},
  };
  ASSERT_GT(record(name, 0, 1).size(), claim.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write(name, "");
    ToolRun run = run_tool(dir.path(), {.args = {name}, .faults = c.faults});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(result_file(dir), c.result);
    std::vector<std::string> left = {name};
    if (c.result != kNoResult) left.insert(left.begin(), "!ZAPSUB.TMP");
    EXPECT_EQ(dir.list(), left);
  }
}

// Where another program has put a file of its own under the result file's
// name while the run worked, and the final record cannot be renamed over
// it, the record goes nowhere else: the run says that the editor would not
// run its record, and the other file stays as it is.
TEST(ResultFile, AFinalRecordGoesNowhereButUnderTheName) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  ScratchDir dir;
  ScratchDir control;
  dir.write("LETTER.TXT", letter());
  const std::string pause = control.at("paused");
  RunningTool run(dir.path(), {.args = {"LETTER.TXT", "0"}, .stdin_bytes = "x",
                               .faults = "rename@.zapsub,pause-at-fsync@" + pause});
  ASSERT_TRUE(wait_for_file(pause));
  dir.write("OTHER", "another program's file");
  ASSERT_EQ(rename(dir.at("OTHER").c_str(), dir.at("!ZAPSUB.TMP").c_str()), 0);
  // Every later flush goes on at once.
  std::atomic<bool> finished = false;
  std::thread go_on([&] {
    while (!finished) {
      unlink(pause.c_str());
      usleep(1000);
    }
  });
  ToolRun done = run.finish();
  finished = true;
  go_on.join();
  EXPECT_EQ(done.status, 255);
  EXPECT_NE(done.out.find("!ZAPSUB.TMP could not take this run's record"), std::string::npos)
      << done.out;
  EXPECT_EQ(dir.read("!ZAPSUB.TMP"), "another program's file");
  EXPECT_EQ(dir.read("LETTER.TXT"), letter());
}

// Where the final record can be written neither beside the name nor in
// place, and the name cannot even be looked at to clear it, the run cannot
// tell what the editor would find there, and says that it would run an
// earlier record; what it left there begins with a 0x1A, which runs
// nothing.
TEST(ResultFile, ANameThatCannotBeClearedIsSaid) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  const std::string name = std::string(120, 'n') + ".TXT";
  const std::string claim = record("interrupted :(", -1, -1);
  ScratchDir dir;
  dir.write(name, "");
  ToolRun run = run_tool(
      dir.path(), {.args = {name},
                   .faults = "rename@.zapsub,write-past@" + std::to_string(claim.size()) +
                             ",stat@ZAPSUB.TMP"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "whoops ... !ZAPSUB.TMP could not take this run's record: the editor would run an "
            "earlier one ?!?\n" +
                name + " size on disk: 0");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"!ZAPSUB.TMP", name}));
  EXPECT_EQ(dir.read("!ZAPSUB.TMP").substr(0, 1), "\x1A");
}

// Before its own work a run removes what killed runs of its user left, in
// the current folder and in the file's: a temporary of the tool's own
// whose process has ended. A live process's number, another user's file,
// a link, a folder and any other name stay; an old backup set aside is
// someone's text: it stays, and the run names it.
TEST(ResultFile, ARunSweepsWhatEndedRunsLeft) {
  const std::string dead = ".zapsub-99999999-0123456789abcdef.tmp";  // no such process
  const std::string set_aside = ".zapsub-99999999-0123456789abcdef.&1A";
  std::vector<std::string> kept = {".zapsub-99999999-0123456789abcdeg.tmp",
                                   ".zapsub-99999999-0123456789abcdef.tmpx",
                                   ".zapsub-x-0123456789abcdef.tmp",
                                   ".zapsub-099999999-0123456789abcdef.tmp",  // no run's number
                                   set_aside};
  // What may be someone's text stays whoever's it is; a dead run's is
  // named, a live one's is its own business.
  const std::string exchanged = ".zapsub-99999999-0123456789abcdef.prev";
  kept.push_back(exchanged);
  if (tool_is_native()) {
    kept.push_back(".zapsub-" + std::to_string(getpid()) + "-0123456789abcdef.tmp");
    kept.push_back(".zapsub-" + std::to_string(getpid()) + "-0123456789abcdef.&1A");
    kept.push_back(".zapsub-" + std::to_string(getpid()) + "-0123456789abcdef.prev");
  }
  ScratchDir here;
  ScratchDir data;
  data.write("LETTER.TXT", letter());
  for (const ScratchDir* dir : {&here, &data}) {
    dir->write(dead, "a record a killed run left");
    for (const std::string& name : kept) dir->write(name, "kept");
    mkdir(dir->at(".zapsub-99999999-1111111111111111.tmp").c_str(), 0755);
  }
  std::vector<std::string> left = kept;
  left.push_back(".zapsub-99999999-1111111111111111.tmp");
  OpenFile held_copy;
  if (tool_is_native()) {
    symlink(dead.c_str(), here.at(".zapsub-99999999-2222222222222222.tmp").c_str());
    left.push_back(".zapsub-99999999-2222222222222222.tmp");
    // A run that this one cannot see, in another numbering of processes,
    // holds its file locked while it writes it.
    here.write(".zapsub-99999999-5555555555555555.tmp", "a live run's copy");
    held_copy.reset(open(here.at(".zapsub-99999999-5555555555555555.tmp").c_str(), O_WRONLY));
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(held_copy.fd(), F_OFD_SETLK, &whole), 0);
    left.push_back(".zapsub-99999999-5555555555555555.tmp");
    // A second name of the user's file: its other name is someone's.
    here.write("NOTES", "the user's notes");
    ASSERT_EQ(link(here.at("NOTES").c_str(), here.at(".zapsub-99999999-4444444444444444.tmp").c_str()), 0);
    left.push_back(".zapsub-99999999-4444444444444444.tmp");
    left.push_back("NOTES");
    if (geteuid() == 0) {
      here.write(".zapsub-99999999-3333333333333333.tmp", "another user's");
      ASSERT_EQ(chown(here.at(".zapsub-99999999-3333333333333333.tmp").c_str(), 1234, 1234), 0);
      left.push_back(".zapsub-99999999-3333333333333333.tmp");
    }
  }
  std::sort(left.begin(), left.end());
  const std::string input = data.at("LETTER.TXT");
  ToolRun run = run_tool(here.path(), {.args = {input, "0"}});
  EXPECT_EQ(run.status, 0);
  // Named in the order the folders list them.
  const std::string backup_said = " is an old backup that an unfinished run set aside; it stays\n";
  const std::string exchange_said =
      " was left by an unfinished run as it gave a file its repair: it holds the repair, the "
      "original or a save of another program's; it stays\n";
  for (const std::string& said :
       {set_aside + backup_said, exchanged + exchange_said, data.at(set_aside) + backup_said,
        data.at(exchanged) + exchange_said}) {
    EXPECT_NE(run.out.find("whoops ... " + said), std::string::npos) << said;
  }
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 4) << run.out;
  EXPECT_EQ(result_file(here), record(input, 947, 0));
  std::vector<std::string> in_here = here.list();
  std::erase(in_here, "!ZAPSUB.TMP");
  EXPECT_EQ(in_here, left);
  std::vector<std::string> in_data = data.list();
  std::erase(in_data, "LETTER.TXT");
  std::vector<std::string> data_left = kept;
  data_left.push_back(".zapsub-99999999-1111111111111111.tmp");
  std::sort(data_left.begin(), data_left.end());
  EXPECT_EQ(in_data, data_left);
  EXPECT_EQ(data.read(set_aside), "kept");
}
