// The run flow: settles result mode, refuses unusable command lines, and
// decides between the size report, "ok" and the repair.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "console/console.h"
#include "fs/fs.h"
#include "fs/spelling.h"
#include "process/process.h"
#include "repair/repair.h"
#include "report/report.h"
#include "run/command_line.h"
#include "run/outcome.h"
#include "run/run.h"
#include "tempfile/ended_runs.h"

// What the editor would make of a name in its result file, where it would
// not read it as a name: it takes 0xAE and 0xAF as command brackets, so a
// name holding them could end a command early and start one of its own; and
// it stops reading at a 0x1A, in the middle of a command. nullptr for a
// name that it reads as it is.
static const char* misread_name(const char* name) {
  if (std::strchr(name, '\xAE') != nullptr || std::strchr(name, '\xAF') != nullptr) {
    return "name holds byte AEh or AFh, which the editor would run";
  }
  if (std::strchr(name, '\x1A') != nullptr) {
    return "name holds byte 1Ah, where the editor would stop reading";
  }
  return nullptr;
}

// Refuses, in result mode, a name that the editor would misread in its
// result file, for an ending whose record carries it. Gives kRunGoesOn, or
// the exit status.
static RunEnd refuse_misread_name(const RunState& state) {
  const char* misread = state.result_mode ? misread_name(state.input_path) : nullptr;
  if (misread == nullptr) return kRunGoesOn;
  return fail_with(state, {"unusable name :(", -1, -1}, nullptr, "whoops ... %s(?) %s\n",
                   state.input_path, misread);
}

// True when the input is the result file itself, which every ending in
// result mode replaces: the same entry (also in another spelling of a folder
// that ignores case), or the same file under another name.
static bool input_is_result_file(const RunState& state) {
  if (leads_to_file(kResultFileName, state.input_status)) return true;
  // Another spelling of the name is one only in the same letters.
  std::size_t folder_length = folder_part_length(state.input_path);
  if (!equal_but_for_ascii_case(state.input_path + folder_length, kResultFileName)) return false;
  const OpenFolder* here = result_folder(*state.result_file);
  OpenFolder input_folder;
  return here != nullptr && open_folder(state.input_path, folder_length, input_folder) == 0 &&
         same_entry(input_folder, state.input_path + folder_length, *here, kResultFileName);
}

// Names what a run which did not end left that may be someone's text, for
// the user alone to remove: an old backup it set aside, or what stood under
// a file's name when it exchanged the file with its repair.
static void name_kept_file(const char* name, const char* ending, void* folder_path) {
  const char* folder = *static_cast<const char**>(folder_path);
  if (std::strcmp(ending, kBackupSuffix) == 0) {
    print_text("whoops ... %s%s is an old backup that an unfinished run set aside; it stays\n",
               folder, name);
  } else {
    print_text("whoops ... %s%s was left by an unfinished run as it gave a file its repair: it "
               "holds the repair, the original or a save of another program's; it stays\n",
               folder, name);
  }
}

// Before the run's own work: removes what runs that ended before their end
// left in the current folder and in the file's, and names the old backups
// they set aside.
static void sweep_ended_runs(const RunState& state) {
  const OpenFolder* here = result_folder(*state.result_file);
  const char* path = here != nullptr ? here->path.get() : "";
  if (here != nullptr) sweep_ended_runs_files(*here, name_kept_file, &path);
  // A name without a folder part is in the current folder, just swept.
  std::size_t folder_length = folder_part_length(state.input_path);
  if (here != nullptr && folder_length == 0) return;
  OpenFolder input_folder;
  if (open_folder(state.input_path, folder_length, input_folder) != 0) return;
  FileStatus current;
  FileStatus input;
  if (here != nullptr && query_open_file_status(here->fd(), current) == 0 &&
      query_open_file_status(input_folder.fd(), input) == 0 && same_file(current, input)) {
    return;
  }
  path = input_folder.path.get();
  sweep_ended_runs_files(input_folder, name_kept_file, &path);
}

// In result mode, takes away an earlier run's result file before anything
// else can happen, and puts one of this run's in its place, so that no
// ending, an interruption at the key wait or a kill among them, leaves the
// editor another run's report to take for this one's; refuses the run where
// the earlier one can be neither replaced nor written anew. Gives
// kRunGoesOn, or the exit status.
static RunEnd claim_the_result_file(RunState& state) {
  if (!state.result_mode) return kRunGoesOn;
  CallFailure removal;
  CallFailure rewrite;
  if (claim_result_file(*state.result_file, removal, rewrite) == 0) return kRunGoesOn;
  print_text("whoops ... %s of an earlier run cannot be replaced: the editor must not run it; "
             "nothing done\n",
             kResultFileName);
  report_call_failure(removal);
  if (rewrite.call != nullptr) report_call_failure(rewrite);
  return abort_after_key();
}

