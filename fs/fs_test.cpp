// The file-system layer's contracts that hold on every platform, against the
// real system calls in a fresh folder. What one platform adds is tested in
// its own file beside this one.
#include "fs/fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/new_file.h"
#include "fs/test_folder.h"

namespace {

// The status of `path`, which the test has made.
FileStatus status_of(const std::string& path) {
  FileStatus status;
  EXPECT_EQ(query_file_status(path.c_str(), status), 0) << path;
  return status;
}

// Takes write permission away, the platform's way: the mode's write bits,
// or the read-only attribute.
void make_read_only(const std::string& path) {
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_write |
                                   std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
}

bool is_read_only(const std::string& path) {
  return (std::filesystem::status(path).permissions() & std::filesystem::perms::owner_write) ==
         std::filesystem::perms::none;
}

}  // namespace

TEST(QueryFileStatus, FilesFoldersAndMissingNames) {
  TestFolder folder;
  folder.write("five", "12345");
  folder.make_folder("sub");
  FileStatus status = status_of(folder.at("five"));
  EXPECT_TRUE(status.is_regular);
  EXPECT_FALSE(status.is_directory);
  EXPECT_EQ(status.size, 5);
  status = status_of(folder.at("sub"));
  EXPECT_TRUE(status.is_directory);
  EXPECT_FALSE(status.is_regular);
  EXPECT_EQ(status.size, 0);
  for (const char* missing : {"missing", "missing/deeper"}) {
    SCOPED_TRACE(missing);
    errno = 0;
    EXPECT_EQ(query_file_status(folder.at(missing).c_str(), status), -1);
    EXPECT_EQ(errno, ENOENT);
  }
}

// The editor's 32-bit limit is the run's to apply, not the status query's.
TEST(QueryFileStatus, GivesSizesBeyondSigned32BitsWhole) {
  TestFolder folder;
  folder.write("large", "");
  for (std::uintmax_t size :
       {std::uintmax_t{INT32_MAX}, std::uintmax_t{INT32_MAX} + 1, std::uintmax_t{1} << 32}) {
    SCOPED_TRACE(size);
    std::filesystem::resize_file(folder.at("large"), size);
    EXPECT_EQ(status_of(folder.at("large")).size, static_cast<std::int64_t>(size));
  }
}

TEST(QueryOpenFileStatus, DescribesTheFileThatItsNameDoes) {
  TestFolder folder;
  folder.write("file", "12345");
  folder.write("other", "12345");
  OpenFile in(open_for_reading(folder.at("file").c_str()));
  ASSERT_TRUE(in.is_open());
  FileStatus open_file;
  ASSERT_EQ(query_open_file_status(in.fd(), open_file), 0);
  EXPECT_TRUE(open_file.is_regular);
  EXPECT_EQ(open_file.size, 5);
  const FileStatus by_name = status_of(folder.at("file"));
  EXPECT_TRUE(same_file(by_name, open_file));
  EXPECT_EQ(by_name.size, open_file.size);
  EXPECT_EQ(by_name.modified_ns, open_file.modified_ns);
  EXPECT_FALSE(same_file(status_of(folder.at("other")), open_file));
}

