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

#include "fs/fs.h"
#include "fs/spelling.h"
#include "process/process.h"
#include "repair/backup_steps.h"
#include "repair/change_check.h"
#include "repair/repair.h"
#include "repair/repair_place.h"
#include "repair/strip_copy.h"
#include "tempfile/new_file.h"

namespace {

// Where the copy's buffer starts: on a page of its own.
constexpr std::size_t kBufferAlignment = 4096;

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
RepairResult open_input(const RepairRequest& request, RepairPlace& place, OpenFile& in,
                        ChangeCheck& check, FileStatus& before) {
  const char* input = request.input_path;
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
  FileStatus measured = request.input_status;
  // A folder that ignores case may give each spelling a file number of its
  // own (exFAT through FUSE): the spelling it lists is the entry that was
  // measured, and the size and times tell the rest. (A name that only lost
  // the dots and spaces the system drops is the spelling that was measured.)
  if (std::strncmp(place.input.name.get(), given, std::strlen(place.input.name.get())) != 0) {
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

// Writes the repaired copy of `in` to `out`, from where the look for the
// first 0x1A left it (`first`), and puts it on the disk with the
// original's attributes; `out` stays open, for the caller to close once
// nothing else is to be made before the final rename. Gives the count of
// bytes written in `written`, and what was read in `sum` where it is given.
int write_repaired_copy(int in, std::int64_t size, const FirstMark& first, NewFile& out,
                        const CopyBuffers& buffers, ByteSum* sum, std::int64_t& bytes_read,
                        std::int64_t& written, CallFailure& failure) {
  if (strip_copy(in, size, out.fd(), buffers, first, bytes_read, written, failure, sum) != 0) {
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
  // mark to remove it at its close would refuse: the mark is taken back for
  // it and set again after, so that a kill until the final rename leaves
  // nothing of the copy where the system removes marked files.
  if (out.keep() != 0) {
    failure = {"keep", errno};
    return -1;
  }
  AttributeFailure failed;
  if (copy_attributes(in, out.fd(), made, failed) != 0) {
    failure = means_changed_hands(errno) ? kChanged : CallFailure{failed.call, errno, failed.reason};
    return -1;
  }
  out.mark_again();
  if (flush_to_disk(out.fd()) != 0) {
    failure = {"fsync", errno};
    return -1;
  }
  return 0;
}

// Closes the copy `out`, whole and on the disk, for the final rename: it
// has a name of the tool's own from here on, one that no later run removes
// where it is to be exchanged. Gives kGoesOn to go on.
RepairResult close_for_rename(NewFile& out) {
  const char* ending = may_exchange_entries() ? kExchangeEnding : kTempEnding;
  if (out.close(ending) != 0) return ended(RepairEnd::kCopyFailed, {out.failed_call(), errno});
  return ended(RepairEnd::kGoesOn);
}

const CallFailure kSavedMeanwhile = {"rename", 0,
                                    "another program saved the file as its name was given back"};

const CallFailure kAppendOnly = {
    "open", 0, "the folder is append-only: it lets no file be replaced, and keeps what is made"};

RepairResult failed_rename(int error) {
  return ended(means_in_use(error) ? RepairEnd::kTargetInUse : RepairEnd::kCopyFailed,
               {"rename", error});
}

// The final rename: the checked copy `out` takes the file's name, once a
// last look has found that the name still holds the file that was copied.
// Where the file system can, the two names are exchanged, and what then
// stands under the copy's own name must be the very file that was copied,
// with no writer come meanwhile, before that name goes; anything else is
// given its name back, and the run ends as a changed file. Elsewhere one
// rename replaces whatever has the name. Gives kGoesOn once the copy has
// the name.
RepairResult take_the_files_place(const RepairPlace& place, const ChangeCheck& check,
                                  const FileStatus& before, NewFile& out) {
  const OpenFolder& folder = place.target_folder();
  const char* target = place.target_name();
  // (The backup's second name has moved the time of the file's change.)
  if (may_exchange_entries()) {
    if (!entry_is_original(folder, target, before)) return ended(RepairEnd::kCopyFailed, kChanged);
    if (out.exchange(target) == 0) {
      bool copied = entry_is_original(folder, out.name(), before) &&
                    !(check.watched && place.lock.is_open() && writers_came(place.lock.fd()));
      if (copied) {
        RepairResult placed = ended(RepairEnd::kGoesOn);
        if (out.remove_exchanged() != 0) {
          // The repair stands; the original stays, whole, beside it.
          placed.original_stays.failure = {"unlink", errno};
          std::strcpy(placed.original_stays.name, out.name());
        }
        return placed;
      }
      if (out.exchange_back(target) == 0) return ended(RepairEnd::kCopyFailed, kChanged);
      // Given back, but what came under the copy's name is not the copy:
      // another program saved under the file's name between the two.
      RepairResult result = errno == EAGAIN
                                ? ended(RepairEnd::kSavedWhileSwappedBack, kSavedMeanwhile)
                                : ended(RepairEnd::kSwappedBackFailed, {"rename", errno});
      std::strcpy(result.left_as, out.name());
      return result;
    }
    if (errno != ENOTSUP) return failed_rename(errno);
  }
  // The volume has no exchange, and nothing would undo what the rename
  // replaces: the last look comes after the volume's answer, so that no
  // call stands between it and the rename. Only a save that lands in that
  // instant is lost.
  if (!entry_is_original(folder, target, before)) return ended(RepairEnd::kCopyFailed, kChanged);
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
                               const FileStatus& before, const CopyBuffers& buffers, NewFile& out,
                               bool keep) {
  // A file that another program holds so that none of its names may change
  // would keep a backup made now, with the old one set aside.
  if (wait_until_replaceable(place.target_folder(), place.target_name()) != 0) {
    return ended(RepairEnd::kTargetInUse, {"rename", errno});
  }
  BackupSteps steps;
  BackupKept kept =
      keep ? keep_original_as_backup(in.fd(), before, place, buffers, steps) : BackupKept::kKept;
  if (kept != BackupKept::kKept && left_undone(steps)) {
    CallFailure failure = kept == BackupKept::kNameChangedHands
                              ? kChanged
                              : CallFailure{"link", errno, steps.refusal};
    return not_undone(ended(RepairEnd::kCopyFailed, failure), steps);
  }
  if (kept == BackupKept::kNameChangedHands) return ended(RepairEnd::kCopyFailed, kChanged);
  if (kept == BackupKept::kFailed) {
    return ended(RepairEnd::kBackupFailed, {nullptr, errno, steps.refusal});
  }
  // Windows replaces no file that this process still holds open; the lease
  // stays with the lock's descriptor.
  in.close();
  RepairResult placed = close_for_rename(out);
  if (placed.end == RepairEnd::kGoesOn) placed = take_the_files_place(place, check, before, out);
  if (placed.end == RepairEnd::kSwappedBackFailed ||
      placed.end == RepairEnd::kSavedWhileSwappedBack) {
    // Another program's file has the name, and the backup's name the
    // original: an old backup set aside stays where it is, and is said.
    if (steps.old_set_aside) std::strcpy(placed.old_backup_as, steps.aside);
    return placed;
  }
  if (placed.end != RepairEnd::kGoesOn) {
    undo_backup(before, place, steps);
    return left_undone(steps) ? not_undone(placed, steps) : placed;
  }
  if (remove_set_aside_backup(place, steps) != 0) {
    // The repair stands: the old backup stays under a name of the tool's own.
    placed.old_backup_stays.failure = {"unlink", errno};
    std::strcpy(placed.old_backup_stays.name, steps.aside);
  }
  // The data is on the disk already; a folder that cannot be flushed (not
  // readable, or its file system refuses) leaves the repair standing.
  flush_folder(place.target_folder());
  if (keep && &place.backup_folder() != &place.target_folder()) flush_folder(place.backup_folder());
  std::int64_t repaired_size = 0;
  if (query_entry_size(place.target_folder(), place.target_name(), repaired_size) != 0) {
    placed.end = RepairEnd::kRepairedSizeUnknown;
    placed.failure = {"stat", errno};
    return placed;
  }
  placed.end = RepairEnd::kRepaired;
  placed.size = repaired_size;
  return placed;
}

// The ending of a file with no byte to drop, once the change check finds
// it as the look `first` read it: it stays as it is, and with 'k' gets a
// backup where none stands, a copy of its own, made as the repaired copy is:
// before the interruptions are held, so that one removes it, and checked
// with the file, whose bytes the sum then holds as the copy read them.
// Takes `held` from the last look at the file on, as repair_in_place does.
RepairResult leave_unchanged(const RepairPlace& place, OpenFile& input, ChangeCheck& check,
                             const FileStatus& before, const CopyBuffers& buffers,
                             const FirstMark& first, bool keep,
                             std::optional<HeldInterruptions>& held) {
  int in = input.fd();
  ByteSum* sum = sum_for_the_copy(check);
  NewFile copy(place.backup_folder());
  const bool copying = keep && !backup_stands(place);
  if (copying) {
    BackupKept made = write_backup_copy(in, before, buffers, first, sum, copy);
    if (made != BackupKept::kKept) return backup_not_made(made);
  } else {
    sum_the_last_read(sum, first, buffers);
  }
  if (bytes_changed_since(check, in, before, buffers)) {
    return ended(RepairEnd::kCopyFailed, kChanged);
  }
  held.emplace();
  if (changed_since(check, in, place.target_folder(), place.target_name(), before)) {
    return ended(RepairEnd::kCopyFailed, kChanged);
  }
  RepairResult result = copying ? name_unchanged_backup(place, copy) : ended(RepairEnd::kUnchanged);
  result.size = before.size;
  return result;
}

// Copies the open input to a new file beside the file it leads to, checks
// that nothing changed meanwhile, and puts the copy in the file's place.
// Every resource is this function's own: when it returns, a new file that
// did not take the file's place is gone.
// Takes `held` from the last look at the file on, for the caller to keep
// until the editor has its record.
// Counts the bytes that the copy reads in `bytes_read`.
RepairResult repair_in_place(const RepairPlace& place, OpenFile& input, ChangeCheck& check,
                             const FileStatus& before, const CopyBuffers& buffers, bool keep,
                             std::optional<HeldInterruptions>& held, std::int64_t& bytes_read) {
  int in = input.fd();
  ByteSum* sum = sum_for_the_copy(check);
  // The repair is decided before anything is made: a file with no byte to
  // drop costs this one read.
  const FirstMark first = find_first_mark(in, before.size, buffers, sum);
  if (first.failed) return ended(RepairEnd::kCopyFailed, first.failure);
  if (!first.found) return leave_unchanged(place, input, check, before, buffers, first, keep, held);
  // A folder that lets no entry go takes a new file, which then could
  // neither take the file's name nor go.
  if (folder_is_append_only(place.target_folder()) ||
      (keep && folder_is_append_only(place.backup_folder()))) {
    return ended(RepairEnd::kCopyFailed, kAppendOnly);
  }
  NewFile out(place.target_folder());
  if (out.create(0600, in) != 0) return ended(RepairEnd::kNewFileFailed, {out.failed_call(), errno});
  copy_empty_file_flags(in, out.fd());
  CallFailure failure;
  std::int64_t written = 0;
  if (write_repaired_copy(in, before.size, first, out, buffers, sum, bytes_read, written,
                          failure) != 0) {
    return ended(RepairEnd::kCopyFailed, failure);
  }
  // A copy with every byte kept read no 0x1A where the look found one: the
  // file changed meanwhile, and the copy goes.
  if (written == before.size) return ended(RepairEnd::kCopyFailed, kChanged);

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
  return put_copy_in_place(place, check, input, before, buffers, out, keep);
}

}  // namespace

RepairResult repair_file(const RepairRequest& request) {
  // A small file needs no more buffer than it has bytes, which the heap
  // then gives without a mapping of its own.
  std::size_t buffer_size = std::clamp<std::size_t>(
      static_cast<std::size_t>(std::max<std::int64_t>(request.input_status.size, 0)), 4096,
      kCopyBufferSize);
  if (!request.input_status.is_regular) return ended(RepairEnd::kNotRegular);
  // The buffer starts on a page of its own: the system copies between the
  // page cache and a buffer that does not line up with it at a fraction of
  // the speed (read at about a third on some processors).
  HeapBuffer<unsigned char> buffer = allocate<unsigned char>(buffer_size + kBufferAlignment);
  if (!buffer) return ended(RepairEnd::kNoMemory);
  auto buffer_start = reinterpret_cast<std::uintptr_t>(buffer.get());
  unsigned char* aligned_buffer =
      buffer.get() + (kBufferAlignment - buffer_start % kBufferAlignment) % kBufferAlignment;
  const CopyBuffers buffers = {aligned_buffer, buffer_size};

  RepairPlace place;
  OpenFile in;
  ChangeCheck check;
  FileStatus before;
  std::int64_t bytes_read = 0;
  RepairResult result = open_input(request, place, in, check, before);
  if (result.end == RepairEnd::kGoesOn) {
    result = refuse_own_backup(request.input_path, request.backup_path, place);
  }
  if (result.end == RepairEnd::kGoesOn && request.keep) {
    result = place_backup(request.input_path, request.backup_path, before, place);
  }
  if (result.end == RepairEnd::kGoesOn) {
    result = repair_in_place(place, in, check, before, buffers, request.keep, *request.held,
                             bytes_read);
  }
  result.bytes_read = bytes_read;
  return result;
}
