// The file-system layer's behaviour on Linux beyond the shared contracts:
// folders held open, symbolic links, names that differ in case only,
// permission bits, a full device, and the storage shared between files on
// the file systems that can (file systems of each kind mounted for the
// test).
#include "fs/fs.h"
#include "fs/own_name.h"
#include "fs/spelling.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/held_folder.h"
#include "tests/scratch_mount.h"
#include "tests/tool_runner.h"

TEST(OpenFolder, NamesStayInTheFolderThatWasOpened) {
  HeldFolder held;
  ASSERT_EQ(mkdir(held.files.at("sub").c_str(), 0755), 0);
  held.files.write("sub/file", "text");
  OpenFolder sub;
  std::string path = held.files.at("sub/file");
  ASSERT_EQ(open_folder(path.c_str(), folder_part_length(path.c_str()), sub), 0);
  // The folder moves away and another takes its path: the open one is
  // still the one that holds the file.
  ASSERT_EQ(rename(held.files.at("sub").c_str(), held.files.at("moved").c_str()), 0);
  ASSERT_EQ(mkdir(held.files.at("sub").c_str(), 0755), 0);
  OpenFile in(open_in_folder(sub, "file"));
  ASSERT_TRUE(in.is_open());
  EXPECT_EQ(remove_entry(sub, "file"), 0);
  EXPECT_FALSE(held.files.exists("moved/file"));
}

// The descriptor, not the name, tells which file gets the second name.
TEST(LinkOpenFile, LinksTheOpenedFileThoughItsNameChangedHands) {
  HeldFolder held;
  held.files.write("file", "text");
  OpenFile in(open_in_folder(held.folder, "file"));
  ASSERT_TRUE(in.is_open());
  // The opened file keeps a name of its own, as a kept backup does.
  ASSERT_EQ(link(held.files.at("file").c_str(), held.files.at("kept").c_str()), 0);
  held.files.write("newer", "newer text");
  ASSERT_EQ(rename(held.files.at("newer").c_str(), held.files.at("file").c_str()), 0);
  ASSERT_EQ(link_open_file(in.fd(), held.folder, "second"), 0);
  EXPECT_EQ(held.files.read("second"), "text");
}

TEST(LocateOpenFile, FindsTheFolderBehindLinks) {
  HeldFolder held;
  ASSERT_EQ(mkdir(held.files.at("real").c_str(), 0755), 0);
  held.files.write("real/file", "text");
  ASSERT_EQ(symlink("real", held.files.at("folder-link").c_str()), 0);
  ASSERT_EQ(symlink("folder-link/file", held.files.at("soft").c_str()), 0);
  OpenFile in(open_in_folder(held.folder, "soft"));
  ASSERT_TRUE(in.is_open());
  FileStatus entry;
  ASSERT_EQ(query_entry(held.folder, "soft", entry), 0);
  EXPECT_TRUE(entry.is_link);
  FolderEntry located;
  ASSERT_EQ(locate_open_file(in.fd(), located), 0);
  EXPECT_STREQ(located.name.get(), "file");
  FileStatus opened;
  ASSERT_EQ(query_open_file_status(in.fd(), opened), 0);
  ASSERT_EQ(query_entry(located.folder, located.name.get(), entry), 0);
  EXPECT_FALSE(entry.is_link);
  EXPECT_TRUE(same_file(entry, opened));
  // A file that has lost its last name lies in no folder.
  ASSERT_EQ(unlink(held.files.at("real/file").c_str()), 0);
  FolderEntry gone;
  EXPECT_EQ(locate_open_file(in.fd(), gone), -1);
}