TEST(RenameNoReplace, NeverReplaces) {
  TestFolder folder;
  folder.write("from", "original");
  folder.write("taken", "someone else's");
  EXPECT_EQ(rename_no_replace(folder.at("from").c_str(), folder.at("taken").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(folder.read("from"), "original");
  EXPECT_EQ(folder.read("taken"), "someone else's");

  EXPECT_EQ(rename_no_replace(folder.at("from").c_str(), folder.at("free").c_str()), 0);
  EXPECT_FALSE(folder.exists("from"));
  EXPECT_EQ(folder.read("free"), "original");
  EXPECT_EQ(rename_no_replace(folder.at("missing").c_str(), folder.at("other").c_str()), -1);
  EXPECT_FALSE(folder.exists("other"));
}

TEST(RenameReplace, ReplacesWhatTheTargetNames) {
  TestFolder folder;
  folder.write("new", "repaired");
  folder.write("old", "original");
  ASSERT_EQ(rename_replace(folder.at("new").c_str(), folder.at("old").c_str()), 0);
  EXPECT_EQ(folder.read("old"), "repaired");
  EXPECT_FALSE(folder.exists("new"));
  // A failed rename leaves the target as it was.
  EXPECT_EQ(rename_replace(folder.at("missing").c_str(), folder.at("old").c_str()), -1);
  EXPECT_EQ(folder.read("old"), "repaired");
}

TEST(AddSecondName, LinksTheOpenedFileWithoutReplacing) {
  TestFolder folder;
  folder.write("file", "text");
  folder.write("taken", "other");
  OpenFile in(open_for_reading(folder.at("file").c_str()));
  ASSERT_TRUE(in.is_open());
  EXPECT_EQ(add_second_name(in.fd(), folder.at("file").c_str(), folder.at("taken").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(folder.read("taken"), "other");
  ASSERT_EQ(add_second_name(in.fd(), folder.at("file").c_str(), folder.at("second").c_str()), 0);
  EXPECT_EQ(folder.read("second"), "text");
  EXPECT_TRUE(leads_to_file(folder.at("second").c_str(), status_of(folder.at("file"))));

  // Given a name that leads to another file by now, the second name is the
  // opened file's, or there is none: never the other file's.
  int linked = add_second_name(in.fd(), folder.at("taken").c_str(), folder.at("third").c_str());
  if (linked == 0) {
    EXPECT_EQ(folder.read("third"), "text");
  } else {
    EXPECT_FALSE(folder.exists("third"));
  }
}

TEST(PathBehindLinks, GivesNothingForANameThatIsNoLink) {
  TestFolder folder;
  folder.write("file", "text");
  folder.make_folder("sub");
  for (const char* name : {"file", "sub", "missing"}) {
    SCOPED_TRACE(name);
    char* resolved = reinterpret_cast<char*>(&folder);  // any pointer: it must be reset
    EXPECT_EQ(path_behind_links(folder.at(name).c_str(), resolved), 0);
    EXPECT_EQ(resolved, nullptr);
  }
}

TEST(LeadsToFile, HardLinksLeadToTheFileYetAreNamesOfTheirOwn) {
  TestFolder folder;
  folder.write("a.txt", "x");
  folder.write("b.txt", "x");
  std::filesystem::create_hard_link(folder.at("a.txt"), folder.at("hard"));
  const FileStatus a = status_of(folder.at("a.txt"));
  EXPECT_TRUE(leads_to_file(folder.at("a.txt").c_str(), a));
  EXPECT_TRUE(leads_to_file(folder.at("hard").c_str(), a));
  EXPECT_FALSE(leads_to_file(folder.at("b.txt").c_str(), a));
  EXPECT_FALSE(leads_to_file(folder.at("missing").c_str(), a));

  EXPECT_FALSE(leads_to_same_entry(folder.at("hard").c_str(), a));
  EXPECT_FALSE(leads_to_same_entry(folder.at("b.txt").c_str(), a));
  EXPECT_FALSE(leads_to_same_entry(folder.at("missing").c_str(), a));
}

TEST(FolderListsName, OnlyTheExactSpelling) {
  TestFolder folder;
  folder.write("a.txt", "x");
  EXPECT_TRUE(folder_lists_name(folder.at("").c_str(), "a.txt"));
  EXPECT_FALSE(folder_lists_name(folder.at("").c_str(), "A.TXT"));
  EXPECT_FALSE(folder_lists_name(folder.at("").c_str(), "a.tx"));
  EXPECT_FALSE(folder_lists_name(folder.at("missing/").c_str(), "a.txt"));
}

TEST(FolderPartLength, KeepsTheLastSlash) {
  struct Case {
    const char* path;
    std::size_t length;
  } cases[] = {{"name", 0}, {"./name", 2}, {"/a/b/name", 5}, {"a/", 2}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(folder_part_length(c.path), c.length);
  }
}

TEST(CreateFileBeside, NewNamesInTheFolderOfThePath) {
  TestFolder folder;
  folder.make_folder("sub");
  const std::string path = folder.at("sub") + TestFolder::kSeparator + "file";
  const std::string sub = folder.at("sub") + TestFolder::kSeparator;
  std::vector<char> first(path.size() + kBesideNameRoom);
  std::vector<char> second(path.size() + kBesideNameRoom);
  OpenFile a(create_file_beside(path.c_str(), 0600, first.data(), first.size()));
  OpenFile b(create_file_beside(path.c_str(), 0600, second.data(), second.size()));
  ASSERT_TRUE(a.is_open());
  ASSERT_TRUE(b.is_open());
  EXPECT_STRNE(first.data(), second.data());
  for (const char* name : {first.data(), second.data()}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::string(name, folder_part_length(name)), sub);
    EXPECT_EQ(std::strncmp(name + sub.size(), ".zapsub-", 8), 0);
  }
  // Open for writing, and the file that the name leads to.
  ASSERT_EQ(write_all(a.fd(), "12345", 5), 0);
  FileStatus written;
  ASSERT_EQ(query_open_file_status(a.fd(), written), 0);
  EXPECT_EQ(written.size, 5);
  EXPECT_TRUE(leads_to_file(first.data(), written));
  ASSERT_EQ(a.close(), 0);
  EXPECT_EQ(TestFolder::read_file(first.data()), "12345");
}

TEST(CreateFileBeside, FailsWithoutRoomOrFolder) {
  TestFolder folder;
  const std::string path = folder.at("file");
  std::vector<char> too_small(path.size() + 4);
  errno = 0;
  EXPECT_EQ(create_file_beside(path.c_str(), 0600, too_small.data(), too_small.size()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  const std::string nowhere = folder.at("missing") + TestFolder::kSeparator + "file";
  std::vector<char> room(nowhere.size() + kBesideNameRoom);
  errno = 0;
  EXPECT_EQ(create_file_beside(nowhere.c_str(), 0600, room.data(), room.size()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(CreateNewFile, NeverOpensATakenName) {
  TestFolder folder;
  folder.write("taken", "someone else's");
  errno = 0;
  EXPECT_EQ(create_new_file(folder.at("taken").c_str(), 0600), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(folder.read("taken"), "someone else's");
  OpenFile made(create_new_file(folder.at("free").c_str(), 0600));
  ASSERT_TRUE(made.is_open());
  ASSERT_EQ(write_all(made.fd(), "mine", 4), 0);
  ASSERT_EQ(made.close(), 0);
  EXPECT_EQ(folder.read("free"), "mine");
}

// The new file goes at its owner's end unless it has taken its place: it
// replaces the file whose place it takes, read-only or not, and it goes even
// after it has been given that file's read-only state.
TEST(NewFile, TakesThePlaceOfItsTargetOrGoes) {
  struct Case {
    const char* what;
    bool replace;
    bool read_only_target;
    bool read_only_new_file;
  } cases[] = {{"abandoned", false, false, false},
               {"abandoned, read-only", false, false, true},
               {"replacing", true, false, false},
               {"replacing a read-only file", true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFolder folder;
    folder.write("target", "original");
    const std::string target = folder.at("target");
    if (c.read_only_target) make_read_only(target);
    std::vector<char> name(target.size() + kBesideNameRoom);
    {
      NewFile file(name.data(), name.size());
      ASSERT_EQ(file.create(target.c_str(), 0600), 0);
      ASSERT_EQ(write_all(file.fd(), "repaired", 8), 0);
      ASSERT_EQ(file.close(), 0);
      EXPECT_TRUE(TestFolder::file_exists(name.data()));
      if (c.read_only_new_file) make_read_only(name.data());
      if (c.replace) {
        ASSERT_EQ(file.replace(target.c_str()), 0);
      }
    }
    EXPECT_FALSE(TestFolder::file_exists(name.data()));
    EXPECT_EQ(folder.read("target"), c.replace ? "repaired" : "original");
  }
}

TEST(RemoveFile, RemovesTheNameAndReportsAMissingOne) {
  TestFolder folder;
  folder.write("file", "text");
  EXPECT_EQ(remove_file(folder.at("file").c_str()), 0);
  EXPECT_FALSE(folder.exists("file"));
  errno = 0;
  EXPECT_EQ(remove_file(folder.at("file").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(WriteRuns, WritesEveryRunInOrderBeyondOneCallsWorth) {
  TestFolder folder;
  std::string source;
  for (int i = 0; i < 3 * kMaxRunsPerWrite + 5; ++i) source += static_cast<char>('a' + i % 26);
  std::vector<ByteRun> runs;
  for (std::size_t i = 0; i < source.size(); ++i) {
    runs.push_back({reinterpret_cast<const unsigned char*>(source.data()) + i, 1});
    if (i % 7 == 0) runs.push_back({nullptr, 0});  // empty runs are passed over
  }
  OpenFile out(create_new_file(folder.at("out").c_str(), 0600));
  ASSERT_TRUE(out.is_open());
  ASSERT_EQ(write_runs(out.fd(), runs.data(), static_cast<int>(runs.size())), 0);
  ASSERT_EQ(flush_to_disk(out.fd()), 0);
  ASSERT_EQ(out.close(), 0);
  EXPECT_EQ(folder.read("out"), source);
}

TEST(ReadAt, ReadsFromTheOffsetAndGivesZeroAtTheEnd) {
  TestFolder folder;
  folder.write("file", "Dear Ada");
  OpenFile in(open_for_reading(folder.at("file").c_str()));
  ASSERT_TRUE(in.is_open());
  char bytes[16] = {};
  EXPECT_EQ(read_at(in.fd(), bytes, sizeof bytes, 5), 3);
  EXPECT_EQ(std::string(bytes, 3), "Ada");
  EXPECT_EQ(read_at(in.fd(), bytes, 2, 0), 2);
  EXPECT_EQ(std::string(bytes, 2), "De");
  EXPECT_EQ(read_at(in.fd(), bytes, sizeof bytes, 8), 0);
  EXPECT_EQ(read_at(in.fd(), bytes, sizeof bytes, 100), 0);
}

TEST(OpenForReading, FailsOnAMissingName) {
  TestFolder folder;
  errno = 0;
  EXPECT_EQ(open_for_reading(folder.at("missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The new file takes the original's read-only state, and stays writable
// through the descriptor that wrote it.
TEST(CopyAttributes, CarriesReadOnlyAndLeavesTheDescriptorWritable) {
  TestFolder folder;
  folder.write("original", "text");
  make_read_only(folder.at("original"));
  OpenFile in(open_for_reading(folder.at("original").c_str()));
  ASSERT_TRUE(in.is_open());
  std::vector<char> created(folder.at("original").size() + kBesideNameRoom);
  OpenFile out(create_file_beside(folder.at("original").c_str(), 0600, created.data(),
                                  created.size()));
  ASSERT_TRUE(out.is_open());
  FileStatus made;
  ASSERT_EQ(query_open_file_status(out.fd(), made), 0);
  const char* failed_call = nullptr;
  ASSERT_EQ(copy_attributes(in.fd(), out.fd(), made, failed_call), 0) << failed_call;
  EXPECT_EQ(write_all(out.fd(), "more", 4), 0);
  EXPECT_EQ(out.close(), 0);
  EXPECT_TRUE(is_read_only(created.data()));
  EXPECT_EQ(TestFolder::read_file(created.data()), "more");
}
