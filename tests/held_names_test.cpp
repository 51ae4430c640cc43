// End-to-end runs in which names change hands while the repair works, and
// on file systems whose names, times and links differ from the ordinary:
// the run works on what it opened, or fails; no name ends up holding
// another file's text.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "repair/strip_copy.h"
#include "tests/samples.h"
#include "tests/scratch_mount.h"
#include "tests/tool_runner.h"

namespace {

// Another user's text, in capitals.
std::string other_text() {
  std::string text = text_with_marks(700, {10, 500});
  for (char& byte : text) {
    if (byte != '\x1A') byte = static_cast<char>(byte - 'a' + 'A');
  }
  return text;
}

using Names = std::vector<std::string>;

const char kChanged[] = "\"stat\" error: the file changed while it was copied\n";

std::string link_target(const std::string& path) {
  char target[4096];
  ssize_t length = readlink(path.c_str(), target, sizeof target);
  return length < 0 ? "(no link)" : std::string(target, static_cast<std::size_t>(length));
}

// LETTER.TXT, and another file, one the user may not even read.
void letter_beside_another(const ScratchDir& dir) {
  dir.write("LETTER.TXT", letter());
  dir.write("OTHER.TXT", other_text());
}

// The letter's name given to a link to the other file.
void letter_given_to_a_link(const ScratchDir& dir) {
  rename(dir.at("LETTER.TXT").c_str(), dir.at("LETTER.OLD").c_str());
  symlink("OTHER.TXT", dir.at("LETTER.TXT").c_str());
}

// The link keeps the name, and both files are as they were.
void letter_left_to_the_link(const ScratchDir& dir) {
  EXPECT_EQ(link_target(dir.at("LETTER.TXT")), "OTHER.TXT");
  EXPECT_EQ(dir.read("OTHER.TXT"), other_text());
  EXPECT_EQ(dir.read("LETTER.OLD"), letter());
}

// Hands a name to something else while the run is held in its flush.
TEST(HeldNames, NamesSwappedDuringTheCopyNeverLeadToAnotherFile) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  struct Case {
    const char* what;
    std::function<void(const ScratchDir&)> prepare;
    std::vector<std::string> args;
    std::function<void(const ScratchDir&)> swap;
    int status;
    const char* err;
    std::function<void(const ScratchDir&)> check;
    const char* held_at = "pause-at-fsync";
  } cases[] = {
      // The run repairs the file it opened, where it lies; the file the link
      // leads to now is not touched.
      {"a link pointed at another file",
       [](const ScratchDir& dir) {
         dir.write("A.TXT", letter());
         dir.write("B.TXT", other_text());
         symlink("A.TXT", dir.at("CUR.TXT").c_str());
       },
       {"CUR.TXT", "0", "k"},
       [](const ScratchDir& dir) {
         unlink(dir.at("CUR.TXT").c_str());
         symlink("B.TXT", dir.at("CUR.TXT").c_str());
       },
       0, "",
       [](const ScratchDir& dir) {
         EXPECT_EQ(dir.read("A.TXT"), without_marks(letter()));
         EXPECT_EQ(dir.read("CUR.&1A"), letter());
         EXPECT_EQ(dir.read("B.TXT"), other_text());
         EXPECT_EQ(link_target(dir.at("CUR.TXT")), "B.TXT");
       }},
      // The run works in the folder it opened; the folder now at that path,
      // and the only old copy of another text in it, stay as they were.
      {"the folder replaced by a link to another",
       [](const ScratchDir& dir) {
         mkdir(dir.at("sub").c_str(), 0755);
         mkdir(dir.at("other").c_str(), 0755);
         dir.write("sub/L.TXT", letter());
         dir.write("sub/L.&1A", "an earlier backup");
         dir.write("other/L.TXT", other_text());
         dir.write("other/L.&1A", "the only old copy of another text");
       },
       {"sub/L.TXT", "0", "k"},
       [](const ScratchDir& dir) {
         rename(dir.at("sub").c_str(), dir.at("sub.moved").c_str());
         symlink("other", dir.at("sub").c_str());
       },
       0, "",
       [](const ScratchDir& dir) {
         EXPECT_EQ(dir.read("sub.moved/L.TXT"), without_marks(letter()));
         EXPECT_EQ(dir.read("sub.moved/L.&1A"), letter());
         EXPECT_EQ(dir.read("other/L.TXT"), other_text());
         EXPECT_EQ(dir.read("other/L.&1A"), "the only old copy of another text");
       }},
      // The name now leads elsewhere: the run ends, and the link stays one.
      {"the file replaced by a link",
       [](const ScratchDir& dir) {
         dir.write("LETTER.TXT", letter());
         dir.write("OTHER.TXT", other_text());
       },
       {"LETTER.TXT", "0", "k"},
       [](const ScratchDir& dir) {
         rename(dir.at("LETTER.TXT").c_str(), dir.at("LETTER.OLD").c_str());
         symlink("OTHER.TXT", dir.at("LETTER.TXT").c_str());
       },
       255, kChanged,
       [](const ScratchDir& dir) {
         EXPECT_EQ(link_target(dir.at("LETTER.TXT")), "OTHER.TXT");
         EXPECT_EQ(dir.read("OTHER.TXT"), other_text());
         EXPECT_EQ(dir.read("LETTER.OLD"), letter());
         EXPECT_FALSE(dir.exists("LETTER.&1A"));
       }},
      // Between the run's look at the file and its open, the name is given
      // to a link to another file, one the user may not even read: the run
      // measured one file and would repair another, so it ends.
      {"the file replaced by a link before it was opened", letter_beside_another, {"LETTER.TXT", "0"},
       letter_given_to_a_link, 255, kChanged, letter_left_to_the_link, "pause-after-stat"},
      // A link put in the file's place in the last instant, at the final
      // rename itself: the exchange of the two names shows it, and gives it
      // its name back.
      {"the file replaced by a link at the final rename", letter_beside_another,
       {"LETTER.TXT", "0"}, letter_given_to_a_link, 255, kChanged, letter_left_to_the_link,
       "pause-at-exchange"},
      // Another file takes the name while the backup is made (another
      // program's repair, say): the run ends, and the backup it made stays,
      // since it is the only name the original has left.
      {"the file replaced while its backup is made",
       [](const ScratchDir& dir) { dir.write("LETTER.TXT", letter()); },
       {"LETTER.TXT", "0", "k"},
       [](const ScratchDir& dir) {
         dir.write("NEWER.TXT", without_marks(letter()));
         rename(dir.at("NEWER.TXT").c_str(), dir.at("LETTER.TXT").c_str());
       },
       255, kChanged,
       [](const ScratchDir& dir) {
         EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
         EXPECT_EQ(dir.read("LETTER.&1A"), letter());
       },
       "pause-at-backup-link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ScratchDir control;
    c.prepare(dir);
    std::string pause = control.at("paused");
    RunningTool run(dir.path(), {.args = c.args,
                                 .stdin_bytes = "x",
                                 .faults = std::string(c.held_at) + "@" + pause});
    ASSERT_TRUE(wait_for_file(pause));
    c.swap(dir);
    unlink(pause.c_str());
    ToolRun done = run.finish();
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.err, c.err);
    c.check(dir);
    for (const std::string& name : dir.list()) EXPECT_FALSE(name.starts_with(".zapsub-")) << name;
  }
}

