// What the repair works on, decided once, and how its steps end: shared by
// the repair's steps.
#pragma once

#include <cstdint>

#include "console/console.h"
#include "fs/fs.h"
#include "fs/own_name.h"

/// How the repair's steps ended, with what the ending reports.
enum class RepairEnd {
  kGoesOn,              // the step is done: the next one follows
  kNoMemory,            // no memory for the copy's buffer: nothing touched
  kRepaired,
  kUnchanged,           // no byte to drop: the file stays as it is (`backup_made` with 'k')
  kNotRegular,          // the name changed hands before it was opened
  kOwnBackup,           // the backup's name is the file's own entry
  kInputUnreadable,     // the input or its folder could not be opened
  kInputUnlocated,      // the folder of the file behind the input could not be opened
  kInputInUse,          // another program writes to the input: nothing changed
  kInputStatusFailed,   // the open input's status could not be had
  kNewFileFailed,       // the new file could not be created
  kCopyFailed,          // nothing changed; `failure` says why
  kTargetInUse,         // another program's hold stopped the final rename: nothing changed
  kOldBackupAside,      // no repair; the old backup stands under `left_as` alone
  kSwappedBackFailed,   // the repair has the name; what stood there is under `left_as`
  kSavedWhileSwappedBack,  // the name has what stood there again; a save made meanwhile is under `left_as`
  kBackupFailed,        // with 'k': no backup; the file and any old backup as they were
  kRepairedSizeUnknown, // repaired, but its size could not be had
};

/// A file of the tool's own that a repair which stands leaves behind, since
/// its removal failed: where it stays, and why.
struct LeftBehind {
  char name[kOwnNameRoom] = {};
  CallFailure failure;
  bool is_left() const { return name[0] != '\0'; }
};

struct RepairResult {
  RepairEnd end = RepairEnd::kGoesOn;
  CallFailure failure;
  CallFailure put_back_failure;  // kOldBackupAside: why the old backup stays away
  // kSwappedBackFailed: where the file found there is;
  // kSavedWhileSwappedBack: where the save is; kOldBackupAside:
  // where the old backup set aside stays.
  char left_as[kOwnNameRoom] = {};
  char old_backup_as[kOwnNameRoom] = {};  // kSwappedBackFailed and after: an old backup set aside
  std::int64_t size = 0;  // the file's size once it is repaired or found unchanged
  std::int64_t bytes_read = 0;  // by the copy
  // kRepaired: the original, whose name of the tool's own could not be
  // removed after the exchange of names, and an old backup set aside.
  LeftBehind original_stays;
  LeftBehind old_backup_stays;
  bool backup_made = false;  // kUnchanged: with 'k', this run gave the file its backup
};

inline RepairResult ended(RepairEnd end, CallFailure failure = {}) {
  RepairResult result;
  result.end = end;
  result.failure = failure;
  return result;
}

/// The reason of every ending that found the file changed under the run.
inline constexpr CallFailure kChanged = {"stat", 0, "the file changed while it was copied"};

/// The folders and names that the repair works on, each held once.
struct RepairPlace {
  FolderEntry input;    // the input's name, as its folder lists it
  FolderEntry located;  // behind a link, the file's own folder and name; not open otherwise
  FolderEntry backup;   // the backup's name; its folder is open where it is not the input's
  // Where the backup's name is a short name of an old backup, the long
  // name that the folder lists it under: the old backup goes aside and
  // comes back under that one. Null otherwise.
  HeapBuffer<char> old_backup_listed;
  OpenFile lock;        // keeps other runs off the file

  /// Where the file that takes the repair lies.
  const FolderEntry& target() const { return located.folder.is_open() ? located : input; }
  const OpenFolder& target_folder() const { return target().folder; }
  const char* target_name() const { return target().name.get(); }
  const OpenFolder& backup_folder() const {
    return backup.folder.is_open() ? backup.folder : input.folder;
  }
  const char* backup_name() const { return backup.name.get(); }
  /// The name that an old backup is listed under.
  const char* old_backup_name() const {
    return old_backup_listed ? old_backup_listed.get() : backup.name.get();
  }
};
