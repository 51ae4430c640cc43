#include <gtest/gtest.h>

#include <string>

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
