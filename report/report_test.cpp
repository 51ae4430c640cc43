/*
 * Checks the macro text that host_report_bytes builds from a name and two numbers, in memory,
 * without creating a result file. One group of cases compares whole reports with expected text
 * written in a readable notation, which from_notation turns into the raw bytes. Another cuts out
 * the part chosen by the two numbers and checks how it begins, and the last checks that the name
 * goes through unchanged.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <string>

// The result file written the readable way: « » │ for the bytes AE AF B3,
// " [FF 81 1F] " for the separator and " [1A]" for the closing byte.
static std::string from_notation(std::string text) {
  // The spaces around the separator's notation and before the closing byte's belong to the
  // notation and vanish with it; any other space in the expected text is a real byte of the
  // report.
  struct Swap {
    const char* shown;
    const char* bytes;
  } swaps[] = {{"«", "\xAE"}, {"»", "\xAF"}, {"│", "\xB3"},
               {" [FF 81 1F] ", "\xFF\x81\x1F"}, {" [1A]", "\x1A"}};
  for (const Swap& swap : swaps) {
    std::string shown = swap.shown;
    for (std::size_t at = text.find(shown); at != std::string::npos; at = text.find(shown, at)) {
      text.replace(at, shown.size(), swap.bytes);
      // The search resumes after the inserted bytes, so a replacement is never scanned again.
      at += std::string(swap.bytes).size();
    }
  }
  return text;
}

// A second number of 1 gives the short size report only when the first is above 0: 950 and 1 leave
// out the name, while 0 and 1 keep it and have an empty outcome block.
TEST(HostReportBytes, WholeFiles) {
  struct Case {
    HostReport record;
    const char* file;
  } cases[] = {
      {{"syntax error", -1, -1},
       "«sv12,-1»«sv13,-1»«sv10,syntax error» [FF 81 1F] «sv12,not tested! »«sx12,«is12»+«is10»»"
       "ernv !ZAPSUB.TMP«prsyntax error»«pv86»«ex» [1A]"},
      {{"ok", 0, 0},
       "«sv12,0»«sv13,0»«sv10,ok» [FF 81 1F] «sv12,ok»ernv !ZAPSUB.TMP«prok»«pv86»«ex» [1A]"},
      {{"LETTER.TXT", 950, 1},
       "«sv12,950» [FF 81 1F] ernv !ZAPSUB.TMP«pr950 ch on disk»«pv86»«ex» [1A]"},
      {{"LETTER.TXT", 0, 1},
       "«sv12,0»«sv13,1»«sv10,LETTER.TXT» [FF 81 1F] ernv !ZAPSUB.TMP«prLETTER.TXT»«pv86»«ex» [1A]"},
      {{"LETTER.&1A", -948, 0},
       "«sv12,-948»«sv13,0»«sv10,LETTER.&1A» [FF 81 1F] «sx12,«pv12»-(«pv12»*2)»«sx13,«is12»»"
       "«sv12, is old »«sx12,«is10»+«is12»+«va$fi»»«sv10,PR»«sx12,«is10»+«is12»»«pv39»«pv10»"
       "«sx12,«rc»»«sx12,«is13»»«sx10,«va$fp»»ab«pv86»«sv13,0»«if«pv12»><«pv14»-1»«sv13,1»"
       "ed «pv10»«pv86»«ei»«sv10,│is »«sx10,«is14»+«is10»+«is12»»«sv12, was »"
       "«sx12,«va$fi»+«is12»+«is10»»«sx10,«is12»»ernv !ZAPSUB.TMP«prLETTER.&1A»«pv86»«ex» [1A]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(host_report_bytes(c.record), from_notation(c.file));
  }
}

// The outcome block: what stands between the separator and "ernv".
static std::string outcome_block(const HostReport& record) {
  std::string bytes = host_report_bytes(record);
  // The 3 skips the separator's own bytes. Both searches take the first match, so a record's name
  // must contain neither the separator nor the "ernv" text.
  std::size_t start = bytes.find("\xFF\x81\x1F") + 3;
  return bytes.substr(start, bytes.find("ernv !ZAPSUB.TMP") - start);
}

TEST(HostReportBytes, OutcomeBlockFollowsTheNumbers) {
  const std::string is_old = from_notation("«sv12, is old »");
  const std::string repaired = from_notation("ab«pv86»«sv13,0»");
  // Expected only for a negative first number with a second of 0, ahead of the other pieces: -948
  // - (-948 * 2) gives 948.
  const std::string negate = from_notation("«sx12,«pv12»-(«pv12»*2)»");
  struct Case {
    // A positive second number is decided before the sum is looked at: -3 and 1 add up to -2, yet
    // give an empty block rather than "not tested! ".
    HostReport record;
    std::string begins;   // the block starts so ("" for an empty block)
    bool has_is_old;
  } cases[] = {
      {{"LETTER.TXT", -951, -250}, from_notation("«sv10,disk: »«sx12,«is10»+«is12»»«sv10, loss? »"), false},
      {{"X", -5, -5}, from_notation("«sv12,couldn't open »«sx12,«is12»+«is10»»"), false},
      {{"X", -3, 1}, "", false},
      {{"X", 7, 2}, "", false},
      {{"X", -1, 1}, "", false},
      {{"LETTER.TXT", 947, 0}, repaired, false},
      {{"LETTER.&1A", 947, 0}, from_notation("«sx13,«is12»»") + is_old, true},
      {{"LETTER.&1a", 947, 0}, repaired, false},  // the backup ending is matched with its case
      {{"LETTER.TXT", -948, 0}, negate + repaired, false},
      {{"LETTER.&1A", 0, 0}, from_notation("«sv12,ok»"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.record.name) + " " + std::to_string(c.record.first) + " " +
                 std::to_string(c.record.second));
    std::string block = outcome_block(c.record);
    EXPECT_EQ(block.substr(0, c.begins.size()), c.begins);
    // An empty prefix matches any block, so these cases need the whole block compared.
    if (c.begins.empty()) {
      EXPECT_EQ(block, "");
    }
    EXPECT_EQ(block.find(is_old) != std::string::npos, c.has_is_old);
  }
}

// The name has bytes above 7F, a slash and a control byte, and must appear unescaped in both
// places that carry it.
TEST(HostReportBytes, NameIsWrittenByteForByte) {
  std::string name = "d\xE9j\xE0 vu/\x01.txt";
  std::string bytes = host_report_bytes({name.c_str(), 3, 0});
  EXPECT_NE(bytes.find("\xAEsv10," + name + "\xAF"), std::string::npos);
  EXPECT_NE(bytes.find("\xAEpr" + name + "\xAF"), std::string::npos);
}
