// zapsub.exe on a live console: the tool through the launcher (wine) on a
// pseudo-terminal, where wine gives it a real console (standard input is a
// console, its input code page 437, the ANSI one 1252). Skipped unless the
// tool is zapsub.exe under a launcher and a pseudo-terminal can be opened.
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/samples.h"
#include "tests/tool_runner.h"

namespace {

using Names = std::vector<std::string>;

// Why the console of zapsub.exe cannot be driven here, or nullptr.
const char* no_windows_console() {
  if (tool_is_native() || std::getenv("ZAPSUB_TEST_LAUNCHER") == nullptr) {
    return "for zapsub.exe under its launcher";
  }
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "no pseudo-terminal";
  close(master);
  close(slave);
  return nullptr;
}

// The confirmation screen's last line, which it shows before the key wait.
// Wine's console puts the terminal in raw mode when the tool first reads a
// key (TerminalSession::wait_for_key_read sees that): the tool then takes
// every key, Ctrl-C among them, as one.
const char* const kLastLine = "exit & leave EOFs as is: [Esc]";

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

TEST(ShownText, DropsControlSequencesAndBlanks) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"plain text", "LETTER.TXT size:\t\tdisplayed 700\r\n", "LETTER.TXTsize:displayed700"},
      {"the cursor hidden and shown around each character", "\x1B[?25la\x1B[?25hb", "ab"},
      {"a blank as a cursor move", "a\x1B[K\x1B[1Cb", "ab"},
      {"a position and colours", "\x1B[12;1H\x1B[0;37;40mx", "x"},
      {"a window title", "\x1B]0;zapsub\ax\x1B]2;t\x1B\\y", "xy"},
      {"a two-byte escape", "\x1B" "7a\x1B" "8", "a"},
      {"UTF-8 stays as it is", "caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown_text(c.bytes), c.shown);
  }
}

// The earlier result file is gone before the screen waits, and this run's
// stands in its place, so an ending at the wait leaves the editor nothing to
// take for this run's. Esc declines;
// every other key, Ctrl-C among them, lets the repair go on. Nothing is
// echoed, and nothing follows the screen.
TEST(WindowsConsole, KeysOnTheConfirmationScreen) {
  if (const char* why = no_windows_console()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    std::string keys;
    bool repairs;
  } cases[] = {
      {"Esc", "\x1B", false},      {"Enter", "\r", true},    {"F1", "\x1BOP", true},
      {"Up", "\x1B[A", true},      {"Ctrl-C", "\x03", true}, {"a letter", "x", true},
      // NUL, which wine's console sends as Ctrl-2 without a character.
      {"Ctrl-2", std::string(1, '\0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    dir.write("!ZAPSUB.TMP", "from an earlier run");
    TerminalSession terminal(dir.path(), {"LETTER.TXT", "700", "b"});
    ASSERT_TRUE(terminal.wait_for_shown(kLastLine)) << terminal.screen();
    ASSERT_TRUE(terminal.wait_for_key_read());
    // This run's own result file stands in the earlier one's place.
    EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
    EXPECT_EQ(result_file(dir), record("interrupted :(", -1, -1));
    terminal.type(c.keys);
    EXPECT_EQ(terminal.finish(), 0);
    EXPECT_NE(terminal.shown().find(shown_text("LETTER.TXT size: \t\tdisplayed \t700\n"
                                               "\t\t\t\t\t\tdisk \t950\n")),
              std::string::npos);
    EXPECT_TRUE(ends_with(terminal.shown(), shown_text(kLastLine))) << terminal.screen();
    if (c.repairs) {
      EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
      EXPECT_EQ(result_file(dir), record("LETTER.TXT", 947, 0));
    } else {
      EXPECT_EQ(dir.read("LETTER.TXT"), letter());
      EXPECT_EQ(result_file(dir), record("LETTER.TXT", -951, -250));
    }
    EXPECT_EQ(dir.list(), (Names{"!ZAPSUB.TMP", "LETTER.TXT"}));
  }
}

// A failure waits for one key, and any key ends it so, Ctrl-C as well:
// the run ends with the failure's status, not by an interruption.
TEST(WindowsConsole, AnyKeyEndsTheFailureWait) {
  if (const char* why = no_windows_console()) GTEST_SKIP() << why;
  for (const char* keys : {"\x1B", "\x03", "q"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(keys)));
    ScratchDir dir;
    TerminalSession terminal(dir.path(), {"MISSING.TXT"});
    ASSERT_TRUE(terminal.wait_for_shown("\"stat\" error:")) << terminal.screen();
    ASSERT_TRUE(terminal.wait_for_key_read());
    terminal.type(keys);
    EXPECT_EQ(terminal.finish(), 255);
    EXPECT_NE(terminal.shown().find(shown_text("whoops ... MISSING.TXT(?) file length?")),
              std::string::npos);
    EXPECT_EQ(result_file(dir), record("file exists??? :(", -1, -1));
  }
}

// Names come as bytes of the ANSI code page (1252); the console shows them
// as the characters they are, not as what those bytes are in its own code
// page (437 gives a theta for e acute). Wine hands the terminal UTF-8. The
// result file keeps the ANSI bytes; so does redirected output (the Windows
// suite checks that).
TEST(WindowsConsole, NamesAreShownAsTheirCharacters) {
  if (const char* why = no_windows_console()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    std::string name;        // on the disk, in UTF-8
    std::string ansi_name;   // in code page 1252
  } cases[] = {
      {"e acute, which code page 437 has too", "caf\xC3\xA9.txt", "caf\xE9.txt"},
      {"the oe ligature, which code page 437 lacks", "c\xC5\x93ur.txt", "c\x9Cur.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write(c.name, letter());
    {
      TerminalSession size(dir.path(), {c.name});
      EXPECT_EQ(size.finish(), 0);
      EXPECT_EQ(size.shown(), shown_text(c.name + " size on disk: 950")) << size.screen();
    }
    TerminalSession terminal(dir.path(), {c.name, "700", "b"});
    ASSERT_TRUE(terminal.wait_for_shown(kLastLine)) << terminal.screen();
    ASSERT_TRUE(terminal.wait_for_key_read());
    terminal.type("\r");
    EXPECT_EQ(terminal.finish(), 0);
    EXPECT_NE(terminal.shown().find(shown_text(c.name + " size: \t\tdisplayed \t700")),
              std::string::npos)
        << terminal.screen();
    EXPECT_EQ(dir.read(c.name), without_marks(letter()));
    EXPECT_EQ(result_file(dir), record(c.ansi_name, 947, 0));
  }
}
