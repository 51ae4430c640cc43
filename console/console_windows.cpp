// The console layer on Windows: the key read on a console, a pipe or a
// file, and the report of a system error.
#include "console/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console/key_event_windows.h"
#include "fs/fs.h"

namespace {

// Standard output where it is a console, or nullptr. A console shows the
// bytes written to it in its output code page (the OEM one, 437 and its
// kin), not in the ANSI one that the names came in.
HANDLE console_output = nullptr;

// Shows `text`, `length` bytes in the ANSI code page, on the console as the
// characters they stand for. Gives false, having written nothing, when the
// bytes cannot be turned into characters.
bool show_on_console(const char* text, int length) {
  int wide_length = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
  HeapBuffer<wchar_t> wide =
      allocate<wchar_t>(wide_length > 0 ? static_cast<std::size_t>(wide_length) : 1);
  if (wide_length <= 0 || !wide ||
      MultiByteToWideChar(CP_ACP, 0, text, length, wide.get(), wide_length) != wide_length) {
    return false;
  }
  const wchar_t* rest = wide.get();
  auto left = static_cast<DWORD>(wide_length);
  while (left > 0) {
    DWORD written = 0;
    if (!WriteConsoleW(console_output, rest, left, &written, nullptr) || written == 0) break;
    rest += written;
    left -= written;
  }
  return true;
}

// A key event that stands for several strokes of a held key, and how many
// of them the next key reads still take.
KEY_EVENT_RECORD repeated_key;
int repeats_left = 0;

// The console's input mode as it was during a key read, for the control
// handler to put back if the run is ended meanwhile. The handler runs on a
// thread of its own: both are read and changed under the lock only.
SRWLOCK key_read_lock = SRWLOCK_INIT;
HANDLE raw_console = nullptr;
DWORD saved_console_mode = 0;

// Puts a Ctrl-C keystroke into the console's input, as the console gives it
// with processed input off.
bool put_ctrl_c_key(HANDLE console) {
  INPUT_RECORD record = {};
  record.EventType = KEY_EVENT;
  KEY_EVENT_RECORD& key = record.Event.KeyEvent;
  key.bKeyDown = TRUE;
  key.wRepeatCount = 1;
  key.wVirtualKeyCode = 'C';
  key.wVirtualScanCode = 0x2E;
  key.uChar.UnicodeChar = 3;
  key.dwControlKeyState = LEFT_CTRL_PRESSED;
  DWORD written = 0;
  return WriteConsoleInputW(console, &record, 1, &written) && written == 1;
}

// During a key read Ctrl-C is a key. A console with processed input off
// gives it as one; wine's leaves the terminal's own interrupt key on, and
// its Ctrl-C arrives here, as an interruption, to be turned back into the
// key. Anything else (Ctrl-Break, closing the window, logging off) goes on
// to the next handler, in the end the system's, which ends the process as
// it would have ended without us, once the mode is put back.
BOOL WINAPI control_during_key_read(DWORD event) {
  AcquireSRWLockExclusive(&key_read_lock);
  bool handled = false;
  if (raw_console != nullptr) {
    handled = event == CTRL_C_EVENT && put_ctrl_c_key(raw_console);
    if (!handled) SetConsoleMode(raw_console, saved_console_mode);
  }
  ReleaseSRWLockExclusive(&key_read_lock);
  return handled ? TRUE : FALSE;
}

// The console in raw mode for one key read: no line editing, no echo, and
// Ctrl-C as a key rather than an interruption. Ctrl-Break and closing the
// window still end the run, with the mode put back first.
class RawConsole {
 public:
  RawConsole(HANDLE console, DWORD mode) {
    AcquireSRWLockExclusive(&key_read_lock);
    saved_console_mode = mode;
    raw_console = console;
    ReleaseSRWLockExclusive(&key_read_lock);
    SetConsoleCtrlHandler(control_during_key_read, TRUE);
    SetConsoleMode(console, mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT |
                                                       ENABLE_ECHO_INPUT));
  }
  ~RawConsole() {
    AcquireSRWLockExclusive(&key_read_lock);
    SetConsoleMode(raw_console, saved_console_mode);
    raw_console = nullptr;
    ReleaseSRWLockExclusive(&key_read_lock);
    SetConsoleCtrlHandler(control_during_key_read, FALSE);
  }
  RawConsole(const RawConsole&) = delete;
  RawConsole& operator=(const RawConsole&) = delete;
};

