// The steps of the 'k' switch: the original keeps a second name, the
// backup, and an old backup under that name gives way only once the repair
// has taken the file's place; every step can be undone until then.
#pragma once

#include "fs/own_name.h"
#include "repair/repair_place.h"
#include "repair/strip_copy.h"
#include "tempfile/new_file.h"

/// What the 'k' steps did, for the final rename or its undoing.
struct BackupSteps {
  bool linked = false;          // the backup's name is a second name of the original
  bool copied = false;          // the backup's name holds a copy of the original, `copy`
  FileStatus copy;
  bool old_set_aside = false;   // an old backup stands under `aside`
  char aside[kOwnNameRoom] = {};
  const char* refusal = nullptr;  // why no backup was made, where errno would not say
  int undo_error = 0;  // why a step could not be undone, where one could not
};

/// True when a step of `steps` could not be undone: an old backup stands
/// under `aside`.
inline bool left_undone(const BackupSteps& steps) { return steps.old_set_aside; }

/// Holds the backup's folder in `place` (the input's own where the two
/// paths share it) and its name `backup` as the folder lists it. Refuses a
/// backup name that is the file's own entry, or a link to the file
/// `before` describes, and one that is the short name of another file's
/// entry (is_old_backup_name). Gives kGoesOn to go on.
RepairResult place_backup(const char* input, const char* backup, const FileStatus& before,
                          RepairPlace& place);

/// True when `listed`, the long name of an entry that the backup's name
/// leads to as a short name, is the name of an old backup of the file
/// listed as `file_name`: that name's stem and "&1A", in any case of its
/// letters. An entry of any other long name is another file's.
bool is_old_backup_name(const char* file_name, const char* listed);

/// How keeping the original as the backup ended.
enum class BackupKept {
  kKept,
  kNameChangedHands,  // the file's name no longer held the file it copied
  kFailed,            // with errno, and `steps.refusal` where errno would not say why
};

/// Gives the original, open as `in`, the backup's name too, so that it
/// stays when the repaired copy takes its own name. An old backup is first
/// set aside, to come back if the run fails. Where files have one name
/// only, the backup is a copy of the original instead, so that the file's
/// name never stands empty, made through `buffers`. Whatever was done
/// where it is not kKept is undone, or is left_undone with
/// `steps.undo_error`.
BackupKept keep_original_as_backup(int in, const FileStatus& before, const RepairPlace& place,
                                   const CopyBuffers& buffers, BackupSteps& steps);

/// Undoes the 'k' steps after a failure: the backup's name gets back what
/// it had. Gives 0, or -1 with errno, also in `steps.undo_error`, when an
/// old backup set aside cannot come back to its name (left_undone).
int undo_backup(const FileStatus& before, const RepairPlace& place, BackupSteps& steps);

/// After the repair took the file's place: removes the old backup set
/// aside, if any. Gives 0, or -1 with errno when it stays under its name of
/// the tool's own.
int remove_set_aside_backup(const RepairPlace& place, const BackupSteps& steps);

/// Writes `copy`, made in the backup's folder, as a copy of the original,
/// open as `in`, byte for byte (copy_as_is, from where the look `first`
/// left `buffers`, every byte it writes from in `sum` where that is not
/// nullptr), with the original's attributes and its modification time: a
/// file of the tool's own, unnamed where the file system allows, on the
/// disk and still open. Gives kKept, kNameChangedHands where the file was
/// cut short meanwhile, or kFailed with errno.
BackupKept write_backup_copy(int in, const FileStatus& before, const CopyBuffers& buffers,
                             const FirstMark& first, ByteSum* sum, NewFile& copy);

/// True when something stands under the backup's name: an old backup, left
/// as it is where the file has no byte to drop, since this run makes none.
bool backup_stands(const RepairPlace& place);

/// The ending of a run whose backup of an unchanged file was not made, as
/// `kept` says (with errno where it failed).
RepairResult backup_not_made(BackupKept kept);

/// With 'k' and no byte to drop, once the change checks have found the file
/// as `copy` was written from it (write_backup_copy): gives the copy the
/// backup's name, and the result says `backup_made`. Not a second name of
/// the file: a change to the one would be a change to the other. An old
/// backup that took the name meanwhile is left as it is, and the copy goes.
RepairResult name_unchanged_backup(const RepairPlace& place, NewFile& copy);
