// Turns the Windows console's key events into the codes of the PC keyboard
// that read_key gives: a character's code in the console's code page, or 0
// and a second code for a function, cursor or editing key.
#pragma once

#include <windows.h>

/// Most codes that one key event gives.
constexpr int kMaxCodesPerKeyEvent = 2;

/// Writes the codes that `event` gives, in the order read_key hands them
/// out, into `codes` and gives their count: 0 for an event that is no
/// keystroke (a key let go; Shift, Ctrl, Alt or a lock key alone; a key the
/// PC keyboard has no code for), 1 for a character, 2 for an extended key
/// (0, then its second code) or a character that takes two bytes in
/// `code_page`. A key that comes without its character gives the code that
/// its virtual key has on the PC keyboard.
int codes_of_key_event(const KEY_EVENT_RECORD& event, unsigned code_page,
                       int codes[kMaxCodesPerKeyEvent]);
