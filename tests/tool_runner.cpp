/*
 * Starts the tool as a real child process, with files for its standard streams or on a
 * pseudo-terminal, and gathers what it wrote, how much input it took and how it ended. Both kinds
 * of run build the argv before the fork, choose the program with program_of and leave waiting and
 * killing to OwnedProcess. Environment variables can put another build or a launcher in the tool's
 * place. Exit status and output are complete once finish() has returned. The waiting loops share
 * one guard time, so a hung tool fails its test instead of blocking the suite.
 */
#include "tests/tool_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "report/report.h"

namespace {

// An empty variable counts as unset, so setting ZAPSUB_TEST_LAUNCHER to nothing still gives a
// native run.
const char* environment_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The argv for the tool: "zapsub" and `args`; with `launched`, the launcher
// (when one is named) followed by the tool that it runs and `args`.
std::vector<char*> argv_of(const std::vector<std::string>& args, std::vector<std::string>& storage,
                           bool launched) {
  storage.clear();
  const char* launcher = launched ? environment_text("ZAPSUB_TEST_LAUNCHER") : nullptr;
  if (launcher != nullptr) {
    storage.push_back(launcher);
    const char* tool = environment_text("ZAPSUB_TEST_TOOL");
    storage.push_back(tool != nullptr ? tool : ZAPSUB_BINARY);
  } else {
    storage.push_back("zapsub");
  }
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken once storage is complete, because a later push_back could move the strings
  // and leave them dangling. The caller must keep storage alive and unchanged until execv.
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

// The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s gives 2 * 1000 - 800
// = 1200. The monotonic clock keeps changes of the system time out of the guard.
long elapsed_ms(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Guard against a hung run; not a timing of the tool.
constexpr long kGuardMs = 20000;

// The program for execv to start with the argv that argv_of made. The
// fault library is preloaded, which the static build ignores: runs that
// inject faults take its dynamically linked twin.
const char* program_of(const std::vector<std::string>& storage, const std::string& binary,
                       bool injects_faults = false) {
  // With a launcher the tool's path is already in the argv, so `binary` has no effect. Otherwise
  // `binary` goes before ZAPSUB_TEST_TOOL. execv searches no PATH and runs after the chdir, so a
  // relative path would be looked up from the test's folder.
  if (environment_text("ZAPSUB_TEST_LAUNCHER") != nullptr) return storage[0].c_str();
  if (!binary.empty()) return binary.c_str();
  const char* tool = environment_text("ZAPSUB_TEST_TOOL");
  if (tool != nullptr) return tool;
  return injects_faults ? ZAPSUB_FAULTABLE_BINARY : ZAPSUB_BINARY;
}

}  // namespace

// pid_ is positive only while the child has not been reaped. The waitpid after the kill keeps a
// zombie from staying behind.
OwnedProcess::~OwnedProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// In the child pid_ becomes 0, and after a failed fork it is -1, so the other methods signal
// nothing in either case. A second call before wait() would lose track of the first child.
pid_t OwnedProcess::fork_child() {
  pid_ = fork();
  return pid_;
}

// Never with a number of -1 or 0: kill would take it for every process or
// the whole group.
void OwnedProcess::send_signal(int signal_number) const {
  if (pid_ > 0) kill(pid_, signal_number);
}

int OwnedProcess::wait(const std::function<void()>& between) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // No process (a failed fork, a second wait) gives a status that is no
  // exit at all.
  int wait_status = -1;
  // With WNOHANG, waitpid gives 0 while the child runs and its number once it has ended, so the
  // loop can check the guard time and call `between` in turn.
  while (pid_ > 0 && waitpid(pid_, &wait_status, WNOHANG) != pid_) {
    if (elapsed_ms(start) > kGuardMs) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &wait_status, 0);
      break;
    }
    // `between` has to pause by itself, or the loop spins. The terminal session reads the screen
    // here, since a tool blocked on a full terminal buffer would not end.
    if (between) {
      between();
    } else {
      usleep(1000);
    }
  }
  // Once reaped, the number may be given to another process, so it is forgotten before a later
  // signal or the destructor could use it.
  pid_ = -1;
  return wait_status;
}

bool tool_is_native() {
  return environment_text("ZAPSUB_TEST_LAUNCHER") == nullptr &&
         environment_text("ZAPSUB_TEST_TOOL") == nullptr;
}

std::string tool_program_name() {
  const char* name = environment_text("ZAPSUB_TEST_PROGRAM_NAME");
  return name != nullptr ? name : "zapsub";
}

std::string comparable_errors(const std::string& err) {
  if (tool_is_native()) return err;
  std::string kept;
  std::size_t line = 0;
  while (line < err.size()) {
    std::size_t end = err.find('\n', line);
    if (end == std::string::npos) end = err.size();
    // The search can run past this line's end, hence the comparison with `end`. "a: b\nc\n"
    // becomes "a: \nc\n": the first line is cut after its ": ", the second has none and stays
    // whole.
    std::size_t reason = err.find(": ", line);
    kept.append(err, line, (reason < end ? reason + 2 : end) - line);
    if (end < err.size()) kept += '\n';
    line = end + 1;
  }
  return kept;
}