// Fills in the input's status and size. Gives kRunGoesOn, or the exit
// status when the file cannot be worked on.
static RunEnd query_input(RunState& state) {
  FileStatus status;
  if (query_file_status(state.input_path, status) != 0) {
    int error = errno;
    // Where a file can have one name only, a run killed while the original
    // stood under its backup's name alone leaves the name empty: the user
    // is to look there.
    HeapBuffer<char> backup = allocate<char>(std::strlen(state.input_path) + kBackupNameRoom);
    FileStatus beside;
    bool backup_stands = error == ENOENT && backup &&
                         backup_path_of(state.input_path, backup.get()) == BackupPathMade::kMade &&
                         query_file_status(backup.get(), beside) == 0 && beside.is_regular;
    return fail_status_query(state, "file exists??? :(", "whoops", error,
                             backup_stands ? backup.get() : nullptr);
  }
  // The editor's sizes are signed 32-bit counts.
  if (status.size > INT32_MAX) {
    return fail_status_query(state, "file exists??? :(", "whoops", EOVERFLOW);
  }
  state.disk_size = static_cast<std::int32_t>(status.size);
  state.input_status = status;
  // Every end in result mode writes the result file, which would take the
  // input's place.
  if (state.result_mode && input_is_result_file(state)) {
    print_text("whoops ... %s is the result file %s; nothing done\n", state.input_path,
                kResultFileName);
    return abort_after_key();
  }
  return kRunGoesOn;
}

// The ending that the sizes choose: the size report, "ok", or the repair
// (with 'b', once the user has let it go on).
static int end_by_sizes(RunState& state) {
  if (state.argc < 3 || (state.argc == 3 && !state.result_mode)) {
    // The editor is given the size alone, unless it is 0.
    RunEnd refused = state.disk_size <= 0 ? refuse_misread_name(state) : kRunGoesOn;
    if (refused) return *refused;
    report_outcome(state, {state.input_path, state.disk_size, 1});
    print_text("%s size on disk: %ld", state.input_path, static_cast<long>(state.disk_size));
    return 0;
  }

  state.displayed_size = parse_displayed_size(state.argv[2]);
  state.byte_counter = 0;
  // The editor's sizes are 32-bit and so is their difference.
  auto difference = static_cast<std::int32_t>(static_cast<std::uint32_t>(state.disk_size) -
                                               static_cast<std::uint32_t>(state.displayed_size));
  if (difference < 4) {
    report_outcome(state, {"ok", 0, 0});
    if (!state.result_mode) print_text("ok");
    return 0;
  }

  if (RunEnd refused = refuse_misread_name(state)) return *refused;
  if (switch_given('b', state.argc, state.argv) == SwitchWord::kGiven) {
    if (RunEnd declined = confirm_sizes(state)) return *declined;
  }
  return repair_and_report(state);
}

int run_zapsub(int argc, char** argv) {
  RunState state;
  // The result file's one owner, from the first record to the last.
  ResultFile result_file;
  state.result_file = &result_file;
  state.argc = argc;
  state.argv = argv;
  state.result_mode = switch_given('g', argc, argv) == SwitchWord::kAbsent;
  start_loading_libraries();
  prepare_console();
  // A reader that went away, or a size limit, must fail a write, never end
  // the run half-way; an interruption leaves nothing of the run's behind.
  settle_signals();

  // A backup is never taken as input: its repair would destroy itself.
  if (argc < 2 || std::strstr(argv[1], kBackupSuffix) != nullptr) {
    report_outcome(state, {"syntax error", -1, -1});
    print_usage(argc > 0 ? argv[0] : "zapsub");
    return abort_after_key();
  }
  state.input_path = argv[1];
  // Someone who types the tool's name with --help or --version wants to
  // know what it is, not to have a file of that name measured. The editor
  // never passes such a name; a file of that name is still a file.
  bool help = std::strcmp(argv[1], "--help") == 0;
  bool version = std::strcmp(argv[1], "--version") == 0;
  if (argc == 2 && (help || version)) {
    FileStatus status;
    if (query_file_status(argv[1], status) != 0 && errno == ENOENT) {
      if (version) {
        print_version();
      } else {
        print_usage(argv[0]);
        print_text("\n");
      }
      return 0;
    }
  }
  // Checked before anything else about the name: such a name would be
  // reported missing, or lead to another file.
  if (!argument_is_faithful(1, state.input_path)) {
    return fail_with(state, {"unusable name :(", -1, -1}, nullptr,
                     "whoops ... %s(?) name holds characters that the command line's code page "
                     "lacks\n",
                     state.input_path);
  }
  const char* not_a_file_name = why_not_a_file_name(state.input_path);
  if (not_a_file_name != nullptr) {
    return fail_with(state, {"unusable name :(", -1, -1}, nullptr, "whoops ... %s(?) %s\n",
                     state.input_path, not_a_file_name);
  }
  RunEnd ended = query_input(state);
  if (!ended) sweep_ended_runs(state);
  if (!ended) ended = claim_the_result_file(state);
  if (ended) return *ended;

  return end_by_sizes(state);
}