// Where the name that changed at the final rename cannot be given back, the
// run says where each file now stands, and the editor is told where the
// file found under the name is: the repair has the name, and nothing is
// lost or removed.
TEST(HeldNames, ANameThatCannotBeGivenBackIsSaid) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  ScratchDir dir;
  ScratchDir control;
  letter_beside_another(dir);
  std::string pause = control.at("paused");
  RunningTool run(dir.path(), {.args = {"LETTER.TXT", "0"},
                               .stdin_bytes = "x",
                               .faults = "pause-at-exchange@" + pause + ",rename@.zapsub-#2"});
  ASSERT_TRUE(wait_for_file(pause));
  letter_given_to_a_link(dir);
  unlink(pause.c_str());
  ToolRun done = run.finish();
  EXPECT_EQ(done.status, 255);
  Names left = dir.list();
  ASSERT_EQ(left.size(), 5u);  // sorted: the result file, the link's new name, and the three
  const std::string link_now = left[1];
  EXPECT_EQ(link_now.rfind(".zapsub-", 0), 0u) << link_now;
  EXPECT_EQ(done.out, "whoops ... LETTER.TXT changed as it took the repair, which now has its "
                      "name; what stood there is now " + link_now + "\n");
  EXPECT_EQ(done.err, "\"rename\" error: Input/output error\n");
  EXPECT_EQ(result_file(dir), record(link_now, -1, -1));
  EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
  EXPECT_EQ(link_target(dir.at(link_now)), "OTHER.TXT");
  EXPECT_EQ(dir.read("OTHER.TXT"), other_text());
  EXPECT_EQ(dir.read("LETTER.OLD"), letter());
}

// A program that holds the file open for writing, or mapped so that it may
// write through the mapping, could edit it during the copy without moving
// its times: the run leaves the file to it. Where no lease can be had, such
// a program is looked for among the processes; one that only reads is no
// writer.
TEST(HeldNames, AFileHeldForWritingIsInUse) {
  if (!tool_is_native()) GTEST_SKIP() << "the Windows build tests its held files on its own";
  struct Case {
    const char* what;
    int flags;    // how the other program opens the file
    bool mapped;  // and then maps it shared, as it opened it, and closes it
    const char* faults;
    bool in_use;
  } cases[] = {
      {"open for writing", O_RDWR, false, "", true},
      {"mapped writable", O_RDWR, true, "", true},
      {"open for appending, no lease", O_WRONLY | O_APPEND, false, "nolease", true},
      {"mapped writable, no lease", O_RDWR, true, "nolease", true},
      {"open for reading, no lease", O_RDONLY, false, "nolease", false},
      {"mapped to read, no lease", O_RDONLY, true, "nolease", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    int fd = open(dir.at("LETTER.TXT").c_str(), c.flags);
    ASSERT_GE(fd, 0);
    void* bytes = MAP_FAILED;
    if (c.mapped) {
      int access = c.flags == O_RDONLY ? PROT_READ : PROT_READ | PROT_WRITE;
      bytes = mmap(nullptr, 4096, access, MAP_SHARED, fd, 0);
      ASSERT_NE(bytes, MAP_FAILED);
      close(fd);  // the mapping alone holds it
      fd = -1;
    }
    ToolRun run = run_tool(dir.path(),
                           {.args = {"LETTER.TXT", "0", "k"}, .stdin_bytes = "x", .faults = c.faults});
    if (bytes != MAP_FAILED) munmap(bytes, 4096);
    if (fd >= 0) close(fd);
    if (!c.in_use) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
      continue;
    }
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "whoops ... LETTER.TXT is in use by another program; it is unchanged\n");
    EXPECT_EQ(run.err, "\"lease\" error: Resource temporarily unavailable\n");
    EXPECT_EQ(result_file(dir), record("LETTER.TXT", -1, -1));
    EXPECT_EQ(dir.read("LETTER.TXT"), letter());
    EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
  }
}

