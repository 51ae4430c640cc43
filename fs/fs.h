// The file-system layer, the porting contract: every file-system call the
// tool makes goes through here, so that a port to another platform adds
// files and touches no logic. Calls give 0 on success and -1 on failure
// with errno set, unless said otherwise.
//
// It is in three sections: what each platform implements; what a platform
// may leave out, with what its stub must give; and what fs.cpp builds on
// those for every platform. The platform files are cut by the same
// concerns, one file for each, and read side by side:
//   fs_linux_names.cpp     fs_windows_names.cpp     names, this process's number
//   fs_linux_status.cpp    fs_windows_status.cpp    status, folders, listings
//   fs_linux_rename.cpp    fs_windows_rename.cpp    renames, links, new files, removal
//   fs_linux_metadata.cpp  fs_windows_metadata.cpp  what a file has besides its bytes
//   fs_linux_io.cpp        fs_windows_io.cpp        reads, writes, flushes, sharing
// Windows alone has fs_windows_errors.cpp (its system errors as errno
// values), fs_windows.h, what its files share (handle owners, the
// conversion of names), and fs_windows_test_hooks.h, the pure decisions
// of single files that the tests reach: POSIX calls give errno themselves
// and take the bytes of a name as it is.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "fs/heap_buffer.h"


// ==========================================================================
// What each platform implements
// ==========================================================================

// --- Files and their status ------------------------------------------------

/// What the tool needs to know of a file: which file it is, its kind, and
/// the state of its bytes (size and modification time), to tell whether it
/// changed while it was copied.
struct FileStatus {
  std::int64_t size = 0;  // byte count; 0 for a directory
  std::int64_t modified_ns = 0;
  // When the file itself last changed (bytes, times, owner, access): no
  // program can set it back. 0 where the platform does not say.
  std::int64_t changed_ns = 0;
  std::uint64_t device = 0;  // with file_number, which file it is
  std::uint64_t file_number = 0;
  std::uint64_t file_number_high = 0;  // where file numbers have 128 bits (ReFS)
  bool is_regular = false;
  bool is_directory = false;
  bool is_link = false;  // only where the entry itself was asked about
  // A name that the system takes for a device in every folder (Windows's
  // NUL, CON, COM1 and their kin), never a file; never on POSIX systems,
  // where a device is an entry of its folder.
  bool is_device = false;
  // The file refuses to be removed or replaced (Windows's read-only
  // attribute); never on POSIX systems, where that is the folder's to say.
  bool is_read_only = false;
  // User and group ids, where the platform has them; on Windows, `owner`
  // is a digest of the owner's SID in query_open_file_status's status of a
  // file that may read it, and 0 in any other status: only whether two
  // open files have one owner is asked of it.
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
};

int close_file(int fd);

