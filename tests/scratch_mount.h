// A file system of a chosen kind mounted for one test, for the behaviour that
// differs between file systems (sharing storage between files).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/scratch_dir.h"

class ScratchMount {
 public:
  /// Mounts "xfs" (with shared extents), "ext4", "ext4-128" (inodes of 128
  /// bytes, whose times keep whole seconds), "ext4-casefold" (whose folders
  /// may fold case: set_file_flag's FS_CASEFOLD_FL on an empty one; where
  /// the kernel has no case folding, why_not() says so, and does not begin
  /// "cannot mount"), "btrfs" or "exfat" (through
  /// FUSE: names that ignore case, one name a file, a file number for each
  /// spelling) on a loop file, or "tmpfs" of `tmpfs_size` (as mount's size=
  /// takes it: a small one, to fill up), on a fresh folder; mounted() is
  /// false where this machine cannot, and why_not() says what was missing,
  /// beginning "cannot mount". `fuse_options` go to the FUSE driver's -o
  /// (allow_other,umask=0: every user may work there, and the files are
  /// root's).
  explicit ScratchMount(const std::string& type, const std::string& tmpfs_size = "64m",
                        const std::string& fuse_options = "");
  ~ScratchMount();
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::string& path() const { return point_; }
  std::string at(const std::string& name) const { return point_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const { write_file(at(name), bytes); }
  std::string read(const std::string& name) const { return read_file(at(name)); }
  /// Names in the mounted folder, sorted, "." and ".." left out.
  std::vector<std::string> list() const { return list_folder(point_); }

 private:
  // Mounts on point_; false with why_not_ set when it cannot.
  bool mount_here(const std::string& type, const std::string& tmpfs_size,
                  const std::string& fuse_options);

  ScratchDir base_;  // the image file and the mount point
  std::string point_;
  std::string loop_device_;  // the FUSE driver's own, detached at the end
  bool mounted_ = false;
  bool kernel_lacks_it_ = false;
  std::string why_not_;
};

/// How many bytes of the file at `path` lie in storage shared with another
/// file, or -1 when the file system cannot say.
std::int64_t shared_storage_bytes(const std::string& path);

/// Sets or clears the file flag `flag` (linux/fs.h's FS_*_FL) of the file or
/// folder at `path`; false where the file system cannot.
bool set_file_flag(const std::string& path, long flag, bool on);
