// The file-system layer's behaviour on Windows beyond the shared contracts
// (under wine in CI): devices, names that ignore case, the read-only
// attribute, access control lists, drive paths, and other programs' opens.
#include "fs/fs.h"
#include "fs/own_name.h"
#include "fs/spelling.h"
// Before <windows.h>, whose function OpenFile would hide the class.
#include "tempfile/new_file.h"

#include <windows.h>
#include <aclapi.h>
#include <io.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fs/fs_windows.h"
#include "fs/fs_windows_test_hooks.h"
#include "tests/held_folder.h"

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
  ScratchDir folder;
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
  ScratchDir& folder = held.files;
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
  EXPECT_FALSE(file_exists(created));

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
  ScratchDir& folder = held.files;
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
  ScratchDir folder;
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
  ScratchDir& folder = held.files;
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
  HeapBuffer<char> listed;
  ASSERT_EQ(find_listed_spelling(held.folder, "A.TXT", listed), 0);
  ASSERT_NE(listed, nullptr);
  EXPECT_STREQ(listed.get(), "a.txt");
}

// A name is looked up as the folder lists it, in one search: the same
// spelling as a listing of the folder finds, or a failure.
TEST(LookUpListedName, TheFoldersSpellingAsTheListingHasIt) {
  HeldFolder held;
  held.files.write("a.txt", "x");
  held.files.write("Mixed.Case.TXT", "y");
  struct Case {
    const char* name;
    const char* listed;  // nullptr: the look-up fails
    int error;
  };
  const Case cases[] = {
      {"a.txt", "a.txt", 0},
      {"A.TXT", "a.txt", 0},
      {"mixed.case.txt", "Mixed.Case.TXT", 0},
      {"Mixed.Case.TXT", "Mixed.Case.TXT", 0},
      {"missing.txt", nullptr, ENOENT},
      {"a*.txt", nullptr, ENOTSUP},
      {"?.txt", nullptr, ENOTSUP},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    HeapBuffer<char> found;
    errno = 0;
    int looked = look_up_listed_name(held.folder, test.name, found);
    if (test.listed == nullptr) {
      EXPECT_EQ(looked, -1);
      EXPECT_EQ(errno, test.error);
      continue;
    }
    ASSERT_EQ(looked, 0);
    EXPECT_STREQ(found.get(), test.listed);
    // What the repair takes for the listed spelling, with the look-up, is
    // what the listing gives.
    HeapBuffer<char> listed;
    ASSERT_EQ(find_listed_spelling(held.folder, test.name, listed), 0);
    bool exact = std::strcmp(test.name, test.listed) == 0;
    EXPECT_EQ(listed_spelling(held.folder, test.name),
              exact ? Spelling::kExact : Spelling::kOtherCase);
    if (exact) {
      EXPECT_EQ(listed, nullptr);
    } else {
      ASSERT_NE(listed, nullptr);
      EXPECT_STREQ(listed.get(), test.listed);
    }
  }
}

