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

}  // namespace

int codes_of_key_event(const KEY_EVENT_RECORD& event, unsigned code_page,
                       int codes[kMaxCodesPerKeyEvent]) {
  if (!event.bKeyDown) return 0;
  PcKey key = pc_key_of(event.wVirtualKeyCode);
  if (key != kNotAPcKey) {
    codes[0] = 0;
    codes[1] = pc_second_code(key, modifier_of(event.dwControlKeyState));
    return 2;
  }
  if (event.wVirtualKeyCode == VK_TAB && modifier_of(event.dwControlKeyState) == kShift) {
    codes[0] = 0;
    codes[1] = kShiftTabCode;
    return 2;
  }
  // Shift, Ctrl, Alt, the lock keys and the Windows keys come without a
  // character; so does every other key that has no code here.
  wchar_t character = event.uChar.UnicodeChar;
  if (character == 0) return 0;
  char bytes[kMaxCodesPerKeyEvent];
  int length = WideCharToMultiByte(code_page, 0, &character, 1, bytes, sizeof bytes, nullptr,
                                   nullptr);
  if (length <= 0) return 0;
  for (int i = 0; i < length; ++i) codes[i] = static_cast<unsigned char>(bytes[i]);
  return length;
}
