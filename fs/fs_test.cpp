// The file-system layer's contracts that hold on every platform, against the
// real system calls in a fresh folder. What one platform adds is tested in
// its own file beside this one.
#include "fs/fs.h"
#include "fs/own_name.h"
#include "fs/spelling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tempfile/new_file.h"
#include "tests/held_folder.h"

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

// The names in the folder that are the tool's own.
std::vector<std::string> own_names(const ScratchDir& files) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(files.path())) {
    std::string name = entry.path().filename().string();
    if (name.rfind(".zapsub-", 0) == 0) names.push_back(name);
  }
  return names;
}

// Bytes that tell their offset apart, for reads that must land exactly.
std::string patterned(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + i / 251 + seed) & 0xFF);
  }
  return bytes;
}

}  // namespace

TEST(QueryFileStatus, FilesFoldersAndMissingNames) {
  ScratchDir folder;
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
  ScratchDir folder;
  folder.write("large", "");
  for (std::uintmax_t size :
       {std::uintmax_t{INT32_MAX}, std::uintmax_t{INT32_MAX} + 1, std::uintmax_t{1} << 32}) {
    SCOPED_TRACE(size);
    std::filesystem::resize_file(folder.at("large"), size);
    EXPECT_EQ(status_of(folder.at("large")).size, static_cast<std::int64_t>(size));
  }
}