TEST(SameEntry, SymbolicLinksAndCaseAreNamesOfTheirOwnHere) {
  HeldFolder held;
  ScratchDir& dir = held.files;
  dir.write("a.txt", "x");
  dir.write("A.&1a", "one");
  dir.write("A.&1A", "two");
  ASSERT_EQ(symlink("a.txt", dir.at("soft").c_str()), 0);
  FileStatus a;
  ASSERT_EQ(query_file_status(dir.at("a.txt").c_str(), a), 0);
  EXPECT_TRUE(leads_to_file(dir.at("soft").c_str(), a));
  EXPECT_EQ(listed_spelling(held.folder, "A.&1a"), Spelling::kExact);
  EXPECT_EQ(listed_spelling(held.folder, "A.TXT"), Spelling::kOtherCase);
  // On a folder that tells case apart each spelling is an entry of its own.
  EXPECT_FALSE(same_entry(held.folder, "A.&1a", held.folder, "A.&1A"));
  EXPECT_FALSE(same_entry(held.folder, "a.txt", held.folder, "A.TXT"));
  EXPECT_FALSE(same_entry(held.folder, "a.txt", held.folder, "soft"));
  HeapBuffer<char> listed;
  ASSERT_EQ(find_listed_spelling(held.folder, "A.&1a", listed), 0);
  EXPECT_EQ(listed, nullptr);
  // The folder says nothing of case (no casefold attribute); its listing
  // does: two names that differ only in case.
  EXPECT_EQ(folder_case_rule(held.folder), CaseRule::kUnknown);
  EXPECT_TRUE(folder_tells_case_apart(held.folder));
  HeldFolder plain;
  plain.files.write("a.txt", "x");
  plain.files.write("b.txt", "y");
  EXPECT_FALSE(folder_tells_case_apart(plain.folder));
}

