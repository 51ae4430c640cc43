// The file-system layer's behaviour on Windows beyond the shared contracts
// (under wine in CI): devices, names that ignore case, the read-only
// attribute, access control lists, drive paths, and other programs' opens.
#include "fs/fs.h"

#include <windows.h>
#include <aclapi.h>
#include <io.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fs/fs_windows.h"
#include "fs/test_folder.h"

namespace {

// <windows.h> declares a function OpenFile, which hides the name of the
// descriptor's owner here.
using FileOwner = class OpenFile;

void make_read_only(const std::string& path) {
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY);
}

bool is_read_only(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// The status of `path`, which the test has made.
FileStatus status_of(const std::string& path) {
  FileStatus status;
  EXPECT_EQ(query_file_status(path.c_str(), status), 0) << path;
  return status;
}

// The new file `name` in `held`, closed, with permission bits `mode`; gives
// its path.
std::string new_file(const HeldFolder& held, const char* name, unsigned mode,
                     const std::string& bytes) {
  FileOwner file(create_new_file(held.folder, name, mode));
  EXPECT_TRUE(file.is_open());
  EXPECT_EQ(write_all(file.fd(), bytes.data(), bytes.size()), 0);
  EXPECT_EQ(file.close(), 0);
  return held.files.at(name);
}

}  // namespace

TEST(QueryFileStatus, DevicesAreFoundButNeverRegularFiles) {
  for (const char* device : {"NUL", "nul", "NUL.txt", "AUX", "COM1", "CON"}) {
    SCOPED_TRACE(device);
    FileStatus status;
    status.size = 77;
    ASSERT_EQ(query_file_status(device, status), 0);
    EXPECT_FALSE(status.is_regular);
    EXPECT_FALSE(status.is_directory);
    EXPECT_EQ(status.size, 0);
  }
  OpenFolder here;
  ASSERT_EQ(open_folder("", 0, here), 0);
  FileOwner device(open_in_folder(here, "NUL"));
  ASSERT_TRUE(device.is_open());
  FileStatus status;
  status.is_regular = true;
  ASSERT_EQ(query_open_file_status(device.fd(), status), 0);
  EXPECT_FALSE(status.is_regular);
  EXPECT_EQ(status.size, 0);
}

TEST(QueryFileStatus, NamesIgnoreCase) {
  TestFolder folder;
  folder.write("five", "12345");
  const FileStatus five = status_of(folder.at("five"));
  const FileStatus upper = status_of(folder.at("FIVE"));
  EXPECT_TRUE(same_file(upper, five));
  EXPECT_EQ(upper.size, 5);
  EXPECT_EQ(upper.modified_ns, five.modified_ns);
}

