// The one owner of a file that the run writes to take another's place: the
// repaired copy, and the result file. It stands above the file-system and
// process layers: it makes the file with the one and has the other remove
// it on an interruption.
#pragma once

#include <utility>

#include "fs/fs.h"
#include "fs/own_name.h"

/// A new file in a folder, to take the place of a file there. It owns its
/// descriptor and its name: it has none while it is written, where the file
/// system allows, so that nothing of it is left if the process dies; it is
/// given one of the tool's own once it is whole; from then on an
/// interruption removes it, and so does its owner's end, unless it has
/// taken its place by then. Each owner guards its own file, so that an
/// interruption removes every one that is live, and takes only its own
/// guard away when it ends.
class NewFile {
 public:
  /// `folder` must outlive the owner.
  explicit NewFile(const OpenFolder& folder) : folder_(folder) {}
  ~NewFile();
  /// Neither copied nor moved: the interruption's list points at its name,
  /// so it stays where it was made, and each one lives in the one scope
  /// that makes, renames or drops it. Its descriptor is an OpenFile, which
  /// moves.
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  /// Creates the file, open for writing, with permission bits `mode` (less
  /// the umask), made as the open file `like` is where a file can be made
  /// so only as it is created (create_new_file); -1 for none. Gives 0, or
  /// -1 with errno.
  int create(unsigned mode, int like = -1);

  int fd() const { return file_.fd(); }

  /// Where the file was made to go with the process (a kill leaves none of
  /// it: mark_for_removal_at_close), makes it stay once closed. Must come
  /// before any open of the file by name; close() calls it too. Gives 0,
  /// or -1 with errno.
  int keep();

  /// Where the file was made to go with the process and keep() let it stay,
  /// for an open of it by name, marks it so again. Where that cannot be, it
  /// stays. Gives 0, or -1 with errno.
  int mark_again();

  /// For a file that is whole and on the disk: gives it a name of the
  /// tool's own with `ending` (kTempEnding, or kExchangeEnding for a file
  /// that is to be exchanged) where it has none yet, then closes the
  /// descriptor, checked. Gives 0, or -1 with errno and the step that
  /// failed in failed_call().
  int close(const char* ending = kTempEnding);

  /// The call, as a report names it, that the last failed create() or
  /// close() failed in: the system's source of random bits for the name
  /// (kRandomSourceCall), "link", "keep" or "close".
  const char* failed_call() const { return failed_call_; }

  /// Renames the closed file over `target` in its folder, replacing whatever
  /// is there in one step; from then on it is no longer this owner's to
  /// remove. Gives 0, or -1 with errno and the file still owned.
  int replace(const char* target);

  /// Exchanges the closed file with `target` in its folder, in one step:
  /// `target` then holds the new file, and the new file's own name whatever
  /// stood under `target`, for the caller to look at before it either
  /// removes it (remove_exchanged) or exchanges the two back
  /// (exchange_back). Gives 0, or -1 with errno (ENOTSUP where the file
  /// system cannot exchange names) and nothing changed.
  int exchange(const char* target);

  /// After exchange: removes the name that now holds what stood under the
  /// target. Gives 0, or -1 with errno and that name left as it is.
  int remove_exchanged();

  /// After exchange: gives `target` back what it held, and the new file its
  /// own name again. Gives 0, or -1 with errno where the names could not be
  /// exchanged, or with EAGAIN where the own name then holds another file
  /// than the new one (another program saved under `target` meanwhile): the
  /// owner then leaves the name alone, since it holds another's file.
  int exchange_back(const char* target);

  /// For a file that is whole: gives it the name `target` in its folder,
  /// as rename_entry does with `mode`, kept open all the while, so that no
  /// other program can hold it meanwhile (where the system marks it to go
  /// with the process, the mark is taken back only for this rename, and
  /// put back where the rename fails). From then on it is no longer this
  /// owner's to remove; hand_over() gives its descriptor. An open that
  /// stops the rename is waited for as rename_open_new_file does where
  /// `wait` is true. Gives 0, or -1 with errno and the step that failed in
  /// failed_call().
  int take_place(const char* target, RenameMode mode, bool wait = true);

  /// After take_place: hands the open file on; this owner holds nothing
  /// after.
  OpenFile hand_over() { return std::move(file_); }

  /// The new file's own name in its folder.
  const char* name() const { return name_; }

  /// Renames the closed file to `name` in `folder`, where nothing has that
  /// name yet; from then on it is no longer this owner's to remove. Gives
  /// 0, or -1 with errno (EEXIST when the name is taken).
  int move_to_free_name(const OpenFolder& folder, const char* name);

 private:
  // Gives the open file a free name of the tool's own, with `link` for a
  // file without one, or by creating it with `mode` and `like`.
  int take_own_name(bool link, unsigned mode, int like, const char* ending = kTempEnding);
  // Takes its file off the interruption's list.
  void unguard();
  // Renames the file, named with kTempEnding, to a free name of the tool's
  // own with kExchangeEnding. With the interruptions held.
  int rename_to_exchange_name();

  const OpenFolder& folder_;
  OpenFile file_{-1};
  char name_[kOwnNameRoom] = {};
  bool named_ = false;  // under name_ in folder_, and not yet in its place
  FileStatus made_;     // which file it is, as it went into an exchange
  bool marked_ = false;  // to be removed by the system at its last close
  bool markable_ = false;  // was so marked as it was made
  int guard_ = -1;       // its place on the interruption's list, while named
  OpenFile held_off_;    // keeps other programs' opens off once it is closed
  const char* failed_call_ = "close";
};
