// The process layer on Windows: the console control handler stands in for
// the signals, and the wide command line tells a faithful argument.
#include "process/process.h"

#include <windows.h>
#include <shellapi.h>

#include "fs/fs.h"
#include "fs/fs_windows.h"

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

namespace {

// The temporary file that an interruption removes, and whether the
// interruptions are held. The control handler runs on a thread of its own,
// so the name is read and changed under the lock only.
SRWLOCK guard_lock = SRWLOCK_INIT;
const OpenFolder* guarded_folder = nullptr;
const char* guarded_name = nullptr;
HANDLE interruptions_released = nullptr;  // a manual-reset event, set when not held
bool handler_installed = false;

// Ctrl-C, Ctrl-Break, closing the window, logging off and shutting down all
// end the process; with a live temporary this removes it first, once any
// held sequence of renames has run whole, and ends as the system would.
BOOL WINAPI remove_temporary_on_interruption(DWORD) {
  WaitForSingleObject(interruptions_released, INFINITE);
  AcquireSRWLockExclusive(&guard_lock);
  if (guarded_name == nullptr) {
    ReleaseSRWLockExclusive(&guard_lock);
    return FALSE;
  }
  // The process ends with the lock held: the name cannot change meanwhile.
  remove_new_file(*guarded_folder, guarded_name);
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

// The event and the handler, made once and kept for the process's life.
void prepare_interruption_handling() {
  if (interruptions_released == nullptr) {
    interruptions_released = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  }
  if (!handler_installed) {
    handler_installed = SetConsoleCtrlHandler(remove_temporary_on_interruption, TRUE) != 0;
  }
}

}  // namespace

void guard_temporary(const OpenFolder* folder, const char* name) {
  if (name != nullptr) prepare_interruption_handling();
  AcquireSRWLockExclusive(&guard_lock);
  guarded_folder = folder;
  guarded_name = folder != nullptr ? name : nullptr;
  ReleaseSRWLockExclusive(&guard_lock);
}

void hold_interruptions() {
  prepare_interruption_handling();
  ResetEvent(interruptions_released);
}

void release_interruptions() {
  if (interruptions_released != nullptr) SetEvent(interruptions_released);
}

// Windows has no signal for a closed pipe or a size limit: such a write
// fails with an error already.
void make_failed_writes_errors() {}

bool argument_is_faithful(int index, const char* argument) {
  // The command line in the ANSI code page turns each character that the
  // page lacks into another one; the wide command line has the real ones.
  int count = 0;
  LocalMemory<LPWSTR> wide_arguments(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!wide_arguments) return true;
  return index >= count || wide_name(argument) == wide_arguments.get()[index];
}
