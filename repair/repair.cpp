// The stripping repair, as one safe step: the repaired copy is written whole
// beside the file, put on the disk, and then takes the file's name with one
// rename, so the name holds the whole original or the whole repair at every
// moment. With the 'k' switch the original keeps a second name, the backup.
//
// What the repair works on is decided once: the input's folder is opened,
// the input is opened in it, and the folder that holds the file behind it
// is found from the open file. Every later step works on those open
// folders and checks that the names still lead to the file it opened, so a
// name, link or folder swapped meanwhile ends the run; it never leads the
// repair to another file.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "console/console.h"
#include "fs/fs.h"
#include "fs/spelling.h"
#include "process/process.h"
#include "repair/backup_steps.h"
#include "repair/change_check.h"
#include "repair/repair.h"
#include "repair/repair_place.h"
#include "repair/strip_copy.h"
#include "report/report.h"
#include "run/command_line.h"
#include "run/outcome.h"
#include "tempfile/new_file.h"

namespace {

// Where the copy's buffer starts: on a page of its own.
constexpr std::size_t kBufferAlignment = 4096;

// The two earliest failures: nothing has been touched, and in result mode
// the editor alone is told.
int fail_before_start(const RunState& state, const char* text) {
  report_outcome(state, {text, -1, -1});
  if (state.result_mode) return kFailureStatus;
  print_text("%s", text);
  return abort_after_key();
}

// Finds the folder and the name of the file that the input, open as `in`,
// leads to: its own, or, behind a link, those of the file where it lies,
// since it is repaired there and the link stays. Gives kGoesOn to go on.
RepairResult locate_target(RepairPlace& place, int in, const FileStatus& before) {
  FileStatus entry;
  if (query_entry(place.input.folder, place.input.name.get(), entry) != 0) {
    return ended(RepairEnd::kCopyFailed, kChanged);
  }
  if (entry.is_link && locate_open_file(in, place.located) != 0) {
    return ended(RepairEnd::kInputUnlocated, {"locate", errno});
  }
  // The name still leads to the file that was opened: where it is no link,
  // the entry just asked about is the target.
  bool unchanged = entry.is_link
                       ? entry_is_unchanged(place.target_folder(), place.target_name(), before)
                       : entry_status_is_unchanged(entry, before);
  if (!unchanged) {
    return ended(RepairEnd::kCopyFailed, kChanged);
  }
  return ended(RepairEnd::kGoesOn);
}

// Opens the input in its folder and finds the folder that holds the file
// behind it. Gives kGoesOn to go on, with `in`, `check` and `before` set.
RepairResult open_input(const RunState& state, RepairPlace& place, OpenFile& in,
                        ChangeCheck& check, FileStatus& before) {
  const char* input = state.input_path;
  std::size_t folder_length = folder_part_length(input);
  if (open_folder(input, folder_length, place.input.folder) != 0) {
    return ended(RepairEnd::kInputUnreadable, {"open", errno});
  }
  // Where names ignore case, the file is worked on under the spelling that
  // the folder lists, not the one the editor passed: the repaired copy takes
  // that spelling, and some file systems (exFAT through FUSE) give each
  // spelling a file number of its own.
  const char* given = input + folder_length;
  if (find_listed_spelling(place.input.folder, given, place.input.name) != 0) {
    return ended(RepairEnd::kInputUnreadable, {"open", errno});
  }
  if (!place.input.name) {
    place.input.name = copy_of_start(given, std::strlen(given));
    if (!place.input.name) return ended(RepairEnd::kInputUnreadable, {"open", errno});
  }
  in.reset(open_in_folder(place.input.folder, place.input.name.get()));
  if (!in.is_open()) {
    return ended(means_in_use(errno) ? RepairEnd::kInputInUse : RepairEnd::kInputUnreadable,
                 {"open", errno});
  }
  if (watch_for_change(check, in.fd()) != 0) {
    return ended(RepairEnd::kInputInUse, {"lease", errno});
  }
  if (query_open_file_status(in.fd(), before) != 0) {
    return ended(RepairEnd::kInputStatusFailed, {"stat", errno});
  }
  // The name may have changed hands since the run flow looked at it: the
  // file repaired is the file measured, or none.
  if (!before.is_regular) return ended(RepairEnd::kNotRegular);
  FileStatus measured = state.input_status;
  // A folder that ignores case may give each spelling a file number of its
  // own (exFAT through FUSE): the spelling it lists is the entry that was
  // measured, and the size and times tell the rest.
  if (std::strcmp(place.input.name.get(), given) != 0) {
    measured.device = 0;
    measured.file_number = 0;
    measured.file_number_high = 0;
  }
  if (!is_the_file_measured(measured, before)) {
    return ended(RepairEnd::kCopyFailed, kChanged);
  }
  // A second run on the same file, the editor's macro run twice, waits for
  // no one: it leaves the file to the first.
  if (hold_against_other_runs(in.fd(), place.lock) != 0) {
    if (errno == EWOULDBLOCK) {
      return ended(RepairEnd::kCopyFailed, {"lock", 0, "another run is repairing the file"});
    }
    return ended(RepairEnd::kCopyFailed, {"lock", errno});
  }

  return locate_target(place, in.fd(), before);
}

// An input spelt as its own backup but for the case of a letter
// (letter.&1a, whose backup letter.&1A is the entry itself where names
// ignore case) is that backup, maybe the only copy of an original: it is
// never repaired, with or without 'k'. Gives kGoesOn to go on.
RepairResult refuse_own_backup(const char* input, const char* backup, const RepairPlace& place) {
  std::size_t folder_length = folder_part_length(input);
  if (folder_part_length(backup) != folder_length ||
      std::memcmp(input, backup, folder_length) != 0) {
    return ended(RepairEnd::kGoesOn);  // another folder: another entry
  }
  if (same_entry(place.input.folder, place.input.name.get(), place.input.folder,
                 backup + folder_length)) {
    return ended(RepairEnd::kOwnBackup);
  }
  return ended(RepairEnd::kGoesOn);
}

// Writes the repaired copy of `in` to `out` and puts it on the disk with the
// original's attributes; `out` is closed on every path. Gives the count of
// bytes written in `written`, and what was read in `sum` where it is given.
int write_repaired_copy(RunState& state, int in, std::int64_t size, NewFile& out,
                        const CopyBuffers& buffers, ByteSum* sum, std::int64_t& written,
                        CallFailure& failure) {
  if (strip_copy(in, size, out.fd(), buffers, state.byte_counter, written, failure, sum) != 0) {
    return -1;
  }
  // The new file as written: its size checks the copy, and its owner tells
  // the attribute copy what is left to change.
  FileStatus made;
  if (query_made_file_status(out.fd(), made) != 0) {
    failure = {"stat", errno};
    return -1;
  }
  if (made.size != written) {
    failure = {"stat", 0, "the new file's size is not the count of bytes written"};
    return -1;
  }
  // The attribute copy opens the new file by name (its streams), which a
  // mark to remove it at its close would refuse: from here on a kill may
  // leave it, named as the tool's own.
  if (out.keep() != 0) {
    failure = {"keep", errno};
    return -1;
  }
  AttributeFailure failed;
  if (copy_attributes(in, out.fd(), made, failed) != 0) {
    failure = means_changed_hands(errno) ? kChanged : CallFailure{failed.call, errno, failed.reason};
    return -1;
  }
  if (flush_to_disk(out.fd()) != 0) {
    failure = {"fsync", errno};
    return -1;
  }
  if (out.close() != 0) {
    failure = {"close", errno};
    return -1;
  }
  return 0;
}

const CallFailure kAppendOnly = {
    "open", 0, "the folder is append-only: it lets no file be replaced, and keeps what is made"};

RepairResult failed_rename(int error) {
  return ended(means_in_use(error) ? RepairEnd::kTargetInUse : RepairEnd::kCopyFailed,
               {"rename", error});
}

// The final rename: the checked copy `out` takes the file's name. Where
// the file system can, the two names are exchanged, and what then stands
// under the copy's own name must be the very file that was copied, with no
// writer come meanwhile, before that name goes; anything else is given its
// name back, and the run ends as a changed file. Elsewhere one rename
// replaces whatever has the name. Gives kGoesOn once the copy has the name.
RepairResult take_the_files_place(const RepairPlace& place, const ChangeCheck& check,
                                  const FileStatus& before, NewFile& out) {
  const OpenFolder& folder = place.target_folder();
  const char* target = place.target_name();
  if (out.exchange(target) == 0) {
    bool copied = entry_is_original(folder, out.name(), before) &&
                  !(check.watched && place.lock.is_open() && writers_came(place.lock.fd()));
    if (copied) {
      if (out.remove_exchanged() != 0) {
        // The repair stands; the original stays, whole, beside it.
        const CallFailure failure = {"unlink", errno};
        print_text("whoops ... the original of %s stays as %s\n", target, out.name());
        report_call_failure(failure);
      }
      return ended(RepairEnd::kGoesOn);
    }
    if (out.exchange_back(target) == 0) return ended(RepairEnd::kCopyFailed, kChanged);
    RepairResult result = ended(RepairEnd::kSwappedBackFailed, {"rename", errno});
    std::strcpy(result.left_as, out.name());
    return result;
  }
  if (errno != ENOTSUP) return failed_rename(errno);
  if (out.replace(target) != 0) return failed_rename(errno);
  return ended(RepairEnd::kGoesOn);
}

// The ending of a failed run whose 'k' steps could not all be undone
// (left_undone): where the old backup set aside stays. `failed` says why
// the run failed.
RepairResult not_undone(RepairResult failed, const BackupSteps& steps) {
  failed.end = RepairEnd::kOldBackupAside;
  failed.put_back_failure = {"rename", steps.undo_error};
  std::strcpy(failed.left_as, steps.aside);
  return failed;
}

// Keeps the original, open as `in`, as the backup with 'k', and puts the
// checked copy `out` in the file's place; undoes the backup when that fails.
RepairResult put_copy_in_place(const RepairPlace& place, const ChangeCheck& check, OpenFile& in,
                               const FileStatus& before, NewFile& out, bool keep) {
  // A file that another program holds so that none of its names may change
  // would keep a backup made now, with the old one set aside.
  if (wait_until_replaceable(place.target_folder(), place.target_name()) != 0) {
    return ended(RepairEnd::kTargetInUse, {"rename", errno});
  }
  BackupSteps steps;
  int kept = keep ? keep_original_as_backup(in.fd(), before, place, steps) : 0;
  if (kept != 0 && left_undone(steps)) {
    CallFailure failure = kept == kNameChangedHands ? kChanged : CallFailure{"link", errno, steps.refusal};
    return not_undone(ended(RepairEnd::kCopyFailed, failure), steps);
  }
  if (kept == kNameChangedHands) return ended(RepairEnd::kCopyFailed, kChanged);
  if (kept != 0) return ended(RepairEnd::kBackupFailed, {nullptr, errno, steps.refusal});
  // Windows replaces no file that this process still holds open; the lease
  // stays with the lock's descriptor.
  in.close();
  // The last look before the rename: the name still holds the file that was
  // copied. (The backup's second name has moved the time of the file's
  // change.)
  bool in_place = entry_is_original(place.target_folder(), place.target_name(), before);
  RepairResult placed = in_place ? take_the_files_place(place, check, before, out)
                                 : ended(RepairEnd::kCopyFailed, kChanged);
  if (placed.end == RepairEnd::kSwappedBackFailed) {
    // The repair has the name, and the backup's name the original: an old
    // backup set aside stays where it is, and is said.
    if (steps.old_set_aside) std::strcpy(placed.old_backup_as, steps.aside);
    return placed;
  }
  if (placed.end != RepairEnd::kGoesOn) {
    undo_backup(before, place, steps);
    return left_undone(steps) ? not_undone(placed, steps) : placed;
  }
  if (remove_set_aside_backup(place, steps) != 0) {
    // The repair stands: the old backup stays under a name of the tool's own.
    const CallFailure failure = {"unlink", errno};
    print_text("whoops ... the old backup %s stays as %s\n", place.backup_name(), steps.aside);
    report_call_failure(failure);
  }
  // The data is on the disk already; a folder that cannot be flushed (not
  // readable, or its file system refuses) leaves the repair standing.
  flush_folder(place.target_folder());
  if (keep && &place.backup_folder() != &place.target_folder()) flush_folder(place.backup_folder());
  std::int64_t repaired_size = 0;
  if (query_entry_size(place.target_folder(), place.target_name(), repaired_size) != 0) {
    return ended(RepairEnd::kRepairedSizeUnknown, {"stat", errno});
  }
  RepairResult result = ended(RepairEnd::kRepaired);
  result.size = repaired_size;
  return result;
}

// Copies the open input to a new file beside the file it leads to, checks
// that nothing changed meanwhile, and puts the copy in the file's place.
// Every resource is this function's own: when it returns, a new file that
// did not take the file's place is gone.
// Takes `held` from the last look at the file on, for the caller to keep
// until the editor has its record.
RepairResult repair_in_place(RunState& state, const RepairPlace& place, OpenFile& input,
                             ChangeCheck& check, const FileStatus& before,
                             const CopyBuffers& buffers, bool keep,
                             std::optional<HeldInterruptions>& held) {
  int in = input.fd();
  // A folder that lets no entry go takes a new file, which then could
  // neither take the file's name nor go.
  if (folder_is_append_only(place.target_folder()) ||
      (keep && folder_is_append_only(place.backup_folder()))) {
    return ended(RepairEnd::kCopyFailed, kAppendOnly);
  }
  NewFile out(place.target_folder());
  if (out.create(0600, in) != 0) return ended(RepairEnd::kNewFileFailed, {"open", errno});
  copy_empty_file_flags(in, out.fd());
  CallFailure failure;
  std::int64_t written = 0;
  if (write_repaired_copy(state, in, before.size, out, buffers, sum_for_the_copy(check), written,
                          failure) != 0) {
    return ended(RepairEnd::kCopyFailed, failure);
  }

  if (bytes_changed_since(check, in, before, buffers)) {
    return ended(RepairEnd::kCopyFailed, kChanged);
  }
  // From here until the editor has the record no interruption can end the
  // run half-way, nor leave the editor a report of a run that did not end
  // while the file is repaired.
  held.emplace();
  if (changed_since(check, in, place.target_folder(), place.target_name(), before)) {
    return ended(RepairEnd::kCopyFailed, kChanged);
  }
  if (written != before.size) return put_copy_in_place(place, check, input, before, out, keep);
  RepairResult result = keep ? keep_unchanged_file(place, out) : ended(RepairEnd::kUnchanged);
  result.size = before.size;
  return result;
}

// The record for the editor that each ending of the repair gives.
HostReport record_of(const RunState& state, const char* backup, const RepairResult& result,
                     bool keep) {
  const char* input = state.input_path;
  switch (result.end) {
    case RepairEnd::kRepaired:
    case RepairEnd::kUnchanged:
      return {keep ? backup : input, static_cast<std::int32_t>(result.size), 0};
    case RepairEnd::kNotRegular:
      return {"not a file :(", -1, -1};
    case RepairEnd::kOwnBackup:
      return {"backup is the file :(", -1, -1};
    case RepairEnd::kInputUnreadable:
    case RepairEnd::kInputUnlocated:
    case RepairEnd::kInputInUse:
    case RepairEnd::kNewFileFailed:
      return {input, -1, -1};
    case RepairEnd::kInputStatusFailed:
      return {"file exists??? :(", -1, -1};
    case RepairEnd::kBackupFailed:
      return {backup, -1, -1};
    case RepairEnd::kRepairedSizeUnknown:
      return {"new file exists??? :(", -1, -1};
    case RepairEnd::kSwappedBackFailed:
      // Not "copy failed": the file has changed. The editor is told where
      // what stood under the file's name is now.
      return {result.left_as, -1, -1};
    case RepairEnd::kGoesOn:  // the last step always ends the repair
    case RepairEnd::kCopyFailed:
    case RepairEnd::kTargetInUse:
    case RepairEnd::kOldBackupAside:
      break;
  }
  return {"copy failed :(", -1, -1};
}

// The console text and the exit status of each ending of the repair, once
// its record is with the editor.
int end_with_text(const RunState& state, const char* backup, const RepairResult& result) {
  const char* input = state.input_path;
  const CallFailure* failure = &result.failure;
  switch (result.end) {
    case RepairEnd::kRepaired:
    case RepairEnd::kUnchanged:
      return 0;
    case RepairEnd::kNotRegular:
      return end_failure(nullptr, "whoops ... %s is not a regular file; nothing done\n", input);
    case RepairEnd::kOwnBackup:
      return end_failure(nullptr, "whoops ... %s would be its own backup %s; nothing done\n", input,
                         backup);
    case RepairEnd::kInputUnreadable:
      return end_failure(failure, "whoops ... can't open in_file %s\n", input);
    case RepairEnd::kInputUnlocated:
      return end_failure(failure,
                         "whoops ... can't find the folder that holds %s; it is unchanged\n", input);
    case RepairEnd::kInputInUse:
    case RepairEnd::kTargetInUse:
      return end_failure(failure, "whoops ... %s is in use by another program; it is unchanged\n",
                         input);
    case RepairEnd::kInputStatusFailed:
      return end_status_query(state, "whoops", result.failure.error);
    case RepairEnd::kNewFileFailed:
      return end_failure(failure, "whoops ... can't open out_file %s\n", input);
    case RepairEnd::kGoesOn:  // the last step always ends the repair
    case RepairEnd::kCopyFailed:
      return end_failure(failure, "whoops ... couldn't write %s anew; it is unchanged\n", input);
    case RepairEnd::kOldBackupAside:
      print_text("whoops ... couldn't write %s anew\n", input);
      report_call_failure(result.failure);
      return end_failure(&result.put_back_failure,
                         "whoops ... the old backup %s could not be put back: it stands as %s\n",
                         backup, result.left_as);
    case RepairEnd::kSwappedBackFailed:
      if (result.old_backup_as[0] != '\0') {
        print_text("whoops ... the old backup %s stays as %s\n", backup, result.old_backup_as);
      }
      return end_failure(failure,
                         "whoops ... %s changed as it took the repair, which now has its name; "
                         "what stood there is now %s\n",
                         input, result.left_as);
    case RepairEnd::kBackupFailed:
      if (result.failure.reason != nullptr) {
        report_error_reason("failed to create backup file\n", result.failure.reason);
      } else {
        report_system_error("failed to create backup file\n", result.failure.error);
      }
      return abort_after_key();
    case RepairEnd::kRepairedSizeUnknown:
      return end_status_query(state, "whoa", result.failure.error);
  }
  return kFailureStatus;
}

}  // namespace