// The next keystroke on the console, or kNoKey when the console gives none.
int read_console_key(HANDLE console, DWORD mode, int& second_code) {
  RawConsole raw(console, mode);
  // The screen is shown once Ctrl-C is a key: an answer with it before
  // would end the run.
  flush_output();
  for (;;) {
    if (repeats_left == 0) {
      INPUT_RECORD record;
      DWORD got = 0;
      if (!ReadConsoleInputW(console, &record, 1, &got) || got == 0) return kNoKey;
      if (record.EventType != KEY_EVENT) continue;
      repeated_key = record.Event.KeyEvent;
      repeats_left = repeated_key.wRepeatCount > 0 ? repeated_key.wRepeatCount : 1;
    }
    --repeats_left;
    int codes[kMaxCodesPerKeyEvent];
    int count = codes_of_key_event(repeated_key, GetConsoleCP(), codes);
    if (count == 0) {
      repeats_left = 0;
      continue;
    }
    if (count > 1) second_code = codes[1];
    return codes[0];
  }
}

// One byte of a pipe or a file, or kNoKey at its end.
int read_input_byte(HANDLE input) {
  unsigned char byte;
  DWORD got = 0;
  if (!ReadFile(input, &byte, 1, &got, nullptr) || got != 1) return kNoKey;
  return byte;
}


}  // namespace

// One line's reason for each errno value that the file-system layer sets,
// worded as on POSIX systems where the cause is the same: msvcrt's own
// strerror has no text for some of them ("Unknown error").
const char* system_reason(int error_number) {
  switch (error_number) {
    case ENOENT: return "No such file or directory";
    case EEXIST: return "File exists";
    case EACCES: return "Permission denied";
    case EPERM: return "Operation not permitted";
    case EBUSY: return "File is in use by another program";
    case EIO: return "Input/output error";
    case ENOSPC: return "No space left on device";
    case EFBIG: return "File too large";
    case EOVERFLOW: return "Value too large for defined data type";
    case EINVAL: return "Invalid argument";
    case ENOMEM: return "Cannot allocate memory";
    case EROFS: return "Read-only file system";
    case EXDEV: return "Invalid cross-device link";
    case ENOTSUP: return "Operation not supported";
    case EISDIR: return "Is a directory";
    case ENOTDIR: return "Not a directory";
    case ENOTEMPTY: return "Directory not empty";
    case ENAMETOOLONG: return "File name too long";
    case EMFILE: return "Too many open files";
    case EBADF: return "Bad file descriptor";
    case ELOOP: return "Too many levels of symbolic links";
    case EMLINK: return "Too many links";
    case EOPNOTSUPP: return "Operation not supported";
    case EPIPE: return "Broken pipe";
    case EILSEQ: return "Invalid or incomplete multibyte or wide character";
    default: return std::strerror(error_number);
  }
}

// Standard output and standard error in binary mode, so that "\n" goes out
// as one byte and every text is byte for byte the POSIX build's; and whether
// standard output is a console.
void prepare_console() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (output != nullptr && output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode)) {
    console_output = output;
  }
}

// A file or a pipe takes the ANSI bytes that the editor passed, as the
// result file does; a console is given the characters.
void print_text_list(const char* format, va_list arguments) {
  HeapBuffer<char> text;
  int length = 0;
  if (console_output != nullptr) {
    va_list measured;
    va_copy(measured, arguments);
    length = std::vsnprintf(nullptr, 0, format, measured);
    va_end(measured);
    if (length > 0) text = allocate<char>(static_cast<std::size_t>(length) + 1);
  }
  if (!text) {
    // Not a console, or no memory to turn the text into characters.
    std::vprintf(format, arguments);
  } else {
    std::vsnprintf(text.get(), static_cast<std::size_t>(length) + 1, format, arguments);
    if (show_on_console(text.get(), length)) return;
    std::fwrite(text.get(), 1, static_cast<std::size_t>(length), stdout);
  }
  // Bytes for a console go out at once, to keep their place among the
  // texts shown as characters.
  if (console_output != nullptr) std::fflush(stdout);
}

int read_key_from_input(int& second_code) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  bool usable = input != nullptr && input != INVALID_HANDLE_VALUE;
  DWORD mode = 0;
  if (usable && GetConsoleMode(input, &mode)) return read_console_key(input, mode, second_code);
  flush_output();
  return usable ? read_input_byte(input) : kNoKey;
}

