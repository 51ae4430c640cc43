// The file-system layer's behaviour on Linux beyond the shared contracts:
// symbolic links, names that differ in case only, permission bits, a full
// device, and the storage shared between files on the file systems that
// can (file systems of each kind mounted for the test).
#include "fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/scratch_mount.h"
#include "tests/tool_runner.h"

// The status of `path`, which the test has made.
static FileStatus status_of(const std::string& path) {
  FileStatus status;
  EXPECT_EQ(query_file_status(path.c_str(), status), 0) << path;
  return status;
}

// The descriptor, not the name, tells which file gets the second name.
TEST(AddSecondName, LinksTheOpenedFileThoughItsNameChangedHands) {
  ScratchDir dir;
  dir.write("file", "text");
  int fd = open_for_reading(dir.at("file").c_str());
  ASSERT_GE(fd, 0);
  // Another file has taken the name since it was opened (the opened one
  // keeps a name of its own, as a kept backup): the link is still the
  // opened one's.
  ASSERT_EQ(link(dir.at("file").c_str(), dir.at("kept").c_str()), 0);
  dir.write("newer", "newer text");
  ASSERT_EQ(rename(dir.at("newer").c_str(), dir.at("file").c_str()), 0);
  ASSERT_EQ(add_second_name(fd, dir.at("file").c_str(), dir.at("second").c_str()), 0);
  EXPECT_EQ(dir.read("second"), "text");
  close(fd);
}

TEST(PathBehindLinks, ResolvesSymbolicLinks) {
  ScratchDir dir;
  dir.write("file", "text");
  ASSERT_EQ(symlink("file", dir.at("soft").c_str()), 0);
  ASSERT_EQ(symlink("missing", dir.at("dangling").c_str()), 0);
  char* resolved = nullptr;
  ASSERT_EQ(path_behind_links(dir.at("soft").c_str(), resolved), 0);
  HeapBuffer<char> owner(resolved);
  ASSERT_NE(resolved, nullptr);
  EXPECT_TRUE(leads_to_file(resolved, status_of(dir.at("file"))));
  errno = 0;
  EXPECT_EQ(path_behind_links(dir.at("dangling").c_str(), resolved), -1);
  EXPECT_EQ(resolved, nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(LeadsToFile, SymbolicLinksJoinNamesCaseDoesNotHere) {
  ScratchDir dir;
  dir.write("a.txt", "x");
  dir.write("A.&1a", "one");
  dir.write("A.&1A", "two");
  ASSERT_EQ(symlink("a.txt", dir.at("soft").c_str()), 0);
  const FileStatus a = status_of(dir.at("a.txt"));
  const FileStatus lower = status_of(dir.at("A.&1a"));
  EXPECT_TRUE(leads_to_file(dir.at("soft").c_str(), a));
  EXPECT_FALSE(leads_to_file(dir.at("A.&1A").c_str(), lower));
  EXPECT_TRUE(folder_lists_name(dir.path().c_str(), "A.&1a"));
  EXPECT_FALSE(folder_lists_name(dir.path().c_str(), "a.&1a"));

  // A symbolic link is no name of its own.
  EXPECT_TRUE(leads_to_same_entry(dir.at("soft").c_str(), a));
  EXPECT_FALSE(leads_to_same_entry(dir.at("A.&1A").c_str(), lower));
}

TEST(CreateFileBeside, GivesThePermissionBits) {
  ScratchDir dir;
  for (unsigned mode : {0600u, 0400u}) {
    SCOPED_TRACE(mode);
    std::vector<char> created(dir.at("file").size() + kBesideNameRoom);
    int fd = create_file_beside(dir.at("file").c_str(), mode, created.data(), created.size());
    ASSERT_GE(fd, 0);
    struct stat info;
    ASSERT_EQ(fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, mode);
    close(fd);
  }
}

TEST(WriteAll, ReportsAFullDevice) {
  int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full here";
  EXPECT_EQ(write_all(full, "abc", 3), -1);
  EXPECT_EQ(errno, ENOSPC);
  close(full);
}

// Bytes that differ from block to block, so a block in the wrong place shows.
static std::string numbered_bytes(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>('a' + (i / 7 + i / 4096) % 26);
  return bytes;
}

TEST(CloneRange, SharesTheWholeBlocksThatFitOnXfs) {
  ScratchMount xfs("xfs");
  if (!xfs.mounted()) GTEST_SKIP() << xfs.why_not();
  // mkfs.xfs's default block, unless pages are larger.
  const auto block = static_cast<std::int64_t>(std::max<std::size_t>(4096, map_granularity()));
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
  for (const char* type : {"ext4", "tmpfs"}) {
    SCOPED_TRACE(type);
    ScratchMount place(type);
    if (!place.mounted()) {
      std::printf("%s skipped: %s\n", type, place.why_not().c_str());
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
}
