// The small file-system layer: every file-system call the tool makes goes
// through here, so that a port to another platform adds one file and touches
// no logic. Calls give 0 on success and -1 on failure with errno set, unless
// said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct FileStatus {
  std::int32_t size = 0;  // byte count; 0 for a directory
  bool is_regular = false;
  bool is_directory = false;
};

/// Status of `path`, links followed. Fails when nothing of that name can be
/// found, and with EOVERFLOW when the size does not fit a signed 32-bit count.
int query_file_status(const char* path, FileStatus& status);

/// Renames `from` to `to`, and fails with EEXIST when `to` already exists.
int rename_no_replace(const char* from, const char* to);

/// The form of rename_no_replace for file systems that refuse the no-replace
/// flag: claims `to` with an exclusive create, then renames over that claim.
int rename_over_claimed_name(const char* from, const char* to);

/// Renames `from` to `to`, replacing whatever `to` names.
int rename_replace(const char* from, const char* to);

int remove_file(const char* path);

/// True when `a` and `b` lead to one file: through a link, a hard link, or a
/// file system that ignores the case of names.
bool same_file(const char* a, const char* b);

/// True when the folder `folder` holds an entry spelt exactly `name`.
bool folder_lists_name(const char* folder, const char* name);

/// The folder part of `path` including its last '/', or "" for a bare name.
std::string folder_of(const char* path);

/// Creates a new file with an unused name in the folder of `path`, open for
/// writing, with permission bits `mode` (less the umask). Gives the
/// descriptor and its name, or -1.
int create_file_beside(const char* path, unsigned mode, std::string& created_path);

/// Opens `path` for reading without ever blocking on a FIFO or device.
int open_for_reading(const char* path);

/// True when the open file `fd` is a regular file.
bool is_regular_file(int fd);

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

/// The size of the open file `fd`, or -1.
std::int64_t size_of_open_file(int fd);

/// Offsets given to map_for_reading are multiples of this.
std::size_t map_granularity();

/// Maps `length` bytes of the open file `fd` from `offset` for reading, or
/// gives nullptr when the file cannot be mapped.
const unsigned char* map_for_reading(int fd, std::int64_t offset, std::size_t length);

void unmap(const unsigned char* bytes, std::size_t length);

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

/// Gives `to` the owner, group and permission bits of `from` as far as this
/// process may: owner first, since a change of owner clears set-user-ID bits.
void copy_owner_and_mode(int from, int to);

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
  int close() {
    int result = close_file(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};
