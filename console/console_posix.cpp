// The console layer on POSIX systems: the key read on a terminal, a pipe or
// a file.
#include "console/console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console/key_decode.h"
#include "process/process.h"

namespace {

// How long to wait for each further byte of a key's sequence once it has
// begun. Terminals send a key's whole sequence at once.
constexpr int kSequenceGapMs = 100;

// A byte read ahead after a lone ESC.
int pushed_back_byte = -1;

// The terminal as it was, for an interruption to put back.
struct termios saved_terminal;

void restore_terminal() { tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal); }

// The terminal in raw mode for one key read: no echo, no line editing, no
// signal or flow-control keys. Output settings stay as they are.
class RawTerminal {
 public:
  RawTerminal() {
    if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    struct termios raw = saved_terminal;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    guard_terminal(restore_terminal);
    // TCSANOW, not TCSAFLUSH: keys typed ahead are keys.
    raw_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    if (!raw_) guard_terminal(nullptr);
  }
  ~RawTerminal() {
    if (!raw_) return;
    restore_terminal();
    guard_terminal(nullptr);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  bool raw_ = false;
};

// One byte of standard input, or -1 at its end. With a timeout, -1 also
// when nothing arrives in time.
int next_byte(int timeout_ms) {
  if (pushed_back_byte >= 0) {
    int byte = pushed_back_byte;
    pushed_back_byte = -1;
    return byte;
  }
  if (timeout_ms >= 0) {
    struct pollfd input = {STDIN_FILENO, POLLIN, 0};
    int ready;
    do {
      ready = poll(&input, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return -1;
  }
  unsigned char byte;
  for (;;) {
    ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) continue;
    return -1;
  }
}

// After an ESC on a terminal: a lone Esc gives its code; a key's sequence
// gives 0 and sets its second code for the next read.
int read_after_escape(int& second_code) {
  // A key's sequence arrives with its ESC; a lone Esc has nothing behind it
  // yet, and takes no more, so a key typed after it stays for whoever reads
  // next.
  int queued = 0;
  if (pushed_back_byte < 0 && (ioctl(STDIN_FILENO, FIONREAD, &queued) != 0 || queued == 0)) {
    return kEscKey;
  }
  int byte = next_byte(kSequenceGapMs);
  if (byte < 0) return kEscKey;
  if (byte != '[' && byte != 'O') {
    pushed_back_byte = byte;
    return kEscKey;
  }
  unsigned char sequence[kMaxEscapeSequence];
  std::size_t length = 0;
  sequence[length++] = static_cast<unsigned char>(byte);
  while (!escape_sequence_complete(sequence, length)) {
    byte = next_byte(kSequenceGapMs);
    if (byte < 0) return 0;  // cut short: swallowed as an unknown key
    sequence[length++] = static_cast<unsigned char>(byte);
  }
  int code = extended_key_code(sequence, length);
  if (code != 0) second_code = code;
  return 0;
}

}  // namespace

// Standard output and standard error are bytes already.
void prepare_console() {}

void print_text_list(const char* format, va_list arguments) { std::vprintf(format, arguments); }

int read_key_from_input(int& second_code) {
  flush_output();
  if (!isatty(STDIN_FILENO)) {
    int byte = next_byte(-1);
    return byte < 0 ? kNoKey : byte;
  }
  RawTerminal raw;
  int byte = next_byte(-1);
  if (byte < 0) return kNoKey;
  if (byte != kEscKey) return byte;
  return read_after_escape(second_code);
}

const char* system_reason(int error_number) { return std::strerror(error_number); }