// Where no writer can be told of (a file system without leases) nor seen
// (another user's program), the file's bytes are compared whatever its
// times say: an edit through a mapping whose page is dirty already moves
// neither of them.
TEST(HeldNames, AnEditThroughAMappingIsSeenWithoutALease) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  ScratchDir dir;
  ScratchDir control;
  dir.write("LETTER.TXT", letter());
  int fd = open(dir.at("LETTER.TXT").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  auto* bytes = static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(bytes, MAP_FAILED);
  std::string edited = letter();
  bytes[1] = edited[1] = 'Y';  // the page is dirty from here on
  const struct timespec long_ago[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(futimens(fd, long_ago), 0);
  std::string pause = control.at("paused");
  RunningTool run(dir.path(), {.args = {"LETTER.TXT", "0"},
                               .stdin_bytes = "x",
                               .faults = "nolease,hidden-writers,pause-at-fsync@" + pause});
  ASSERT_TRUE(wait_for_file(pause));
  struct stat before;
  ASSERT_EQ(fstat(fd, &before), 0);
  bytes[1] = edited[1] = 'Z';
  struct stat after;
  ASSERT_EQ(fstat(fd, &after), 0);
  // What makes the edit hard to see: its times stay as they were.
  EXPECT_EQ(after.st_mtim.tv_sec, 946684800);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  unlink(pause.c_str());
  ToolRun done = run.finish();
  munmap(bytes, 4096);
  close(fd);
  EXPECT_EQ(done.status, 255);
  EXPECT_EQ(done.err, kChanged);
  EXPECT_EQ(dir.read("LETTER.TXT"), edited);
  EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
}

// Without a lease the bytes compared after the copy are those the copy
// made the repair from. Where the clone is refused and the copy reads the
// clean start again (its first 0x1A is past the look's first read), an
// edit made through a mapping between the look and the copy, and undone
// before the last comparison, moves no time and leaves the file as the
// look read it: only the copy's own reads show it.
TEST(HeldNames, AnEditUndoneBeforeTheComparisonIsSeen) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  const std::size_t mib = std::size_t{1} << 20;
  std::string not_here;
  for (const char* kind : {"ext4", "tmpfs"}) {
    ScratchMount volume(kind);
    if (!volume.mounted()) {
      not_here += volume.why_not() + "; ";
      continue;
    }
    SCOPED_TRACE(kind);
    ScratchDir control;
    // The look's one read fills the copy's buffer; the first mark is past it.
    const std::size_t size = kCopyBufferSize + mib;
    std::string original = text_with_marks(size, {kCopyBufferSize + mib / 2, size - 10});
    volume.write("LETTER.TXT", original);
    int fd = open(volume.at("LETTER.TXT").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    auto* bytes = static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(bytes, MAP_FAILED);
    bytes[1] = original[1] = 'Y';  // the page is dirty from here on
    const struct timespec long_ago[2] = {{946684800, 0}, {946684800, 0}};
    ASSERT_EQ(futimens(fd, long_ago), 0);
    struct stat before;
    ASSERT_EQ(fstat(fd, &before), 0);
    const std::string at_clone = control.at("at-clone");
    const std::string at_flush = control.at("at-flush");
    RunningTool run(volume.path(),
                    {.args = {"LETTER.TXT", "0"},
                     .stdin_bytes = "x",
                     .faults = "nolease,hidden-writers,pause-at-clone@" + at_clone +
                               ",pause-at-fsync@" + at_flush});
    ASSERT_TRUE(wait_for_file(at_clone));
    bytes[1] = 'Q';  // after the look, before the copy reads it
    unlink(at_clone.c_str());
    ASSERT_TRUE(wait_for_file(at_flush));
    bytes[1] = 'Y';  // back, after the copy, before the last comparison
    struct stat after;
    ASSERT_EQ(fstat(fd, &after), 0);
    // What makes the edit hard to see: the file's times stay as they were.
    EXPECT_EQ(after.st_mtim.tv_sec, 946684800);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    unlink(at_flush.c_str());
    ToolRun done = run.finish();
    munmap(bytes, 4096);
    close(fd);
    EXPECT_EQ(done.status, 255);
    EXPECT_EQ(done.err, kChanged);
    EXPECT_TRUE(volume.read("LETTER.TXT") == original);
    Names left = volume.list();
    std::erase(left, "lost+found");
    EXPECT_EQ(left, (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
  }
  if (!not_here.empty()) GTEST_SKIP() << not_here;
}

// A run that finds no byte to drop, as the editor's macro run twice does,
// leaves the file and its backup as they are, and names no backup in its
// record: it made none.
TEST(HeldNames, ASecondRunChangesNothing) {
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  ASSERT_EQ(run_tool(dir.path(), {.args = {"LETTER.TXT", "100", "k"}}).status, 0);
  struct stat before;
  ASSERT_EQ(stat(dir.at("LETTER.TXT").c_str(), &before), 0);
  ToolRun again = run_tool(dir.path(), {.args = {"LETTER.TXT", "100", "k"}});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(result_file(dir), record("LETTER.TXT", 947, 0));
  EXPECT_EQ(dir.read("LETTER.&1A"), letter());
  EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
  struct stat after;
  ASSERT_EQ(stat(dir.at("LETTER.TXT").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.&1A", "LETTER.TXT"}));

  // Without a backup yet, a copy of the file becomes it, the file stays
  // where it is, and the record names the backup.
  dir.write("CLEAN.TXT", "no marks in here at all\n");
  ToolRun clean = run_tool(dir.path(), {.args = {"CLEAN.TXT", "0", "k"}});
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(result_file(dir), record("CLEAN.&1A", 24, 0));
  EXPECT_EQ(dir.read("CLEAN.&1A"), "no marks in here at all\n");
  EXPECT_EQ(dir.read("CLEAN.TXT"), "no marks in here at all\n");
  if (tool_is_native()) {
    struct stat file;
    struct stat backup;
    ASSERT_EQ(stat(dir.at("CLEAN.TXT").c_str(), &file), 0);
    ASSERT_EQ(stat(dir.at("CLEAN.&1A").c_str(), &backup), 0);
    EXPECT_NE(backup.st_ino, file.st_ino);
    EXPECT_EQ(file.st_nlink, 1u);
  }
}

// With k, a backup's name that leads to the file, in either direction, is no
// backup of it; without k no backup is made, and the file is repaired
// behind its link.
TEST(HeldNames, ABackupNameLinkedToTheFileIsNoBackup) {
  if (!tool_is_native()) GTEST_SKIP() << "POSIX links";
  const std::string refusal = "whoops ... LETTER.TXT would be its own backup LETTER.&1A; nothing done\n";
  struct Case {
    const char* what;
    const char* link_name;
    const char* link_target;
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {"the file is a link to the backup's name", "LETTER.TXT", "LETTER.&1A",
       {"LETTER.TXT", "0", "k"}, 255, refusal},
      {"the backup's name is a link to the file", "LETTER.&1A", "LETTER.TXT",
       {"LETTER.TXT", "0", "k"}, 255, refusal},
      {"no backup asked for", "LETTER.TXT", "LETTER.&1A", {"LETTER.TXT", "0"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write(c.link_target, letter());
    ASSERT_EQ(symlink(c.link_target, dir.at(c.link_name).c_str()), 0);
    ToolRun run = run_tool(dir.path(), {.args = c.args, .stdin_bytes = "x"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(link_target(dir.at(c.link_name)), c.link_target);
    EXPECT_EQ(dir.read(c.link_target), c.status == 0 ? without_marks(letter()) : letter());
  }
}

// An edit during the copy that leaves the size and sets the time back, on
// a file system whose times keep whole seconds and on exFAT, which has no
// exchange of names (the look after the copy is the last one there): where
// the run watches for writers, a program that opens the file to write is
// told of; where it can neither watch (leases refused, as a file system
// without them does) nor see the writer (another user's), the bytes are
// compared. (A program that has the file open for writing from before
// makes the run refuse at once: AFileHeldForWritingIsInUse.) The same
// holds for the backup copy that 'k' makes of a file with nothing to drop:
// it is checked as the repaired copy is, and goes where the file changed.
TEST(HeldNames, AnEditInTheSameSecondIsSeen) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  std::string not_here;
  for (const char* kind : {"ext4-128", "exfat"}) {
    ScratchMount volume(kind);
    if (!volume.mounted()) {
      not_here += volume.why_not() + "; ";
      continue;
    }
    for (bool nothing_to_drop : {false, true})
    for (bool writer_opens_meanwhile : {true, false}) {
      SCOPED_TRACE(std::string(kind) +
                   (nothing_to_drop ? ", the backup copy of a file with nothing to drop" : "") +
                   (writer_opens_meanwhile ? ": a writer that opens the file meanwhile"
                                           : ": an unseen writer from before, and no leases"));
      ScratchDir control;
      const std::string text = nothing_to_drop ? text_with_marks(950, {}) : letter();
      const std::vector<std::string> args =
          nothing_to_drop ? std::vector<std::string>{"LETTER.TXT", "0", "k"}
                          : std::vector<std::string>{"LETTER.TXT", "0"};
      volume.write("LETTER.TXT", text);
      struct stat before;
      ASSERT_EQ(stat(volume.at("LETTER.TXT").c_str(), &before), 0);
      const std::string path = volume.at("LETTER.TXT");
      // The edit: the same size, and the time it had, as an edit within its
      // second looks.
      auto edit = [&path, &before](int fd) {
        if (pwrite(fd, "EDIT", 4, 100) != 4) return false;
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        return futimens(fd, times) == 0;
      };
      int held_from_before = writer_opens_meanwhile ? -1 : open(path.c_str(), O_WRONLY);
      std::string pause = control.at("paused");
      RunningTool run(volume.path(),
                      {.args = args,
                       .stdin_bytes = "x",
                       .faults = std::string(writer_opens_meanwhile ? "" : "nolease,hidden-writers,") +
                                 "pause-at-fsync@" + pause});
      ASSERT_TRUE(wait_for_file(pause));
      if (writer_opens_meanwhile) {
        // Another program: its open waits until the run lets the file go.
        OwnedProcess writer;
        if (writer.fork_child() == 0) {
          int fd = open(path.c_str(), O_WRONLY);
          _exit(fd >= 0 && edit(fd) && close(fd) == 0 ? 0 : 1);
        }
        // The run goes on once the writer has asked for the file: the system
        // shows the run's lease as breaking.
        bool asked = false;
        for (int look = 0; look < 10000 && !asked; ++look) {
          asked = read_file("/proc/locks").find("BREAKING") != std::string::npos;
          if (!asked) usleep(1000);
        }
        EXPECT_TRUE(asked);
        unlink(pause.c_str());
        ToolRun done = run.finish();
        EXPECT_EQ(done.status, 255);
        EXPECT_EQ(done.err, kChanged);
        int status = writer.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      } else {
        ASSERT_GE(held_from_before, 0);
        ASSERT_TRUE(edit(held_from_before));
        unlink(pause.c_str());
        ToolRun done = run.finish();
        close(held_from_before);
        EXPECT_EQ(done.status, 255);
        EXPECT_EQ(done.err, kChanged);
      }
      std::string edited = text;
      edited.replace(100, 4, "EDIT");
      EXPECT_EQ(volume.read("LETTER.TXT"), edited);
      Names left = volume.list();
      std::erase(left, "lost+found");
      EXPECT_EQ(left, (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
      for (const std::string& name : left) unlink(volume.at(name).c_str());
    }
  }
  if (!not_here.empty()) GTEST_SKIP() << not_here;
}

// The result file that the editor will run is this run's, or none: an
// earlier one that cannot be removed is written anew in place where it is
// the user's own file of one name, and refuses the run where it is not.
TEST(HeldNames, AnEarlierResultFileIsWrittenInPlaceOrRefusesTheRun) {
  if (!tool_is_native()) GTEST_SKIP() << "POSIX owners and permission bits";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as other users";
  const std::string refused =
      "whoops ... !ZAPSUB.TMP of an earlier run cannot be replaced: the editor must not run it; "
      "nothing done\n";
  struct Case {
    const char* what;
    mode_t folder_mode;
    uid_t result_owner;
    bool second_name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::string result;  // what !ZAPSUB.TMP holds afterwards
    bool repaired;
  } cases[] = {
      {"another user's, in a shared sticky folder", 01777, 1234, false, {"data/LETTER.TXT", "0"},
       255, refused,
       "\"unlink\" error: Operation not permitted\n\"open\" error: Operation not permitted\n",
       "an earlier report", false},
      {"the user's own, in a folder it may not write", 0555, 4321, false, {"data/LETTER.TXT", "0"},
       0, "", "", record("data/LETTER.TXT", 947, 0), true},
      {"the user's own with a second name", 0555, 4321, true, {"data/LETTER.TXT", "0"}, 255,
       refused, "\"unlink\" error: Permission denied\n\"open\" error: Too many links\n",
       "an earlier report", false},
      // The usage ending writes its record by the same rules.
      {"the user's own, and no arguments", 0555, 4321, false, {}, 255,
       "syntax: zapsub\b\b\b\b in_file", "", record("syntax error", -1, -1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir bin;
    chmod(bin.path().c_str(), 0755);
    bin.write("zapsub", read_file(ZAPSUB_BINARY));
    chmod(bin.at("zapsub").c_str(), 0755);
    ScratchDir dir;
    mkdir(dir.at("data").c_str(), 0755);
    chown(dir.at("data").c_str(), 4321, 4321);
    dir.write("data/LETTER.TXT", letter());
    chown(dir.at("data/LETTER.TXT").c_str(), 4321, 4321);
    chmod(dir.at("data/LETTER.TXT").c_str(), 0644);
    dir.write("!ZAPSUB.TMP", "an earlier report");
    chown(dir.at("!ZAPSUB.TMP").c_str(), c.result_owner, c.result_owner);
    if (c.second_name) link(dir.at("!ZAPSUB.TMP").c_str(), dir.at("EARLIER.TMP").c_str());
    chmod(dir.path().c_str(), c.folder_mode);
    ToolRun run = run_tool(dir.path(), {.args = c.args,
                                        .stdin_bytes = "x",
                                        .run_as_user = 4321,
                                        .binary = bin.at("zapsub")});
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.keys_read, c.status == 0 ? 0 : 1);
    EXPECT_EQ(run.out.substr(0, c.out.size()), c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(dir.read("!ZAPSUB.TMP"), c.result);
    EXPECT_EQ(dir.read("data/LETTER.TXT"), c.repaired ? without_marks(letter()) : letter());
    Names left = dir.list();
    std::erase(left, "EARLIER.TMP");
    EXPECT_EQ(left, (Names{"!ZAPSUB.TMP", "data"}));
  }
}


// A folder that lets no entry go (chattr +a) would keep every file the run
// made there: the file's or the backup's folder refuses the repair before
// anything is made, and in the current folder the result file is written
// in place or not at all.
TEST(HeldNames, AnAppendOnlyFolderKeepsNothingOfTheRun) {
  if (!tool_is_native()) GTEST_SKIP() << "a mount of this machine's";
  ScratchMount volume("ext4");
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  mkdir(volume.at("held").c_str(), 0755);
  volume.write("held/LETTER.TXT", letter());
  volume.write("LETTER.TXT", letter());
  ASSERT_TRUE(set_file_flag(volume.at("held"), FS_APPEND_FL, true));
  ToolRun refused = run_tool(volume.path(), {.args = {"held/LETTER.TXT", "0", "k"}, .stdin_bytes = "x"});
  ToolRun no_report = run_tool(volume.at("held"), {.args = {"../LETTER.TXT", "0"}});
  volume.write("held/!ZAPSUB.TMP", "an earlier report");
  volume.write("OTHER.TXT", letter());
  ToolRun in_place = run_tool(volume.at("held"), {.args = {"../OTHER.TXT", "0"}});
  Names held = list_folder(volume.at("held"));
  ASSERT_TRUE(set_file_flag(volume.at("held"), FS_APPEND_FL, false));

  EXPECT_EQ(refused.status, 255);
  EXPECT_EQ(refused.out, "whoops ... couldn't write held/LETTER.TXT anew; it is unchanged\n");
  EXPECT_EQ(refused.err,
            "\"open\" error: the folder is append-only: it lets no file be replaced, and keeps "
            "what is made\n");
  EXPECT_EQ(volume.read("held/LETTER.TXT"), letter());
  EXPECT_EQ(no_report.status, 0);
  EXPECT_EQ(no_report.out, "whoops ... no !ZAPSUB.TMP ?!?\n");
  EXPECT_EQ(volume.read("LETTER.TXT"), without_marks(letter()));
  EXPECT_EQ(in_place.status, 0);
  EXPECT_EQ(in_place.out, "");
  EXPECT_EQ(volume.read("OTHER.TXT"), without_marks(letter()));
  EXPECT_EQ(volume.read("held/!ZAPSUB.TMP"), record("../OTHER.TXT", 947, 0));
  EXPECT_EQ(held, (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
}

// Names of the tool's own planted ahead for the run's process number (by
// another user of a shared folder, say) block nothing: the names carry bits
// no one can guess. The planted files are left as they are.
TEST(HeldNames, PlantedNamesOfTheToolsOwnBlockNothing) {
  if (!tool_is_native()) GTEST_SKIP() << "a POSIX shell that becomes the tool";
  ScratchDir bin;
  // The shell's number is the tool's once it has become the tool.
  bin.write("zapsub",
            "#!/bin/sh\n"
            "i=0\n"
            "while [ $i -lt 100 ]; do\n"
            "  : > .zapsub-$$-$i.tmp; : > .zapsub-$$-$i.'&1A'; i=$((i + 1))\n"
            "done\n"
            "exec '" + std::string(ZAPSUB_BINARY) + "' \"$@\"\n");
  chmod(bin.at("zapsub").c_str(), 0755);
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  dir.write("LETTER.&1A", "from an earlier run");
  ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "0", "k"},
                                      .stdin_bytes = "x",
                                      .binary = bin.at("zapsub")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
  EXPECT_EQ(dir.read("LETTER.&1A"), letter());
  EXPECT_EQ(result_file(dir), record("LETTER.&1A", 947, 0));
  Names planted = dir.list();
  std::erase_if(planted, [](const std::string& name) { return !name.starts_with(".zapsub-"); });
  EXPECT_EQ(planted.size(), 200u);
  for (const std::string& name : planted) EXPECT_EQ(dir.read(name), "") << name;
}

// A result file written in place whose write fails part-way starts with a
// 0x1A, where the editor stops reading: it runs nothing, never half a
// record.
TEST(HeldNames, AResultFileWrittenInPlaceIsWholeOrEmpty) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  // An append-only folder takes the result file in place for root too, so
  // the run needs no other user (whom the fault library's folder may not
  // let read it).
  ScratchMount volume("ext4");
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  mkdir(volume.at("held").c_str(), 0755);
  volume.write("held/!ZAPSUB.TMP", "an earlier report that the editor would run");
  ASSERT_TRUE(set_file_flag(volume.at("held"), FS_APPEND_FL, true));
  ToolRun run = run_tool(volume.at("held"),
                         {.args = {"MISSING.TXT", "0"}, .stdin_bytes = "x", .faults = "write-past@40"});
  const std::string left = volume.read("held/!ZAPSUB.TMP");
  ASSERT_TRUE(set_file_flag(volume.at("held"), FS_APPEND_FL, false));
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out,
            "whoops ... no !ZAPSUB.TMP ?!?\n"
            "whoops ... MISSING.TXT(?) file length?\n");
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left[0], '\x1A');
}

// A current folder on a read-only file system, with no earlier result
// file: nothing there for the editor to take for this run's, so the run
// goes on, and says it could leave none.
TEST(HeldNames, AReadOnlyCurrentFolderWithoutAnEarlierResultFile) {
  if (!tool_is_native()) GTEST_SKIP() << "a mount of this machine's";
  ScratchMount volume("tmpfs", "1m");
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  ASSERT_EQ(mount(nullptr, volume.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  ScratchDir data;
  data.write("LETTER.TXT", letter());
  ToolRun run = run_tool(volume.path(), {.args = {data.at("LETTER.TXT"), "0"}, .stdin_bytes = "x"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "whoops ... no !ZAPSUB.TMP ?!?\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(data.read("LETTER.TXT"), without_marks(letter()));
  EXPECT_TRUE(list_folder(volume.path()).empty());
}

// A kill while the copy is written leaves nothing of it, where the file
// system has files without names.
TEST(HeldNames, AKillDuringTheCopyLeavesNothingBehind) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library and POSIX signals";
  ScratchDir dir;
  ScratchDir control;
  dir.write("LETTER.TXT", letter());
  std::string pause = control.at("paused");
  RunningTool run(dir.path(), {.args = {"LETTER.TXT", "0"},
                               .stdin_bytes = "x",
                               .faults = "pause-at-fsync@" + pause});
  ASSERT_TRUE(wait_for_file(pause));
  run.send_signal(SIGKILL);
  ToolRun done = run.finish();
  EXPECT_EQ(done.signal, SIGKILL);
  EXPECT_EQ(dir.read("LETTER.TXT"), letter());
  // The result file that the run put in place first tells of it.
  EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
  EXPECT_EQ(result_file(dir), record("interrupted :(", -1, -1));
}

// btrfs's no-copy-on-write flag can be set only while a file is empty: the
// new file gets it before its first byte.
TEST(HeldNames, KeepsTheNoCopyOnWriteFlag) {
  if (!tool_is_native()) GTEST_SKIP() << "a Linux file flag";
  ScratchMount volume("btrfs");
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  int fd = open(volume.at("LETTER.TXT").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  int flags = 0;
  ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  flags |= FS_NOCOW_FL;
  ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
  const std::string text = letter();
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  ASSERT_EQ(run_tool(volume.path(), {.args = {"LETTER.TXT", "0"}}).status, 0);
  EXPECT_EQ(volume.read("LETTER.TXT"), without_marks(letter()));
  fd = open(volume.at("LETTER.TXT").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  flags = 0;
  ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  close(fd);
  EXPECT_NE(flags & FS_NOCOW_FL, 0);
}

// In `folder`, whose names ignore case: another spelling of a kept backup
// is that backup, never repaired; another spelling of the result file is
// that file; the repaired file keeps the spelling the folder had for it.
void another_spelling_is_the_entry(const std::string& folder) {
  struct Case {
    const char* written;  // the file's name as the folder lists it
    std::vector<std::string> args;
    int status;
    std::string out;
    bool repaired;
  } cases[] = {
      {"x.&1a", {"x.&1a", "0", "k"}, 255,
       "whoops ... x.&1a would be its own backup x.&1A; nothing done\n", false},
      // Without k the file is still the backup of x.*, maybe the only
      // copy of its original: it is not repaired either.
      {"x.&1a", {"x.&1a", "0"}, 255,
       "whoops ... x.&1a would be its own backup x.&1A; nothing done\n", false},
      {"LETTER.&1A", {"letter.&1a", "0"}, 255,
       "whoops ... letter.&1a would be its own backup letter.&1A; nothing done\n", false},
      {"!zapsub.tmp", {"!zapsub.tmp", "70"}, 255,
       "whoops ... !zapsub.tmp is the result file !ZAPSUB.TMP; nothing done\n", false},
      // The repaired file keeps the spelling the folder had for it.
      {"LETTER.TXT", {"letter.txt", "0", "k"}, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    write_file(folder + "/" + c.written, letter());
    ToolRun run = run_tool(folder, {.args = c.args, .stdin_bytes = "x"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(read_file(folder + "/" + c.written), c.repaired ? without_marks(letter()) : letter());
    Names left = list_folder(folder);
    EXPECT_NE(std::find(left.begin(), left.end(), c.written), left.end());
    for (const std::string& name : left) unlink((folder + "/" + name).c_str());
  }
}

// exFAT through FUSE: names that ignore case, each spelling with a file
// number of its own, and one name for each file. The system says nothing
// of its case; the folder's listing does.
TEST(CaseFoldingVolume, AnotherSpellingOfTheFileIsNeitherItsBackupNorTheResultFile) {
  if (!tool_is_native()) GTEST_SKIP() << "a FUSE mount of this machine's";
  ScratchMount volume("exfat");
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  another_spelling_is_the_entry(volume.path());
}

// An ext4 folder with the casefold attribute, which the system names as
// one that folds case.
TEST(CaseFoldingVolume, AnExt4CasefoldFolderIsAskedAndFoldsCase) {
  if (!tool_is_native()) GTEST_SKIP() << "a mount of this machine's";
  ScratchMount volume("ext4-casefold");
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  const std::string folded = volume.at("folded");
  ASSERT_EQ(mkdir(folded.c_str(), 0755), 0);
  constexpr long kCasefold = 0x40000000;  // FS_CASEFOLD_FL
  ASSERT_TRUE(set_file_flag(folded, kCasefold, true));
  another_spelling_is_the_entry(folded);
}

// Where the volume has no exchange of names (exFAT through FUSE; the fault
// library's refusal of every flagged rename where FUSE cannot be mounted),
// the last look at the name comes after the volume's answer: a save that
// lands while the run waits on that answer is seen, and kept.
TEST(HeldNames, ASaveAtTheLastRenameWithoutAnExchangeIsKept) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  std::string not_here;
  for (const char* kind : {"exfat", ""}) {
    SCOPED_TRACE(*kind != '\0' ? kind : "the exchange refused");
    std::unique_ptr<ScratchMount> volume;
    ScratchDir scratch;
    if (*kind != '\0') {
      volume = std::make_unique<ScratchMount>(kind);
      if (!volume->mounted()) {
        not_here += volume->why_not() + "; ";
        continue;
      }
    }
    const std::string folder = volume ? volume->path() : scratch.path();
    ScratchDir control;
    write_file(folder + "/LETTER.TXT", letter());
    std::string pause = control.at("paused");
    std::string faults = std::string(volume ? "" : "noreplace-unsupported,") +
                         "pause-at-exchange@" + pause;
    RunningTool run(folder, {.args = {"LETTER.TXT", "0"}, .stdin_bytes = "x", .faults = faults});
    ASSERT_TRUE(wait_for_file(pause));
    // Another program saves the usual way: a new file renamed over the name.
    write_file(folder + "/SAVE.TMP", other_text());
    ASSERT_EQ(rename((folder + "/SAVE.TMP").c_str(), (folder + "/LETTER.TXT").c_str()), 0);
    unlink(pause.c_str());
    ToolRun done = run.finish();
    EXPECT_EQ(done.status, 255);
    EXPECT_EQ(done.err, kChanged);
    EXPECT_EQ(read_file(folder + "/LETTER.TXT"), other_text());
    EXPECT_EQ(list_folder(folder), (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
  }
  if (!not_here.empty()) GTEST_SKIP() << not_here;
}

// A save that lands between the exchange of the two names and their
// exchange back, once the run has found another file under the name: the
// save is another program's file, and stands whole under the name the run
// reports.
TEST(HeldNames, ASaveBetweenTheTwoExchangesIsKept) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  ScratchDir dir;
  ScratchDir control;
  letter_beside_another(dir);
  std::string first = control.at("first");
  std::string second = control.at("second");
  RunningTool run(dir.path(),
                  {.args = {"LETTER.TXT", "0"},
                   .stdin_bytes = "x",
                   .faults = "pause-at-exchange@" + first + ",pause-at-exchange-back@" + second});
  ASSERT_TRUE(wait_for_file(first));
  letter_given_to_a_link(dir);
  unlink(first.c_str());
  ASSERT_TRUE(wait_for_file(second));
  dir.write("SAVE.TMP", "saved in the last instant\n");
  ASSERT_EQ(rename(dir.at("SAVE.TMP").c_str(), dir.at("LETTER.TXT").c_str()), 0);
  unlink(second.c_str());
  ToolRun done = run.finish();
  EXPECT_EQ(done.status, 255);
  // The record names where the save stands now.
  const std::string result = result_file(dir);
  Names left = dir.list();
  std::string told;
  for (const std::string& name : left) {
    if (name.starts_with(".zapsub-") && result == record(name, -1, -1)) told = name;
  }
  ASSERT_NE(told, "") << result;
  EXPECT_EQ(dir.read(told), "saved in the last instant\n");
  EXPECT_EQ(link_target(dir.at("LETTER.TXT")), "OTHER.TXT");
  EXPECT_EQ(dir.read("OTHER.TXT"), other_text());
  EXPECT_EQ(dir.read("LETTER.OLD"), letter());
  EXPECT_EQ(done.out, "whoops ... LETTER.TXT changed twice as it took the repair: it has what "
                      "stood there again, and what was saved meanwhile is now " + told + "\n");
  EXPECT_EQ(done.err, "\"rename\" error: another program saved the file as its name was given "
                      "back\n");
  // A later run, of any file there, keeps the save where the record said
  // it is, and names it.
  ToolRun later = run_tool(dir.path(), {.args = {"OTHER.TXT"}});
  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(dir.read(told), "saved in the last instant\n");
  EXPECT_NE(later.out.find(told + " was left by an unfinished run"), std::string::npos)
      << later.out;
}

// An exFAT volume through FUSE that another user may reach (its mount
// point's parent opened to all), and a copy of the tool that user may run.
struct ExfatForAnotherUser {
  ScratchMount volume{"exfat", "", "allow_other,umask=0"};
  ScratchDir bin;
  bool reachable = false;

  ExfatForAnotherUser() {
    if (!volume.mounted()) return;
    const std::string parent = volume.path().substr(0, volume.path().rfind('/'));
    reachable = chmod(parent.c_str(), 0755) == 0 && chmod(bin.path().c_str(), 0755) == 0;
    bin.write("zapsub", read_file(ZAPSUB_BINARY));
    reachable = reachable && chmod(bin.at("zapsub").c_str(), 0755) == 0;
  }
};

// exFAT records no owners: through FUSE every file shows as root's, so a
// user's run clears what the user's killed runs left there too.
TEST(HeldNames, AUsersRunClearsItsKilledRunsFilesOnExfat) {
  if (!tool_is_native()) GTEST_SKIP() << "a FUSE mount of this machine's";
  if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  ExfatForAnotherUser shared;
  ScratchMount& volume = shared.volume;
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  ASSERT_TRUE(shared.reachable);
  constexpr int kUser = 4321;
  ScratchDir& bin = shared.bin;
  volume.write("LETTER.TXT", letter());
  const std::string dead = ".zapsub-99999999-0123456789abcdef.tmp";  // no such process
  volume.write(dead, "part of a copy a killed run left");
  ToolRun run = run_tool(volume.path(), {.args = {"LETTER.TXT", "0"}, .run_as_user = kUser,
                                         .binary = bin.at("zapsub")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(volume.read("LETTER.TXT"), without_marks(letter()));
  EXPECT_FALSE(file_exists(volume.at(dead)));
}

// A program of the user's own that holds the file open for writing where
// no lease can be had: on exFAT through FUSE every file is root's, so
// another user gets none, and the program is seen among the user's
// processes.
TEST(HeldNames, AWriterOfTheSameUserIsSeenWithoutALease) {
  if (!tool_is_native()) GTEST_SKIP() << "a FUSE mount of this machine's";
  ExfatForAnotherUser shared;
  ScratchMount& volume = shared.volume;
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  ASSERT_TRUE(shared.reachable);
  constexpr uid_t kUser = 4321;
  ScratchDir& bin = shared.bin;
  volume.write("LETTER.TXT", letter());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  OwnedProcess writer;
  if (writer.fork_child() == 0) {
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) _exit(1);
    // As a program the user starts is: one that gave up root's rights is
    // no longer the user's to inspect until it says so.
    if (prctl(PR_SET_DUMPABLE, 1) != 0) _exit(1);
    int fd = open(volume.at("LETTER.TXT").c_str(), O_WRONLY | O_APPEND);
    if (fd < 0 || write(ready[1], "r", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  const ToolOptions options = {.args = {"LETTER.TXT", "0"}, .stdin_bytes = "x",
                               .run_as_user = static_cast<int>(kUser), .binary = bin.at("zapsub")};
  ToolRun held = run_tool(volume.path(), options);
  EXPECT_EQ(held.status, 255);
  EXPECT_EQ(held.out, "whoops ... LETTER.TXT is in use by another program; it is unchanged\n");
  EXPECT_EQ(volume.read("LETTER.TXT"), letter());
  writer.send_signal(SIGKILL);
  writer.wait();
  // Once the writer is gone the run repairs: no lease was needed.
  ToolRun free = run_tool(volume.path(), options);
  EXPECT_EQ(free.status, 0);
  EXPECT_EQ(volume.read("LETTER.TXT"), without_marks(letter()));
}

}  // namespace

// Killed or interrupted before any call from the claim of the result file
// to its last record, the run leaves the editor a whole record: the
// earlier one (before the claim), the claim's, or the last; where it is
// written in place (a current folder that lets no entry go, which holds
// for root too, as a 0555 folder does for another user) a kill may leave
// it begun with a 0x1A, where the editor runs nothing, and an interruption
// waits until the record is whole. A kill at the rename of the result
// file's temporary leaves that temporary; the next run removes it, and
// whatever of its own a killed repair left beside the file.
TEST(HeldNames, AStopFromTheClaimToTheLastRecordLeavesATrueRecord) {
  if (!tool_is_native()) GTEST_SKIP() << "the fault library";
  struct Case {
    const char* what;
    bool append_only;
    const char* stop;  // the fault library's entry
    int signal_number;
  } cases[] = {
      {"a writable current folder, killed", false, "kill-at#", SIGKILL},
      {"an append-only current folder, killed", true, "kill-at#", SIGKILL},
      {"an append-only current folder, interrupted", true, "term-at#", SIGTERM},
  };
  ScratchMount volume("ext4");
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  for (const Case& c : cases) {
    ScratchDir writable;
    const std::string here = c.append_only ? volume.at("held") : writable.path();
    if (c.append_only) {
      mkdir(here.c_str(), 0755);
      write_file(here + "/!ZAPSUB.TMP", "an earlier report");
      ASSERT_TRUE(set_file_flag(here, FS_APPEND_FL, true));
    }
    bool completed = false;
    bool stray_seen = false;
    for (int step = 1; step < 80 && !completed; ++step) {
      SCOPED_TRACE(std::string(c.what) + " at step " + std::to_string(step));
      ScratchDir data;
      data.write("LETTER.TXT", letter());
      const std::string input = data.at("LETTER.TXT");
      const std::string earlier = c.append_only ? read_file(here + "/!ZAPSUB.TMP") : "(none)";
      ToolRun run = run_tool(here, {.args = {input, "0"}, .faults = c.stop + std::to_string(step)});
      completed = run.signal == 0;
      if (!completed) {
        EXPECT_EQ(run.signal, c.signal_number);
      }
      const std::string left =
          file_exists(here + "/!ZAPSUB.TMP") ? read_file(here + "/!ZAPSUB.TMP") : "(none)";
      bool whole = left == earlier || left == record("interrupted :(", -1, -1) ||
                   left == record(input, 947, 0);
      bool blank = c.signal_number == SIGKILL && c.append_only && !left.empty() && left[0] == '\x1A';
      EXPECT_TRUE(whole || blank) << left;
      for (const std::string& name : list_folder(here)) {
        if (name == "!ZAPSUB.TMP") continue;
        EXPECT_TRUE(c.signal_number == SIGKILL && name.starts_with(".zapsub-") &&
                    name.ends_with(".tmp"))
            << name;
        stray_seen = true;
      }

      ToolRun again = run_tool(here, {.args = {input, "0"}});
      EXPECT_EQ(again.status, 0);
      EXPECT_EQ(read_file(here + "/!ZAPSUB.TMP"), record(input, 947, 0));
      EXPECT_EQ(list_folder(here), (Names{"!ZAPSUB.TMP"}));
      // What the copy's name held about the exchange stays, named: the
      // repair, or the original.
      for (const std::string& name : data.list()) {
        if (name == "LETTER.TXT") continue;
        EXPECT_TRUE(name.starts_with(".zapsub-") && name.ends_with(".prev")) << name;
        const std::string held = data.read(name);
        EXPECT_TRUE(held == letter() || held == without_marks(letter())) << name;
        EXPECT_NE(again.out.find(name + " was left by an unfinished run"), std::string::npos)
            << again.out;
      }
      EXPECT_EQ(data.read("LETTER.TXT"), without_marks(letter()));
    }
    EXPECT_TRUE(completed) << c.what << ": never ran to its end";
    // Only a folder that takes the result file by rename can be left its
    // temporary.
    EXPECT_EQ(stray_seen, !c.append_only && c.signal_number == SIGKILL) << c.what;
    if (c.append_only) {
      ASSERT_TRUE(set_file_flag(here, FS_APPEND_FL, false));
    }
  }
}
