// The PC keyboard's extended keys and their second codes (F1 59, Up 72, ...),
// the one table behind the key read on every platform.
#pragma once

enum PcKey {
  kF1, kF2, kF3, kF4, kF5, kF6, kF7, kF8, kF9, kF10, kF11, kF12,
  kHome, kUp, kPageUp, kLeft, kRight, kEnd, kDown, kPageDown, kInsert, kDelete,
  kPcKeyCount,
  kNotAPcKey = kPcKeyCount
};

/// The modifier that picks a key's second code; with several held, Ctrl
/// wins over Alt and Alt over Shift, as on the PC keyboard.
enum KeyModifier { kPlain, kShift, kCtrl, kAlt };

/// The second code of `key` with `modifier`, or 0 for kNotAPcKey.
int pc_second_code(PcKey key, KeyModifier modifier);

/// Shift-Tab's second code.
constexpr int kShiftTabCode = 15;
