#include <gtest/gtest.h>

#include <string>

#include "repair/backup_steps.h"
#include "repair/repair.h"

TEST(MakeBackupPath, CutsAfterLastDotOrAddsOne) {
  struct Case {
    const char* path;
    const char* stem;
  } cases[] = {
      {"LETTER.TXT", "LETTER."},
      {"README", "README."},
      {"A.B.C", "A.B."},
      {"C:\\DOCS\\NOTE.DOC", "C:\\DOCS\\NOTE."},
      {"C:\\V1.0\\NOTES", "C:\\V1."},   // the last '.' may sit in a folder name
      {"NAME.", "NAME."},
      {".\\NOTES", "."},
      {"docs/v1.0/NOTES", "docs/v1."},
      {"./NOTES", "."},
      {"", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out(std::string(c.path).size() + 2, 'x');
    ASSERT_EQ(make_backup_path(c.path, out.data(), out.size()), 0);
    EXPECT_STREQ(out.c_str(), c.stem);
  }
}

TEST(MakeBackupPath, RefusesTooSmallBuffer) {
  char out[5] = "keep";
  EXPECT_EQ(make_backup_path("ABCD", out, sizeof out), -1);
  EXPECT_STREQ(out, "keep");
}

// Where the backup's name is a short name, the entry it leads to is an old
// backup of the file only under the file's own stem and "&1A": another long
// name is another file's (LETTER~1.&1A may be "Letter to Alice.&1A").
TEST(IsOldBackupName, OnlyTheFilesOwnStemAndTheBackupsEnding) {
  struct Case {
    const char* file;
    const char* listed;
    bool old_backup;
  } cases[] = {
      {"Letter to Bob.txt", "Letter to Bob.&1A", true},
      {"Letter to Bob.txt", "letter to bob.&1a", true},
      {"A long file name.text", "A long file name.&1A", true},
      {"README", "README.&1A", true},
      {"Letter to Bob.txt", "Letter to Alice.&1A", false},
      {"A long file name.text", "A lot of notes 13096.&1A", false},
      {"Letter to Bob.txt", "Letter to Bob.txt", false},
      {"Letter to Bob.txt", "Letter to Bob.&1A.txt", false},
      {"Letter to Bob.txt", "Letter to Bob.&1", false},
      {"Letter to Bob.txt", "?", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " / " + c.listed);
    EXPECT_EQ(is_old_backup_name(c.file, c.listed), c.old_backup);
  }
}
