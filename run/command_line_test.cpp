#include "run/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ParseDisplayedSize, ReadsLeadingDigitsAndWraps) {
  struct Case {
    const char* text;
    std::int32_t size;
  } cases[] = {
      {"120", 120},        {"12k", 12},           {"k", 0},
      {"", 0},             {"-5", 0},             {" 7", 0},
      {"0007", 7},         {"2147483647", 2147483647},
      {"4294967295", -1},  {"2147483648", INT32_MIN},
      {"4294967296", 0},   {"4294967292", -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_displayed_size(c.text), c.size);
  }
}

TEST(FindCharIndex, GivesFirstIndexOrMinusOne) {
  EXPECT_EQ(find_char_index("keep", 'e'), 1);
  EXPECT_EQ(find_char_index("keep", 'k'), 0);
  EXPECT_EQ(find_char_index("keep", 'x'), -1);
  EXPECT_EQ(find_char_index("", 'k'), -1);
}

// Checks which of the letters g, b and k count as switches for the given
// arguments (after argv[0], which is the program).
static std::string switches(std::vector<std::string> args) {
  args.insert(args.begin(), "zapsub");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  std::string present;
  for (char letter : {'g', 'b', 'k'}) {
    if (switch_given(letter, argc, argv.data()) == SwitchWord::kGiven) present += letter;
  }
  return present;
}

TEST(SwitchGiven, FirstLetterOfArgumentsTwoToFive) {
  struct Case {
    std::vector<std::string> args;
    const char* present;
  } cases[] = {
      {{}, ""},
      {{"file"}, ""},
      {{"gfile"}, ""},                       // argv[1] is the path, never a switch
      {{"f", "kg"}, "k"},                    // only the first character counts
      {{"f", "keepBak"}, "k"},
      {{"f", "kill"}, "k"},
      {{"f", "Keep"}, ""},                   // case matters
      {{"f", "700", "b", "k"}, "bk"},
      {{"f", "700", "x", "x", "g"}, "g"},    // argv[5] is the last one looked at
      {{"f", "700", "x", "x", "x", "g"}, ""},  // argv[6] is never seen
      {{"f", "gx", "x"}, "g"},
      {{"f", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(switches(c.args), c.present);
  }
}