TEST(CreateFiles, GiveThePermissionBits) {
  HeldFolder held;
  OpenFile made(create_new_file(held.folder, "new", 0640));
  ASSERT_TRUE(made.is_open());
  struct stat info;
  ASSERT_EQ(fstat(made.fd(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u & ~static_cast<unsigned>(umask(umask(0))));
  OpenFile unnamed(create_unnamed_file(held.folder, 0600));
  if (unnamed.is_open()) {
    ASSERT_EQ(fstat(unnamed.fd(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

// A new file is locked while it is open: a later run that cannot see this
// process (another numbering of processes) sees the lock, and once it is
// closed nothing holds it.
TEST(CreateFiles, AreLockedWhileOpen) {
  HeldFolder held;
  OpenFile made(create_new_file(held.folder, "new", 0600));
  ASSERT_TRUE(made.is_open());
  EXPECT_TRUE(entry_is_locked(held.folder, "new"));
  made.reset(-1);
  EXPECT_FALSE(entry_is_locked(held.folder, "new"));
}

TEST(WriteAll, ReportsAFullDevice) {
  int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full here";
  EXPECT_EQ(write_all(full, "abc", 3), -1);
  EXPECT_EQ(errno, ENOSPC);
  // A write in the background tells it once it is finished, and only once.
  BackgroundWrite write;
  write.fd = full;
  write.bytes = reinterpret_cast<const unsigned char*>("abc");
  write.size = 3;
  ASSERT_EQ(start_write(write), 0);
  errno = 0;
  EXPECT_EQ(finish_write(write), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(finish_write(write), 0);
  close(full);
}

// A background write that the system cuts short (here at the size limit)
// is finished by the caller's own writes, which tell why it stopped: a
// write cut short and taken for whole would leave a hole in the file.
TEST(BackgroundWrite, AWriteCutShortTellsWhy) {
  HeldFolder held;
  OpenFile out(create_new_file(held.folder, "out", 0600));
  ASSERT_TRUE(out.is_open());
  const std::string bytes(150000, 'b');
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct Restore {
    struct rlimit limit;
    void (*on_size_limit)(int);
    ~Restore() {
      setrlimit(RLIMIT_FSIZE, &limit);
      signal(SIGXFSZ, on_size_limit);
    }
  } restore{before, signal(SIGXFSZ, SIG_IGN)};
  struct rlimit limit = {100000, before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  BackgroundWrite write;
  write.fd = out.fd();
  write.bytes = reinterpret_cast<const unsigned char*>(bytes.data());
  write.size = bytes.size();
  ASSERT_EQ(start_write(write), 0);
  errno = 0;
  EXPECT_EQ(finish_write(write), -1);
  EXPECT_EQ(errno, EFBIG);
  ASSERT_EQ(out.close(), 0);
  EXPECT_EQ(held.files.read("out"), bytes.substr(0, 100000));
}

// Bytes that differ from block to block, so a block in the wrong place shows.
static std::string numbered_bytes(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>('a' + (i / 7 + i / 4096) % 26);
  return bytes;
}

// The readers that look at once find the first byte wherever it stands
// among their pieces, and stop at the file's end where it comes first.
TEST(ScanForByte, FindsTheFirstByteOrTheEnd) {
  HeldFolder held;
  const std::int64_t size = 10000;
  struct Case {
    const char* what;
    std::vector<std::int64_t> marks;
    std::int64_t from;
    std::int64_t to;
    std::int64_t found;
  } cases[] = {
      {"none", {}, 0, size, size},
      {"none before the limit", {9000}, 0, 8999, 8999},
      {"at the limit's last byte", {8998}, 0, 8999, 8998},
      {"at the start", {0, 5000}, 0, size, 0},
      {"at where the look starts", {300}, 300, size, 300},
      {"before where it starts", {10, 4000}, 300, size, 4000},
      {"at a piece's first byte", {1000, 1001}, 0, size, 1000},
      {"at a piece's last byte", {999, 6000}, 0, size, 999},
      {"late, one earlier in a later piece", {7777, 9999}, 0, size, 7777},
      {"the file ends first", {}, 0, 3 * size, size},
  };
  std::vector<unsigned char> buffer(4 * 1000);
  for (const Case& c : cases) {
    std::string bytes = numbered_bytes(static_cast<std::size_t>(size));
    for (std::int64_t mark : c.marks) bytes[static_cast<std::size_t>(mark)] = '\x1A';
    held.files.write("in", bytes);
    OpenFile in(open(held.files.at("in").c_str(), O_RDONLY));
    for (std::size_t pieces : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(pieces) + " pieces");
      EXPECT_EQ(scan_for_byte(in.fd(), 0x1A, c.from, c.to, buffer.data(), 1000, pieces), c.found);
    }
  }
}

TEST(CloneRange, SharesTheWholeBlocksThatFitOnXfs) {
  ScratchMount xfs("xfs");
  if (!xfs.mounted()) GTEST_SKIP() << xfs.why_not();
  // mkfs.xfs's default block, unless pages are larger.
  const auto block = static_cast<std::int64_t>(std::max<std::size_t>(4096, page_size()));
  const std::string source = numbered_bytes(static_cast<std::size_t>(3 * block + 100));
  {
    int fd = open(xfs.at("in").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write_all(fd, source.data(), source.size()), 0);
    close(fd);
  }
  // Each case is one or more calls in turn, each up to a limit, and the end
  // of the shared part that each call gives.
  struct Step {
    std::int64_t up_to;
    std::int64_t shared;
  };
  const std::vector<std::vector<Step>> cases = {
      {{0, 0}}, {{1, 0}}, {{block - 1, 0}}, {{block, block}}, {{block + 1, block}},
      {{3 * block + 99, 3 * block}},
      {{block, block}, {block + 10, block}, {3 * block + 99, 3 * block}},
  };
  for (const std::vector<Step>& steps : cases) {
    SCOPED_TRACE("up to " + std::to_string(steps.back().up_to) + " in " +
                 std::to_string(steps.size()) + " calls");
    int in = open(xfs.at("in").c_str(), O_RDONLY);
    int out = open(xfs.at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::int64_t shared = 0;
    for (const Step& step : steps) {
      shared = clone_range(in, out, shared, step.up_to);
      ASSERT_EQ(shared, step.shared);
    }
    // The write position stands after the shared part.
    auto rest = static_cast<std::size_t>(shared);
    ASSERT_EQ(write_all(out, source.data() + rest, source.size() - rest), 0);
    close(in);
    close(out);
    EXPECT_TRUE(xfs.read("out") == source);
    EXPECT_EQ(shared_storage_bytes(xfs.at("out")), shared);
  }
}

TEST(CloneRange, OtherFileSystemsRefuseAndLeaveTheFileAsItIs) {
  std::string not_here;
  for (const char* type : {"ext4", "tmpfs"}) {
    SCOPED_TRACE(type);
    ScratchMount place(type);
    if (!place.mounted()) {
      not_here += place.why_not() + "; ";
      continue;
    }
    int in = open(place.at("in").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    const std::string source = numbered_bytes(3 * 4096);
    ASSERT_EQ(write_all(in, source.data(), source.size()), 0);
    int out = open(place.at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Refused each time, with nothing to undo.
    for (int attempt = 0; attempt < 2; ++attempt) {
      errno = 0;
      EXPECT_EQ(clone_range(in, out, 0, 2 * 4096), -1);
      EXPECT_EQ(errno, EOPNOTSUPP);
    }
    EXPECT_EQ(lseek(out, 0, SEEK_CUR), 0);
    FileStatus left;
    ASSERT_EQ(query_open_file_status(out, left), 0);
    EXPECT_EQ(left.size, 0);
    close(in);
    close(out);
  }
  if (!not_here.empty()) GTEST_SKIP() << not_here;
}
