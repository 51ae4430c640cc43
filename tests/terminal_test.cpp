// The confirmation screen and the key read, on a real pseudo-terminal.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/samples.h"
#include "tests/tool_runner.h"

namespace {

// Builds the whole expected output: 27 rows of 79 blanks, the two sizes, the prompt and ten
// newlines. The tests compare it with the tool's output byte for byte, so an echoed key or a stray
// line makes them fail.
std::string confirmation_screen(const std::string& displayed, const std::string& disk) {
  std::string screen;
  for (int line = 0; line < 27; ++line) screen += std::string(79, ' ') + "\n";
  return screen + "LETTER.TXT size: \t\tdisplayed \t" + displayed + "\n\t\t\t\t\t\tdisk \t" + disk +
         "\n\t\t\texit & leave EOFs as is: [Esc]" + std::string(10, '\n');
}

}  // namespace

// Runs each key on a fresh folder and session with a displayed size of 700 against 950 bytes on
// disk. The sequences that begin with ESC must count as one key that is not Esc, so the list mixes
// them with a lone ESC byte.
TEST(ConfirmationScreen, EscLeavesTheFileAndOtherKeysRepair) {
  if (!tool_is_native()) GTEST_SKIP() << "a pseudo-terminal";
  struct Case {
    const char* what;
    std::string keys;
    bool repairs;
  } cases[] = {
      {"Esc", "\x1B", false},       {"Enter", "\r", true},      {"a letter", "x", true},
      {"Ctrl-C", "\x03", true},     {"Ctrl-Z", "\x1A", true},   {"Ctrl-\\", "\x1C", true},
      {"Ctrl-S", "\x13", true},     {"Ctrl-Q", "\x11", true},   {"F1", "\x1BOP", true},
      {"F5, VT220 style", "\x1B[15~", true}, {"Up", "\x1B[A", true},
      {"an unknown sequence", "\x1B[99~", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    TerminalSession terminal(dir.path(), {"LETTER.TXT", "700", "b"});
    ASSERT_TRUE(terminal.wait_for("[Esc]"));
    // The prompt's text can arrive while the terminal is still in line mode. A key typed then
    // could be echoed, and Ctrl-C would become a signal instead of a byte, so the test waits for
    // the mode to change as well.
    ASSERT_TRUE(terminal.wait_for_key_read());
    terminal.type(c.keys);
    // finish() also collects the last output, so screen() is compared after it and not before.
    EXPECT_EQ(terminal.finish(), 0);
    // Nothing echoed, nothing after the screen.
    EXPECT_EQ(terminal.screen(), confirmation_screen("700", "950"));
    EXPECT_TRUE(terminal.settings_restored());
    if (c.repairs) {
      EXPECT_EQ(dir.read("LETTER.TXT"), without_marks(letter()));
      EXPECT_EQ(result_file(dir), record("LETTER.TXT", 947, 0));
    } else {
      EXPECT_EQ(dir.read("LETTER.TXT"), letter());
      // For a declined repair the second number is the displayed size minus the disk size, 700 -
      // 950 = -250. The first, -951, equals -1 - 950.
      EXPECT_EQ(result_file(dir), record("LETTER.TXT", -951, -250));
      // The exact list shows that declining leaves no backup or other working file behind.
      EXPECT_EQ(dir.list(), (std::vector<std::string>{"!ZAPSUB.TMP", "LETTER.TXT"}));
    }
  }
}

// Declines with Esc each time and varies the arguments instead, so the file must stay as it was in
// both cases. The "(none)" is what result_file gives when no result file exists.
TEST(ConfirmationScreen, EscRecordsAndModes) {
  if (!tool_is_native()) GTEST_SKIP() << "a pseudo-terminal";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string displayed;
    std::string result;
  } cases[] = {
      // 4294967295 reads as -1: both numbers are then -951.
      {"displayed size read as -1", {"LETTER.TXT", "4294967295", "b"}, "-1",
       record("LETTER.TXT", -951, -951)},
      {"without result mode", {"LETTER.TXT", "700", "b", "g"}, "700", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    TerminalSession terminal(dir.path(), c.args);
    ASSERT_TRUE(terminal.wait_for_key_read());
    terminal.type("\x1B");
    EXPECT_EQ(terminal.finish(), 0);
    EXPECT_EQ(terminal.screen(), confirmation_screen(c.displayed, "950"));
    EXPECT_EQ(result_file(dir), c.result);
    EXPECT_EQ(dir.read("LETTER.TXT"), letter());
  }
}

// From a pipe or a file the key is one byte: ESC declines, anything else
// repairs, and only that one byte is taken. Without a key nobody has
// confirmed the repair: the file is left as Esc leaves it.
TEST(ConfirmationScreen, KeyFromStandardInput) {
  struct Case {
    const char* what;
    std::string input;
    bool no_stdin;
    // Taken from the offset of the input file after the run. For "\x1B[A" it must be 1 although
    // the file holds 3 bytes: the tool may not read ahead, even when the rest looks like a key
    // sequence.
    long keys_read;
    bool repairs;
  } cases[] = {
      {"Esc", "\x1B[A", false, 1, false},
      {"a letter", "y\x1B", false, 1, true},
      {"input at its end", "", false, 0, false},
      {"no standard input", "", true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    ToolRun run = run_tool(dir.path(), {.args = {"LETTER.TXT", "700", "b"},
                                        .stdin_bytes = c.input,
                                        .no_stdin = c.no_stdin});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.keys_read, c.keys_read);
    EXPECT_EQ(run.out, confirmation_screen("700", "950"));
    // The two cases without a key expect the same file and record as Esc, so an input at its end
    // must not count as "any other key".
    EXPECT_EQ(dir.read("LETTER.TXT"), c.repairs ? without_marks(letter()) : letter());
    EXPECT_EQ(result_file(dir),
              c.repairs ? record("LETTER.TXT", 947, 0) : record("LETTER.TXT", -951, -250));
  }
}

// A function key gives 0 and then its second code: the second code answers
// the next key wait, here the one after a failed rename.
TEST(KeyRead, FunctionKeysSecondCodeAnswersTheNextWait) {
  if (!tool_is_native()) GTEST_SKIP() << "a pseudo-terminal";
  ScratchDir dir;
  dir.write("LETTER.TXT", letter());
  // A folder that already stands under the backup's name makes the tool fail after the
  // confirmation, which brings on the second key wait.
  mkdir(dir.at("LETTER.&1A").c_str(), 0755);
  TerminalSession terminal(dir.path(), {"LETTER.TXT", "700", "b", "k"});
  ASSERT_TRUE(terminal.wait_for_key_read());
  // One typed sequence has to serve both waits. If its second code were lost, the tool would hang
  // at the failure until the guard time killed it, and finish() would give -1 instead of 255.
  terminal.type("\x1B[1;5P");  // Ctrl-F1
  EXPECT_EQ(terminal.finish(), 255);
  EXPECT_NE(terminal.screen().find("failed to create backup file\n: File exists\n"), std::string::npos);
  EXPECT_EQ(dir.read("LETTER.TXT"), letter());
}

// The folder is left empty, so looking up the file's size fails. The screen is compared whole to
// show that the "q" that ends the wait is not echoed.
TEST(KeyRead, FailureWaitsForOneKeyOnTheTerminal) {
  if (!tool_is_native()) GTEST_SKIP() << "a pseudo-terminal";
  ScratchDir dir;
  TerminalSession terminal(dir.path(), {"MISSING.TXT"});
  ASSERT_TRUE(terminal.wait_for("file length?"));
  ASSERT_TRUE(terminal.wait_for_key_read());
  terminal.type("q");
  EXPECT_EQ(terminal.finish(), 255);
  EXPECT_EQ(terminal.screen(),
            "whoops ... MISSING.TXT(?) file length?\n\"stat\" error: No such file or directory\n");
  EXPECT_TRUE(terminal.settings_restored());
}

// SIGINT is sent to the process here, unlike the typed Ctrl-C above, which the tool reads as a key
// and takes as consent to the repair.
TEST(KeyRead, SignalsFromOutsideRestoreTheTerminal) {
  if (!tool_is_native()) GTEST_SKIP() << "a pseudo-terminal";
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    ScratchDir dir;
    dir.write("LETTER.TXT", letter());
    TerminalSession terminal(dir.path(), {"LETTER.TXT", "700", "b"});
    // The signal must arrive while the key-read settings are in force. Sent earlier, it would find
    // nothing to restore and the check below would prove nothing.
    ASSERT_TRUE(terminal.wait_for_key_read());
    terminal.send_signal(signal_number);
    // The tool has to end by the signal itself. If it caught the signal and then exited with a
    // status, finish() would give that status and end_signal() would stay 0.
    EXPECT_EQ(terminal.finish(), -1);
    EXPECT_EQ(terminal.end_signal(), signal_number);
    EXPECT_TRUE(terminal.settings_restored());
    EXPECT_EQ(dir.read("LETTER.TXT"), letter());
  }
}