int repair_file(RunState& state) {
  const char* input = state.input_path;
  std::size_t length = std::strlen(input);
  HeapBuffer<char> backup = allocate<char>(length + kBackupNameRoom);
  // A small file needs no more buffer than it has bytes, which the heap
  // then gives without a mapping of its own.
  std::size_t buffer_size =
      std::clamp<std::size_t>(static_cast<std::size_t>(state.disk_size), 4096, kCopyBufferSize);
  // The buffer starts on a page of its own: the system copies between the
  // page cache and a buffer that does not line up with it at a fraction of
  // the speed (read at about a third on some processors).
  HeapBuffer<unsigned char> buffer = allocate<unsigned char>(buffer_size + kBufferAlignment);
  int made = backup && buffer ? backup_path_of(input, backup.get()) : kNoMemoryForPath;
  if (made == kNoMemoryForPath) return fail_before_start(state, "malloc failed :(");
  if (made == kPathNotMade) return fail_before_start(state, "couldn't make path :(");
  if (!state.input_status.is_regular) {
    RepairResult not_regular = ended(RepairEnd::kNotRegular);
    report_outcome(state, record_of(state, backup.get(), not_regular, false));
    return end_with_text(state, backup.get(), not_regular);
  }

  auto buffer_start = reinterpret_cast<std::uintptr_t>(buffer.get());
  unsigned char* aligned_buffer =
      buffer.get() + (kBufferAlignment - buffer_start % kBufferAlignment) % kBufferAlignment;
  const CopyBuffers buffers = {aligned_buffer, buffer_size};
  bool keep = switch_given('k', state.argc, state.argv) == 0;
  RepairResult result;
  std::optional<HeldInterruptions> held;
  {
    RepairPlace place;
    OpenFile in;
    ChangeCheck check;
    FileStatus before;
    result = open_input(state, place, in, check, before);
    if (result.end == RepairEnd::kGoesOn) result = refuse_own_backup(input, backup.get(), place);
    if (result.end == RepairEnd::kGoesOn && keep) {
      result = place_backup(input, backup.get(), before, place);
    }
    if (result.end == RepairEnd::kGoesOn) {
      result = repair_in_place(state, place, in, check, before, buffers, keep, held);
    }
  }
  if (result.end == RepairEnd::kRepaired || result.end == RepairEnd::kUnchanged) {
    state.disk_size = static_cast<std::int32_t>(result.size);
  }
  report_outcome(state, record_of(state, backup.get(), result, keep));
  // An interruption that came meanwhile ends the run now, by its signal.
  held.reset();
  return end_with_text(state, backup.get(), result);
}
