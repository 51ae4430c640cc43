// The process layer on Windows: the console control handler stands in for
// the signals, and the wide command line tells a faithful argument.
#include "process/process.h"

#include <windows.h>

#include <cerrno>

#include "fs/fs.h"
#include "fs/fs_windows.h"

namespace {

// The temporary files that an interruption removes, and how many holds of
// the interruptions there are. The control handler runs on a thread of its
// own, so both are read and changed under the lock only; the handler
// sleeps on the condition until no hold is left. Neither is a kernel
// object: taking a hold costs no system call, where an event's reset and
// set cost two (under wine, two round trips to its server).
SRWLOCK guard_lock = SRWLOCK_INIT;
CONDITION_VARIABLE holds_released = CONDITION_VARIABLE_INIT;
struct GuardedTemporary {
  const OpenFolder* folder = nullptr;
  const char* name = nullptr;
};
GuardedTemporary guarded[kGuardedTemporaries];
unsigned hold_depth = 0;
bool handler_installed = false;

// Ctrl-C, Ctrl-Break, closing the window, logging off and shutting down all
// end the process; with live temporaries this removes them first, once any
// held sequence of renames has run whole, and ends as the system would.
BOOL WINAPI remove_temporary_on_interruption(DWORD) {
  AcquireSRWLockExclusive(&guard_lock);
  while (hold_depth != 0) SleepConditionVariableSRW(&holds_released, &guard_lock, INFINITE, 0);
  bool any = false;
  for (const GuardedTemporary& temporary : guarded) any = any || temporary.name != nullptr;
  if (!any) {
    ReleaseSRWLockExclusive(&guard_lock);
    return FALSE;
  }
  // The process ends with the lock held: no name can change meanwhile.
  for (const GuardedTemporary& temporary : guarded) {
    if (temporary.name != nullptr) remove_new_file(*temporary.folder, temporary.name);
  }
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

// The handler, installed once and kept for the process's life.
void prepare_interruption_handling() {
  if (!handler_installed) {
    handler_installed = SetConsoleCtrlHandler(remove_temporary_on_interruption, TRUE) != 0;
  }
}

}  // namespace

// Windows has no signal for a closed pipe, a size limit or a lease: such a
// write fails with an error already, and an open keeps writers out. The
// control handler goes in once a temporary is named.
void settle_signals() {}

int guard_temporary(const OpenFolder& folder, const char* name) {
  prepare_interruption_handling();
  AcquireSRWLockExclusive(&guard_lock);
  int taken = -1;
  for (int guard = 0; guard < kGuardedTemporaries && taken < 0; ++guard) {
    if (guarded[guard].name != nullptr) continue;
    guarded[guard] = {&folder, name};
    taken = guard;
  }
  ReleaseSRWLockExclusive(&guard_lock);
  if (taken < 0) errno = EMFILE;
  return taken;
}

void unguard_temporary(int guard) {
  if (guard < 0 || guard >= kGuardedTemporaries) return;
  AcquireSRWLockExclusive(&guard_lock);
  guarded[guard] = {};
  ReleaseSRWLockExclusive(&guard_lock);
}

bool process_has_ended(long id) {
  if (id <= 0) return false;  // a long is no wider than a DWORD here
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  // No process has that number: the system's answer for one that is gone.
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  // Ended, with a handle somewhere still keeping its number.
  bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

// The console's keys are read as keys: no interruption leaves the terminal
// changed.
void guard_terminal(void (*)()) {}

// The holds are counted: the last one to go lets the interruptions in.
HeldInterruptions::HeldInterruptions() {
  prepare_interruption_handling();
  AcquireSRWLockExclusive(&guard_lock);
  ++hold_depth;
  ReleaseSRWLockExclusive(&guard_lock);
}

HeldInterruptions::~HeldInterruptions() {
  AcquireSRWLockExclusive(&guard_lock);
  bool last = --hold_depth == 0;
  ReleaseSRWLockExclusive(&guard_lock);
  if (last) WakeAllConditionVariable(&holds_released);
}

// The C runtime's own parse of the command line, in wide characters (msvcrt's
// __wgetmainargs), and the globbing flag that its narrow parse for main()
// was given.
struct CrtStartupInfo {
  int new_mode;
};
extern "C" int __cdecl __wgetmainargs(int* count, wchar_t*** arguments, wchar_t*** environment,
                                      int do_wildcard, CrtStartupInfo* info);
extern "C" int _dowildcard;

bool argument_is_faithful(int index, const char* argument) {
  // The command line in the ANSI code page turns each character that the
  // page lacks into another one; the wide command line has the real ones.
  // The C runtime parses it by the rules that gave main() its arguments,
  // so the two lists match word for word, and shell32, which would bring
  // user32 and gdi32 into a tool that draws nothing, is not loaded.
  int count = 0;
  wchar_t** wide_arguments = nullptr;
  wchar_t** environment = nullptr;
  CrtStartupInfo info = {0};
  if (__wgetmainargs(&count, &wide_arguments, &environment, _dowildcard, &info) < 0 ||
      wide_arguments == nullptr) {
    return true;
  }
  return index >= count || wide_name(argument) == wide_arguments[index];
}

VectorInstructions vector_instructions() {
  VectorInstructions has;
  has.ssse3 = IsProcessorFeaturePresent(PF_SSSE3_INSTRUCTIONS_AVAILABLE) != 0;
  has.avx2 = IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) != 0;
  return has;
}

// advapi32 serves the access control calls and the C library's random
// source, which the first new file's name needs. Loaded at start-up, with
// what it loads in turn (sechost, ucrtbase), it made a 4 KiB repair under
// wine about 1 ms slower than loaded here, beside the run's first look at
// its file. Loaded from the system's folder alone, and kept for the
// process.
static DWORD WINAPI load_advapi32(void*) {
  LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return 0;
}

void start_loading_libraries() {
  // Where no thread can be made, the first call loads the library itself.
  HANDLE thread = CreateThread(nullptr, 0, load_advapi32, nullptr, 0, nullptr);
  if (thread != nullptr) CloseHandle(thread);
}
