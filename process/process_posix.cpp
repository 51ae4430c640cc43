// The process layer on POSIX systems: every signal the tool handles.
#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>  // the C library's record of the processor
#endif
#endif

#include <cerrno>
#include <cstring>

namespace {

constexpr int kInterruptions[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};
// The guarded files, each a name and its folder. A name is set last and
// cleared first, so the handler, which may run at any instant, sees a name
// only with its folder.
struct GuardedTemporary {
  const char* volatile name = nullptr;
  volatile int folder = -1;
};
GuardedTemporary guarded[kGuardedTemporaries];
void (*volatile terminal_restore)() = nullptr;

void end_by_interruption(int signal_number) {
  void (*restore)() = terminal_restore;
  if (restore != nullptr) restore();
  for (GuardedTemporary& temporary : guarded) {
    const char* name = temporary.name;
    if (name != nullptr) unlinkat(temporary.folder, name, 0);
  }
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

int guard_temporary(const OpenFolder& folder, const char* name) {
  for (int guard = 0; guard < kGuardedTemporaries; ++guard) {
    if (guarded[guard].name != nullptr) continue;
    guarded[guard].folder = folder.fd();
    guarded[guard].name = name;
    return guard;
  }
  errno = EMFILE;
  return -1;
}

void unguard_temporary(int guard) {
  if (guard >= 0 && guard < kGuardedTemporaries) guarded[guard].name = nullptr;
}

void guard_terminal(void (*restore)()) { terminal_restore = restore; }

bool process_has_ended(long id) {
  // A number that is not a process's own (0, -1, a group) asks no one.
  if (id <= 0 || id != static_cast<long>(static_cast<pid_t>(id))) return false;
  return kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
}

// The holds are counted: the first takes the mask it found, the last to go
// puts it back, and those held meanwhile cost no call. Only the run's own
// thread holds; the others block every signal for good.
namespace {
int hold_depth = 0;
sigset_t mask_before_holds;
}  // namespace

HeldInterruptions::HeldInterruptions() {
  if (hold_depth++ > 0) return;
  sigset_t set = interruption_set();
  sigprocmask(SIG_BLOCK, &set, &mask_before_holds);
}

HeldInterruptions::~HeldInterruptions() {
  if (--hold_depth > 0) return;
  sigprocmask(SIG_SETMASK, &mask_before_holds, nullptr);
}

// The arguments are the bytes of the names themselves.
bool argument_is_faithful(int, const char*) { return true; }

VectorInstructions vector_instructions() {
  VectorInstructions has;
#if defined(CPU_FEATURE_ACTIVE)
  has.ssse3 = CPU_FEATURE_ACTIVE(SSSE3);
  has.avx2 = CPU_FEATURE_ACTIVE(AVX2);
#elif defined(__x86_64__) || defined(__i386__)
  // A C library that keeps no record: the processor is asked.
  __builtin_cpu_init();
  has.ssse3 = __builtin_cpu_supports("ssse3");
  has.avx2 = __builtin_cpu_supports("avx2");
#endif
  return has;
}

// The program is linked statically: nothing to load.
void start_loading_libraries() {}
