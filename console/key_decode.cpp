#include "console/key_decode.h"

#include "console/pc_keys.h"

namespace {

// A final letter as xterm and its kin send it after "ESC [" or "ESC O".
PcKey key_of_letter(unsigned char letter) {
  switch (letter) {
    case 'A': return kUp;
    case 'B': return kDown;
    case 'C': return kRight;
    case 'D': return kLeft;
    case 'H': return kHome;
    case 'F': return kEnd;
    case 'P': return kF1;
    case 'Q': return kF2;
    case 'R': return kF3;
    case 'S': return kF4;
    default: return kNotAPcKey;
  }
}

// The number of "ESC [ n ~" (VT220 style, also the Linux console and rxvt).
PcKey key_of_number(int number) {
  switch (number) {
    case 1: case 7: return kHome;
    case 2: return kInsert;
    case 3: return kDelete;
    case 4: case 8: return kEnd;
    case 5: return kPageUp;
    case 6: return kPageDown;
    case 11: return kF1;
    case 12: return kF2;
    case 13: return kF3;
    case 14: return kF4;
    case 15: return kF5;
    case 17: return kF6;
    case 18: return kF7;
    case 19: return kF8;
    case 20: return kF9;
    case 21: return kF10;
    case 23: return kF11;
    case 24: return kF12;
    default: return kNotAPcKey;
  }
}

// The modifier of an xterm modifier parameter (1 + Shift 1, Alt 2, Ctrl 4).
KeyModifier modifier_of_parameter(int parameter) {
  if (parameter < 2) return kPlain;
  int bits = parameter - 1;
  if (bits & 4) return kCtrl;
  if (bits & 2) return kAlt;
  return kShift;
}

bool is_final(unsigned char byte) { return byte >= 0x40 && byte <= 0x7E; }

// The parameters between the introducer and the final byte: up to two
// numbers separated by ';'. Gives their count (0 to 2), or -1 for anything
// else; `digits_seen` tells an empty number from none.
int read_parameters(const unsigned char* sequence, std::size_t length, int numbers[2],
                    bool& digits_seen) {
  int count = 0;
  digits_seen = false;
  for (std::size_t i = 1; i + 1 < length; ++i) {
    unsigned char byte = sequence[i];
    if (byte >= '0' && byte <= '9') {
      if (count == 0) count = 1;
      if (numbers[count - 1] > 1000) return -1;
      numbers[count - 1] = numbers[count - 1] * 10 + (byte - '0');
      digits_seen = true;
    } else if (byte == ';') {
      if (count == 2) return -1;
      count = 2;
    } else {
      return -1;
    }
  }
  return count;
}

// True for the finals of "ESC [ n ~" and rxvt's modified forms of it.
bool is_numbered_final(unsigned char byte) {
  return byte == '~' || byte == '$' || byte == '^' || byte == '@';
}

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
    return pc_second_code(static_cast<PcKey>(kF1 + (final_byte - 'A')), kPlain);
  }
  if (introducer != '[' && introducer != 'O') return 0;

  int numbers[2] = {0, 0};
  bool digits_seen = false;
  int count = read_parameters(sequence, length, numbers, digits_seen);
  if (count < 0) return 0;

  if (introducer == '[' && is_numbered_final(final_byte)) {
    if (!digits_seen) return 0;
    KeyModifier modifier = modifier_of_parameter(numbers[1]);
    if (final_byte == '$') modifier = kShift;
    if (final_byte == '^' || final_byte == '@') modifier = kCtrl;
    return pc_second_code(key_of_number(numbers[0]), modifier);
  }
  if (final_byte == 'Z' && introducer == '[' && count == 0) return kShiftTabCode;
  // "ESC [ A", "ESC [ 1 ; 5 A", "ESC O P", and the older "ESC O 5 P".
  int parameter = count == 2 ? numbers[1] : (introducer == 'O' ? numbers[0] : 0);
  if (introducer == '[' && count == 1 && numbers[0] != 1) return 0;
  return pc_second_code(key_of_letter(final_byte), modifier_of_parameter(parameter));
}