std::string record(const std::string& name, std::int32_t first, std::int32_t second) {
  return host_report_bytes({name.c_str(), first, second});
}

// "(none)" tells a missing file from an empty one, which reads as "".
std::string result_file(const ScratchDir& folder) {
  return folder.exists("!ZAPSUB.TMP") ? folder.read("!ZAPSUB.TMP") : "(none)";
}

RunningTool::RunningTool(const std::string& folder, const ToolOptions& options) {
  io_.write("stdin", options.stdin_bytes);
  // The child's standard input shares this descriptor's file offset, which is how finish() learns
  // the number of bytes the tool read. Opening the file again in the child would break that count.
  input_ = open(io_.at("stdin").c_str(), O_RDONLY);
  out_ = open(io_.at("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  err_ = open(io_.at("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> storage;
  std::vector<char*> argv = argv_of(options.args, storage, true);

  if (child_.fork_child() == 0) {
    if (options.no_stdin) {
      close(STDIN_FILENO);
    } else {
      dup2(input_, STDIN_FILENO);
    }
    dup2(out_, STDOUT_FILENO);
    dup2(err_, STDERR_FILENO);
    if (options.closed_pipe_out) {
      int ends[2];
      if (pipe(ends) != 0) _exit(122);
      // With the reading end closed nobody can read the pipe, so a write raises SIGPIPE or fails
      // with EPIPE. The pipe replaces the stdout file, and ToolRun::out stays empty.
      close(ends[0]);
      dup2(ends[1], STDOUT_FILENO);
      close(ends[1]);
    }
    if (chdir(folder.c_str()) != 0) _exit(120);
    if (options.file_size_limit >= 0) {
      // Another system's build knows no SIGXFSZ, and wine does not ignore it
      // for the tool: the write past the limit fails as the native build's.
      if (!tool_is_native()) signal(SIGXFSZ, SIG_IGN);
      // The limit outlives execv and also covers the files that take standard output and error. A
      // limit of 0 is a real one, which is why -1 stands for none.
      struct rlimit limit = {static_cast<rlim_t>(options.file_size_limit),
                             static_cast<rlim_t>(options.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (!options.faults.empty()) {
      // Set after the fork, so the faults reach this run and not the test process or later runs.
      setenv("LD_PRELOAD", ZAPSUB_FAULT_SHIM, 1);
      setenv("ZAPSUB_TEST_FAULTS", options.faults.c_str(), 1);
      // The sanitizer build wants its runtime first; the fault library is
      // harmless ahead of it.
      setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    }
    if (options.run_as_user >= 0) {
      auto user = static_cast<uid_t>(options.run_as_user);
      // The user id goes last, because without root's rights the groups could no longer be
      // changed. The same number serves as group id. The streams are already open and the folder
      // entered, so the user needs no rights to reach them.
      if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(121);
    }
    if (options.ignored_signal != 0) signal(options.ignored_signal, SIG_IGN);
    execv(program_of(storage, options.binary, !options.faults.empty()), argv.data());
    // _exit skips the destructors, exit handlers and buffered output copied from the test process.
    // Set-up failures have their own statuses: 120 for the folder, 121 for the user, 122 for the
    // pipe and 127 for a program that did not start.
    _exit(127);
  }
}

// child_ is declared last and so destroyed first: a tool still running is killed before io_, which
// holds its files, goes.
RunningTool::~RunningTool() {
  close(input_);
  close(out_);
  close(err_);
}

void RunningTool::send_signal(int signal_number) { child_.send_signal(signal_number); }

ToolRun RunningTool::finish() {
  int wait_status = child_.wait();
  ToolRun run;
  // The -1 that wait() gives without a process matches neither branch, so status stays -1 and
  // signal 0.
  if (WIFEXITED(wait_status)) {
    run.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    run.signal = WTERMSIG(wait_status);
  }
  run.keys_read = static_cast<long>(lseek(input_, 0, SEEK_CUR));
  run.out = io_.read("stdout");
  run.err = io_.read("stderr");
  return run;
}

ToolRun run_tool(const std::string& folder, const ToolOptions& options) {
  RunningTool tool(folder, options);
  return tool.finish();
}

// Looks for existence alone: the file may still be empty or half written when this returns true.
bool wait_for_file(const std::string& path) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (access(path.c_str(), F_OK) != 0) {
    if (elapsed_ms(start) > kGuardMs) return false;
    usleep(1000);
  }
  return true;
}

TerminalSession::TerminalSession(const std::string& folder, const std::vector<std::string>& args) {
  std::memset(&before_, 0, sizeof before_);
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  // Read before the fork, so these are the settings from before the tool could change them.
  tcgetattr(slave_, &before_);
  std::vector<std::string> storage;
  std::vector<char*> argv = argv_of(args, storage, true);
  if (child_.fork_child() == 0) {
    // A new session has no controlling terminal, which TIOCSCTTY needs in order to make this one
    // the tool's own. Control keys typed in line mode then raise their signals in the tool.
    setsid();
    ioctl(slave_, TIOCSCTTY, 0);
    dup2(slave_, STDIN_FILENO);
    dup2(slave_, STDOUT_FILENO);
    dup2(slave_, STDERR_FILENO);
    close(master_);
    close(slave_);
    if (chdir(folder.c_str()) != 0) _exit(120);
    execv(program_of(storage, ""), argv.data());
    _exit(127);
  }
}

TerminalSession::~TerminalSession() {
  close(master_);
  close(slave_);
}

// Makes one read of at most 4096 bytes, so callers loop. A timeout or an error adds nothing to
// output_.
void TerminalSession::drain(int timeout_ms) {
  struct pollfd screen = {master_, POLLIN, 0};
  if (poll(&screen, 1, timeout_ms) <= 0) return;
  char bytes[4096];
  ssize_t got = read(master_, bytes, sizeof bytes);
  if (got > 0) output_.append(bytes, static_cast<std::size_t>(got));
}

bool TerminalSession::wait_for(const std::string& text) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // Searches everything shown since the start, so a text that came before the call is found at
  // once.
  while (screen().find(text) == std::string::npos) {
    if (elapsed_ms(start) > kGuardMs) return false;
    drain(50);
  }
  return true;
}

bool TerminalSession::wait_for_shown(const std::string& text) {
  const std::string wanted = shown_text(text);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (shown().find(wanted) == std::string::npos) {
    if (elapsed_ms(start) > kGuardMs) return false;
    drain(50);
  }
  return true;
}

bool TerminalSession::wait_for_key_read() {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct termios now;
    // The tool's switch out of line mode (ICANON cleared) is the sign that it waits for a key. The
    // mode is read through the parent's own slave descriptor. Output may still be unread when this
    // returns.
    if (tcgetattr(slave_, &now) == 0 && (now.c_lflag & ICANON) == 0) return true;
    if (elapsed_ms(start) > kGuardMs) return false;
    drain(5);
  }
}

void TerminalSession::type(const std::string& keys) {
  if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
    throw std::runtime_error("typing on the terminal failed");
  }
}

void TerminalSession::send_signal(int signal_number) { child_.send_signal(signal_number); }

int TerminalSession::finish() {
  int wait_status = child_.wait([this] { drain(10); });
  // Takes what the tool wrote between the last look and its end.
  drain(0);
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // A run killed at the guard time also ends up here, with SIGKILL as its end signal.
  end_signal_ = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  return -1;
}

std::string TerminalSession::screen() const {
  std::string text = output_;
  // Removes just the "\r" directly before a "\n", so a "\r" that the tool wrote itself stays
  // visible: "\r\r\n" becomes "\r\n".
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
    text.erase(at, 1);
    ++at;
  }
  return text;
}

