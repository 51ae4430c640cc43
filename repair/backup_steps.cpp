// The 'k' steps of the repair.
#include "repair/backup_steps.h"

#include <cerrno>
#include <cstring>

#include "fs/spelling.h"
#include "repair/change_check.h"
#include "repair/repair.h"
#include "tempfile/new_file.h"

namespace {

// Where a name is a device's in every folder (Windows's NUL.&1A), no backup
// can have it.
const CallFailure kBackupIsDevice = {nullptr, 0, "the backup's name is a device's, not a file's"};

const char kOthersBackup[] = "the old backup belongs to another user than the file";

const CallFailure kOthersShortName = {nullptr, 0, "the backup's name is another file's short name"};

// In a folder that tells case apart, the system may still lead a name to an
// entry spelt in another case (wine does, where no entry is spelt so): that
// entry is another file's, LETTER.&1A beside letter.txt, and the backup's
// own name cannot be made beside it.
const CallFailure kOtherCasesEntry = {
    nullptr, 0,
    "the backup's name leads to an entry spelt in another case, in a folder that tells case apart"};

// Where the backup's name `name` in `folder` leads, as a short name, to an
// entry listed under another name: sets the place's old backup name to that
// one where it is an old backup of the input, and gives kGoesOn; gives
// kBackupFailed where it is another file's, whose entry is left alone.
RepairResult place_old_backup(const char* input, const char* backup, const OpenFolder& folder,
                              const char* name, RepairPlace& place) {
  HeapBuffer<char> listed;
  if (find_long_name(folder, name, listed) != 0) {
    return ended(RepairEnd::kBackupFailed, {nullptr, errno});
  }
  if (!listed) return ended(RepairEnd::kGoesOn);
  // The input's own long name, in the folder that also holds the backup:
  // the backup's name is made from a folder's name otherwise (v1.0/NOTES),
  // and no old backup is listed under another.
  std::size_t folder_length = folder_part_length(input);
  if (folder_part_length(backup) != folder_length ||
      std::memcmp(backup, input, folder_length) != 0) {
    return ended(RepairEnd::kBackupFailed, kOthersShortName);
  }
  HeapBuffer<char> input_listed;
  if (find_long_name(place.input.folder, place.input.name.get(), input_listed) != 0) {
    return ended(RepairEnd::kBackupFailed, {nullptr, errno});
  }
  const char* file_name = input_listed ? input_listed.get() : place.input.name.get();
  if (!is_old_backup_name(file_name, listed.get())) {
    return ended(RepairEnd::kBackupFailed, kOthersShortName);
  }
  place.old_backup_listed = std::move(listed);
  return ended(RepairEnd::kGoesOn);
}

// Gives 0 when an old backup of the file `file` may give way: a readable
// regular file of the file's own owner that may be removed. Anything else
// under its name stays, and the backup is not made: gives the errno to
// tell why, with `refusal` set where errno would not say.
int why_old_backup_stays(const OpenFolder& folder, const char* name, const FileStatus& file,
                         const char*& refusal) {
  FileStatus entry;
  if (query_entry(folder, name, entry) != 0 || entry.is_link) return EEXIST;
  OpenFile old_backup(open_in_folder(folder, name));
  // Another program that holds it so that it cannot be read (Windows's
  // sharing) holds it: the run says so.
  if (!old_backup.is_open() && means_in_use(errno)) return errno;
  FileStatus status;
  if (!old_backup.is_open() || query_open_file_status(old_backup.fd(), status) != 0 ||
      !status.is_regular) {
    return EEXIST;
  }
  // In a folder that others may write too, another user's file under the
  // name is that user's, whatever its name says; a run as root could
  // remove it.
  if (status.owner != file.owner) {
    refusal = kOthersBackup;
    return EPERM;
  }
  return status.is_read_only ? EACCES : 0;
}

// Moves an old backup out of the way, to a name of the tool's own beside it,
// so that it can come back if the run fails.
int set_old_backup_aside(const RepairPlace& place, const FileStatus& file, BackupSteps& steps) {
  const OpenFolder& folder = place.backup_folder();
  int stays = why_old_backup_stays(folder, place.old_backup_name(), file, steps.refusal);
  if (stays != 0) {
    errno = stays;
    return -1;
  }
  for (unsigned attempt = 0; attempt < kOwnNameAttempts; ++attempt) {
    if (own_name(kBackupSuffix, steps.aside) != 0) return -1;
    if (rename_entry(folder, place.old_backup_name(), folder, steps.aside, RenameMode::kNoReplace) ==
        0) {
      steps.old_set_aside = true;
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// How a call that failed with errno ends the backup's steps.
BackupKept failed_by_errno() {
  return means_changed_hands(errno) ? BackupKept::kNameChangedHands : BackupKept::kFailed;
}

// Where files have one name only: writes the backup as a copy of the
// original, open as `in` (write_backup_copy), and gives it the backup's
// name, an old backup set aside first; the file's own name never stands
// empty. Costs a second copy of the file on such volumes. Gives as
// keep_original_as_backup does, for it to undo the rest; a disk too full
// for the copy changes nothing.
BackupKept copy_original_to_backup(int in, const FileStatus& before, const RepairPlace& place,
                                   const CopyBuffers& buffers, BackupSteps& steps) {
  const OpenFolder& folder = place.backup_folder();
  NewFile copy(folder);
  FirstMark nothing_read;  // the repair's copy is done with the buffers
  nothing_read.at = before.size;
  BackupKept written = write_backup_copy(in, before, buffers, nothing_read, nullptr, copy);
  if (written != BackupKept::kKept) return written;
  FileStatus old;
  if (!steps.old_set_aside && query_entry(folder, place.backup_name(), old) == 0 &&
      set_old_backup_aside(place, before, steps) != 0) {
    return BackupKept::kFailed;
  }
  if (copy.close() != 0) return failed_by_errno();
  if (copy.move_to_free_name(folder, place.backup_name()) != 0) return BackupKept::kFailed;
  steps.copied = true;
  if (query_entry(folder, place.backup_name(), steps.copy) != 0) steps.copy = FileStatus{};
  return BackupKept::kKept;
}

}  // namespace

bool is_old_backup_name(const char* file_name, const char* listed) {
  std::size_t length = std::strlen(file_name);
  HeapBuffer<char> own = allocate<char>(length + kBackupNameRoom);
  if (!own || make_backup_path(file_name, own.get(), length + kBackupNameRoom) != 0) return false;
  std::strcat(own.get(), kBackupSuffix + 1);  // the stem ends in its '.'
  return equal_but_for_ascii_case(own.get(), listed);
}

RepairResult place_backup(const char* input, const char* backup, const FileStatus& before,
                          RepairPlace& place) {
  std::size_t folder_length = folder_part_length(backup);
  const char* name = backup + folder_length;
  if (folder_length != folder_part_length(input) ||
      std::memcmp(backup, input, folder_length) != 0) {
    if (open_folder(backup, folder_length, place.backup.folder) != 0) {
      return ended(RepairEnd::kBackupFailed, {nullptr, errno});
    }
  }
  const OpenFolder& folder = place.backup_folder();
  // An old backup keeps the spelling its folder lists.
  if (find_listed_spelling(folder, name, place.backup.name) != 0) {
    return ended(RepairEnd::kBackupFailed, {nullptr, errno});
  }
  if (place.backup.name && std::strcmp(place.backup.name.get(), name) != 0 &&
      equal_but_for_ascii_case(place.backup.name.get(), name) && folder_tells_case_apart(folder)) {
    return ended(RepairEnd::kBackupFailed, kOtherCasesEntry);
  }
  if (!place.backup.name) {
    place.backup.name = copy_of_start(name, std::strlen(name));
    if (!place.backup.name) return ended(RepairEnd::kBackupFailed, {nullptr, errno});
  }
  if (same_entry(place.target_folder(), place.target_name(), folder, place.backup_name())) {
    return ended(RepairEnd::kOwnBackup);
  }
  FileStatus entry;
  bool found = query_entry(folder, place.backup_name(), entry) == 0;
  if (found && entry.is_device) {
    return ended(RepairEnd::kBackupFailed, kBackupIsDevice);
  }
  if (found) {
    RepairResult old = place_old_backup(input, backup, folder, place.backup_name(), place);
    if (old.end != RepairEnd::kGoesOn) return old;
  }
  if (found && entry.is_link) {
    OpenFile behind(open_in_folder(folder, place.backup_name()));
    FileStatus status;
    if (behind.is_open() && query_open_file_status(behind.fd(), status) == 0 &&
        same_file(status, before)) {
      return ended(RepairEnd::kOwnBackup);
    }
  }
  return ended(RepairEnd::kGoesOn);
}

BackupKept keep_original_as_backup(int in, const FileStatus& before, const RepairPlace& place,
                                   const CopyBuffers& buffers, BackupSteps& steps) {
  const OpenFolder& folder = place.backup_folder();
  if (link_open_file(in, folder, place.backup_name()) == 0) {
    steps.linked = true;
    return BackupKept::kKept;
  }
  int error = errno;
  if (means_changed_hands(error)) return BackupKept::kNameChangedHands;
  if (error == EEXIST) {
    // A run cut short, or a second run at the same time, left the original
    // itself under the backup's name: it is the backup already.
    FileStatus old;
    if (query_entry(folder, place.backup_name(), old) == 0 && !old.is_link &&
        same_file(old, before)) {
      return BackupKept::kKept;
    }
    if (set_old_backup_aside(place, before, steps) != 0) return BackupKept::kFailed;
    if (link_open_file(in, folder, place.backup_name()) == 0) {
      steps.linked = true;
      return BackupKept::kKept;
    }
    error = errno;
    if (means_changed_hands(error)) {
      undo_backup(before, place, steps);
      return BackupKept::kNameChangedHands;
    }
  }
  if (error == ENOTSUP) {
    BackupKept copied = copy_original_to_backup(in, before, place, buffers, steps);
    if (copied != BackupKept::kKept) {
      error = errno;
      undo_backup(before, place, steps);
      errno = error;
    }
    return copied;
  }
  undo_backup(before, place, steps);
  errno = error;
  return BackupKept::kFailed;
}

int undo_backup(const FileStatus& before, const RepairPlace& place, BackupSteps& steps) {
  const OpenFolder& folder = place.backup_folder();
  int error = errno;
  if (steps.copied) {
    // The copy made for the backup goes where it is still the one made.
    FileStatus entry;
    if (query_entry(folder, place.backup_name(), entry) == 0 && !entry.is_link &&
        same_file(entry, steps.copy) && entry.size == steps.copy.size) {
      remove_new_file(folder, place.backup_name());
    }
    steps.copied = false;
  }
  if (steps.linked) {
    // Where the original no longer stands under its own name (another run
    // has put its repair there meanwhile), the backup's name is the only
    // one it has left: it stays, and an old backup stays set aside.
    if (!entry_is_original(place.target_folder(), place.target_name(), before)) {
      if (steps.old_set_aside) steps.undo_error = EEXIST;
      errno = error;
      return 0;
    }
    FileStatus entry;
    if (query_entry(folder, place.backup_name(), entry) == 0 && !entry.is_link &&
        same_file(entry, before)) {
      remove_entry(folder, place.backup_name());
    }
    steps.linked = false;
  }
  if (steps.old_set_aside) {
    if (rename_entry(folder, steps.aside, folder, place.old_backup_name(), RenameMode::kNoReplace) !=
        0) {
      steps.undo_error = errno;
      return -1;
    }
    steps.old_set_aside = false;
  }
  errno = error;
  return 0;
}

int remove_set_aside_backup(const RepairPlace& place, const BackupSteps& steps) {
  if (!steps.old_set_aside) return 0;
  return remove_entry(place.backup_folder(), steps.aside);
}

BackupKept write_backup_copy(int in, const FileStatus& before, const CopyBuffers& buffers,
                             const FirstMark& first, ByteSum* sum, NewFile& copy) {
  if (copy.create(0600, in) != 0) return BackupKept::kFailed;
  std::int64_t written = 0;
  CallFailure failure;
  if (copy_as_is(in, before.size, copy.fd(), buffers, first, written, failure, sum) != 0) {
    errno = failure.error;
    return BackupKept::kFailed;
  }
  if (written != before.size) return BackupKept::kNameChangedHands;  // cut short meanwhile
  // The mark that has the system remove it with the process is taken back
  // only for the attribute copy, which opens it by name, and for its rename.
  FileStatus made;
  AttributeFailure failed;
  if (query_made_file_status(copy.fd(), made) != 0 || copy.keep() != 0 ||
      copy_attributes(in, copy.fd(), made, failed) != 0) {
    return failed_by_errno();
  }
  copy.mark_again();
  if (set_modified_time(copy.fd(), before.modified_ns) != 0 || flush_to_disk(copy.fd()) != 0) {
    return failed_by_errno();
  }
  return BackupKept::kKept;
}

bool backup_stands(const RepairPlace& place) {
  FileStatus old;
  return query_entry(place.backup_folder(), place.backup_name(), old) == 0;
}

RepairResult backup_not_made(BackupKept kept) {
  if (kept == BackupKept::kNameChangedHands) return ended(RepairEnd::kCopyFailed, kChanged);
  return ended(RepairEnd::kBackupFailed, {nullptr, errno});
}

RepairResult name_unchanged_backup(const RepairPlace& place, NewFile& copy) {
  const OpenFolder& folder = place.backup_folder();
  if (copy.close() != 0) return backup_not_made(failed_by_errno());
  if (copy.move_to_free_name(folder, place.backup_name()) != 0) {
    // A name taken meanwhile is an old backup's, which stays; the copy goes.
    if (errno == EEXIST) return ended(RepairEnd::kUnchanged);
    return ended(RepairEnd::kBackupFailed, {nullptr, errno});
  }
  // The backup's name is on the disk with the file's; a folder that cannot
  // be flushed leaves it standing all the same.
  flush_folder(folder);
  RepairResult result = ended(RepairEnd::kUnchanged);
  result.backup_made = true;
  return result;
}
