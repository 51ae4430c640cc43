// The Windows file-system layer against the real system calls (under wine
// in CI), in a fresh folder.
#include "fs/fs.h"

#include <windows.h>
#include <aclapi.h>
#include <io.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

class Folder {
 public:
  Folder() {
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    for (unsigned attempt = 0;; ++attempt) {
      path_ = std::string(base) + "zapsub-fs-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(attempt);
      if (CreateDirectoryA(path_.c_str(), nullptr)) break;
    }
    path_ += "\\";
  }
  ~Folder() { remove_tree(path_); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  std::string at(const std::string& name) const { return path_ + name; }
  void write(const std::string& name, const std::string& bytes) const {
    HANDLE file = CreateFileA(at(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD put = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
    CloseHandle(file);
  }
  std::string read(const std::string& name) const {
    HANDLE file = CreateFileA(at(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "(missing)";
    std::string bytes;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
    CloseHandle(file);
    return bytes;
  }
  bool exists(const std::string& name) const {
    return GetFileAttributesA(at(name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  void make_read_only(const std::string& name) const {
    SetFileAttributesA(at(name).c_str(), FILE_ATTRIBUTE_READONLY);
  }
  bool is_read_only(const std::string& name) const {
    DWORD attributes = GetFileAttributesA(at(name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  }

 private:
  static void remove_tree(const std::string& folder) {
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((folder + "*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::string name = entry.cFileName;
        if (name == "." || name == "..") continue;
        std::string path = folder + name;
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          remove_tree(path + "\\");
        } else {
          DeleteFileA(path.c_str());
        }
      } while (FindNextFileA(search, &entry));
      FindClose(search);
    }
    RemoveDirectoryA(folder.c_str());
  }

  std::string path_;
};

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
}

TEST(QueryFileStatus, FilesFoldersAndSizesBeyondSigned32Bits) {
  Folder folder;
  folder.write("five", "12345");
  CreateDirectoryA(folder.at("sub").c_str(), nullptr);
  FileStatus status;
  ASSERT_EQ(query_file_status(folder.at("five").c_str(), status), 0);
  EXPECT_TRUE(status.is_regular);
  EXPECT_EQ(status.size, 5);
  ASSERT_EQ(query_file_status(folder.at("FIVE").c_str(), status), 0);
  EXPECT_EQ(status.size, 5);
  ASSERT_EQ(query_file_status(folder.at("sub").c_str(), status), 0);
  EXPECT_TRUE(status.is_directory);
  EXPECT_EQ(status.size, 0);
  EXPECT_EQ(query_file_status(folder.at("missing").c_str(), status), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(query_file_status(folder.at("missing\\deeper").c_str(), status), -1);
  EXPECT_EQ(errno, ENOENT);

  struct Case {
    LONGLONG size;
    int result;
  } cases[] = {{INT32_MAX, 0}, {LONGLONG{INT32_MAX} + 1, -1}, {LONGLONG{1} << 32, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    HANDLE file = CreateFileA(folder.at("large").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER end;
    end.QuadPart = c.size;
    ASSERT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file));
    CloseHandle(file);
    errno = 0;
    EXPECT_EQ(query_file_status(folder.at("large").c_str(), status), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, EOVERFLOW);
    }
  }
}

TEST(RenameNoReplace, NeverReplacesAnyCaseOfTheName) {
  {
    auto rename_once = rename_no_replace;
    Folder folder;
    folder.write("from", "original");
    folder.write("taken", "someone else's");
    for (const char* target : {"taken", "TAKEN"}) {
      SCOPED_TRACE(target);
      EXPECT_EQ(rename_once(folder.at("from").c_str(), folder.at(target).c_str()), -1);
      EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(folder.read("from"), "original");
    EXPECT_EQ(folder.read("taken"), "someone else's");
    EXPECT_EQ(rename_once(folder.at("from").c_str(), folder.at("free").c_str()), 0);
    EXPECT_FALSE(folder.exists("from"));
    EXPECT_EQ(folder.read("free"), "original");
    EXPECT_EQ(rename_once(folder.at("missing").c_str(), folder.at("other").c_str()), -1);
    EXPECT_FALSE(folder.exists("other"));
  }
}

// A read-only file is replaced only by a new file of this process's own
// (the repaired copy, or the result file); never by another file, such as a
// backup on its way in.
TEST(RenameReplace, ReplacesAReadOnlyFileOnlyWithItsOwnNewFile) {
  Folder folder;
  folder.write("other", "someone else's");
  folder.write("old", "original");
  folder.make_read_only("old");
  EXPECT_EQ(rename_replace(folder.at("other").c_str(), folder.at("old").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(folder.read("old"), "original");
  EXPECT_TRUE(folder.is_read_only("old"));

  char created[MAX_PATH];
  int fd = create_file_beside(folder.at("old").c_str(), 0600, created, sizeof created);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write_all(fd, "repaired", 8), 0);
  ASSERT_EQ(close_file(fd), 0);
  ASSERT_EQ(rename_replace(created, folder.at("old").c_str()), 0);
  EXPECT_EQ(folder.read("old"), "repaired");
  EXPECT_EQ(GetFileAttributesA(created), INVALID_FILE_ATTRIBUTES);

  // A failed move leaves the read-only file as it was.
  folder.make_read_only("old");
  EXPECT_EQ(rename_replace(folder.at("missing").c_str(), folder.at("old").c_str()), -1);
  EXPECT_TRUE(folder.is_read_only("old"));
  EXPECT_EQ(folder.read("old"), "repaired");
}

TEST(RemoveFile, LeavesAReadOnlyFileButNotItsOwnNewOne) {
  Folder folder;
  folder.write("kept", "text");
  folder.make_read_only("kept");
  EXPECT_EQ(remove_file(folder.at("kept").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(folder.read("kept"), "text");

  // One name of a read-only file with others goes; the file stays read-only.
  ASSERT_TRUE(CreateHardLinkA(folder.at("second").c_str(), folder.at("kept").c_str(), nullptr));
  EXPECT_EQ(remove_file(folder.at("second").c_str()), 0);
  EXPECT_FALSE(folder.exists("second"));
  EXPECT_TRUE(folder.is_read_only("kept"));
  EXPECT_EQ(remove_file(folder.at("kept").c_str()), -1);

  char created[MAX_PATH];
  int fd = create_file_beside(folder.at("kept").c_str(), 0444, created, sizeof created);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(close_file(fd), 0);
  EXPECT_TRUE(GetFileAttributesA(created) & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(remove_file(created), 0);
  EXPECT_EQ(GetFileAttributesA(created), INVALID_FILE_ATTRIBUTES);
}

// The status of `path`, which the test has made.
static FileStatus status_of(const std::string& path) {
  FileStatus status;
  EXPECT_EQ(query_file_status(path.c_str(), status), 0) << path;
  return status;
}

TEST(LeadsToFile, CaseAndHardLinksLeadToOneFile) {
  Folder folder;
  folder.write("a.txt", "x");
  folder.write("b.txt", "y");
  ASSERT_TRUE(CreateHardLinkA(folder.at("hard").c_str(), folder.at("a.txt").c_str(), nullptr));
  const FileStatus a = status_of(folder.at("a.txt"));
  EXPECT_TRUE(leads_to_file(folder.at("A.TXT").c_str(), a));
  EXPECT_TRUE(leads_to_file(folder.at("hard").c_str(), a));
  EXPECT_FALSE(leads_to_file(folder.at("b.txt").c_str(), a));
  EXPECT_FALSE(leads_to_file(folder.at("missing").c_str(), a));
  EXPECT_TRUE(folder_lists_name(folder.at("").c_str(), "a.txt"));
  EXPECT_FALSE(folder_lists_name(folder.at("").c_str(), "A.TXT"));
}

TEST(AddSecondName, NeverReplacesAndIsNoEntryOfItsOwnCase) {
  Folder folder;
  folder.write("LETTER.TXT", "original");
  folder.write("TAKEN.&1A", "someone else's");
  int fd = open_for_reading(folder.at("LETTER.TXT").c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(add_second_name(fd, folder.at("LETTER.TXT").c_str(), folder.at("taken.&1a").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(folder.read("TAKEN.&1A"), "someone else's");
  ASSERT_EQ(add_second_name(fd, folder.at("LETTER.TXT").c_str(), folder.at("LETTER.&1A").c_str()), 0);
  // A name that leads to another file than the open one by now.
  EXPECT_EQ(add_second_name(fd, folder.at("TAKEN.&1A").c_str(), folder.at("OTHER.&1A").c_str()), -1);
  EXPECT_FALSE(folder.exists("OTHER.&1A"));
  close_file(fd);
  EXPECT_EQ(folder.read("LETTER.&1A"), "original");
  // A hard link is a name of its own; the same name in another case is not.
  const FileStatus letter = status_of(folder.at("LETTER.TXT"));
  EXPECT_FALSE(leads_to_same_entry(letter, folder.at("LETTER.&1A").c_str()));
  EXPECT_TRUE(leads_to_same_entry(letter, folder.at("letter.txt").c_str()));
  EXPECT_FALSE(leads_to_same_entry(letter, folder.at("TAKEN.&1A").c_str()));
}

TEST(Identify, TellsAChangedFileFromTheSameOne) {
  Folder folder;
  folder.write("file", "12345");
  int fd = open_for_reading(folder.at("file").c_str());
  ASSERT_GE(fd, 0);
  FileIdentity open_file;
  FileIdentity by_name;
  ASSERT_EQ(identify_open_file(fd, open_file), 0);
  ASSERT_EQ(identify_path(folder.at("FILE").c_str(), by_name), 0);
  close_file(fd);
  EXPECT_TRUE(open_file.is_regular);
  EXPECT_EQ(open_file.size, 5);
  EXPECT_EQ(by_name.device, open_file.device);
  EXPECT_EQ(by_name.file_number, open_file.file_number);
  EXPECT_EQ(by_name.modified_ns, open_file.modified_ns);

  folder.write("other", "12345");
  FileIdentity other;
  ASSERT_EQ(identify_path(folder.at("other").c_str(), other), 0);
  EXPECT_NE(other.file_number, open_file.file_number);
  EXPECT_EQ(identify_path(folder.at("missing").c_str(), other), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(CopyAttributes, CarriesReadOnlyAndHidden) {
  Folder folder;
  folder.write("original", "text");
  SetFileAttributesA(folder.at("original").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  int in = open_for_reading(folder.at("original").c_str());
  ASSERT_GE(in, 0);
  char created[MAX_PATH];
  int out = create_file_beside(folder.at("original").c_str(), 0600, created, sizeof created);
  ASSERT_GE(out, 0);
  const char* failed_call = nullptr;
  FileIdentity made;
  ASSERT_EQ(identify_open_file(out, made), 0);
  EXPECT_EQ(copy_attributes(in, out, made, failed_call), 0);
  // Still writable through its open handle.
  EXPECT_EQ(write_all(out, "more", 4), 0);
  EXPECT_EQ(close_file(out), 0);
  close_file(in);
  DWORD attributes = GetFileAttributesA(created);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(remove_file(created), 0);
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
  LPSTR text = nullptr;
  std::string sddl = "(none)";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                           DACL_SECURITY_INFORMATION, &text, nullptr)) {
    sddl = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  return sddl;
}

}  // namespace

// Wine keeps no access control given at creation, so only the copy of the
// original's can be seen here.
TEST(CopyAttributes, GivesTheOriginalsAccessControl) {
  Folder folder;
  folder.write("original", "text");
  PSECURITY_DESCRIPTOR wanted = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
      "D:P(A;;FR;;;WD)(A;;FA;;;BA)", SDDL_REVISION_1, &wanted, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL wanted_access = nullptr;
  GetSecurityDescriptorDacl(wanted, &present, &wanted_access, &defaulted);
  std::string path = folder.at("original");
  ASSERT_EQ(SetNamedSecurityInfoA(path.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, wanted_access, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(wanted);

  int in = open_for_reading(path.c_str());
  ASSERT_GE(in, 0);
  char created[MAX_PATH];
  int out = create_file_beside(path.c_str(), 0600, created, sizeof created);
  ASSERT_GE(out, 0);
  ASSERT_NE(access_of(in), access_of(out));
  const char* failed_call = nullptr;
  FileIdentity made;
  ASSERT_EQ(identify_open_file(out, made), 0);
  ASSERT_EQ(copy_attributes(in, out, made, failed_call), 0);
  EXPECT_EQ(access_of(out), access_of(in));
  close_file(out);
  close_file(in);
  remove_file(created);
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

TEST(Files, WrittenReadAndFlushedThroughDescriptors) {
  Folder folder;
  char created[MAX_PATH];
  int out = create_file_beside(folder.at("x").c_str(), 0600, created, sizeof created);
  ASSERT_GE(out, 0);
  EXPECT_EQ(std::string(created, folder_part_length(created)), folder.at(""));
  const unsigned char first[] = "Dear ";
  const unsigned char second[] = "Ada";
  const ByteRun runs[] = {{first, 5}, {nullptr, 0}, {second, 3}};
  ASSERT_EQ(write_runs(out, runs, 3), 0);
  ASSERT_EQ(flush_to_disk(out), 0);
  FileIdentity written;
  ASSERT_EQ(identify_open_file(out, written), 0);
  EXPECT_EQ(written.size, 8);
  ASSERT_EQ(close_file(out), 0);

  int in = open_for_reading(created);
  ASSERT_GE(in, 0);
  EXPECT_TRUE(is_regular_file(in));
  char bytes[16] = {};
  EXPECT_EQ(read_at(in, bytes, sizeof bytes, 5), 3);
  EXPECT_EQ(std::string(bytes, 3), "Ada");
  EXPECT_EQ(read_at(in, bytes, sizeof bytes, 8), 0);
  EXPECT_EQ(map_for_reading(in, 0, 8), nullptr);
  close_file(in);

  int device = open_for_reading("NUL");
  ASSERT_GE(device, 0);
  EXPECT_FALSE(is_regular_file(device));
  close_file(device);
}

// The editor may hold the file open without letting others delete it; the
// rename over it must then fail and leave it alone.
TEST(RenameReplace, FailsOnAFileHeldWithoutDeleteSharing) {
  Folder folder;
  folder.write("new", "repaired");
  folder.write("held", "original");
  HANDLE held = CreateFileA(folder.at("held").c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(rename_replace(folder.at("new").c_str(), folder.at("held").c_str()), -1);
  CloseHandle(held);
  EXPECT_EQ(folder.read("held"), "original");
  EXPECT_EQ(folder.read("new"), "repaired");
}