std::string TerminalSession::shown() const { return shown_text(output_); }

std::string shown_text(const std::string& bytes) {
  std::string text;
  // A sequence cut off at the end of `bytes` is dropped. shown() passes the whole output each
  // time, so it is read properly once the rest has arrived.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    unsigned char byte = static_cast<unsigned char>(bytes[at]);
    if (byte == 0x1B && at + 1 < bytes.size() && bytes[at + 1] == '[') {
      // A control sequence: parameters and intermediates up to a final byte.
      at += 2;
      while (at < bytes.size() && !(bytes[at] >= 0x40 && bytes[at] <= 0x7E)) ++at;
    } else if (byte == 0x1B && at + 1 < bytes.size() && bytes[at + 1] == ']') {
      // An operating system command (a window title): up to BEL or ESC \.
      at += 2;
      while (at < bytes.size() && bytes[at] != '\a' &&
             !(bytes[at] == 0x1B && at + 1 < bytes.size() && bytes[at + 1] == '\\')) {
        ++at;
      }
      if (at < bytes.size() && bytes[at] == 0x1B) ++at;
    } else if (byte == 0x1B) {
      ++at;  // a two-byte escape (ESC 7, ESC =)
    } else if (byte != ' ' && byte != '\t' && byte != '\r' && byte != '\n') {
      text += static_cast<char>(byte);
    }
  }
  return text;
}

bool TerminalSession::settings_restored() const {
  struct termios now;
  if (tcgetattr(slave_, &now) != 0) return false;
  // Compares the flags and control characters one by one, since a memcmp of the whole struct would
  // also take in any padding. The line speeds are not compared.
  return now.c_iflag == before_.c_iflag && now.c_oflag == before_.c_oflag &&
         now.c_cflag == before_.c_cflag && now.c_lflag == before_.c_lflag &&
         std::memcmp(now.c_cc, before_.c_cc, sizeof now.c_cc) == 0;
}
