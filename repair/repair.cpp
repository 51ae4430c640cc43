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

#include "console/console.h"
#include "fs/fs.h"
#include "fs/new_file.h"
#include "process/process.h"
#include "repair/repair.h"
#include "repair/strip_copy.h"
#include "report/report.h"
#include "run/command_line.h"
#include "run/outcome.h"

namespace {

// Room beyond the input's length for the backup's name: the '.' that
// make_backup_path may add, "&1A" and the end, with some to spare.
constexpr std::size_t kBackupNameRoom = 12;

// Where the copy's buffer starts: on a page of its own.
constexpr std::size_t kBufferAlignment = 4096;

// A file whose last change is this recent when the copy begins may change
// again within the same tick of its file system's clock, and its time would
// not show it: its bytes are compared instead. A time in whole seconds
// comes from a clock that may tick only every second or two (FAT, ext4
// with small inodes); finer times tick within milliseconds.
constexpr std::int64_t kCoarseClockTickNs = 3'000'000'000;
constexpr std::int64_t kFineClockTickNs = 100'000'000;

// True when a change to the file described by `status` right now might
// leave its modification time as it is.
bool time_cannot_tell(const FileStatus& status) {
  constexpr std::int64_t kSecondNs = 1'000'000'000;
  std::int64_t tick = status.modified_ns % kSecondNs == 0 ? kCoarseClockTickNs : kFineClockTickNs;
  return file_clock_now() - status.modified_ns < tick;
}

// How the repair's steps ended, with what the ending reports.
enum class RepairEnd {
  kRepaired,
  kUnchanged,           // no byte to drop: the file stays as it is
  kNotRegular,          // the name changed hands before it was opened
  kOwnBackup,           // with 'k': the backup's name is the file's own entry
  kInputUnreadable,     // the input or its folder could not be opened
  kInputInUse,          // another program writes to the input: nothing changed
  kInputStatusFailed,   // the open input's status could not be had
  kNewFileFailed,       // the new file could not be created
  kCopyFailed,          // nothing changed; `failure` says why
  kTargetInUse,         // another program's hold stopped the final rename: nothing changed
  kPutBackFailed,       // the original stands under the backup's name alone
  kBackupFailed,        // with 'k': no backup; the file and any old backup as they were
  kRepairedSizeUnknown, // repaired, but its size could not be had
};

struct RepairResult {
  RepairEnd end = RepairEnd::kRepaired;
  CallFailure failure;
  CallFailure put_back_failure;  // kPutBackFailed: why the original stays away
  std::int64_t size = 0;  // the file's size once it is repaired or found unchanged
};

// The names and folders that the repair works on, decided once.
struct RepairPlace {
  OpenFolder input_folder;      // holds the input's name
  const char* input_name;       // the input's name in it, as the folder lists it
  HeapBuffer<char> listed_name; // that name, where the folder spells it otherwise
  OpenFile lock{-1};            // keeps other runs off the file
  bool watched = false;         // a writer that comes is told of
  OpenFolder located_folder;    // holds the file behind the input, where that is a link
  HeapBuffer<char> located_name;
  const OpenFolder* target_folder = nullptr;  // holds the file that takes the repair
  const char* target_name = nullptr;
  OpenFolder own_backup_folder;  // the backup's folder, where it is not the input's
  const OpenFolder* backup_folder = nullptr;
  const char* backup_name = nullptr;       // as the folder lists an old backup
  HeapBuffer<char> listed_backup_name;     // that name, where it is spelt otherwise
};

// What the 'k' steps did, for the final rename or its undoing.
struct BackupSteps {
  bool linked = false;          // the backup's name is a second name of the original
  bool moved = false;           // the original itself stands under the backup's name
  bool old_set_aside = false;   // an old backup stands under `aside`
  char aside[kOwnNameRoom] = {};
};

// The two earliest failures: nothing has been touched, and in result mode
// the editor alone is told.
int fail_before_start(const RunState& state, const char* text) {
  report_outcome(state, {text, -1, -1});
  if (state.result_mode) return kFailureStatus;
  print_text("%s", text);
  return abort_after_key();
}

int refuse_not_regular(const RunState& state) {
  return fail_with(state, {"not a file :(", -1, -1}, nullptr,
                   "whoops ... %s is not a regular file; nothing done\n", state.input_path);
}

RepairResult ended(RepairEnd end, CallFailure failure = {}) {
  RepairResult result;
  result.end = end;
  result.failure = failure;
  return result;
}

const CallFailure kChanged = {"stat", 0, "the file changed while it was copied"};

// What keep_original_as_backup gives where the file's name no longer held
// the file it copied when the original was to move.
constexpr int kNameChangedHands = 1;

// Where a name is a device's in every folder (Windows's NUL.&1A), no backup
// can have it.
const CallFailure kBackupIsDevice = {nullptr, 0, "the backup's name is a device's, not a file's"};

// True when the entry `name` of `folder` is the file `file` itself, not a
// link to it, with the same size and modification time; with
// `change_time_too`, also with the same time of its last change, which no
// program can set back after an edit and which a change of access moves.
bool entry_matches(const OpenFolder& folder, const char* name, const FileStatus& file,
                   bool change_time_too) {
  FileStatus now;
  return query_entry(folder, name, now) == 0 && !now.is_link && same_file(now, file) &&
         now.size == file.size && now.modified_ns == file.modified_ns &&
         (!change_time_too || now.changed_ns == file.changed_ns);
}

// The file is still the one copied (a backup's second name has moved its
// change time since).
bool entry_is_original(const OpenFolder& folder, const char* name, const FileStatus& file) {
  return entry_matches(folder, name, file, false);
}

// Nothing of the file has changed since `file` was taken.
bool entry_is_unchanged(const OpenFolder& folder, const char* name, const FileStatus& file) {
  return entry_matches(folder, name, file, true);
}

// Finds the folder and the name of the file that the input, open as `in`,
// leads to: its own, or, behind a link, those of the file where it lies,
// since it is repaired there and the link stays. Gives kRepaired to go on.
RepairResult locate_target(RepairPlace& place, int in, const FileStatus& before) {
  FileStatus entry;
  if (query_entry(place.input_folder, place.input_name, entry) != 0) {
    return ended(RepairEnd::kCopyFailed, kChanged);
  }
  place.target_folder = &place.input_folder;
  place.target_name = place.input_name;
  if (entry.is_link) {
    char* located = nullptr;
    if (locate_open_file(in, place.located_folder, located) != 0) {
      return ended(RepairEnd::kInputStatusFailed, {"stat", errno});
    }
    place.located_name.reset(located);
    place.target_folder = &place.located_folder;
    place.target_name = located;
  }
  // The name still leads to the file that was opened.
  if (!entry_is_unchanged(*place.target_folder, place.target_name, before)) {
    return ended(RepairEnd::kCopyFailed, kChanged);
  }
  return ended(RepairEnd::kRepaired);
}

// Opens the input in its folder and finds the folder that holds the file
// behind it. Gives kRepaired to go on, with `in` and `before` set.
RepairResult open_input(const RunState& state, RepairPlace& place, OpenFile& in,
                        FileStatus& before) {
  const char* input = state.input_path;
  std::size_t folder_length = folder_part_length(input);
  if (open_folder(input, folder_length, place.input_folder) != 0) {
    return ended(RepairEnd::kInputUnreadable, {"open", errno});
  }
  place.input_name = input + folder_length;
  // Where names ignore case, the file is worked on under the spelling that
  // the folder lists, not the one the editor passed: the repaired copy takes
  // that spelling, and some file systems (exFAT through FUSE) give each
  // spelling a file number of its own.
  char* listed = nullptr;
  if (find_listed_spelling(place.input_folder, place.input_name, listed) != 0) {
    return ended(RepairEnd::kInputUnreadable, {"open", errno});
  }
  if (listed != nullptr) {
    place.listed_name.reset(listed);
    place.input_name = listed;
  }
  in.reset(open_in_folder(place.input_folder, place.input_name));
  if (!in.is_open()) {
    return ended(means_in_use(errno) ? RepairEnd::kInputInUse : RepairEnd::kInputUnreadable,
                 {"open", errno});
  }
  // Watched from before its status is taken: no writer has it open then,
  // and any that comes later is told of.
  place.watched = watch_for_writers(in.fd()) == 0;
  if (query_open_file_status(in.fd(), before) != 0) {
    return ended(RepairEnd::kInputStatusFailed, {"stat", errno});
  }
  // The name may have changed hands since the run flow looked at it.
  if (!before.is_regular) return ended(RepairEnd::kNotRegular);
  // A second run on the same file, the editor's macro run twice, waits for
  // no one: it leaves the file to the first.
  if (hold_against_other_runs(in.fd(), place.lock) != 0) {
    return ended(RepairEnd::kCopyFailed, {"lock", 0, "another run is repairing the file"});
  }

  return locate_target(place, in.fd(), before);
}

// Opens the backup's folder, the input's own where the two paths share it.
// With 'k', refuses a backup name that is the file's own entry, or a link
// to the file. Gives kRepaired to go on.
RepairResult place_backup(const char* input, const char* backup, const FileStatus& before,
                          RepairPlace& place) {
  std::size_t folder_length = folder_part_length(backup);
  place.backup_name = backup + folder_length;
  if (folder_length == folder_part_length(input) &&
      std::memcmp(backup, input, folder_length) == 0) {
    place.backup_folder = &place.input_folder;
  } else {
    if (open_folder(backup, folder_length, place.own_backup_folder) != 0) {
      return ended(RepairEnd::kBackupFailed, {nullptr, errno});
    }
    place.backup_folder = &place.own_backup_folder;
  }
  // An old backup keeps the spelling its folder lists.
  char* listed = nullptr;
  if (find_listed_spelling(*place.backup_folder, place.backup_name, listed) != 0) {
    return ended(RepairEnd::kBackupFailed, {nullptr, errno});
  }
  if (listed != nullptr) {
    place.listed_backup_name.reset(listed);
    place.backup_name = listed;
  }
  if (same_entry(*place.target_folder, place.target_name, *place.backup_folder,
                 place.backup_name)) {
    return ended(RepairEnd::kOwnBackup);
  }
  FileStatus entry;
  bool found = query_entry(*place.backup_folder, place.backup_name, entry) == 0;
  if (found && entry.is_device) {
    return ended(RepairEnd::kBackupFailed, kBackupIsDevice);
  }
  if (found && entry.is_link) {
    OpenFile behind(open_in_folder(*place.backup_folder, place.backup_name));
    FileStatus status;
    if (behind.is_open() && query_open_file_status(behind.fd(), status) == 0 &&
        same_file(status, before)) {
      return ended(RepairEnd::kOwnBackup);
    }
  }
  return ended(RepairEnd::kRepaired);
}

// Mixes `length` bytes into the four lanes of a checksum, 32 at a time so
// that it keeps up with the reads; the tail byte by byte.
void mix_bytes(const unsigned char* bytes, std::size_t length, std::uint64_t lanes[4]) {
  constexpr std::uint64_t kPrime = 0x9E3779B97F4A7C15u;
  std::size_t at = 0;
  for (; at + 32 <= length; at += 32) {
    for (int lane = 0; lane < 4; ++lane) {
      std::uint64_t word;
      std::memcpy(&word, bytes + at + 8 * lane, sizeof word);
      lanes[lane] = (lanes[lane] ^ word) * kPrime;
      lanes[lane] ^= lanes[lane] >> 29;
    }
  }
  for (; at < length; ++at) lanes[at % 4] = (lanes[at % 4] ^ bytes[at]) * kPrime;
}

// A checksum of the first `size` bytes of the open file `fd`, read through
// the copy's buffer, for a file whose time cannot show a change.
int checksum_file(int fd, std::int64_t size, const CopyBuffers& buffers, std::uint64_t& sum) {
  std::uint64_t lanes[4] = {1, 2, 3, 4};
  std::int64_t offset = 0;
  while (offset < size) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffers.buffer_size), size - offset));
    long got = read_at(fd, buffers.buffer, want, offset);
    if (got < 0) return -1;
    if (got == 0) break;
    mix_bytes(buffers.buffer, static_cast<std::size_t>(got), lanes);
    offset += got;
  }
  // The count read counts too: a file cut short must not match.
  sum = (lanes[0] ^ (lanes[1] << 1) ^ (lanes[2] << 2) ^ (lanes[3] << 3)) +
        static_cast<std::uint64_t>(offset);
  return 0;
}