TEST(QueryOpenFileStatus, DescribesTheFileThatItsNameDoes) {
  HeldFolder held;
  held.files.write("file", "12345");
  held.files.write("other", "12345");
  OpenFile in(open_in_folder(held.folder, "file"));
  ASSERT_TRUE(in.is_open());
  FileStatus open_file;
  ASSERT_EQ(query_open_file_status(in.fd(), open_file), 0);
  EXPECT_TRUE(open_file.is_regular);
  EXPECT_EQ(open_file.size, 5);
  const FileStatus by_name = status_of(held.files.at("file"));
  EXPECT_TRUE(same_file(by_name, open_file));
  EXPECT_EQ(by_name.size, open_file.size);
  EXPECT_EQ(by_name.modified_ns, open_file.modified_ns);
  FileStatus entry;
  ASSERT_EQ(query_entry(held.folder, "file", entry), 0);
  EXPECT_TRUE(same_file(entry, open_file));
  EXPECT_FALSE(entry.is_link);
  EXPECT_FALSE(same_file(status_of(held.files.at("other")), open_file));
  errno = 0;
  EXPECT_EQ(open_in_folder(held.folder, "missing"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(query_entry(held.folder, "missing", entry), -1);
  std::int64_t size = 0;
  ASSERT_EQ(query_entry_size(held.folder, "file", size), 0);
  EXPECT_EQ(size, 5);
  errno = 0;
  EXPECT_EQ(query_entry_size(held.folder, "missing", size), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(RenameEntry, NeverReplacesUnlessAsked) {
  HeldFolder held;
  held.files.write("from", "original");
  held.files.write("taken", "someone else's");
  errno = 0;
  EXPECT_EQ(rename_entry(held.folder, "from", held.folder, "taken", RenameMode::kNoReplace), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(held.files.read("from"), "original");
  EXPECT_EQ(held.files.read("taken"), "someone else's");
  EXPECT_EQ(rename_entry(held.folder, "from", held.folder, "free", RenameMode::kNoReplace), 0);
  EXPECT_FALSE(held.files.exists("from"));
  EXPECT_EQ(held.files.read("free"), "original");
  EXPECT_EQ(rename_entry(held.folder, "free", held.folder, "taken", RenameMode::kReplace), 0);
  EXPECT_EQ(held.files.read("taken"), "original");
}

TEST(LinkOpenFile, GivesTheOpenFileASecondNameWithoutReplacing) {
  HeldFolder held;
  held.files.write("file", "text");
  held.files.write("taken", "other");
  OpenFile in(open_in_folder(held.folder, "file"));
  ASSERT_TRUE(in.is_open());
  errno = 0;
  EXPECT_EQ(link_open_file(in.fd(), held.folder, "taken"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(held.files.read("taken"), "other");
  ASSERT_EQ(link_open_file(in.fd(), held.folder, "second"), 0);
  EXPECT_EQ(held.files.read("second"), "text");
  FileStatus opened;
  ASSERT_EQ(query_open_file_status(in.fd(), opened), 0);
  EXPECT_TRUE(leads_to_file(held.files.at("second").c_str(), opened));
}

TEST(SameEntry, OnlyTheSameNameOrAnotherSpellingOfIt) {
  HeldFolder held;
  held.files.write("a.txt", "x");
  held.files.write("b.txt", "y");
  OpenFile in(open_in_folder(held.folder, "a.txt"));
  ASSERT_TRUE(in.is_open());
  ASSERT_EQ(link_open_file(in.fd(), held.folder, "hard"), 0);
  EXPECT_EQ(listed_spelling(held.folder, "a.txt"), Spelling::kExact);
  EXPECT_EQ(listed_spelling(held.folder, "c.txt"), Spelling::kUnlisted);
  EXPECT_TRUE(same_entry(held.folder, "a.txt", held.folder, "a.txt"));
  // A second name is a name of its own, and another file is another.
  EXPECT_FALSE(same_entry(held.folder, "a.txt", held.folder, "hard"));
  EXPECT_FALSE(same_entry(held.folder, "a.txt", held.folder, "b.txt"));
  EXPECT_FALSE(same_entry(held.folder, "a.txt", held.folder, "missing"));
  HeapBuffer<char> listed;
  ASSERT_EQ(find_listed_spelling(held.folder, "a.txt", listed), 0);
  EXPECT_EQ(listed, nullptr);
}

TEST(FolderPartLength, KeepsTheLastSeparator) {
  EXPECT_EQ(folder_part_length("name"), 0u);
  EXPECT_EQ(folder_part_length("./name"), 2u);
  EXPECT_EQ(folder_part_length("/a/b/name"), 5u);
  EXPECT_EQ(folder_part_length("a/"), 2u);
}

// Names of the process's own carry its number, and 64 random bits that no
// one can guess to take the name first.
TEST(OwnName, OfThisProcessAndNotToBeGuessed) {
  char first[kOwnNameRoom];
  char second[kOwnNameRoom];
  ASSERT_EQ(own_name(".tmp", first), 0);
  ASSERT_EQ(own_name(".&1A", second), 0);
  const std::string lead = ".zapsub-" + std::to_string(process_id()) + "-";
  for (const std::string& name : {std::string(first), std::string(second)}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(name.rfind(lead, 0), 0u);
    const std::string bits = name.substr(lead.size(), 16);
    EXPECT_EQ(bits.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(name.size(), lead.size() + 16 + 4);
  }
  EXPECT_EQ(std::string(first).substr(lead.size() + 16), ".tmp");
  EXPECT_EQ(std::string(second).substr(lead.size() + 16), ".&1A");
  EXPECT_NE(std::string(first).substr(0, lead.size() + 16),
            std::string(second).substr(0, lead.size() + 16));
  // Thousands of draws, all different: a name drawn from a few bits only
  // would repeat within a few hundred.
  std::set<std::string> drawn;
  for (int i = 0; i < 4096; ++i) {
    char name[kOwnNameRoom];
    ASSERT_EQ(own_name(".tmp", name), 0);
    drawn.insert(name);
  }
  EXPECT_EQ(drawn.size(), 4096u);
}

TEST(CreateFiles, UnnamedOrUnderANameNotTaken) {
  HeldFolder held;
  int unnamed = create_unnamed_file(held.folder, 0600);
  if (unnamed >= 0) {
    OpenFile file(unnamed);
    // Nothing of it is in the folder until it is given a name.
    EXPECT_TRUE(std::filesystem::is_empty(held.files.path()));
    ASSERT_EQ(write_all(file.fd(), "abc", 3), 0);
    ASSERT_EQ(link_open_file(file.fd(), held.folder, "named"), 0);
    EXPECT_EQ(held.files.read("named"), "abc");
  } else {
    EXPECT_EQ(errno, ENOTSUP);
  }
  held.files.write("taken", "someone else's");
  errno = 0;
  EXPECT_EQ(create_new_file(held.folder, "taken", 0600), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(held.files.read("taken"), "someone else's");
  OpenFile made(create_new_file(held.folder, "free", 0600));
  ASSERT_TRUE(made.is_open());
  ASSERT_EQ(write_all(made.fd(), "mine", 4), 0);
  ASSERT_EQ(made.close(), 0);
  EXPECT_EQ(held.files.read("free"), "mine");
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
    HeldFolder held;
    held.files.write("target", "original");
    if (c.read_only_target) make_read_only(held.files.at("target"));
    {
      NewFile file(held.folder);
      ASSERT_EQ(file.create(0600), 0);
      ASSERT_EQ(write_all(file.fd(), "repaired", 8), 0);
      ASSERT_EQ(file.close(), 0);
      // Whole, it has a name of the tool's own.
      std::vector<std::string> named = own_names(held.files);
      ASSERT_EQ(named.size(), 1u);
      if (c.read_only_new_file) make_read_only(held.files.at(named[0]));
      if (c.replace) {
        ASSERT_EQ(file.replace("target"), 0);
      }
    }
    EXPECT_TRUE(own_names(held.files).empty());
    EXPECT_EQ(held.files.read("target"), c.replace ? "repaired" : "original");
  }
}

TEST(RemoveFile, RemovesTheNameAndReportsAMissingOne) {
  ScratchDir folder;
  folder.write("file", "text");
  EXPECT_EQ(remove_file(folder.at("file").c_str()), 0);
  EXPECT_FALSE(folder.exists("file"));
  errno = 0;
  EXPECT_EQ(remove_file(folder.at("file").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(WriteRuns, WritesEveryRunInOrderBeyondOneCallsWorth) {
  HeldFolder held;
  std::string source;
  for (int i = 0; i < 3 * kMaxRunsPerWrite + 5; ++i) source += static_cast<char>('a' + i % 26);
  std::vector<ByteRun> runs;
  for (std::size_t i = 0; i < source.size(); ++i) {
    runs.push_back({reinterpret_cast<const unsigned char*>(source.data()) + i, 1});
    if (i % 7 == 0) runs.push_back({nullptr, 0});  // empty runs are passed over
  }
  OpenFile out(create_new_file(held.folder, "out", 0600));
  ASSERT_TRUE(out.is_open());
  ASSERT_EQ(write_runs(out.fd(), runs.data(), static_cast<int>(runs.size())), 0);
  ASSERT_EQ(flush_to_disk(out.fd()), 0);
  ASSERT_EQ(out.close(), 0);
  EXPECT_EQ(held.files.read("out"), source);
}

// Runs of every length, around what a platform may gather into one call,
// are written in their order.
TEST(WriteRuns, KeepsTheOrderOfShortAndLongRuns) {
  const std::vector<std::size_t> sizes = {1, 4095, 4096, 4097, 3, 10000, 2, 0, 4096, 1, 8191, 5};
  HeldFolder held;
  std::string source = patterned(40000, 11);
  std::vector<ByteRun> runs;
  std::string expected;
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    runs.push_back({reinterpret_cast<const unsigned char*>(source.data()) + at, size});
    expected += source.substr(at, size);
    at += size + 1;  // a byte left out between runs: each run's place is seen
  }
  OpenFile out(create_new_file(held.folder, "out", 0600));
  ASSERT_TRUE(out.is_open());
  ASSERT_EQ(write_runs(out.fd(), runs.data(), static_cast<int>(runs.size())), 0);
  ASSERT_EQ(out.close(), 0);
  EXPECT_EQ(held.files.read("out"), expected);
}

// Writes in flight at once, started out of order, each land at its own
// offset; a record never started finishes at once.
TEST(BackgroundWrite, EachLandsAtItsOffset) {
  HeldFolder held;
  OpenFile out(create_new_file(held.folder, "out", 0600));
  ASSERT_TRUE(out.is_open());
  std::string blocks[3];
  for (int i = 0; i < 3; ++i) blocks[i].assign(100000 + i, static_cast<char>('a' + i));
  BackgroundWrite writes[3];
  BackgroundWrite never_started;
  const int order[3] = {2, 0, 1};
  std::int64_t offsets[3] = {0, 100000, 200001};
  for (int i : order) {
    writes[i].fd = out.fd();
    writes[i].bytes = reinterpret_cast<const unsigned char*>(blocks[i].data());
    writes[i].size = blocks[i].size();
    writes[i].offset = offsets[i];
    ASSERT_EQ(start_write(writes[i]), 0);
  }
  EXPECT_EQ(finish_write(never_started), 0);
  for (BackgroundWrite& write : writes) EXPECT_EQ(finish_write(write), 0);
  ASSERT_EQ(out.close(), 0);
  EXPECT_EQ(held.files.read("out"), blocks[0] + blocks[1] + blocks[2]);
}

TEST(ReadAt, ReadsFromTheOffsetAndGivesZeroAtTheEnd) {
  HeldFolder held;
  held.files.write("file", "Dear Ada");
  OpenFile in(open_in_folder(held.folder, "file"));
  ASSERT_TRUE(in.is_open());
  char bytes[16] = {};
  EXPECT_EQ(read_at(in.fd(), bytes, sizeof bytes, 5), 3);
  EXPECT_EQ(std::string(bytes, 3), "Ada");
  EXPECT_EQ(read_at(in.fd(), bytes, 2, 0), 2);
  EXPECT_EQ(std::string(bytes, 2), "De");
  EXPECT_EQ(read_at(in.fd(), bytes, sizeof bytes, 8), 0);
  EXPECT_EQ(read_at(in.fd(), bytes, sizeof bytes, 100), 0);
}

// Any order of reads gives the bytes at each offset, however the platform
// reads on from where its last read ended: on, back, the same again, past
// the end, and a read of another file between.
TEST(ReadAt, GivesTheBytesAtEveryOffsetInAnyOrder) {
  struct Read {
    std::int64_t offset;
    std::size_t size;
  };
  struct Case {
    const char* what;
    std::vector<Read> reads;
    bool other_file_between;
  };
  const std::size_t kSize = 300000;
  const std::vector<Case> cases = {
      {"on from each end", {{0, 65536}, {65536, 65536}, {131072, 65536}, {196608, 200000}}, false},
      {"back to the start", {{0, 1000}, {1000, 1000}, {0, 1000}, {1000, 1000}}, false},
      {"the same read again", {{4096, 4096}, {4096, 4096}}, false},
      {"ahead past a gap", {{0, 100}, {5000, 100}, {5100, 100}}, false},
      {"to the end and past it", {{299990, 100}, {300000, 100}, {299000, 100}}, false},
      {"another file between", {{0, 1000}, {1000, 1000}, {2000, 1000}}, true},
  };
  HeldFolder held;
  const std::string bytes = patterned(kSize, 7);
  const std::string other = patterned(kSize, 99);
  held.files.write("file", bytes);
  held.files.write("other", other);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    OpenFile in(open_in_folder(held.folder, "file"));
    OpenFile beside(open_in_folder(held.folder, "other"));
    ASSERT_TRUE(in.is_open() && beside.is_open());
    std::vector<char> got(kSize);
    for (const Read& read : test.reads) {
      SCOPED_TRACE(read.offset);
      long count = read_at(in.fd(), got.data(), read.size, read.offset);
      std::size_t left = read.offset < static_cast<std::int64_t>(kSize)
                             ? kSize - static_cast<std::size_t>(read.offset)
                             : 0;
      ASSERT_EQ(count, static_cast<long>(std::min(read.size, left)));
      EXPECT_EQ(std::string(got.data(), static_cast<std::size_t>(count)),
                bytes.substr(static_cast<std::size_t>(std::min<std::int64_t>(read.offset, kSize)),
                             static_cast<std::size_t>(count)));
      if (test.other_file_between) {
        ASSERT_EQ(read_at(beside.fd(), got.data(), 10, 0), 10);
        EXPECT_EQ(std::string(got.data(), 10), other.substr(0, 10));
      }
    }
  }
}

// A descriptor's number comes back for the next file opened: a read there
// gives that file's bytes, wherever the last read of the closed one ended.
TEST(ReadAt, ANewFileUnderAClosedOnesNumberIsReadAnew) {
  HeldFolder held;
  const std::string first = patterned(20000, 1);
  const std::string second = patterned(20000, 2);
  held.files.write("first", first);
  held.files.write("second", second);
  char got[5000];
  int number = -1;
  {
    OpenFile in(open_in_folder(held.folder, "first"));
    ASSERT_TRUE(in.is_open());
    number = in.fd();
    ASSERT_EQ(read_at(in.fd(), got, sizeof got, 0), 5000);
    ASSERT_EQ(in.close(), 0);
  }
  OpenFile in(open_in_folder(held.folder, "second"));
  ASSERT_TRUE(in.is_open());
  if (in.fd() != number) GTEST_SKIP() << "the system gave the next file another number";
  ASSERT_EQ(read_at(in.fd(), got, sizeof got, 5000), 5000);
  EXPECT_EQ(std::string(got, sizeof got), second.substr(5000, 5000));
}

// Background writes land at their offsets after the file was written
// through its position, where each goes on from the last, past a gap, and
// where writes to two files take turns.
TEST(BackgroundWrite, LandsAtItsOffsetAfterWritesOfEveryKind) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> offsets;  // of the 50,000-byte blocks, in the order started
    bool two_files;
  };
  const std::size_t kBlock = 50000;
  const std::vector<Case> cases = {
      {"each on from the last", {0, 50000, 100000, 150000, 200000}, false},
      {"past a gap", {0, 50000, 120000, 170000}, false},
      {"back before the last", {100000, 150000, 0, 50000}, false},
      {"two files in turn", {0, 50000, 100000, 150000}, true},
  };
  const std::string head = "head of the file, written through its position";
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    HeldFolder held;
    OpenFile out[2] = {OpenFile(create_new_file(held.folder, "a", 0600)),
                       OpenFile(create_new_file(held.folder, "b", 0600))};
    ASSERT_TRUE(out[0].is_open() && out[1].is_open());
    std::string expected[2];
    for (int file = 0; file < 2; ++file) {
      ASSERT_EQ(write_all(out[file].fd(), head.data(), head.size()), 0);
      expected[file] = head;
    }
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < test.offsets.size(); ++i) {
      blocks.push_back(patterned(kBlock, static_cast<unsigned>(i)));
    }
    std::vector<BackgroundWrite> writes(test.offsets.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
      int file = test.two_files ? static_cast<int>(i % 2) : 0;
      const auto at = static_cast<std::size_t>(test.offsets[i]);
      writes[i].fd = out[file].fd();
      writes[i].bytes = reinterpret_cast<const unsigned char*>(blocks[i].data());
      writes[i].size = kBlock;
      writes[i].offset = test.offsets[i];
      ASSERT_EQ(start_write(writes[i]), 0);
      if (expected[file].size() < at + kBlock) expected[file].resize(at + kBlock, '\0');
      expected[file].replace(at, kBlock, blocks[i]);
    }
    for (BackgroundWrite& write : writes) EXPECT_EQ(finish_write(write), 0);
    for (int file = 0; file < 2; ++file) ASSERT_EQ(out[file].close(), 0);
    EXPECT_EQ(held.files.read("a"), expected[0]);
    EXPECT_EQ(held.files.read("b"), expected[1]);
  }
}

// A write that fails is told by finish_write, and the next ones, to the
// same file and to another, are made all the same.
TEST(BackgroundWrite, AFailedWriteIsToldAndTheNextAreMade) {
  HeldFolder held;
  held.files.write("read only", "kept");
  OpenFile in(open_in_folder(held.folder, "read only"));
  OpenFile out(create_new_file(held.folder, "out", 0600));
  ASSERT_TRUE(in.is_open() && out.is_open());
  const std::string block = patterned(70000, 3);
  BackgroundWrite refused;
  BackgroundWrite made[2];
  refused.fd = in.fd();
  refused.bytes = reinterpret_cast<const unsigned char*>(block.data());
  refused.size = block.size();
  ASSERT_EQ(start_write(refused), 0);
  for (int i = 0; i < 2; ++i) {
    made[i].fd = out.fd();
    made[i].bytes = reinterpret_cast<const unsigned char*>(block.data());
    made[i].size = block.size();
    made[i].offset = static_cast<std::int64_t>(i * block.size());
    ASSERT_EQ(start_write(made[i]), 0);
  }
  errno = 0;
  EXPECT_EQ(finish_write(refused), -1);
  EXPECT_NE(errno, 0);
  for (BackgroundWrite& write : made) EXPECT_EQ(finish_write(write), 0);
  ASSERT_EQ(out.close(), 0);
  EXPECT_EQ(held.files.read("out"), block + block);
  EXPECT_EQ(held.files.read("read only"), "kept");
}

// The new file takes the original's read-only state, and stays writable
// through the descriptor that wrote it.
TEST(CopyAttributes, CarriesReadOnlyAndLeavesTheDescriptorWritable) {
  HeldFolder held;
  held.files.write("original", "text");
  make_read_only(held.files.at("original"));
  OpenFile in(open_in_folder(held.folder, "original"));
  ASSERT_TRUE(in.is_open());
  OpenFile out(create_new_file(held.folder, "copy", 0600));
  ASSERT_TRUE(out.is_open());
  FileStatus made;
  ASSERT_EQ(query_open_file_status(out.fd(), made), 0);
  AttributeFailure failure;
  ASSERT_EQ(copy_attributes(in.fd(), out.fd(), made, failure), 0) << failure.call;
  EXPECT_EQ(write_all(out.fd(), "more", 4), 0);
  EXPECT_EQ(out.close(), 0);
  EXPECT_TRUE(is_read_only(held.files.at("copy")));
  EXPECT_EQ(held.files.read("copy"), "more");
}
