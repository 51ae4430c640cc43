// The small file-system layer: every file-system call the tool makes goes
// through here, so that a port to another platform adds one file and touches
// no logic. Calls give 0 on success and -1 on failure with errno set, unless
// said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

/// Memory from std::malloc, released with std::free: an allocation that
/// fails gives a null pointer, never an exception or an abort.
struct FreeMemory {
  void operator()(void* bytes) const { std::free(bytes); }
};
template <typename T>
using HeapBuffer = std::unique_ptr<T[], FreeMemory>;
template <typename T>
HeapBuffer<T> allocate(std::size_t count) {
  return HeapBuffer<T>(static_cast<T*>(std::malloc(count * sizeof(T))));
}

/// What the tool needs to know of a file: which file it is, its kind, and
/// the state of its bytes (size and modification time), to tell whether it
/// changed while it was copied.
struct FileStatus {
  std::int64_t size = 0;  // byte count; 0 for a directory
  std::int64_t modified_ns = 0;
  std::uint64_t device = 0;  // with file_number, which file it is
  std::uint64_t file_number = 0;
  bool is_regular = false;
  bool is_directory = false;
  std::uint32_t owner = 0;  // user and group ids, where the platform has them
  std::uint32_t group = 0;
};

/// True when `a` and `b` describe the same file (device and file number).
bool same_file(const FileStatus& a, const FileStatus& b);

/// Status of `path`, links followed. Fails when nothing of that name can be
/// found.
int query_file_status(const char* path, FileStatus& status);

/// Status of the open file `fd`.
int query_open_file_status(int fd, FileStatus& status);

/// Renames `from` to `to`, and fails with EEXIST when `to` already exists.
/// Where a file system refuses the no-replace flag, the fallback never
/// leaves anything of its own under `to`.
int rename_no_replace(const char* from, const char* to);

/// Renames `from` to `to`, replacing whatever `to` names, in one step: `to`
/// names either the old file or the new one at every moment.
int rename_replace(const char* from, const char* to);

/// Gives the open file `fd`, found under the name `existing`, the second
/// name `new_name` (a hard link): the file that was opened, whatever
/// `existing` names by now. Never replaces anything: fails with EEXIST when
/// `new_name` is taken, and with ENOTSUP where the file system gives a file
/// one name only.
int add_second_name(int fd, const char* existing, const char* new_name);

/// Sets `resolved` to the path to which the symbolic link `path` finally
/// leads, in memory from std::malloc for the caller to free, or to nullptr
/// when `path` is no symbolic link. Fails (errno set, `resolved` nullptr)
/// when the link cannot be resolved.
int path_behind_links(const char* path, char*& resolved);

int remove_file(const char* path);

/// Removes `path`, a file that this process created (a NewFile), whatever
/// attributes it has been given since.
int remove_new_file(const char* path);

/// Renames `from`, a file that this process created (a NewFile), to `to`,
/// replacing whatever `to` names in one step, as rename_replace does; a
/// read-only file under `to` is replaced too, since the new file takes its
/// place and its attributes.
int replace_with_new_file(const char* from, const char* to);

/// True when `path` leads to the file that `file` describes (links followed).
bool leads_to_file(const char* path, const FileStatus& file);

/// True when the name `path` is no name of its own but leads to the file
/// that `file` describes: through a symbolic link, or on a file system that
/// ignores the case of names. A hard link is a name of its own, so it is not
/// this.
bool leads_to_same_entry(const char* path, const FileStatus& file);

/// True when the folder `folder` holds an entry spelt exactly `name`.
bool folder_lists_name(const char* folder, const char* name);

/// Length of the folder part of `path`, up to and including its last
/// separator; 0 for a bare name.
std::size_t folder_part_length(const char* path);

/// Room that create_file_beside needs beyond the length of `path`.
constexpr std::size_t kBesideNameRoom = 48;

