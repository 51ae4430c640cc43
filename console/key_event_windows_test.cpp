/*
 * Checks how one Windows key event becomes the codes that read_key hands out. Each test builds its
 * events with key_event, runs them through codes_of and compares the whole list, so a wrong count
 * fails as surely as a wrong code. The tables follow the order in which codes_of_key_event
 * decides: key releases first, then extended keys, then the character, and the virtual key only
 * where the character is zero. No console is needed, since the event and the code page are both
 * passed in.
 */
#include "console/key_event_windows.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

KEY_EVENT_RECORD key_event(WORD virtual_key, wchar_t character, DWORD control_keys,
                           bool down = true) {
  KEY_EVENT_RECORD event = {};
  event.bKeyDown = down ? TRUE : FALSE;
  // codes_of_key_event does not look at the repeat count; read_console_key is what turns a held
  // key's count into several strokes.
  event.wRepeatCount = 1;
  event.wVirtualKeyCode = virtual_key;
  event.uChar.UnicodeChar = character;
  event.dwControlKeyState = control_keys;
  return event;
}

std::vector<int> codes_of(const KEY_EVENT_RECORD& event, unsigned code_page = 437) {
  int codes[kMaxCodesPerKeyEvent] = {-1, -1};
  int count = codes_of_key_event(event, code_page, codes);
  // The vector takes only the first `count` entries, so an event that gives nothing compares equal
  // to an empty list and the -1 fillers stay out.
  return std::vector<int>(codes, codes + count);
}

using Codes = std::vector<int>;

}  // namespace

