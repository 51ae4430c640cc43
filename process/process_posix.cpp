// The process layer on POSIX systems: signals and the process's number.
#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

long process_id() {
  // The tool never forks: its number is asked once.
  static const long id = static_cast<long>(getpid());
  return id;
}

namespace {

constexpr int kInterruptions[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};
// The guarded file's name and folder. The name is set last and cleared
// first, so the handler, which may run at any instant, sees a name only
// with its folder.
const char* volatile guarded_name = nullptr;
volatile int guarded_folder = -1;

void remove_temporary_and_die(int signal_number) {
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

void guard_temporary(const OpenFolder* folder, const char* name) {
  // With no file named the handlers stay: they then end the process by the
  // signal, as the default action would, and cost no calls to take down.
  guarded_name = nullptr;
  if (folder == nullptr || name == nullptr) return;
  guarded_folder = folder->fd;
  guarded_name = name;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = remove_temporary_and_die;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  // An interruption that the caller of zapsub ignores stays ignored. The
  // interruptions are held back while the handlers go in, so one that comes
  // meanwhile waits, and is dropped when its ignoring is put back.
  sigset_t set = interruption_set();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &set, &before);
  for (int signal_number : kInterruptions) {
    struct sigaction previous;
    sigaction(signal_number, &action, &previous);
    if (previous.sa_handler == SIG_IGN) sigaction(signal_number, &previous, nullptr);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

void hold_interruptions() {
  sigset_t set = interruption_set();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void release_interruptions() {
  sigset_t set = interruption_set();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void make_failed_writes_errors() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

// The arguments are the bytes of the names themselves.
bool argument_is_faithful(int, const char*) { return true; }