/// Owns an open descriptor and closes it on every path; the owner can be
/// moved and returned, and the last one closes it. close() is for the files
/// whose close must be checked.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() { reset(-1); }
  OpenFile(OpenFile&& other) noexcept : fd_(other.release()) {}
  OpenFile& operator=(OpenFile&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  /// Takes `fd` in, closing the descriptor held before. errno stays as it
  /// was, so that an owner going out of scope on a failure's path never
  /// hides the failure's cause.
  void reset(int fd) {
    if (fd_ >= 0) {
      int error = errno;
      close_file(fd_);
      errno = error;
    }
    fd_ = fd;
  }
  int close() {
    int result = close_file(fd_);
    fd_ = -1;
    return result;
  }
  /// Hands the descriptor on: this owner holds nothing after.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

/// A folder held open: names in it are looked up in this folder, whatever
/// happens meanwhile to the path that led to it. `file` is the platform's
/// hold on it; `path` is the path it was opened by, with its last
/// separator, or empty for the current folder, for the platforms that look
/// names up by path.
struct OpenFolder {
  class OpenFile file;  // "class": windows.h has a function of that name
  HeapBuffer<char> path;

  int fd() const { return file.fd(); }
  bool is_open() const { return file.is_open(); }
};

/// A name in a folder held open: where a file is, decided once.
struct FolderEntry {
  OpenFolder folder;
  HeapBuffer<char> name;
};

/// Status of `path`, links followed. Fails when nothing of that name can be
/// found.
int query_file_status(const char* path, FileStatus& status);

/// Status of the open file `fd`.
int query_open_file_status(int fd, FileStatus& status);

/// Status of the open file `fd` that the tool made itself, for its size and
/// for copy_attributes: which file it is may be left out (Windows, where
/// asking that takes a query of the volume), and so may all that
/// copy_attributes does not ask of it there.
int query_made_file_status(int fd, FileStatus& status);

// --- Names -----------------------------------------------------------------

/// Length of the folder part of `path`, up to and including its last
/// separator; 0 for a bare name.
std::size_t folder_part_length(const char* path);

// --- Folders ---------------------------------------------------------------

/// Opens the folder that the first `length` bytes of `path` name: a folder
/// part as folder_part_length gives it, 0 for the current folder.
int open_folder(const char* path, std::size_t length, OpenFolder& folder);

/// Opens `name` in `folder` for reading, links followed, without ever
/// blocking on a FIFO or device. The descriptor stays non-blocking, which
/// changes nothing for a regular file, the only kind the tool reads from.
/// Where the system lets an open keep writers out (Windows), no other
/// program may write to the file while it is open, and one that writes to
/// it already makes the open fail (means_in_use).
int open_in_folder(const OpenFolder& folder, const char* name);

/// Status of the entry `name` of `folder` itself: a symbolic link is
/// described as one (is_link), not followed.
int query_entry(const OpenFolder& folder, const char* name, FileStatus& status);

/// Size of the entry `name` of `folder` itself, for a file the tool has
/// just put there: nothing else is asked (Windows: no open, no query of the
/// volume).
int query_entry_size(const OpenFolder& folder, const char* name, std::int64_t& size);

/// Opens, as `found`'s folder, the folder in which the open file `fd` lies
/// now, every link on the way resolved, and gives it the file's name there.
/// Fails with ENOENT where the file has no name any more.
int locate_open_file(int fd, FolderEntry& found);

/// Calls `visit(name, context)` for the name of each entry of `folder` but
/// "." and "..", until a call gives true. Fails when the folder cannot be
/// read, also part of the way through: a listing cut short is no listing.
int visit_names(const OpenFolder& folder, bool (*visit)(const char* name, void* context),
                void* context);

// --- Renames, links, new files and removal ---------------------------------

enum class RenameMode {
  kNoReplace,  // fails with EEXIST when the new name is taken
  kReplace,    // replaces whatever has the new name, in one step
};

/// Renames `from` in `from_folder` to `to` in `to_folder`. Without
/// replacing, where a file system refuses the no-replace flag, the fallback
/// never leaves anything of its own under `to`.
int rename_entry(const OpenFolder& from_folder, const char* from, const OpenFolder& to_folder,
                 const char* to, RenameMode mode);

/// Gives the open file `fd` the name `name` in `folder` too (a hard link):
/// the very file that was opened, whatever its other names lead to by now.
/// Never replaces anything: fails with EEXIST when `name` is taken, and with
/// ENOTSUP where the file system gives a file one name only.
int link_open_file(int fd, const OpenFolder& folder, const char* name);

int remove_entry(const OpenFolder& folder, const char* name);

int remove_file(const char* path);

/// Creates `name` in `folder`, open for writing, with permission bits `mode`
/// (less the umask), and `like` as create_unnamed_file takes it; fails with
/// EEXIST when the name is taken, and with ENOTSUP where it cannot be made
/// as `like` is (encrypted). Where the system has locks that every process
/// on the machine sees, the file is locked while it is open
/// (entry_is_locked).
int create_new_file(const OpenFolder& folder, const char* name, unsigned mode, int like = -1);

/// Opens the existing entry `name` of `folder` for writing, to be written
/// anew in place where it cannot be replaced: never created, no link
/// followed. Fails with ELOOP for a link, EISDIR for a folder, EMLINK for a
/// file that has another name too (whose other names would change with
/// it), and EPERM for a file that is not this process's user's own (on
/// Windows, one it may not open for writing).
int open_to_rewrite(const OpenFolder& folder, const char* name);

/// Removes `name` from `folder`: a file that this process created (a
/// NewFile), whatever attributes it has been given since.
int remove_new_file(const OpenFolder& folder, const char* name);

/// Renames `from`, a file that this process created (a NewFile), to `to` in
/// `folder`, replacing whatever `to` names in one step; a read-only file
/// under `to` is replaced too, since the new file takes its place and its
/// attributes, and the old file keeps its own under its other names. Where
/// another program's open of `to` stops the rename (Windows), it is tried
/// again for a short, bounded time, and then fails with EBUSY.
int replace_with_new_file(const OpenFolder& folder, const char* from, const char* to);

/// Renames `from`, a file that this process created (a NewFile) and holds
/// open as `fd`, to `to` in `folder`, as rename_entry does with `mode`, and
/// where the system can through the open file itself (Windows), so that a
/// program that opens it by name (a virus scanner) cannot stop the rename.
/// The file stays open. Where an open of `to` or of the file stops it (a
/// file held open may not be replaced everywhere: wine, older Windows), it
/// is tried again for a short, bounded time where `wait` is true, and then
/// fails with EBUSY.
int rename_open_new_file(int fd, const OpenFolder& folder, const char* from, const char* to,
                         RenameMode mode, bool wait);

// --- Reads, writes and the disk --------------------------------------------

/// Reads up to `size` bytes at `offset`; gives the count, 0 at the end, -1
/// on error.
long read_at(int fd, void* buffer, std::size_t size, std::int64_t offset);

/// A stretch of bytes for write_runs.
struct ByteRun {
  const unsigned char* bytes;
  std::size_t size;
};

/// Most runs that one system call of write_runs takes; more are written in
/// several.
constexpr int kMaxRunsPerWrite = 1024;

/// Writes the runs in their order as one stream, all of them, with the rules
/// of write_all.
int write_runs(int fd, const ByteRun* runs, int count);

/// Writes all `size` bytes at `offset` of the file `fd`, with the rules of
/// write_all; where the file's write position is left is not to be counted
/// on.
int write_all_at(int fd, const void* bytes, std::size_t size, std::int64_t offset);

/// Cuts the open file `fd`, or lengthens it with zeros, to `size` bytes.
int cut_file(int fd, std::int64_t size);

/// Forces the file's data to the disk.
int flush_to_disk(int fd);

// --- What a file has besides its bytes -------------------------------------

/// Gives the open file `fd` the modification time `modified_ns`, on the
/// clock of FileStatus::modified_ns; its other times stay as the system
/// keeps them. For a copy whose writes are done.
int set_modified_time(int fd, std::int64_t modified_ns);

/// What copy_attributes could not give: the call, as the report names it,
/// and, where errno's text would not say why, a reason of its own.
struct AttributeFailure {
  const char* call = nullptr;
  const char* reason = nullptr;
};

/// Gives the new file `to`, whose identity is `to_now`, what the file `from`
/// has besides its bytes:
/// owner and group, access control list (and none where `from` has none,
/// whatever the folder would hand down), extended attributes, file flags,
/// then the permission bits (set last, since a write or a change of owner
/// clears the set-user-ID bits). An attribute that the file system cannot
/// store, or this process may not set, is left out; at no moment does `to`
/// give its group or anyone else more access than `from` does. On Windows:
/// owner and access control list, named streams, compression, creation
/// time and the attributes of basic_info_to_keep. Gives -1, with errno and
/// `failure`, when the owner or group cannot be kept (the file would change
/// hands), or for a failure of another kind (a read error, no memory).
int copy_attributes(int from, int to, const FileStatus& to_now, AttributeFailure& failure);

// ==========================================================================
// What a platform may leave out
// Each call says beside it ("Stub:") what its stub gives where the platform
// has no such thing; the tool then does without it, and loses no byte.
// ==========================================================================

// --- Names -----------------------------------------------------------------

/// Why the system would take `path` for something other than the name of a
/// file or of the folder holding it (on Windows, a stream part after a
/// ':'), or nullptr for a name like any other.
/// Stub: nullptr (every name is a file's).
const char* why_not_a_file_name(const char* path);

/// Length of `path` as the system reads it as a name: on Windows the dots
/// and spaces at its end are no part of the name (LETTER.TXT. is
/// LETTER.TXT), except in a "\\?\" path, which the system takes as it is.
/// Stub: the length of `path`.
std::size_t name_length_as_read(const char* path);

// --- Listings --------------------------------------------------------------

/// How a folder takes two names that differ only in the case of letters, as
/// the system says it.
enum class CaseRule {
  kUnknown,     // the system cannot say
  kFolds,       // one entry, whatever the case
  kTellsApart,  // two entries
};

/// What the system says of `folder`: on Windows its case sensitivity
/// (FileCaseSensitiveInformation, Windows 10 1803 and later; wine refuses
/// the query), on Linux ext4's casefold attribute.
/// Stub: kUnknown (the listing tells, see spelling.h).
CaseRule folder_case_rule(const OpenFolder& folder);

/// Sets `listed` to the name under which `folder` lists the entry that
/// `name` leads to, where `name` is another name of it that the folder
/// does not list (a short 8.3 name: A_LO~RBX.&1A for "A lot of
/// notes.&1A"), and to null where the folder lists `name` itself, in any
/// case of its letters, or the platform has no such names. Fails where
/// nothing has that name. The Linux build reads no short names of a FAT
/// volume, and gives null there too.
/// Stub: 0, with `listed` null (every name a folder finds is one it lists).
int find_long_name(const OpenFolder& folder, const char* name, HeapBuffer<char>& listed);

// --- Folders and new files -------------------------------------------------

/// The name under which `folder` lists the entry that `name` leads to in
/// it, where the system can look that up without listing the folder
/// (Windows: a search for the name itself finds the entry as the folder
/// holds it, the one spelt as `name` first), as `listed`.
/// Fails where it cannot tell (ENOTSUP), and where no such entry is found.
/// Stub: fails with ENOTSUP (the folder is listed instead).
int look_up_listed_name(const OpenFolder& folder, const char* name, HeapBuffer<char>& listed);

/// Creates a file with no name in `folder`, open for writing, with
/// permission bits `mode` (less the umask): nothing of it is left if the
/// process dies before link_open_file names it. Fails with ENOTSUP where
/// the file system has no such files. `like`, where it is not -1, is the
/// open file whose place it is to take: what a file can be given only as it
/// is created (Windows's encryption) it is given of that file's.
/// Stub: fails with ENOTSUP (a named new file is made instead).
int create_unnamed_file(const OpenFolder& folder, unsigned mode, int like = -1);

/// True when `folder` takes new entries but lets none go (Linux's
/// append-only attribute): no file in it can be replaced, and a file made
/// there could never be removed. False where the platform has no such
/// folders, or cannot tell.
/// Stub: false.
bool folder_is_append_only(const OpenFolder& folder);

/// Forces the folder itself to the disk, so that a rename in it lasts. File
/// systems that cannot do this count as success.
/// Stub: 0.
int flush_folder(const OpenFolder& folder);

/// Marks the file `fd`, which create_new_file made, to be removed by the
/// system once its last handle closes, also when the process is killed, so
/// that no part of a copy is left behind (Windows's delete disposition,
/// which can be taken back, unlike a delete on close). Fails where the
/// system or the volume cannot; the file is then a file like any other.
/// Stub: fails with ENOTSUP (a kill may leave the named file).
int mark_for_removal_at_close(int fd);

/// Takes back the mark of mark_for_removal_at_close, and checks that the
/// file waits for its removal no more. Must come before the file is opened
/// by name anywhere, which the mark refuses, and before it takes another's
/// place, where the mark would remove it. Fails, the mark maybe still set,
/// where it cannot be taken back.
/// Stub: 0.
int unmark_removal_at_close(int fd);

// --- Files that ended runs left ------------------------------------------

/// True when the entry `name` of `folder` itself is a regular file of that
/// one name, no link, that this process's user owns, or any such file on
/// a volume that records no owners (FAT, exFAT); false where it cannot
/// tell.
/// Stub: false (no file is taken for the user's: none is removed).
bool entry_is_users_own_file(const OpenFolder& folder, const char* name);

/// True when other machines may work in `folder` too, or it cannot be
/// told (NFS, SMB, a FUSE file system with no disk of its own, such as
/// sshfs; any file system not known to keep its files on this machine):
/// a process number found there may be a process of another machine's.
/// A local folder that this machine lends to others (an NFS or Samba
/// export) cannot be told from any other.
/// Stub: true (every folder may be another machine's too: none is swept).
bool folder_may_be_shared_by_machines(const OpenFolder& folder);

/// True when some process holds a lock on the entry `name` of `folder`, as
/// create_new_file takes one, whether or not this process can see that
/// process; false where none does, or the system cannot tell.
/// Stub: false.
bool entry_is_locked(const OpenFolder& folder, const char* name);

// --- Other programs --------------------------------------------------------

/// Exchanges the entries `a` and `b` of `folder` in one step: each name
/// then holds what the other held, and neither stands empty at any moment.
/// Fails with ENOTSUP where the file system cannot (NFS, SMB, most FUSE file
/// systems, Windows), or either name is missing (ENOENT).
/// Stub: fails with ENOTSUP (one rename replaces the file).
int exchange_entries(const OpenFolder& folder, const char* a, const char* b);

/// False where exchange_entries fails whatever the file system (the
/// platform has no such rename), so that nothing is made ready for it.
/// Stub: false.
bool may_exchange_entries();

/// Gives 0 unless another program holds the file `name` of `folder` open so
/// that no rename may take or give up any of its names (Windows's opens
/// without delete sharing): then -1 with EBUSY, once such a hold has
/// lasted a short, bounded time. A step that cannot be undone while the
/// file is held so is not begun.
/// Stub: 0 (no open stops another program).
int wait_until_replaceable(const OpenFolder& folder, const char* name);

/// True when a call that failed with `error` was stopped by another
/// program that has the file open (Windows's sharing rules); never on
/// POSIX systems, where an open stops no other program.
/// Stub: false.
bool means_in_use(int error);

/// True when a call that failed with `error` found that a name it was
/// given no longer leads to the file that it was to work on (Windows, where
/// links and streams are made by name); never on POSIX systems, where the
/// calls work on the open file itself.
/// Stub: false (the calls work on the open file).
bool means_changed_hands(int error);

/// Asks the system to tell when another program opens the file `fd`, open
/// for reading, to write to it or cuts it short (a read lease), so that a
/// change made while the copy runs is seen whatever the file's times say.
/// Fails with EAGAIN where another program has the file open for writing
/// already or mapped writable, and with another errno where the process may
/// not take a lease on it or the file system has none: the caller must then
/// watch the file's bytes instead.
/// Stub: -1 with ENOTSUP (the bytes are compared instead).
int watch_for_writers(int fd);

/// True when, since watch_for_writers, another program has asked to write
/// to the file `fd` or to cut it short.
/// Stub: false.
bool writers_came(int fd);

/// For a file on which watch_for_writers gives no lease: true when another
/// process that this one may inspect (Linux's /proc: the user's own, every
/// one for root) holds the file open as `fd` is, the same device and file
/// number, open for writing or mapped shared and writable. Processes it may
/// not inspect, and other machines, are not seen.
/// Stub: false (none is seen; the bytes are compared).
bool writers_seen(int fd);

/// Keeps other programs from opening the file `fd`, which this process
/// created, by name while `holder` holds it, once `fd` itself is closed:
/// a virus scanner that opens each new file, letting others only read it,
/// would stop its rename and its removal. The tool's own renames and its
/// removal of the file go on meanwhile. Where an open stops no other
/// program (POSIX systems), it gives 0 and holds nothing; where it cannot,
/// it fails and holds nothing.
/// Stub: 0, holding nothing.
int hold_off_other_openers(int fd, class OpenFile& holder);

/// Keeps other runs of the tool off the open file `fd` while this one works
/// on it: an advisory lock, which no other program needs to know of, held
/// by `holder` until it goes, also where `fd` is closed before. Fails with
/// EWOULDBLOCK when another run holds it, and with errno where the hold
/// cannot be kept. Where the file system has no
/// such locks, or the platform none apart from the file's own sharing, it
/// gives 0 and holds nothing.
/// Stub: 0, holding nothing.
int hold_against_other_runs(int fd, class OpenFile& holder);

// --- Faster copies ---------------------------------------------------------

/// A write of `size` bytes of `bytes` at `offset` of the file `fd` that the
/// system does while the caller gets the next bytes ready, where it can;
/// where the file's write position is left is not to be counted on. The
/// bytes stay as they are, and the record where it is, until finish_write
/// has given the write's result; until then nothing but other background
/// writes is to read or write the file `fd`.
struct BackgroundWrite {
  int fd = -1;
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  std::int64_t offset = 0;
  // The file layer's own: whether the write is going on, the errno it
  // ended with, and the system's record of it, which the system finds by
  // its place: a record is never copied.
  bool running = false;
  int error = 0;
  alignas(16) unsigned char system_record[256] = {};

  BackgroundWrite() = default;
  BackgroundWrite(const BackgroundWrite&) = delete;
  BackgroundWrite& operator=(const BackgroundWrite&) = delete;
};

/// Starts the write that `write` describes, or makes it at once where
/// nothing can write in the background (finish_write then gives its
/// result). Fails only when it could not start at all.
/// Stub: the write made at once.
int start_write(BackgroundWrite& write);

/// Waits for a write that start_write started; 0 when all its bytes were
/// written, with the rules of write_all, and also for a write never started.
/// Stub: the result of the write made at once.
int finish_write(BackgroundWrite& write);

/// The system's page: a clone shares whole multiples of it.
/// Stub: 4096 (only clone_range, a stub too, asks it).
std::size_t page_size();

/// Makes the bytes of `to` from `offset` on the same as those of `from` at
/// the same offsets, as many whole clone units of them as fit before `up_to`,
/// by sharing their storage instead of copying it where the file system can
/// (XFS, btrfs). `to` holds exactly `offset` bytes, and `offset` is 0 or what
/// an earlier call gave. Gives the end of the shared bytes, a multiple of
/// page_size() (`offset` itself when no whole unit fits, at no cost),
/// and leaves the write position of `to` there. Fails with EOPNOTSUPP where
/// the file system cannot share them, and from then on at once for any file
/// there, so that falling back to a copy costs one failed call.
/// Stub: fails with EOPNOTSUPP (the bytes are copied).
std::int64_t clone_range(int from, int to, std::int64_t offset, std::int64_t up_to);

/// How far from `from` the file `fd` holds no byte `byte`, looked for by
/// reading the `pieces` pieces of `piece_size` bytes at `buffer` all at
/// once, as many as the machine has processors for: where a stretch is
/// shared rather than copied, the look for its end is all the copy does,
/// and one reader cannot keep up with what memory gives. Gives `to` where
/// no such byte stands before it; otherwise an offset at or before the
/// first one, or at or before where the file ends or a read fails, from
/// where the caller reads on and sees for itself.
/// Stub: `from` (the caller reads on itself).
std::int64_t scan_for_byte(int fd, unsigned char byte, std::int64_t from, std::int64_t to,
                           unsigned char* buffer, std::size_t piece_size, std::size_t pieces);

/// Starts writing the file's data to the disk without waiting for it, so a
/// later flush_to_disk has less left to wait for. A hint: it may do nothing.
/// Stub: nothing.
void start_writeback(int fd);

/// Gives the new, still empty file `to` the file flags of `from` that can be
/// set only while a file is empty (btrfs's no copy-on-write), where the file
/// system has them.
/// Stub: nothing.
void copy_empty_file_flags(int from, int to);

// ==========================================================================
// Built on the rest, the same on every platform (fs.cpp)
// ==========================================================================

/// True when `a` and `b` describe the same file (device and file number).
bool same_file(const FileStatus& a, const FileStatus& b);

/// True when `path` leads to the file that `file` describes (links followed).
bool leads_to_file(const char* path, const FileStatus& file);

/// Opens the folder part of `path` as `found`'s folder, and gives it the
/// rest of `path` as its name.
int open_folder_of(const char* path, FolderEntry& found);

/// Writes all `size` bytes, going on after short writes; a write that takes
/// nothing counts as a full disk (ENOSPC).
int write_all(int fd, const void* buffer, std::size_t size);
