#include "console/key_event_windows.h"

#include "console/pc_keys.h"

namespace {

PcKey pc_key_of(WORD virtual_key) {
  if (virtual_key >= VK_F1 && virtual_key <= VK_F12) {
    return static_cast<PcKey>(kF1 + (virtual_key - VK_F1));
  }
  switch (virtual_key) {
    case VK_HOME: return kHome;
    case VK_UP: return kUp;
    case VK_PRIOR: return kPageUp;
    case VK_LEFT: return kLeft;
    case VK_RIGHT: return kRight;
    case VK_END: return kEnd;
    case VK_DOWN: return kDown;
    case VK_NEXT: return kPageDown;
    case VK_INSERT: return kInsert;
    case VK_DELETE: return kDelete;
    default: return kNotAPcKey;
  }
}

KeyModifier modifier_of(DWORD control_keys) {
  if (control_keys & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) return kCtrl;
  if (control_keys & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) return kAlt;
  if (control_keys & SHIFT_PRESSED) return kShift;
  return kPlain;
}

// The code of a key whose event comes without its character, as the PC
// keyboard gives it, or -1. Wine's console sends Esc so. The top row's
// digits and the punctuation keys give nothing here: their characters
// depend on the keyboard layout.
int code_without_character(WORD virtual_key, DWORD control_keys) {
  const bool ctrl = modifier_of(control_keys) == kCtrl;
  if (virtual_key >= 'A' && virtual_key <= 'Z') {
    if (ctrl) return virtual_key - 'A' + 1;
    bool upper = ((control_keys & SHIFT_PRESSED) != 0) != ((control_keys & CAPSLOCK_ON) != 0);
    return upper ? virtual_key : virtual_key - 'A' + 'a';
  }
  if (virtual_key >= VK_NUMPAD0 && virtual_key <= VK_NUMPAD9) return '0' + (virtual_key - VK_NUMPAD0);
  switch (virtual_key) {
    case VK_ESCAPE: return 27;
    case VK_RETURN: return ctrl ? 10 : 13;
    case VK_BACK: return ctrl ? 127 : 8;
    case VK_TAB: return 9;
    case VK_SPACE: return ' ';
    case VK_MULTIPLY: return '*';
    case VK_ADD: return '+';
    case VK_SUBTRACT: return '-';
    case VK_DECIMAL: return '.';
    case VK_DIVIDE: return '/';
    default: return -1;
  }
}

// Ctrl-2's second code: its character is NUL, which the PC keyboard gives
// as 0 and 3, and which every console sends as a key event without a
// character.
constexpr int kCtrlTwoCode = 3;

}  // namespace

int codes_of_key_event(const KEY_EVENT_RECORD& event, unsigned code_page,
                       int codes[kMaxCodesPerKeyEvent]) {
  if (!event.bKeyDown) return 0;
  const WORD virtual_key = event.wVirtualKeyCode;
  const KeyModifier modifier = modifier_of(event.dwControlKeyState);
  PcKey key = pc_key_of(virtual_key);
  if (key != kNotAPcKey) {
    codes[0] = 0;
    codes[1] = pc_second_code(key, modifier);
    return 2;
  }
  wchar_t character = event.uChar.UnicodeChar;
  if ((virtual_key == VK_TAB && modifier == kShift) ||
      (virtual_key == '2' && modifier == kCtrl && character == 0)) {
    codes[0] = 0;
    codes[1] = virtual_key == VK_TAB ? kShiftTabCode : kCtrlTwoCode;
    return 2;
  }
  if (character == 0) {
    // Shift, Ctrl, Alt, the lock keys and the Windows keys come without a
    // character too, and give nothing.
    int code = code_without_character(virtual_key, event.dwControlKeyState);
    if (code < 0) return 0;
    codes[0] = code;
    return 1;
  }
  char bytes[kMaxCodesPerKeyEvent];
  int length = WideCharToMultiByte(code_page, 0, &character, 1, bytes, sizeof bytes, nullptr,
                                   nullptr);
  if (length <= 0) return 0;
  for (int i = 0; i < length; ++i) codes[i] = static_cast<unsigned char>(bytes[i]);
  return length;
}