/// Creates a new file with an unused name in the folder of `path`, open for
/// writing, with permission bits `mode` (less the umask). Gives the
/// descriptor and writes the name into `created` (of `room` bytes, at least
/// the length of `path` plus kBesideNameRoom), or gives -1.
int create_file_beside(const char* path, unsigned mode, char* created, std::size_t room);

/// Creates the file `path`, which must not exist yet, open for writing, with
/// permission bits `mode` (less the umask); fails with EEXIST when the name
/// is taken. create_file_beside picks the names.
int create_new_file(const char* path, unsigned mode);

/// Opens `path` for reading without ever blocking on a FIFO or device. The
/// descriptor stays non-blocking, which changes nothing for a regular file,
/// the only kind the tool reads from.
int open_for_reading(const char* path);

/// Reads up to `size` bytes at `offset`; gives the count, 0 at the end, -1
/// on error.
long read_at(int fd, void* buffer, std::size_t size, std::int64_t offset);

/// Writes all `size` bytes, going on after short writes; a write that takes
/// nothing counts as a full disk (ENOSPC).
int write_all(int fd, const void* buffer, std::size_t size);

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

/// Offsets given to map_for_reading are multiples of this.
std::size_t map_granularity();

/// Maps `length` bytes of the open file `fd` from `offset` for reading, or
/// gives nullptr when the file cannot be mapped.
const unsigned char* map_for_reading(int fd, std::int64_t offset, std::size_t length);

void unmap(const unsigned char* bytes, std::size_t length);

/// Makes the bytes of `to` from `offset` on the same as those of `from` at
/// the same offsets, as many whole clone units of them as fit before `up_to`,
/// by sharing their storage instead of copying it where the file system can
/// (XFS, btrfs). `to` holds exactly `offset` bytes, and `offset` is 0 or what
/// an earlier call gave. Gives the end of the shared bytes, a multiple of
/// map_granularity() (`offset` itself when no whole unit fits, at no cost),
/// and leaves the write position of `to` there. Fails with EOPNOTSUPP where
/// the file system cannot share them, and from then on at once for any file
/// there, so that falling back to a copy costs one failed call.
std::int64_t clone_range(int from, int to, std::int64_t offset, std::int64_t up_to);

/// What run_catching_map_faults gives when a mapped file failed.
constexpr int kMapFault = -2;

/// Gives what `work(context)` gives, or kMapFault with errno EIO when a
/// mapped file could not be read while it ran (a disk error, or bytes cut away by
/// another process), which would otherwise end the process. `work` must own
/// nothing that needs a destructor: it is left where the fault struck.
int run_catching_map_faults(int (*work)(void*), void* context);

/// Starts writing the file's data to the disk without waiting for it, so a
/// later flush_to_disk has less left to wait for. A hint: it may do nothing.
void start_writeback(int fd);

/// Forces the file's data to the disk.
int flush_to_disk(int fd);

/// Forces the folder that holds `path` to the disk, so a rename in it lasts.
/// File systems that cannot do this count as success.
int flush_folder_of(const char* path);

/// Gives the new file `to`, whose identity is `to_now`, what the file `from`
/// has besides its bytes:
/// owner and group, access control list (and none where `from` has none,
/// whatever the folder would hand down), extended attributes, file flags,
/// then the permission bits (set last, since a write or a change of owner
/// clears the set-user-ID bits). An attribute that the file system cannot
/// store, or this process may not set, is left out; at no moment does `to`
/// give its group or anyone else more access than `from` does. Gives -1,
/// with errno and the name of the failed call in `failed_call`, when the
/// owner or group cannot be kept (the file would change hands), or for a
/// failure of another kind (a read error, no memory).
int copy_attributes(int from, int to, const FileStatus& to_now, const char*& failed_call);

int close_file(int fd);

/// Owns an open descriptor and closes it on every path. close() is for the
/// files whose close must be checked.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) close_file(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  /// Takes `fd` in, closing the descriptor held before.
  void reset(int fd) {
    if (fd_ >= 0) close_file(fd_);
    fd_ = fd;
  }
  int close() {
    int result = close_file(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};