TEST(RenameEntry, NeverReplacesAnyCaseOfTheName) {
  HeldFolder held;
  held.files.write("from", "original");
  held.files.write("taken", "someone else's");
  for (const char* target : {"taken", "TAKEN"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(rename_entry(held.folder, "from", held.folder, target, RenameMode::kNoReplace), -1);
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(held.files.read("from"), "original");
  EXPECT_EQ(held.files.read("taken"), "someone else's");
}

// A read-only file is replaced only by a new file of this process's own
// (the repaired copy, or the result file); never by another file, such as a
// backup on its way in.
TEST(RenameEntry, ReplacesAReadOnlyFileOnlyWithANewFile) {
  HeldFolder held;
  TestFolder& folder = held.files;
  folder.write("other", "someone else's");
  folder.write("old", "original");
  make_read_only(folder.at("old"));
  EXPECT_EQ(rename_entry(held.folder, "other", held.folder, "old", RenameMode::kReplace), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(folder.read("old"), "original");
  EXPECT_TRUE(is_read_only(folder.at("old")));
  EXPECT_EQ(folder.read("other"), "someone else's");

  std::string created = new_file(held, "new", 0600, "repaired");
  ASSERT_EQ(replace_with_new_file(held.folder, "new", "old"), 0);
  EXPECT_EQ(folder.read("old"), "repaired");
  EXPECT_FALSE(TestFolder::file_exists(created));

  // A failed move leaves the read-only file as it was.
  make_read_only(folder.at("old"));
  EXPECT_EQ(replace_with_new_file(held.folder, "missing", "old"), -1);
  EXPECT_TRUE(is_read_only(folder.at("old")));
  EXPECT_EQ(folder.read("old"), "repaired");
}

// The editor may hold the file open without letting others delete it; the
// rename over it must then fail and leave it alone.
TEST(RenameEntry, FailsOnAFileHeldWithoutDeleteSharing) {
  HeldFolder held;
  TestFolder& folder = held.files;
  folder.write("new", "repaired");
  folder.write("held", "original");
  {
    ScopedHandle holder(CreateFileA(folder.at("held").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                    nullptr));
    ASSERT_TRUE(holder.is_valid());
    EXPECT_EQ(rename_entry(held.folder, "new", held.folder, "held", RenameMode::kReplace), -1);
  }
  EXPECT_EQ(folder.read("held"), "original");
  EXPECT_EQ(folder.read("new"), "repaired");
}

TEST(RemoveFile, LeavesAReadOnlyFileButNotOneNameOfSeveral) {
  TestFolder folder;
  folder.write("kept", "text");
  make_read_only(folder.at("kept"));
  EXPECT_EQ(remove_file(folder.at("kept").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(folder.read("kept"), "text");

  // One name of a read-only file with others goes; the file stays read-only.
  ASSERT_TRUE(CreateHardLinkA(folder.at("second").c_str(), folder.at("kept").c_str(), nullptr));
  EXPECT_EQ(remove_file(folder.at("second").c_str()), 0);
  EXPECT_FALSE(folder.exists("second"));
  EXPECT_TRUE(is_read_only(folder.at("kept")));
  EXPECT_EQ(remove_file(folder.at("kept").c_str()), -1);
  EXPECT_EQ(folder.read("kept"), "text");
}

// Without the owner's write bit the new file is read-only; it is still this
// process's own to remove, by remove_new_file alone. (Wine shows a file
// that only its owner may open as read-only too, so the writable one here
// is open to others.)
TEST(RemoveNewFile, RemovesItsReadOnlyNewFile) {
  HeldFolder held;
  std::string writable = new_file(held, "writable", 0644, "");
  EXPECT_FALSE(is_read_only(writable));
  std::string read_only = new_file(held, "read-only", 0444, "");
  EXPECT_TRUE(is_read_only(read_only));
  EXPECT_EQ(remove_file(read_only.c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  for (const char* name : {"writable", "read-only"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(remove_new_file(held.folder, name), 0);
    EXPECT_FALSE(held.files.exists(name));
  }
}

TEST(LeadsToFile, CaseAndHardLinksLeadToOneFile) {
  HeldFolder held;
  TestFolder& folder = held.files;
  folder.write("a.txt", "x");
  ASSERT_TRUE(CreateHardLinkA(folder.at("hard").c_str(), folder.at("a.txt").c_str(), nullptr));
  const FileStatus a = status_of(folder.at("a.txt"));
  EXPECT_TRUE(leads_to_file(folder.at("A.TXT").c_str(), a));
  EXPECT_TRUE(leads_to_file(folder.at("HARD").c_str(), a));
  // The same name in another case is no name of its own; a hard link is,
  // in any case.
  EXPECT_EQ(listed_spelling(held.folder, "A.TXT"), Spelling::kOtherCase);
  EXPECT_TRUE(same_entry(held.folder, "a.txt", held.folder, "A.TXT"));
  EXPECT_FALSE(same_entry(held.folder, "a.txt", held.folder, "hard"));
  EXPECT_FALSE(same_entry(held.folder, "a.txt", held.folder, "HARD"));
  char* listed = nullptr;
  ASSERT_EQ(find_listed_spelling(held.folder, "A.TXT", listed), 0);
  HeapBuffer<char> listed_owner(listed);
  ASSERT_NE(listed, nullptr);
  EXPECT_STREQ(listed, "a.txt");
}

TEST(LinkOpenFile, NeverReplacesAnyCase) {
  HeldFolder held;
  TestFolder& folder = held.files;
  folder.write("LETTER.TXT", "original");
  folder.write("TAKEN.&1A", "someone else's");
  FileOwner in(open_in_folder(held.folder, "LETTER.TXT"));
  ASSERT_TRUE(in.is_open());
  EXPECT_EQ(link_open_file(in.fd(), held.folder, "taken.&1a"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(folder.read("TAKEN.&1A"), "someone else's");
  ASSERT_EQ(link_open_file(in.fd(), held.folder, "LETTER.&1A"), 0);
  EXPECT_EQ(folder.read("LETTER.&1A"), "original");
}

TEST(CopyAttributes, CarriesReadOnlyAndHidden) {
  HeldFolder held;
  TestFolder& folder = held.files;
  folder.write("original", "text");
  SetFileAttributesA(folder.at("original").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  FileOwner in(open_in_folder(held.folder, "original"));
  ASSERT_TRUE(in.is_open());
  std::string created = folder.at("copy");
  FileOwner out(create_new_file(held.folder, "copy", 0600));
  ASSERT_TRUE(out.is_open());
  const char* failed_call = nullptr;
  FileStatus made;
  ASSERT_EQ(query_open_file_status(out.fd(), made), 0);
  EXPECT_EQ(copy_attributes(in.fd(), out.fd(), made, failed_call), 0);
  // Still writable through its open handle.
  EXPECT_EQ(write_all(out.fd(), "more", 4), 0);
  EXPECT_EQ(out.close(), 0);
  DWORD attributes = GetFileAttributesA(created.c_str());
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN);
}

namespace {

// The access control list of the open file `fd` in the SDDL notation.
std::string access_of(int fd) {
  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &access,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return "(unreadable)";
  }
  LocalMemory<void> descriptor_owner(descriptor);
  LPSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                            DACL_SECURITY_INFORMATION, &text,
                                                            nullptr)) {
    return "(none)";
  }
  LocalMemory<char> text_owner(text);
  return text;
}

}  // namespace

// Wine keeps no access control given at creation, so only the copy of the
// original's can be seen here.
TEST(CopyAttributes, GivesTheOriginalsAccessControl) {
  HeldFolder held;
  TestFolder& folder = held.files;
  folder.write("original", "text");
  PSECURITY_DESCRIPTOR wanted = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
      "D:P(A;;FR;;;WD)(A;;FA;;;BA)", SDDL_REVISION_1, &wanted, nullptr));
  LocalMemory<void> wanted_owner(wanted);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL wanted_access = nullptr;
  GetSecurityDescriptorDacl(wanted, &present, &wanted_access, &defaulted);
  std::string path = folder.at("original");
  ASSERT_EQ(SetNamedSecurityInfoA(path.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, wanted_access, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));

  FileOwner in(open_in_folder(held.folder, "original"));
  ASSERT_TRUE(in.is_open());
  FileOwner out(create_new_file(held.folder, "copy", 0600));
  ASSERT_TRUE(out.is_open());
  ASSERT_NE(access_of(in.fd()), access_of(out.fd()));
  const char* failed_call = nullptr;
  FileStatus made;
  ASSERT_EQ(query_open_file_status(out.fd(), made), 0);
  ASSERT_EQ(copy_attributes(in.fd(), out.fd(), made, failed_call), 0);
  EXPECT_EQ(access_of(out.fd()), access_of(in.fd()));
}

TEST(FolderPartLength, SplitsOnEitherSlashAndTheDrive) {
  struct Case {
    const char* path;
    const char* folder;
  } cases[] = {
      {"name", ""},           {"C:name", "C:"},        {"C:\\name", "C:\\"},
      {"C:\\a\\b\\name", "C:\\a\\b\\"},  {"a/b\\name", "a/b\\"}, {"a\\b/name", "a\\b/"},
      {"v1.0\\NOTES", "v1.0\\"},         {"\\\\server\\share\\name", "\\\\server\\share\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(std::string(c.path, folder_part_length(c.path)), c.folder);
  }
}

// A disk error in a mapped view would strike in the middle of the copy, and
// block cloning is for ReFS alone: the copy reads and writes it all here.
TEST(MapForReading, NeverMapsNorClones) {
  HeldFolder held;
  held.files.write("file", "Dear Ada");
  FileOwner in(open_in_folder(held.folder, "file"));
  ASSERT_TRUE(in.is_open());
  EXPECT_EQ(map_for_reading(in.fd(), 0, 8), nullptr);
  FileOwner out(create_new_file(held.folder, "copy", 0600));
  ASSERT_TRUE(out.is_open());
  errno = 0;
  EXPECT_EQ(clone_range(in.fd(), out.fd(), 0, 8), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
}
