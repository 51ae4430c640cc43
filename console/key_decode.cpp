#include "console/key_decode.h"

namespace {

enum Key { F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
           HOME, UP, PGUP, LEFT, RIGHT, END, DOWN, PGDN, INS, DEL, KEY_COUNT, NO_KEY };

// Second codes of the PC keyboard: plain, with Shift, with Ctrl, with Alt.
constexpr int kCodes[KEY_COUNT][4] = {
    {59, 84, 94, 104},   {60, 85, 95, 105},   {61, 86, 96, 106},    {62, 87, 97, 107},
    {63, 88, 98, 108},   {64, 89, 99, 109},   {65, 90, 100, 110},   {66, 91, 101, 111},
    {67, 92, 102, 112},  {68, 93, 103, 113},  {133, 135, 137, 139}, {134, 136, 138, 140},
    {71, 71, 119, 151},  {72, 72, 141, 152},  {73, 73, 132, 153},   {75, 75, 115, 155},
    {77, 77, 116, 157},  {79, 79, 117, 159},  {80, 80, 145, 160},   {81, 81, 118, 161},
    {82, 82, 146, 162},  {83, 83, 147, 163},
};

// A final letter as xterm and its kin send it after "ESC [" or "ESC O".
Key key_of_letter(unsigned char letter) {
  switch (letter) {
    case 'A': return UP;
    case 'B': return DOWN;
    case 'C': return RIGHT;
    case 'D': return LEFT;
    case 'H': return HOME;
    case 'F': return END;
    case 'P': return F1;
    case 'Q': return F2;
    case 'R': return F3;
    case 'S': return F4;
    default: return NO_KEY;
  }
}

// The number of "ESC [ n ~" (VT220 style, also the Linux console and rxvt).
Key key_of_number(int number) {
  switch (number) {
    case 1: case 7: return HOME;
    case 2: return INS;
    case 3: return DEL;
    case 4: case 8: return END;
    case 5: return PGUP;
    case 6: return PGDN;
    case 11: return F1;
    case 12: return F2;
    case 13: return F3;
    case 14: return F4;
    case 15: return F5;
    case 17: return F6;
    case 18: return F7;
    case 19: return F8;
    case 20: return F9;
    case 21: return F10;
    case 23: return F11;
    case 24: return F12;
    default: return NO_KEY;
  }
}

// Column of kCodes for an xterm modifier parameter (1 + Shift 1, Alt 2, Ctrl 4).
int column_of_modifier(int modifier) {
  if (modifier < 2) return 0;
  int bits = modifier - 1;
  if (bits & 4) return 2;
  if (bits & 2) return 3;
  return 1;
}

int code_of(Key key, int column) { return key == NO_KEY ? 0 : kCodes[key][column]; }

bool is_final(unsigned char byte) { return byte >= 0x40 && byte <= 0x7E; }

}  // namespace

bool escape_sequence_complete(const unsigned char* sequence, std::size_t length) {
  if (length == 0) return false;
  if (length >= kMaxEscapeSequence) return true;
  if (sequence[0] != '[' && sequence[0] != 'O') return true;
  // The Linux console's F1 to F5: "ESC [ [ A" to "ESC [ [ E".
  if (sequence[0] == '[' && length >= 2 && sequence[1] == '[') return length >= 3;
  unsigned char last = sequence[length - 1];
  if (length >= 2 && is_final(last)) return true;
  // rxvt marks modifiers with these finals after the number.
  if (length >= 3 && (last == '$' || last == '^' || last == '@')) return true;
  return length >= 2 && !(last >= 0x20 && last <= 0x3F);
}

int extended_key_code(const unsigned char* sequence, std::size_t length) {
  if (length < 2) return 0;
  unsigned char introducer = sequence[0];
  unsigned char final_byte = sequence[length - 1];
  if (introducer == '[' && sequence[1] == '[') {
    if (length != 3 || final_byte < 'A' || final_byte > 'E') return 0;
    return code_of(static_cast<Key>(F1 + (final_byte - 'A')), 0);
  }
  if (introducer != '[' && introducer != 'O') return 0;

  // Up to two numbers separated by ';' between the introducer and the final.
  int numbers[2] = {0, 0};
  int count = 0;
  bool digits_seen = false;
  for (std::size_t i = 1; i + 1 < length; ++i) {
    unsigned char byte = sequence[i];
    if (byte >= '0' && byte <= '9') {
      if (count == 0) count = 1;
      if (numbers[count - 1] > 1000) return 0;
      numbers[count - 1] = numbers[count - 1] * 10 + (byte - '0');
      digits_seen = true;
    } else if (byte == ';') {
      if (count == 0) count = 1;
      if (count == 2) return 0;
      count = 2;
    } else {
      return 0;
    }
  }

  if (introducer == '[' && (final_byte == '~' || final_byte == '$' || final_byte == '^' ||
                            final_byte == '@')) {
    if (!digits_seen) return 0;
    int column = column_of_modifier(numbers[1]);
    if (final_byte == '$') column = 1;
    if (final_byte == '^' || final_byte == '@') column = 2;
    return code_of(key_of_number(numbers[0]), column);
  }
  if (final_byte == 'Z' && introducer == '[' && count == 0) return 15;  // Shift-Tab
  // "ESC [ A", "ESC [ 1 ; 5 A", "ESC O P", and the older "ESC O 5 P".
  int modifier = count == 2 ? numbers[1] : (introducer == 'O' ? numbers[0] : 0);
  if (introducer == '[' && count == 1 && numbers[0] != 1) return 0;
  return code_of(key_of_letter(final_byte), column_of_modifier(modifier));
}
