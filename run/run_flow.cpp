// The run flow: settles result mode, refuses unusable command lines, and
// decides between the size report, "ok" and the repair.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "fs/fs.h"
#include "repair/repair.h"
#include "report/report.h"
#include "run/command_line.h"
#include "run/run.h"

void report_outcome(const RunState& state, const char* name, std::int32_t first,
                    std::int32_t second) {
  if (state.result_mode) report_to_host(name, first, second);
}

// The editor takes 0xAE and 0xAF in its result file as command brackets, so
// a name holding them could end a command early and start one of its own.
static bool holds_command_bracket(const char* name) {
  return std::strchr(name, '\xAE') != nullptr || std::strchr(name, '\xAF') != nullptr;
}

int run_zapsub(int argc, char** argv) {
  RunState state;
  state.argc = argc;
  state.argv = argv;
  state.result_mode = switch_given('g', argc, argv) < 0;

  // A backup is never taken as input: its repair would destroy itself.
  if (argc < 2 || std::strstr(argv[1], ".&1A") != nullptr) {
    report_outcome(state, "syntax error", -1, -1);
    print_usage(argc > 0 ? argv[0] : "zapsub");
    return abort_after_key();
  }
  state.input_path = argv[1];

  if (state.result_mode && holds_command_bracket(state.input_path)) {
    report_outcome(state, "unusable name :(", -1, -1);
    std::printf("whoops ... %s(?) name holds byte AEh or AFh, which the editor would run\n",
                state.input_path);
    return abort_after_key();
  }

  FileStatus status;
  if (query_file_status(state.input_path, status) != 0) {
    int error = errno;
    report_outcome(state, "file exists??? :(", -1, -1);
    std::printf("whoops ... %s(?) file length?\n", state.input_path);
    report_system_error("\"stat\" error", error);
    return abort_after_key();
  }
  state.disk_size = status.size;

  if (argc < 3 || (argc == 3 && !state.result_mode)) {
    report_outcome(state, state.input_path, state.disk_size, 1);
    std::printf("%s size on disk: %ld", state.input_path, static_cast<long>(state.disk_size));
    return 0;
  }

  state.displayed_size = parse_displayed_size(argv[2]);
  state.byte_counter = 0;
  // The editor's sizes are 32-bit and so is their difference.
  auto difference = static_cast<std::int32_t>(static_cast<std::uint32_t>(state.disk_size) -
                                               static_cast<std::uint32_t>(state.displayed_size));
  if (difference < 4) {
    report_outcome(state, "ok", 0, 0);
    if (!state.result_mode) std::printf("ok");
    return 0;
  }

  if (switch_given('b', argc, argv) == 0) {
    int declined = confirm_sizes(state);
    if (declined != kRepairGoesOn) return declined;
  }
  return repair_file(state);
}