TEST(LinkOpenFile, NeverReplacesAnyCase) {
  HeldFolder held;
  ScratchDir& folder = held.files;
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
  ScratchDir& folder = held.files;
  folder.write("original", "text");
  SetFileAttributesA(folder.at("original").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  FileOwner in(open_in_folder(held.folder, "original"));
  ASSERT_TRUE(in.is_open());
  std::string created = folder.at("copy");
  FileOwner out(create_new_file(held.folder, "copy", 0600));
  ASSERT_TRUE(out.is_open());
  AttributeFailure failure;
  FileStatus made;
  ASSERT_EQ(query_open_file_status(out.fd(), made), 0);
  EXPECT_EQ(copy_attributes(in.fd(), out.fd(), made, failure), 0) << failure.call;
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
  ScratchDir& folder = held.files;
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
  AttributeFailure failure;
  FileStatus made;
  ASSERT_EQ(query_open_file_status(out.fd(), made), 0);
  ASSERT_EQ(copy_attributes(in.fd(), out.fd(), made, failure), 0) << failure.call;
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

// Block cloning is for ReFS alone: the copy reads and writes it all here.
TEST(CloneRange, NeverClones) {
  HeldFolder held;
  held.files.write("file", "Dear Ada");
  FileOwner in(open_in_folder(held.folder, "file"));
  ASSERT_TRUE(in.is_open());
  FileOwner out(create_new_file(held.folder, "copy", 0600));
  ASSERT_TRUE(out.is_open());
  errno = 0;
  EXPECT_EQ(clone_range(in.fd(), out.fd(), 0, 8), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

// Names go to the system and come back in the ANSI code page, whichever it
// is: UTF-8 (65001) refuses the flags that tell a missing character, and a
// double-byte page's second byte may be a backslash.
TEST(NarrowName, SpellsWhatTheCodePageHasAndRefusesTheRest) {
  struct Case {
    unsigned code_page;
    const wchar_t* wide;
    const char* bytes;  // nullptr: refused with EILSEQ
  } cases[] = {
      {1252, L"caf\u00E9.txt", "caf\xE9.txt"},
      {1252, L"\u3042.txt", nullptr},
      {1252, L"\u0100.txt", nullptr},  // no best fit: A with macron is no A
      {65001, L"caf\u00E9.txt", "caf\xC3\xA9.txt"},
      {65001, L"\u3042.txt", "\xE3\x81\x82.txt"},
      {65001, L"\xD800.txt", nullptr},  // a lone surrogate spells nothing
      {932, L"\u8868.txt", "\x95\x5C.txt"},
      {932, L"caf\u00E9.txt", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code_page);
    SCOPED_TRACE(c.bytes != nullptr ? c.bytes : "(refused)");
    std::string bytes = "untouched";
    errno = 0;
    if (c.bytes != nullptr) {
      ASSERT_EQ(narrow_name(c.wide, c.code_page, bytes), 0);
      EXPECT_EQ(bytes, c.bytes);
    } else {
      EXPECT_EQ(narrow_name(c.wide, c.code_page, bytes), -1);
      EXPECT_EQ(errno, EILSEQ);
    }
  }
}

TEST(FolderPartLength, ADoubleByteCharactersSecondByteEndsNoFolder) {
  // In code page 932 the character 0x95 0x5C ends in the backslash's byte.
  const char* path = "a\\\x95\x5C\\\x95\x5C.txt";
  EXPECT_EQ(folder_part_length_in(path, 932), 5u);
  EXPECT_EQ(folder_part_length_in(path, 1252), 7u);
  EXPECT_EQ(folder_part_length_in("\x95\x5C", 932), 0u);
  EXPECT_EQ(folder_part_length_in("C:\x95\x5C", 932), 2u);
}

// A path is handed to the system as it is while its full form is short; a
// longer one in the "\\?\" form, which has no length limit, once the system
// has read it as it would (separators, the current folder).
TEST(SystemPath, LongPathsInTheFormWithoutALimit) {
  wchar_t current[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, current), 0u);
  std::wstring here = current;
  if (here.back() != L'\\') here += L'\\';
  const std::wstring long_part(300, L'x');
  struct Case {
    std::wstring path;
    std::wstring system;
  } cases[] = {
      {L"C:\\short\\name.txt", L"C:\\short\\name.txt"},
      {L"name.txt", L"name.txt"},
      {L"C:\\a/" + long_part, L"\\\\?\\C:\\a\\" + long_part},
      {long_part, L"\\\\?\\" + here + long_part},
      {L"\\\\server\\share\\" + long_part, L"\\\\?\\UNC\\server\\share\\" + long_part},
      {L"\\\\?\\C:\\a/" + long_part, L"\\\\?\\C:\\a/" + long_part},
      {L"\\\\.\\COM1", L"\\\\.\\COM1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path.size() << " characters");
    EXPECT_TRUE(system_path(c.path) == c.system);
  }
}

namespace {

// Folders made in the "\\?\" form below a test folder, removed with the files
// in them at the end: the test folder's own clean-up stops at MAX_PATH.
struct DeepFolders {
  std::vector<std::wstring> made;
  std::string path;  // the deepest folder, with its last separator

  /// Makes folders of 60-character names inside `files` until the deepest
  /// one's path is at least `length` long. Gives false where one cannot be
  /// made.
  bool make_in(const ScratchDir& files, std::size_t length) {
    path = files.at("");
    std::wstring wide_folder = L"\\\\?\\" + wide_name(path.c_str());
    for (int depth = 0; path.size() < length; ++depth) {
      std::string part(60, static_cast<char>('a' + depth));
      path += part + "\\";
      wide_folder += wide_name(part.c_str()) + L"\\";
      if (!CreateDirectoryW(wide_folder.c_str(), nullptr)) return false;
      made.push_back(wide_folder);
    }
    return true;
  }
  ~DeepFolders() {
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
      WIN32_FIND_DATAW entry;
      ScopedSearch search(FindFirstFileW((*folder + L"*").c_str(), &entry));
      if (search.is_valid()) {
        do {
          std::wstring file = *folder + entry.cFileName;
          if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(file.c_str());
          }
        } while (FindNextFileW(search.get(), &entry));
      }
      search.close();
      RemoveDirectoryW(folder->c_str());
    }
  }
};

}  // namespace

// A file deep enough that its temporary's path passes MAX_PATH is replaced,
// renamed and removed as any other. (Wine's GetFinalPathNameByHandleW
// stops at MAX_PATH, so the calls that find an open file's path are not
// tried here, and the files are open to others: wine shows a file that
// only its owner may open as read-only.)
TEST(SystemPath, FilesInFoldersPastTheOldLimit) {
  ScratchDir files;
  DeepFolders deep;
  ASSERT_TRUE(deep.make_in(files, MAX_PATH - 20));
  const std::string folder = deep.path;
  OpenFolder held;
  ASSERT_EQ(open_folder(folder.c_str(), folder.size(), held), 0);
  {
    FileOwner made(create_new_file(held, "LETTER.TXT", 0644));
    ASSERT_TRUE(made.is_open());
    ASSERT_EQ(write_all(made.fd(), "original", 8), 0);
    ASSERT_EQ(made.close(), 0);
  }
  std::string path = folder + "LETTER.TXT";
  FileStatus status;
  ASSERT_EQ(query_file_status(path.c_str(), status), 0);
  EXPECT_EQ(status.size, 8);
  {
    NewFile out(held);
    ASSERT_EQ(out.create(0644), 0);
    ASSERT_EQ(write_all(out.fd(), "repaired", 8), 0);
    ASSERT_EQ(out.close(), 0);
    ASSERT_EQ(out.replace("LETTER.TXT"), 0);
  }
  FileOwner repaired(open_in_folder(held, "LETTER.TXT"));
  ASSERT_TRUE(repaired.is_open());
  char bytes[16] = {};
  EXPECT_EQ(read_at(repaired.fd(), bytes, sizeof bytes, 0), 8);
  EXPECT_EQ(std::string(bytes, 8), "repaired");
  repaired.close();
  ASSERT_EQ(rename_entry(held, "LETTER.TXT", held, "LETTER.&1A", RenameMode::kNoReplace), 0);
  EXPECT_EQ(query_entry(held, "LETTER.&1A", status), 0);
  EXPECT_EQ(status.size, 8);
  EXPECT_EQ(remove_entry(held, "LETTER.&1A"), 0);
  EXPECT_EQ(query_entry(held, "LETTER.&1A", status), -1);
  held.file.close();
}

// Which file it is: the 128-bit file number where the volume gives one.
TEST(QueryOpenFileStatus, TellsTheFileByItsFileId) {
  HeldFolder held;
  held.files.write("file", "x");
  FileOwner in(open_in_folder(held.folder, "file"));
  ASSERT_TRUE(in.is_open());
  FileStatus status;
  ASSERT_EQ(query_open_file_status(in.fd(), status), 0);
  FILE_ID_INFO id;
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(in.fd()));
  if (!GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) {
    GTEST_SKIP() << "the volume gives no 128-bit file numbers";
  }
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::memcpy(&low, id.FileId.Identifier, sizeof low);
  std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
  EXPECT_EQ(status.device, id.VolumeSerialNumber);
  EXPECT_EQ(status.file_number, low);
  EXPECT_EQ(status.file_number_high, high);
  FileStatus other = status;
  other.file_number_high ^= 1;
  EXPECT_FALSE(same_file(status, other));
}

// The status of a file the tool made gives its size, times and kind as the
// full one does, without which file it is, which costs a query of the
// volume.
TEST(QueryMadeFileStatus, TheFullStatusButWhichFileItIs) {
  HeldFolder held;
  held.files.write("file", std::string(5000, 'x'));
  FileOwner in(open_in_folder(held.folder, "file"));
  ASSERT_TRUE(in.is_open());
  FileStatus full;
  FileStatus made;
  ASSERT_EQ(query_open_file_status(in.fd(), full), 0);
  ASSERT_EQ(query_made_file_status(in.fd(), made), 0);
  EXPECT_EQ(made.size, 5000);
  EXPECT_EQ(made.size, full.size);
  EXPECT_EQ(made.modified_ns, full.modified_ns);
  EXPECT_TRUE(made.is_regular);
  EXPECT_FALSE(made.is_read_only);
}

TEST(WhyNotAFileName, AColonPastTheDriveIsAStreamPart) {
  struct Case {
    const char* path;
    bool refused;
  } cases[] = {
      {"F.TXT", false},          {"C:F.TXT", false},         {"C:\\a\\F.TXT", false},
      {"\\\\?\\C:\\F.TXT", false}, {"\\\\.\\C:\\F.TXT", false}, {"//?/C:/F.TXT", false},
      {"\\\\server\\share\\F", false},
      {"F.TXT:x", true},         {"F.TXT::$DATA", true},     {"C:\\a\\F.TXT:x", true},
      {"C:F.TXT:x", true},       {"1:F.TXT", true},          {"\\\\?\\C:\\F.TXT:x", true},
      {"\\\\server\\share\\F:x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(why_not_a_file_name(c.path) != nullptr, c.refused);
  }
}

TEST(NameLengthAsRead, TrailingDotsAndSpacesAreNoPartOfTheName) {
  struct Case {
    const char* path;
    const char* read_as;
  } cases[] = {
      {"LETTER.TXT", "LETTER.TXT"},     {"LETTER.TXT.", "LETTER.TXT"},
      {"LETTER.TXT. .", "LETTER.TXT"},  {"LETTER.TXT ", "LETTER.TXT"},
      {"dir.\\NOTES", "dir.\\NOTES"},   {"C:\\dir\\NOTES..", "C:\\dir\\NOTES"},
      {".", "."},                       {"..", ".."},
      {"a\\..", "a\\.."},               {"C:", "C:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(std::string(c.path, name_length_as_read(c.path)), c.read_as);
  }
}

// Devices are known by their names, in any folder, without an open.
TEST(QueryEntry, DevicesByTheirNamesInAnyFolder) {
  HeldFolder held;
  for (const char* device : {"NUL", "nul.&1A", "COM1.txt", "LPT1", "CON"}) {
    SCOPED_TRACE(device);
    FileStatus status;
    ASSERT_EQ(query_entry(held.folder, device, status), 0);
    EXPECT_TRUE(status.is_device);
    EXPECT_FALSE(status.is_regular);
    ASSERT_EQ(query_file_status(held.files.at(device).c_str(), status), 0);
    EXPECT_TRUE(status.is_device);
  }
  FileStatus status;
  ASSERT_EQ(query_entry(held.folder, "LETTER.TXT", status), -1);
  EXPECT_EQ(errno, ENOENT);
  // A missing network path is no device.
  errno = 0;
  EXPECT_EQ(query_file_status("\\\\nosuchserver\\share\\LETTER.TXT", status), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A short name leads to its long name's entry, which is no link.
TEST(QueryEntry, AShortNameIsTheEntryOfItsLongName) {
  HeldFolder held;
  std::wstring long_path = wide_name(held.files.at("").c_str()) + L"\u3042\u3044.txt";
  {
    ScopedHandle made(CreateFileW(long_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                                  nullptr));
    ASSERT_TRUE(made.is_valid());
  }
  wchar_t short_path[MAX_PATH];
  DWORD length = GetShortPathNameW(long_path.c_str(), short_path, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::string short_name;
  ASSERT_EQ(narrow_name(std::wcsrchr(short_path, L'\\') + 1, CP_ACP, short_name), 0);
  ASSERT_NE(short_name.find('~'), std::string::npos);
  FileStatus entry;
  ASSERT_EQ(query_entry(held.folder, short_name.c_str(), entry), 0);
  EXPECT_FALSE(entry.is_link);
  EXPECT_TRUE(entry.is_regular);
  // The folder lists it under its long name alone.
  HeapBuffer<char> listed;
  ASSERT_EQ(find_long_name(held.folder, short_name.c_str(), listed), 0);
  ASSERT_TRUE(listed);
  std::string long_name;
  ASSERT_EQ(narrow_name(L"\u3042\u3044.txt", CP_ACP, long_name), -1);  // 1252 lacks kana
  EXPECT_STREQ(listed.get(), "?");
  new_file(held, "Letter to Bob.txt", 0644, "bob");
  for (const char* name : {"Letter to Bob.txt", "LETTER TO BOB.TXT"}) {
    SCOPED_TRACE(name);
    listed.reset(_strdup("stale"));
    ASSERT_EQ(find_long_name(held.folder, name, listed), 0);
    EXPECT_FALSE(listed);
  }
  char bob_short[MAX_PATH];
  ASSERT_GT(GetShortPathNameA(held.files.at("Letter to Bob.txt").c_str(), bob_short, MAX_PATH), 0u);
  ASSERT_EQ(find_long_name(held.folder, std::strrchr(bob_short, '\\') + 1, listed), 0);
  ASSERT_TRUE(listed);
  EXPECT_STREQ(listed.get(), "Letter to Bob.txt");
  for (const char* name : {"missing.txt", "Letter*", "Letter to Bo?.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_long_name(held.folder, name, listed), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  {
    NewFile out(held.folder);
    ASSERT_EQ(out.create(0644), 0);
    ASSERT_EQ(write_all(out.fd(), "repaired", 8), 0);
    ASSERT_EQ(out.close(), 0);
    ASSERT_EQ(out.replace(short_name.c_str()), 0);
  }
  // The long name holds the new file; no entry has the short one as its own.
  ScopedHandle repaired(CreateFileW(long_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(repaired.is_valid());
  char bytes[16] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(repaired.get(), bytes, sizeof bytes, &got, nullptr));
  EXPECT_EQ(std::string(bytes, got), "repaired");
  EXPECT_EQ(listed_spelling(held.folder, short_name.c_str()), Spelling::kUnlisted);
}

// A new file marked to go with the process is removed by the system at its
// last close, as it is when the process is killed; a mark taken back
// leaves it, and lets it be opened by name again.
TEST(MarkForRemovalAtClose, TheSystemRemovesTheFileUnlessTheMarkIsTakenBack) {
  for (bool taken_back : {false, true}) {
    SCOPED_TRACE(taken_back ? "taken back" : "left");
    HeldFolder held;
    FileOwner file(create_new_file(held.folder, "copy.tmp", 0600));
    ASSERT_TRUE(file.is_open());
    ASSERT_EQ(write_all(file.fd(), "partial", 7), 0);
    ASSERT_EQ(mark_for_removal_at_close(file.fd()), 0);
    if (taken_back) {
      ASSERT_EQ(unmark_removal_at_close(file.fd()), 0);
      ScopedHandle by_name(CreateFileA(held.files.at("copy.tmp").c_str(), GENERIC_READ, kShareAll,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
      EXPECT_TRUE(by_name.is_valid());
    }
    ASSERT_EQ(file.close(), 0);
    EXPECT_EQ(held.files.exists("copy.tmp"), taken_back);
  }
}

namespace {

// Another program's hold on `path`, with `access` and `sharing`.
ScopedHandle hold(const std::string& path, DWORD access, DWORD sharing) {
  return ScopedHandle(
      CreateFileA(path.c_str(), access, sharing, nullptr, OPEN_EXISTING, 0, nullptr));
}

constexpr DWORD kEveryReadersSharing[] = {
    FILE_SHARE_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};

}  // namespace

// The new file takes the place of a file that a reader holds open where
// the system lets it (Windows 10's rename by handle); elsewhere the rename
// fails, after its retries, as one stopped by another program, and leaves
// both files as they were.
TEST(ReplaceWithNewFile, OverAFileThatAReaderHoldsOrNotAtAll) {
  for (DWORD sharing : kEveryReadersSharing) {
    SCOPED_TRACE(sharing);
    HeldFolder held;
    held.files.write("target", "original");
    std::string made = new_file(held, "new", 0644, "repaired");
    ScopedHandle reader = hold(held.files.at("target"), GENERIC_READ, sharing);
    ASSERT_TRUE(reader.is_valid());
    errno = 0;
    int replaced = replace_with_new_file(held.folder, "new", "target");
    reader.close();
    if (replaced == 0) {
      EXPECT_EQ(held.files.read("target"), "repaired");
      EXPECT_FALSE(file_exists(made));
    } else {
      EXPECT_EQ(errno, EBUSY);
      EXPECT_TRUE(means_in_use(errno));
      EXPECT_EQ(held.files.read("target"), "original");
      EXPECT_EQ(held.files.read("new"), "repaired");
    }
  }
}

// Only a hold that lets nobody delete or rename the file is known to stop
// every rename before one is tried.
TEST(WaitUntilReplaceable, OnlyAHoldWithoutDeleteSharingStopsIt) {
  HeldFolder held;
  held.files.write("target", "original");
  EXPECT_EQ(wait_until_replaceable(held.folder, "target"), 0);
  for (DWORD sharing : kEveryReadersSharing) {
    SCOPED_TRACE(sharing);
    ScopedHandle reader = hold(held.files.at("target"), GENERIC_READ, sharing);
    ASSERT_TRUE(reader.is_valid());
    errno = 0;
    if ((sharing & FILE_SHARE_DELETE) != 0) {
      EXPECT_EQ(wait_until_replaceable(held.folder, "target"), 0);
    } else {
      EXPECT_EQ(wait_until_replaceable(held.folder, "target"), -1);
      EXPECT_EQ(errno, EBUSY);
    }
  }
  // This process's own open, which shares deleting, stops nothing.
  FileOwner in(open_in_folder(held.folder, "target"));
  ASSERT_TRUE(in.is_open());
  EXPECT_EQ(wait_until_replaceable(held.folder, "target"), 0);
}

// The file read for the repair keeps writers out, and a writer keeps the
// read from starting.
TEST(OpenInFolder, KeepsWritersOut) {
  HeldFolder held;
  held.files.write("file", "original");
  {
    FileOwner in(open_in_folder(held.folder, "file"));
    ASSERT_TRUE(in.is_open());
    ScopedHandle writer = hold(held.files.at("file"), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_FALSE(writer.is_valid());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Readers may go on.
    ScopedHandle reader = hold(held.files.at("file"), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_DELETE);
    EXPECT_TRUE(reader.is_valid());
  }
  ScopedHandle writer = hold(held.files.at("file"), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(writer.is_valid());
  errno = 0;
  EXPECT_EQ(open_in_folder(held.folder, "file"), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_TRUE(means_in_use(errno));
}

// A name of a file that another program holds goes at once, even where the
// system keeps a deleted name until the last handle closes: the name can
// be given again at once (the old backup put back).
TEST(RemoveEntry, ANameOfAHeldFileIsFreeAtOnce) {
  HeldFolder held;
  held.files.write("file", "original");
  held.files.write("old backup", "from an earlier run");
  ASSERT_TRUE(CreateHardLinkA(held.files.at("second").c_str(), held.files.at("file").c_str(),
                              nullptr));
  {
    ScopedHandle reader = hold(held.files.at("file"), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_DELETE);
    ASSERT_TRUE(reader.is_valid());
    ASSERT_EQ(remove_entry(held.folder, "second"), 0);
    FileStatus status;
    EXPECT_EQ(query_entry(held.folder, "second", status), -1);
    EXPECT_EQ(rename_entry(held.folder, "old backup", held.folder, "second",
                           RenameMode::kNoReplace),
              0);
    EXPECT_EQ(held.files.read("second"), "from an earlier run");
  }
  EXPECT_EQ(held.files.read("file"), "original");
  EXPECT_EQ(held.files.list(), (std::vector<std::string>{"file", "second"}));
}

// A read-only file's other names keep it, read-only, when the new file
// takes its place: the backup of a read-only file stays read-only.
TEST(ReplaceWithNewFile, TheOldFileKeepsItsReadOnlyAttributeUnderItsOtherNames) {
  HeldFolder held;
  held.files.write("LETTER.TXT", "original");
  ASSERT_TRUE(CreateHardLinkA(held.files.at("LETTER.&1A").c_str(),
                              held.files.at("LETTER.TXT").c_str(), nullptr));
  make_read_only(held.files.at("LETTER.TXT"));
  new_file(held, "new", 0644, "repaired");
  ASSERT_EQ(replace_with_new_file(held.folder, "new", "LETTER.TXT"), 0);
  EXPECT_EQ(held.files.read("LETTER.TXT"), "repaired");
  EXPECT_EQ(held.files.read("LETTER.&1A"), "original");
  EXPECT_TRUE(is_read_only(held.files.at("LETTER.&1A")));
}

// The repaired file keeps the original's creation time and the attributes
// that say how it is kept, and is marked for the next backup: its bytes
// changed. (Wine derives a file's creation time from its last write and
// keeps no not-content-indexed attribute, so this is what the layer asks
// of the system; the end-to-end tests see what wine keeps.)
TEST(BasicInfoToKeep, CreationTimeAndTheAttributesThatSayHowTheFileIsKept) {
  struct Case {
    DWORD original;
    DWORD kept;
  } cases[] = {
      {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
           FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ARCHIVE},
      // Given otherwise, or not the repair's to give.
      {FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_SPARSE_FILE |
           FILE_ATTRIBUTE_REPARSE_POINT,
       FILE_ATTRIBUTE_ARCHIVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.original);
    FILE_BASIC_INFO original = {};
    original.CreationTime.QuadPart = 132223104000000000;
    original.LastAccessTime.QuadPart = 132223104000000001;
    original.LastWriteTime.QuadPart = 132223104000000002;
    original.ChangeTime.QuadPart = 132223104000000003;
    original.FileAttributes = c.original;
    FILE_BASIC_INFO kept = basic_info_to_keep(original);
    EXPECT_EQ(kept.CreationTime.QuadPart, original.CreationTime.QuadPart);
    EXPECT_EQ(kept.LastAccessTime.QuadPart, 0);
    EXPECT_EQ(kept.LastWriteTime.QuadPart, 0);
    EXPECT_EQ(kept.ChangeTime.QuadPart, 0);
    EXPECT_EQ(kept.FileAttributes, c.kept);
  }
}

namespace {

// Appends a FILE_STREAM_INFO record for `name` to `records`, the one before
// pointing at it.
void add_stream_record(std::vector<unsigned char>& records, std::size_t& last,
                       const std::wstring& name) {
  std::size_t at = (records.size() + 7) / 8 * 8;
  records.resize(at + offsetof(FILE_STREAM_INFO, StreamName) + name.size() * sizeof(wchar_t), 0);
  if (at > 0) {
    auto offset = static_cast<DWORD>(at - last);
    std::memcpy(records.data() + last + offsetof(FILE_STREAM_INFO, NextEntryOffset), &offset,
                sizeof offset);
  }
  auto length = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(records.data() + at + offsetof(FILE_STREAM_INFO, StreamNameLength), &length,
              sizeof length);
  std::memcpy(records.data() + at + offsetof(FILE_STREAM_INFO, StreamName), name.data(), length);
  last = at;
}

}  // namespace

// The streams to copy are the named data streams that the system lists;
// the file's own bytes are the unnamed one. (Wine keeps no streams, so the
// listing is built here as the system gives it.)
TEST(NamedStreamsOf, TheNamedDataStreamsOfTheListing) {
  std::vector<unsigned char> records;
  std::size_t last = 0;
  for (const wchar_t* name : {L"::$DATA", L":Zone.Identifier:$DATA", L":notes:$DATA"}) {
    add_stream_record(records, last, name);
  }
  std::vector<std::wstring> names = named_streams_of(records.data(), records.size());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0] == L":Zone.Identifier:$DATA");
  EXPECT_TRUE(names[1] == L":notes:$DATA");
  // A listing cut short yields what it holds whole.
  names = named_streams_of(records.data(), records.size() - 2);
  EXPECT_EQ(names.size(), 1u);
  EXPECT_TRUE(named_streams_of(records.data(), 0).empty());
}

// A file that its owner alone may open (as wine shows a file of mode 0600)
// gives the repaired copy the same list: nobody else is let in.
TEST(CopyAttributes, KeepsAnOwnerOnlyAccessControlList) {
  HeldFolder held;
  held.files.write("original", "text");
  FileOwner in(open_in_folder(held.folder, "original"));
  ASSERT_TRUE(in.is_open());
  ScopedHandle narrowed(CreateFileA(held.files.at("original").c_str(), WRITE_DAC | READ_CONTROL,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(narrowed.is_valid());
  PSECURITY_DESCRIPTOR owner_only = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
      "D:P(A;;FA;;;SY)(A;;FA;;;OW)", SDDL_REVISION_1, &owner_only, nullptr));
  LocalMemory<void> owner_only_owner(owner_only);
  ASSERT_TRUE(SetKernelObjectSecurity(narrowed.get(), DACL_SECURITY_INFORMATION, owner_only));
  narrowed.close();
  ASSERT_EQ(access_of(in.fd()).find("WD"), std::string::npos) << access_of(in.fd());

  FileOwner out(create_new_file(held.folder, "copy", 0644));
  ASSERT_TRUE(out.is_open());
  FileStatus made;
  ASSERT_EQ(query_open_file_status(out.fd(), made), 0);
  AttributeFailure failure;
  ASSERT_EQ(copy_attributes(in.fd(), out.fd(), made, failure), 0) << failure.call;
  EXPECT_EQ(access_of(out.fd()), access_of(in.fd()));
}

// The new file is marked for the next backup, and keeps hidden and system.
TEST(CopyAttributes, SetsArchiveAndKeepsHiddenAndSystem) {
  HeldFolder held;
  held.files.write("original", "text");
  ASSERT_TRUE(SetFileAttributesA(held.files.at("original").c_str(),
                                 FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  FileOwner in(open_in_folder(held.folder, "original"));
  ASSERT_TRUE(in.is_open());
  FileOwner out(create_new_file(held.folder, "copy", 0644, in.fd()));
  ASSERT_TRUE(out.is_open());
  FileStatus made;
  ASSERT_EQ(query_open_file_status(out.fd(), made), 0);
  AttributeFailure failure;
  ASSERT_EQ(copy_attributes(in.fd(), out.fd(), made, failure), 0) << failure.call;
  ASSERT_EQ(out.close(), 0);
  EXPECT_EQ(GetFileAttributesA(held.files.at("copy").c_str()),
            static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_ARCHIVE));
}

// A read-only file of one name stays under its own name, held or not: it
// may be the only copy of someone's text.
TEST(RemoveEntry, AHeldReadOnlyFileOfOneNameStaysUnderItsName) {
  HeldFolder held;
  held.files.write("only copy", "text");
  make_read_only(held.files.at("only copy"));
  ScopedHandle reader = hold(held.files.at("only copy"), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_DELETE);
  ASSERT_TRUE(reader.is_valid());
  errno = 0;
  EXPECT_EQ(remove_entry(held.folder, "only copy"), -1);
  EXPECT_EQ(errno, EACCES);
  reader.close();
  EXPECT_EQ(held.files.read("only copy"), "text");
  EXPECT_TRUE(is_read_only(held.files.at("only copy")));
  EXPECT_EQ(held.files.list(), (std::vector<std::string>{"only copy"}));
}

// A virus scanner reads a new file the moment it is written, and may let
// nobody rename it meanwhile: the final rename waits for that hold as for
// one on the file it replaces.
TEST(ReplaceWithNewFile, WaitsForAMomentaryHoldOnTheNewFile) {
  HeldFolder held;
  held.files.write("target", "original");
  std::string copy = new_file(held, "copy", 0644, "repaired");
  ScopedHandle scanner(hold(copy, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE));
  ASSERT_TRUE(scanner.is_valid());
  std::thread scan_ends([&scanner] {
    Sleep(100);
    scanner.close();
  });
  int replaced = replace_with_new_file(held.folder, "copy", "target");
  scan_ends.join();
  EXPECT_EQ(replaced, 0);
  EXPECT_EQ(held.files.read("target"), "repaired");
  EXPECT_FALSE(held.files.exists("copy"));
}

// What wine cannot show, decided on the reparse tags as Microsoft documents
// them: only a name surrogate is a link; a cloud file (OneDrive's), a
// deduplicated or a compressed one is a file of its own.
TEST(AsDocumented, OnlyANameSurrogateReparseTagIsALink) {
  struct Case {
    const char* tag_name;
    DWORD tag;
    bool link;
  } cases[] = {
      {"IO_REPARSE_TAG_SYMLINK", 0xA000000C, true},
      {"IO_REPARSE_TAG_MOUNT_POINT (junction)", 0xA0000003, true},
      {"IO_REPARSE_TAG_LX_SYMLINK", 0xA000001D, true},
      {"IO_REPARSE_TAG_CLOUD", 0x9000001A, false},
      {"IO_REPARSE_TAG_CLOUD_6", 0x9000601A, false},
      {"IO_REPARSE_TAG_ONEDRIVE", 0x80000021, false},
      {"IO_REPARSE_TAG_DEDUP", 0x80000013, false},
      {"IO_REPARSE_TAG_WOF", 0x80000017, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag_name);
    EXPECT_EQ(is_link_tag(c.tag), c.link);
  }
  // An entry without a reparse point is never asked for its tag.
  EXPECT_FALSE(is_link_entry(L"Z:\\no\\such\\entry", FILE_ATTRIBUTE_NORMAL));
}

// What wine cannot show, decided on the errors that the documentation
// gives: a system with FileRenameInfoEx but not its ignore-read-only flag
// (Windows 10 1607 to 1803) that takes the flag without honouring it
// refuses a read-only target as access denied; that rename, as one that
// the system refuses outright, is made by MoveFileExW, and a read-only
// target never ends as a file in use. Access denied over a file that is
// not read-only is another program's hold, waited for.
TEST(AsDocumented, AReadOnlyTargetRefusedByTheRenameByHandleIsMovedByName) {
  struct Case {
    const char* what;
    DWORD error;
    DWORD target_attributes;
    bool moved_by_name;
  } cases[] = {
      {"read-only, access denied", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_READONLY, true},
      {"read-only and hidden, access denied", ERROR_ACCESS_DENIED,
       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, true},
      {"not read-only, access denied", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_ARCHIVE, false},
      {"no target, access denied", ERROR_ACCESS_DENIED, INVALID_FILE_ATTRIBUTES, false},
      {"read-only, sharing violation", ERROR_SHARING_VIOLATION, FILE_ATTRIBUTE_READONLY, false},
      {"flag refused", ERROR_INVALID_PARAMETER, FILE_ATTRIBUTE_ARCHIVE, true},
      {"class unknown", ERROR_INVALID_LEVEL, FILE_ATTRIBUTE_READONLY, true},
      {"volume without it", ERROR_NOT_SUPPORTED, FILE_ATTRIBUTE_ARCHIVE, true},
      {"done", ERROR_SUCCESS, FILE_ATTRIBUTE_READONLY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(leaves_rename_to_move(c.error, c.target_attributes), c.moved_by_name);
  }
}

// A file with a second name would change under that name too: it is never
// opened to be written anew in place.
TEST(OpenToRewrite, RefusesAFileWithASecondNameLinksAndFolders) {
  HeldFolder held;
  held.files.write("!ZAPSUB.TMP", "earlier");
  ASSERT_TRUE(CreateHardLinkA(held.files.at("second").c_str(), held.files.at("!ZAPSUB.TMP").c_str(),
                              nullptr));
  EXPECT_EQ(open_to_rewrite(held.folder, "!ZAPSUB.TMP"), -1);
  EXPECT_EQ(errno, EMLINK);
  ASSERT_TRUE(DeleteFileA(held.files.at("second").c_str()));
  FileOwner alone(open_to_rewrite(held.folder, "!ZAPSUB.TMP"));
  EXPECT_TRUE(alone.is_open());
  alone.close();
  ASSERT_TRUE(CreateDirectoryA(held.files.at("folder").c_str(), nullptr));
  EXPECT_EQ(open_to_rewrite(held.folder, "folder"), -1);
  EXPECT_EQ(held.files.read("!ZAPSUB.TMP"), "earlier");
}

// The link is made by the open file's handle: past the old path limit too,
// where wine's final path of a handle stops.
TEST(LinkOpenFile, LinksTheOpenFileInAFolderPastTheOldLimit) {
  ScratchDir files;
  DeepFolders deep;
  ASSERT_TRUE(deep.make_in(files, MAX_PATH + 40));
  const std::string folder = deep.path;
  OpenFolder held;
  ASSERT_EQ(open_folder(folder.c_str(), folder.size(), held), 0);
  {
    FileOwner made(create_new_file(held, "LETTER.TXT", 0644));
    ASSERT_TRUE(made.is_open());
    ASSERT_EQ(write_all(made.fd(), "original", 8), 0);
    ASSERT_EQ(made.close(), 0);
  }
  FileOwner in(open_in_folder(held, "LETTER.TXT"));
  ASSERT_TRUE(in.is_open());
  ASSERT_EQ(link_open_file(in.fd(), held, "LETTER.&1A"), 0);
  EXPECT_EQ(link_open_file(in.fd(), held, "letter.&1a"), -1);
  EXPECT_EQ(errno, EEXIST);
  in.close();
  FileStatus file;
  FileStatus backup;
  ASSERT_EQ(query_entry(held, "LETTER.TXT", file), 0);
  ASSERT_EQ(query_entry(held, "LETTER.&1A", backup), 0);
  EXPECT_TRUE(same_file(file, backup));
  EXPECT_EQ(remove_entry(held, "LETTER.&1A"), 0);
  EXPECT_EQ(remove_entry(held, "LETTER.TXT"), 0);
  held.file.close();
}

// Wine refuses the query of a folder's case sensitivity: there the listing
// tells (a folder that lists two names differing only in case, which a
// Windows program cannot make under wine, tells case apart: the
// end-to-end runs make one on the Linux side).
TEST(FolderCaseRule, WineCannotSayAndTheListingTells) {
  HeldFolder held;
  EXPECT_EQ(folder_case_rule(held.folder), CaseRule::kUnknown);
  held.files.write("LETTER.TXT", "one");
  held.files.write("NOTES.TXT", "two");
  EXPECT_FALSE(folder_tells_case_apart(held.folder));
}

// FAT and exFAT claim no hard links, and refuse one as access denied (wine)
// or as an invalid function (Windows, undocumented): there a refusal means
// no links, and the backup is a copy. A volume that claims links refuses
// one for a reason that is the run's to report.
TEST(AsDocumented, ALinkRefusalMeansNoLinksOnlyWhereTheVolumeClaimsNone) {
  struct Case {
    DWORD error;
    bool claims_links;
    bool no_links;
  } cases[] = {
      {ERROR_ACCESS_DENIED, false, true},     {ERROR_INVALID_FUNCTION, false, true},
      {ERROR_NOT_SUPPORTED, false, true},     {ERROR_ACCESS_DENIED, true, false},
      {ERROR_INVALID_FUNCTION, true, false},  {ERROR_NOT_SUPPORTED, true, false},
      {ERROR_DISK_FULL, false, false},        {ERROR_ALREADY_EXISTS, false, false},
      {ERROR_SHARING_VIOLATION, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.error) + (c.claims_links ? " claimed" : " not claimed"));
    EXPECT_EQ(link_refusal_means_no_links(c.error, c.claims_links), c.no_links);
  }
}

// The open file's second name is the open file's, or none: where the name
// it was opened by leads to another file by now (wine makes the link from
// that path), the link is refused as a name that changed hands.
TEST(LinkOpenFile, NeverNamesAFileOtherThanTheOpenOne) {
  HeldFolder held;
  held.files.write("LETTER.TXT", "original");
  FileOwner in(open_in_folder(held.folder, "LETTER.TXT"));
  ASSERT_TRUE(in.is_open());
  ASSERT_EQ(rename_entry(held.folder, "LETTER.TXT", held.folder, "MOVED.TXT", RenameMode::kNoReplace),
            0);
  held.files.write("LETTER.TXT", "another file");
  int linked = link_open_file(in.fd(), held.folder, "LETTER.&1A");
  if (linked == 0) {
    EXPECT_EQ(held.files.read("LETTER.&1A"), "original");
  } else {
    EXPECT_TRUE(means_changed_hands(errno)) << errno;
    FileStatus status;
    EXPECT_EQ(query_entry(held.folder, "LETTER.&1A", status), -1);
  }
  EXPECT_EQ(held.files.read("LETTER.TXT"), "another file");
  EXPECT_EQ(held.files.read("MOVED.TXT"), "original");
}

// The native calls take "\??\" paths: a "\\?\" path as it is spelt (its
// dots kept), any other as the system reads it.
TEST(NativePathOf, TheFormTheNativeCallsTake) {
  struct Case {
    const wchar_t* path;
    const wchar_t* native;
  } cases[] = {
      {L"\\\\?\\C:\\Notes\\F.TXT.", L"\\??\\C:\\Notes\\F.TXT."},
      {L"\\\\?\\UNC\\server\\share\\F.TXT", L"\\??\\UNC\\server\\share\\F.TXT"},
      {L"C:\\Notes\\F.TXT. .", L"\\??\\C:\\Notes\\F.TXT"},
      {L"\\\\server\\share\\F.TXT", L"\\??\\UNC\\server\\share\\F.TXT"},
      {L"C:/Notes/F.TXT", L"\\??\\C:\\Notes\\F.TXT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(native_path_of(c.path), c.native);
  }
}