// The same second codes as the terminal sequences give on POSIX systems.
TEST(CodesOfKeyEvent, ExtendedKeysGiveZeroAndTheirSecondCode) {
  const DWORD shift = SHIFT_PRESSED;
  const DWORD ctrl = LEFT_CTRL_PRESSED;
  const DWORD alt = LEFT_ALT_PRESSED;
  // Ctrl is tested before Alt, and Alt before Shift, so F1 with all three held gives Ctrl-F1's 94
  // and F2 with Alt and Shift gives Alt-F2's 105.
  struct Case {
    const char* what;
    WORD virtual_key;
    DWORD control_keys;
    int second_code;
  } cases[] = {
      {"F1", VK_F1, 0, 59},           {"F10", VK_F10, 0, 68},
      {"F11", VK_F11, 0, 133},        {"F12", VK_F12, 0, 134},
      {"Shift-F1", VK_F1, shift, 84}, {"Ctrl-F1", VK_F1, ctrl, 94},
      {"Alt-F1", VK_F1, alt, 104},    {"Ctrl-F12", VK_F12, RIGHT_CTRL_PRESSED, 138},
      {"Alt-F11", VK_F11, RIGHT_ALT_PRESSED, 139},
      {"Home", VK_HOME, 0, 71},       {"Up", VK_UP, 0, 72},
      {"Page Up", VK_PRIOR, 0, 73},   {"Left", VK_LEFT, 0, 75},
      {"Right", VK_RIGHT, 0, 77},     {"End", VK_END, 0, 79},
      {"Down", VK_DOWN, 0, 80},       {"Page Down", VK_NEXT, 0, 81},
      {"Insert", VK_INSERT, 0, 82},   {"Delete", VK_DELETE, 0, 83},
      {"Shift-Up is Up", VK_UP, shift, 72},
      {"Ctrl-Left", VK_LEFT, ctrl, 115},
      {"Ctrl-Home", VK_HOME, ctrl, 119},
      {"Alt-Down", VK_DOWN, alt, 160},
      {"Ctrl-Delete", VK_DELETE, ctrl, 147},
      {"Ctrl wins over Alt and Shift", VK_F1, ctrl | alt | shift, 94},
      {"Alt wins over Shift", VK_F2, alt | shift, 105},
      {"lock keys change nothing", VK_F5, NUMLOCK_ON | CAPSLOCK_ON | ENHANCED_KEY, 63},
      {"Shift-Tab", VK_TAB, shift, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The character is 0 throughout, as these keys are settled before it is looked at. The
    // parentheses around Codes{...} are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(codes_of(key_event(c.virtual_key, 0, c.control_keys)), (Codes{0, c.second_code}));
  }
}

TEST(CodesOfKeyEvent, CharactersGiveTheirCodeInTheConsolesCodePage) {
  // Bytes above 0x7F must come out as positive codes. For the two-byte character, 0xA0 waits in
  // read_key as the pending second code, where a negative value would mean that none is waiting,
  // and the second byte would be lost.
  struct Case {
    const char* what;
    WORD virtual_key;
    wchar_t character;
    DWORD control_keys;
    unsigned code_page;
    Codes codes;
  } cases[] = {
      {"a letter", 'A', L'a', 0, 437, {'a'}},
      {"Esc", VK_ESCAPE, 0x1B, 0, 437, {27}},
      {"Enter", VK_RETURN, L'\r', 0, 437, {13}},
      {"Tab", VK_TAB, L'\t', 0, 437, {9}},
      // Processed input is off: Ctrl-C is a key, not an interruption.
      {"Ctrl-C", 'C', 0x03, LEFT_CTRL_PRESSED, 437, {3}},
      {"Ctrl-Z", 'Z', 0x1A, LEFT_CTRL_PRESSED, 437, {26}},
      {"a keypad digit with Num Lock on", VK_NUMPAD1, L'1', NUMLOCK_ON, 437, {'1'}},
      {"e acute in code page 437", 'E', L'\u00E9', 0, 437, {0x82}},
      {"e acute in code page 1252", 'E', L'\u00E9', 0, 1252, {0xE9}},
      {"box drawing in code page 437", 0, L'\u2502', 0, 437, {0xB3}},
      {"a character that takes two bytes", 0, L'\u3042', 0, 932, {0x82, 0xA0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(codes_of(key_event(c.virtual_key, c.character, c.control_keys), c.code_page),
              c.codes);
  }
}

// A console may send a key without its character: wine's sends Esc so, and
// every console sends Ctrl-2 so. The key's virtual key then gives its code
// on the PC keyboard.
TEST(CodesOfKeyEvent, KeysWithoutTheirCharacterGiveTheirCodeByVirtualKey) {
  const DWORD shift = SHIFT_PRESSED;
  const DWORD ctrl = LEFT_CTRL_PRESSED;
  const DWORD alt = LEFT_ALT_PRESSED;
  // Shift and Caps Lock cancel each other, so 'Q' with both gives 'q'. Ctrl is looked at before
  // either: Ctrl-Shift-Z gives 'Z' - 'A' + 1 = 26. Alt leaves a letter as it is.
  struct Case {
    const char* what;
    WORD virtual_key;
    DWORD control_keys;
    Codes codes;
  } cases[] = {
      {"Esc", VK_ESCAPE, 0, {27}},
      {"Shift-Esc", VK_ESCAPE, shift, {27}},
      {"Ctrl-Esc", VK_ESCAPE, RIGHT_CTRL_PRESSED, {27}},
      {"Enter", VK_RETURN, 0, {13}},
      {"Enter on the keypad", VK_RETURN, ENHANCED_KEY, {13}},
      {"Ctrl-Enter", VK_RETURN, ctrl, {10}},
      {"Backspace", VK_BACK, 0, {8}},
      {"Ctrl-Backspace", VK_BACK, ctrl, {127}},
      {"Tab", VK_TAB, 0, {9}},
      {"Shift-Tab", VK_TAB, shift, {0, 15}},
      {"Space", VK_SPACE, 0, {32}},
      {"a letter", 'A', 0, {'a'}},
      {"Shift and a letter", 'A', shift, {'A'}},
      {"a letter with Caps Lock on", 'Q', CAPSLOCK_ON, {'Q'}},
      {"Shift and a letter with Caps Lock on", 'Q', shift | CAPSLOCK_ON, {'q'}},
      {"Alt and a letter", 'X', alt, {'x'}},
      {"Ctrl-A", 'A', ctrl, {1}},
      {"Ctrl-C", 'C', ctrl, {3}},
      {"Ctrl-Z", 'Z', RIGHT_CTRL_PRESSED | shift, {26}},
      {"Ctrl-2", '2', ctrl, {0, 3}},
      {"a keypad digit", VK_NUMPAD7, NUMLOCK_ON, {'7'}},
      {"keypad 0", VK_NUMPAD0, NUMLOCK_ON, {'0'}},
      {"keypad *", VK_MULTIPLY, 0, {'*'}},
      {"keypad +", VK_ADD, 0, {'+'}},
      {"keypad -", VK_SUBTRACT, 0, {'-'}},
      {"keypad .", VK_DECIMAL, NUMLOCK_ON, {'.'}},
      {"keypad /", VK_DIVIDE, ENHANCED_KEY, {'/'}},
      // Their characters depend on the keyboard layout.
      {"a digit of the top row", '1', 0, {}},
      {"Ctrl and another digit", '6', ctrl, {}},
      {"a punctuation key", VK_OEM_4, 0, {}},
      {"keypad 5 with Num Lock off", VK_CLEAR, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(codes_of(key_event(c.virtual_key, 0, c.control_keys)), c.codes);
  }
}

// A character, where the console gives one, wins over the virtual key: Ctrl
// and Alt together are AltGr on many layouts.
TEST(CodesOfKeyEvent, TheConsolesCharacterWinsOverTheVirtualKey) {
  // modifier_of reads this pair as Ctrl. Without the character, Q would therefore give 17 and the
  // 2 key would give 0 and 3; a nonzero character keeps both from happening.
  const DWORD alt_gr = LEFT_CTRL_PRESSED | RIGHT_ALT_PRESSED;
  struct Case {
    const char* what;
    WORD virtual_key;
    wchar_t character;
    DWORD control_keys;
    Codes codes;
  } cases[] = {
      {"AltGr-2, superscript two in code page 1252", '2', L'\u00B2', alt_gr, {0xB2}},
      {"AltGr-Q, at sign", 'Q', L'@', alt_gr, {'@'}},
      {"Ctrl-6 as its character", '6', 0x1E, LEFT_CTRL_PRESSED, {30}},
      {"a digit of the top row", '1', L'&', 0, {'&'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Code page 1252 is passed here because it holds superscript two as the single byte 0xB2.
    EXPECT_EQ(codes_of(key_event(c.virtual_key, c.character, c.control_keys), 1252), c.codes);
  }
}

// A release is turned away before its key is looked up, or F1 would be given twice for one press.
// The lone modifier and lock keys get further: they have neither a character nor a code by virtual
// key, and so end with a count of 0.
TEST(CodesOfKeyEvent, EventsThatAreNoKeystrokeGiveNothing) {
  struct Case {
    const char* what;
    KEY_EVENT_RECORD event;
  } cases[] = {
      {"a key let go", key_event('A', L'a', 0, false)},
      {"F1 let go", key_event(VK_F1, 0, 0, false)},
      {"Shift alone", key_event(VK_SHIFT, 0, SHIFT_PRESSED)},
      {"Ctrl alone", key_event(VK_CONTROL, 0, LEFT_CTRL_PRESSED)},
      {"Alt alone", key_event(VK_MENU, 0, LEFT_ALT_PRESSED)},
      {"Caps Lock", key_event(VK_CAPITAL, 0, CAPSLOCK_ON)},
      {"the Windows key", key_event(VK_LWIN, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // On a count of 0 read_console_key drops the event's remaining repeats and waits for the next
    // event, so pressing Shift alone does not end a key read.
    EXPECT_EQ(codes_of(c.event), Codes{});
  }
}
