// The process layer on POSIX systems: every signal the tool handles.
#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr int kInterruptions[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};
// The guarded file's name and folder. The name is set last and cleared
// first, so the handler, which may run at any instant, sees a name only
// with its folder.
const char* volatile guarded_name = nullptr;
volatile int guarded_folder = -1;
void (*volatile terminal_restore)() = nullptr;

void end_by_interruption(int signal_number) {
  void (*restore)() = terminal_restore;
  if (restore != nullptr) restore();
  const char* name = guarded_name;
  if (name != nullptr) unlinkat(guarded_folder, name, 0);
  // SA_RESETHAND has put back the default action: the signal ends the
  // process as it would have without us.
  raise(signal_number);
}

sigset_t interruption_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kInterruptions) sigaddset(&set, signal_number);
  return set;
}

}  // namespace

void settle_signals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // The system tells of a breaking lease with SIGIO, whose default ends the
  // process; the run asks instead.
  signal(SIGIO, SIG_IGN);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = end_by_interruption;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  // The interruptions are held back while the handlers go in, so one that
  // comes meanwhile waits, and is dropped when its ignoring is put back.
  HeldInterruptions held;
  for (int signal_number : kInterruptions) {
    struct sigaction previous;
    sigaction(signal_number, &action, &previous);
    if (previous.sa_handler == SIG_IGN) sigaction(signal_number, &previous, nullptr);
  }
}

void guard_temporary(const OpenFolder* folder, const char* name) {
  guarded_name = nullptr;
  if (folder == nullptr || name == nullptr) return;
  guarded_folder = folder->fd();
  guarded_name = name;
}

void guard_terminal(void (*restore)()) { terminal_restore = restore; }

static_assert(sizeof(sigset_t) <= 128 && alignof(sigset_t) <= 8);

HeldInterruptions::HeldInterruptions() {
  sigset_t set = interruption_set();
  sigprocmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(held_before_));
}

HeldInterruptions::~HeldInterruptions() {
  sigprocmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(held_before_), nullptr);
}

// The arguments are the bytes of the names themselves.
bool argument_is_faithful(int, const char*) { return true; }