// Writes the repaired copy of `in` to `out` and puts it on the disk with the
// original's attributes; `out` is closed on every path. Gives the count of
// bytes written in `written`.
int write_repaired_copy(RunState& state, int in, std::int64_t size, NewFile& out,
                        const CopyBuffers& buffers, std::int64_t& written,
                        CallFailure& failure) {
  if (strip_copy(in, size, out.fd(), buffers, state.byte_counter, written, failure) != 0) {
    return -1;
  }
  // The new file as written: its size checks the copy, and its owner tells
  // the attribute copy what is left to change.
  FileStatus made;
  if (query_open_file_status(out.fd(), made) != 0) {
    failure = {"stat", errno};
    return -1;
  }
  if (made.size != written) {
    failure = {"stat", 0, "the new file's size is not the count of bytes written"};
    return -1;
  }
  AttributeFailure failed;
  if (copy_attributes(in, out.fd(), made, failed) != 0) {
    failure = {failed.call, errno, failed.reason};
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

// Gives 0 when an old backup may give way: it is a readable regular file
// that may be removed. Anything else under its name stays, and the backup
// is not made: the errno to tell why.
int why_old_backup_stays(const OpenFolder& folder, const char* name) {
  FileStatus entry;
  if (query_entry(folder, name, entry) != 0 || entry.is_link) return EEXIST;
  OpenFile old_backup(open_in_folder(folder, name));
  FileStatus status;
  if (!old_backup.is_open() || query_open_file_status(old_backup.fd(), status) != 0 ||
      !status.is_regular) {
    return EEXIST;
  }
  return status.is_read_only ? EACCES : 0;
}

// Moves an old backup out of the way, to a name of the tool's own beside it,
// so that it can come back if the run fails.
int set_old_backup_aside(const RepairPlace& place, BackupSteps& steps) {
  int stays = why_old_backup_stays(*place.backup_folder, place.backup_name);
  if (stays != 0) {
    errno = stays;
    return -1;
  }
  for (unsigned attempt = 0; attempt < kOwnNameAttempts; ++attempt) {
    own_name(attempt, ".&1A", steps.aside);
    if (rename_entry(*place.backup_folder, place.backup_name, *place.backup_folder, steps.aside,
                     RenameMode::kNoReplace) == 0) {
      steps.old_set_aside = true;
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Undoes the 'k' steps after a failure: the backup's name gets back what it
// had. Gives 0, or -1 with errno when the original, moved to the backup's
// name, cannot come back to its own.
int undo_backup(const FileStatus& before, const RepairPlace& place, BackupSteps& steps) {
  if (steps.moved) {
    if (rename_entry(*place.backup_folder, place.backup_name, *place.target_folder,
                     place.target_name, RenameMode::kNoReplace) != 0) {
      return -1;  // the old backup stays aside: the backup's name holds the original
    }
    steps.moved = false;
  }
  if (steps.linked) {
    // Where the original no longer stands under its own name (another run
    // has put its repair there meanwhile), the backup's name is the only
    // one it has left: it stays, and an old backup stays set aside.
    if (!entry_is_original(*place.target_folder, place.target_name, before)) return 0;
    FileStatus entry;
    if (query_entry(*place.backup_folder, place.backup_name, entry) == 0 && !entry.is_link &&
        same_file(entry, before)) {
      remove_entry(*place.backup_folder, place.backup_name);
    }
    steps.linked = false;
  }
  if (steps.old_set_aside) {
    int error = errno;
    if (rename_entry(*place.backup_folder, steps.aside, *place.backup_folder, place.backup_name,
                     RenameMode::kNoReplace) == 0) {
      steps.old_set_aside = false;
    }
    errno = error;
  }
  return 0;
}

// Where files have one name only: moves the original to the backup's name,
// an old backup set aside first. Gives as keep_original_as_backup does.
int move_original_to_backup(const FileStatus& before, const RepairPlace& place,
                            BackupSteps& steps) {
  const OpenFolder& folder = *place.backup_folder;
  FileStatus old;
  if (!steps.old_set_aside && query_entry(folder, place.backup_name, old) == 0 &&
      set_old_backup_aside(place, steps) != 0) {
    return -1;
  }
  // The move takes whatever has the name: it must still be the file that
  // was copied, before and after. After, the file number cannot tell on
  // the file systems that have one name a file (FAT and exFAT through FUSE
  // give each spelling its own): its size and times do.
  if (!entry_is_original(*place.target_folder, place.target_name, before)) {
    undo_backup(before, place, steps);
    return kNameChangedHands;
  }
  if (rename_entry(*place.target_folder, place.target_name, folder, place.backup_name,
                   RenameMode::kNoReplace) != 0) {
    int error = errno;
    undo_backup(before, place, steps);
    errno = error;
    return -1;
  }
  steps.moved = true;
  FileStatus moved;
  if (query_entry(folder, place.backup_name, moved) == 0 && moved.size == before.size &&
      moved.modified_ns == before.modified_ns) {
    return 0;
  }
  undo_backup(before, place, steps);
  return kNameChangedHands;
}

// Gives the original, open as `in`, the backup's name too, so that it stays
// when the repaired copy takes its own name. An old backup is first set
// aside, to come back if the run fails. Where files have one name only, the
// original moves to the backup's name instead: the one moment, a rename
// long, in which the file's name stands empty. Gives 0, or
// kNameChangedHands, or -1 with errno; whatever was done is undone.
int keep_original_as_backup(int in, const FileStatus& before, const RepairPlace& place,
                            BackupSteps& steps) {
  const OpenFolder& folder = *place.backup_folder;
  if (link_open_file(in, folder, place.backup_name) == 0) {
    steps.linked = true;
    return 0;
  }
  int error = errno;
  if (error == EEXIST) {
    // A run cut short, or a second run at the same time, left the original
    // itself under the backup's name: it is the backup already.
    FileStatus old;
    if (query_entry(folder, place.backup_name, old) == 0 && !old.is_link &&
        same_file(old, before)) {
      return 0;
    }
    if (set_old_backup_aside(place, steps) != 0) return -1;
    if (link_open_file(in, folder, place.backup_name) == 0) {
      steps.linked = true;
      return 0;
    }
    error = errno;
  }
  if (error == ENOTSUP) return move_original_to_backup(before, place, steps);
  undo_backup(before, place, steps);
  errno = error;
  return -1;
}

// With 'k' and no byte to drop: the file stays, and where there is no
// backup yet, the copy, byte for byte the file and with its attributes,
// becomes it. A second name of the file would be no backup: a change to
// the one would be a change to the other.
RepairResult keep_unchanged_file(const RepairPlace& place, NewFile& copy) {
  if (copy.move_to_free_name(*place.backup_folder, place.backup_name) == 0 || errno == EEXIST) {
    return ended(RepairEnd::kUnchanged);
  }
  return ended(RepairEnd::kBackupFailed, {nullptr, errno});
}

// Keeps the original, open as `in`, as the backup with 'k', and puts the
// checked copy `out` in the file's place; undoes the backup when that fails.
RepairResult put_copy_in_place(const RepairPlace& place, OpenFile& in, const FileStatus& before,
                               NewFile& out, bool keep) {
  // A file that another program holds so that none of its names may change
  // would keep a backup made now, with the old one set aside.
  if (wait_until_replaceable(*place.target_folder, place.target_name) != 0) {
    return ended(RepairEnd::kTargetInUse, {"rename", errno});
  }
  BackupSteps steps;
  int kept = keep ? keep_original_as_backup(in.fd(), before, place, steps) : 0;
  if (kept == kNameChangedHands) return ended(RepairEnd::kCopyFailed, kChanged);
  if (kept != 0) return ended(RepairEnd::kBackupFailed, {nullptr, errno});
  // Windows replaces no file that this process still holds open.
  in.close();
  // The last look before the rename: the name still holds the file that was
  // copied, or the original has just moved to the backup's name.
  // (The backup's second name has moved the time of the file's change.)
  bool in_place = steps.moved || entry_is_original(*place.target_folder, place.target_name, before);
  if (!in_place || out.replace(place.target_name) != 0) {
    RepairResult result =
        !in_place              ? ended(RepairEnd::kCopyFailed, kChanged)
        : means_in_use(errno) ? ended(RepairEnd::kTargetInUse, {"rename", errno})
                              : ended(RepairEnd::kCopyFailed, {"rename", errno});
    if (undo_backup(before, place, steps) != 0) {
      result.end = RepairEnd::kPutBackFailed;
      result.put_back_failure = {"rename", errno};
    }
    return result;
  }
  if (steps.old_set_aside) remove_entry(*place.backup_folder, steps.aside);
  // The data is on the disk already; a folder that cannot be flushed (not
  // readable, or its file system refuses) leaves the repair standing.
  flush_folder(*place.target_folder);
  if (keep && place.backup_folder != place.target_folder) flush_folder(*place.backup_folder);
  FileStatus repaired;
  if (query_entry(*place.target_folder, place.target_name, repaired) != 0) {
    return ended(RepairEnd::kRepairedSizeUnknown, {"stat", errno});
  }
  RepairResult result = ended(RepairEnd::kRepaired);
  result.size = repaired.size;
  return result;
}

// Copies the open input to a new file beside the file it leads to, checks
// that nothing changed meanwhile, and puts the copy in the file's place.
// Every resource is this function's own: when it returns, a new file that
// did not take the file's place is gone.
RepairResult repair_in_place(RunState& state, const RepairPlace& place, OpenFile& input,
                             const FileStatus& before, const CopyBuffers& buffers, bool keep) {
  int in = input.fd();
  NewFile out(*place.target_folder);
  if (out.create(0600, in) != 0) return ended(RepairEnd::kNewFileFailed, {"open", errno});
  copy_empty_file_flags(in, out.fd());
  // Where writers are told of, the file's times need not tell.
  bool racy = !place.watched && time_cannot_tell(before);
  std::uint64_t sum_before = 0;
  if (racy && checksum_file(in, before.size, buffers, sum_before) != 0) {
    return ended(RepairEnd::kCopyFailed, {"read", errno});
  }
  CallFailure failure;
  std::int64_t written = 0;
  if (write_repaired_copy(state, in, before.size, out, buffers, written, failure) != 0) {
    return ended(RepairEnd::kCopyFailed, failure);
  }

  // From here to the final rename no interruption can end the run half-way.
  HeldInterruptions held;
  std::uint64_t sum_after = 0;
  if (!entry_is_unchanged(*place.target_folder, place.target_name, before) ||
      (place.watched && writers_came(in)) ||
      (racy && (checksum_file(in, before.size, buffers, sum_after) != 0 ||
                sum_after != sum_before))) {
    return ended(RepairEnd::kCopyFailed, kChanged);
  }
  if (written != before.size) return put_copy_in_place(place, input, before, out, keep);
  RepairResult result = keep ? keep_unchanged_file(place, out) : ended(RepairEnd::kUnchanged);
  result.size = before.size;
  return result;
}

// Turns what the repair's steps gave into the record, the console text and
// the exit status.
int end_repair(RunState& state, const char* backup, const RepairResult& result, bool keep) {
  const char* input = state.input_path;
  switch (result.end) {
    case RepairEnd::kRepaired:
    case RepairEnd::kUnchanged:
      state.disk_size = static_cast<std::int32_t>(result.size);
      report_outcome(state, {keep ? backup : input, state.disk_size, 0});
      return 0;
    case RepairEnd::kNotRegular:
      return refuse_not_regular(state);
    case RepairEnd::kOwnBackup:
      return fail_with(state, {"backup is the file :(", -1, -1}, nullptr,
                       "whoops ... %s would be its own backup %s; nothing done\n", input, backup);
    case RepairEnd::kInputUnreadable:
      return fail_with(state, {input, -1, -1}, &result.failure,
                       "whoops ... can't open in_file %s\n", input);
    case RepairEnd::kInputInUse:
      return fail_with(state, {input, -1, -1}, &result.failure,
                       "whoops ... %s is in use by another program; it is unchanged\n", input);
    case RepairEnd::kInputStatusFailed:
      return fail_status_query(state, "file exists??? :(", "whoops", result.failure.error);
    case RepairEnd::kNewFileFailed:
      return fail_with(state, {input, -1, -1}, &result.failure,
                       "whoops ... can't open out_file %s\n", input);
    case RepairEnd::kCopyFailed:
      return fail_with(state, {"copy failed :(", -1, -1}, &result.failure,
                       "whoops ... couldn't write %s anew; it is unchanged\n", input);
    case RepairEnd::kTargetInUse:
      return fail_with(state, {"copy failed :(", -1, -1}, &result.failure,
                       "whoops ... %s is in use by another program; it is unchanged\n", input);
    case RepairEnd::kPutBackFailed:
      report_outcome(state, {"copy failed :(", -1, -1});
      print_text("whoops ... couldn't write %s anew\n", input);
      report_call_failure(result.failure);
      print_text("whoops ... %s could not be put back: all of its bytes are in %s\n", input,
                  backup);
      report_call_failure(result.put_back_failure);
      return abort_after_key();
    case RepairEnd::kBackupFailed:
      report_outcome(state, {backup, -1, -1});
      if (result.failure.reason != nullptr) {
        report_error_reason("failed to create backup file\n", result.failure.reason);
      } else {
        report_system_error("failed to create backup file\n", result.failure.error);
      }
      return abort_after_key();
    case RepairEnd::kRepairedSizeUnknown:
      return fail_status_query(state, "new file exists??? :(", "whoa", result.failure.error);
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
  // The backup is named after the name as the system reads it: on Windows
  // LETTER.TXT. is LETTER.TXT, whose backup is LETTER.&1A.
  std::size_t read_length = name_length_as_read(input);
  HeapBuffer<char> read_as = allocate<char>(read_length + 1);
  if (!backup || !buffer || !read_as) return fail_before_start(state, "malloc failed :(");
  std::memcpy(read_as.get(), input, read_length);
  read_as[read_length] = '\0';
  if (make_backup_path(read_as.get(), backup.get(), length + kBackupNameRoom) != 0) {
    return fail_before_start(state, "couldn't make path :(");
  }
  std::strcat(backup.get(), "&1A");
  if (!state.input_status.is_regular) return refuse_not_regular(state);

  auto buffer_start = reinterpret_cast<std::uintptr_t>(buffer.get());
  unsigned char* aligned_buffer =
      buffer.get() + (kBufferAlignment - buffer_start % kBufferAlignment) % kBufferAlignment;
  const CopyBuffers buffers = {aligned_buffer, buffer_size};
  bool keep = switch_given('k', state.argc, state.argv) == 0;
  RepairResult result;
  {
    RepairPlace place;
    OpenFile in(-1);
    FileStatus before;
    result = open_input(state, place, in, before);
    if (result.end == RepairEnd::kRepaired && keep) {
      result = place_backup(input, backup.get(), before, place);
    }
    if (result.end == RepairEnd::kRepaired) {
      result = repair_in_place(state, place, in, before, buffers, keep);
    }
  }
  return end_repair(state, backup.get(), result, keep);
}
