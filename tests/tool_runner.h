// Runs the built zapsub for real: in a scratch folder, with chosen standard
// input, resource limits and injected system-call faults, or on a
// pseudo-terminal. The environment can name another build of the tool and a
// launcher to run it with (zapsub.exe and wine): ZAPSUB_TEST_TOOL,
// ZAPSUB_TEST_LAUNCHER, and ZAPSUB_TEST_PROGRAM_NAME for the path that the
// tool then sees as its argv[0].
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/scratch_dir.h"

/// True when the tool is the native build, run directly: only then do the
/// pseudo-terminal and the fault library reach it.
bool tool_is_native();

/// What the tool sees as argv[0]: "zapsub", or its path under a launcher.
std::string tool_program_name();

/// A child process that the test owns: killed and reaped when its owner
/// goes, so that a failed assertion never leaves it running.
class OwnedProcess {
 public:
  OwnedProcess() = default;
  ~OwnedProcess();
  OwnedProcess(const OwnedProcess&) = delete;
  OwnedProcess& operator=(const OwnedProcess&) = delete;

  /// Forks: gives 0 in the child, the child's number in the parent.
  pid_t fork_child();
  void send_signal(int signal_number) const;
  /// Waits for the end, running `between` (or a short sleep) between looks;
  /// a hung process is killed after a guard time. Gives the wait status.
  int wait(const std::function<void()>& between = {});

 private:
  pid_t pid_ = -1;
};

struct ToolOptions {
  std::vector<std::string> args;  // after argv[0], which is "zapsub"
  std::string stdin_bytes;        // standard input is a file holding these
  bool no_stdin = false;          // standard input closed altogether
  long file_size_limit = -1;      // RLIMIT_FSIZE in bytes, SIGXFSZ ignored
  std::string faults;             // system calls the fault library makes fail;
                                  // such runs use the dynamically linked twin
  int run_as_user = -1;           // a user id to run as (root only)
  bool closed_pipe_out = false;   // standard output a pipe nobody reads
  std::string binary;             // another copy of zapsub to run
  int ignored_signal = 0;         // a signal the caller ignores, as nohup does
};

struct ToolRun {
  int status = -1;       // exit status, or -1 when ended by a signal
  int signal = 0;        // the signal that ended it
  std::string out;
  std::string err;
  long keys_read = 0;    // bytes of standard input consumed
};

/// Standard error as the tests compare it: whole for the native build, and
/// for another build each line only up to its system message (after ": "),
/// since that system words its messages in its own way.
std::string comparable_errors(const std::string& err);

/// Runs zapsub in `folder` and waits for it.
ToolRun run_tool(const std::string& folder, const ToolOptions& options);

/// zapsub started in the background, for a test that acts while it runs.
class RunningTool {
 public:
  RunningTool(const std::string& folder, const ToolOptions& options);
  ~RunningTool();
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  void send_signal(int signal_number);
  /// Waits for the end (a hung run is killed after a guard time).
  ToolRun finish();

 private:
  ScratchDir io_;
  int input_ = -1;
  int out_ = -1;
  int err_ = -1;
  OwnedProcess child_;
};

/// Waits until `path` exists; false after a guard time.
bool wait_for_file(const std::string& path);

/// The result file's bytes for the record (name, first, second).
std::string record(const std::string& name, std::int32_t first, std::int32_t second);

/// The result file in `folder`, or "(none)" when there is none.
std::string result_file(const ScratchDir& folder);

/// What a terminal shows of `bytes`, without its control sequences and
/// blanks: wine's console redraws with cursor sequences and moves the cursor
/// over blanks rather than writing them.
std::string shown_text(const std::string& bytes);

/// zapsub on a pseudo-terminal that the test types on, through the launcher
/// when one is named.
class TerminalSession {
 public:
  TerminalSession(const std::string& folder, const std::vector<std::string>& args);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  /// Reads the screen until `text` has appeared; false after a generous
  /// guard time, so a hung run fails the test rather than stopping it.
  bool wait_for(const std::string& text);
  /// wait_for, comparing what the terminal shows (shown_text) of both.
  bool wait_for_shown(const std::string& text);
  /// Waits until the terminal is in the tool's key-read mode.
  bool wait_for_key_read();
  void type(const std::string& keys);
  void send_signal(int signal_number);
  /// Waits for the end; gives the exit status, or -1 after a signal.
  int finish();

  /// Everything shown so far, with the terminal's "\r\n" turned into "\n".
  std::string screen() const;
  /// What the terminal shows of everything so far (shown_text).
  std::string shown() const;
  /// True when the terminal's settings are those it had before the run.
  bool settings_restored() const;
  int end_signal() const { return end_signal_; }

 private:
  void drain(int timeout_ms);

  int master_ = -1;
  int slave_ = -1;
  int end_signal_ = 0;
  struct termios before_;
  std::string output_;
  OwnedProcess child_;
};
