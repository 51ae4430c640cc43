/*
 * Gives a test a file system of a chosen type to work on and takes it down afterwards, and lets it
 * query or change a file's storage state through Linux ioctls. The constructor makes the mount
 * point and hands over to mount_here, which formats an image file and mounts it through a loop
 * device, or mounts a tmpfs without an image. A failed attempt is recorded in mounted_, why_not_
 * and kernel_lacks_it_. The destructor undoes what mounted_ and loop_device_ say was set up.
 */
#include "tests/scratch_mount.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

// Runs a command with its output discarded; true when it ends with status 0.
bool run_quietly(std::vector<std::string> command) {
  // The pointers lead into `command`, taken by value so that its words are writable, as argv
  // wants, and outlive the spawn.
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A tool that asks a question reads end of file here instead of waiting at the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child;
  int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Attaches `image` to a free loop device and gives its path, or "".
std::string attach_loop_device(const std::string& image) {
  std::string command = "losetup -f --show '" + image + "' 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[256] = {};
  bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  // pclose stands first so that it runs even when no line was read; it also reaps the shell.
  if (pclose(pipe) != 0 || !got) return "";
  std::string device = line;
  while (!device.empty() && device.back() == '\n') device.pop_back();
  return device;
}

}  // namespace

// point_ is computed from base_, so base_ must be declared before it in the class.
ScratchMount::ScratchMount(const std::string& type, const std::string& tmpfs_size,
                           const std::string& fuse_options)
    : point_(base_.at("mount")) {
  mkdir(point_.c_str(), 0755);
  mounted_ = mount_here(type, tmpfs_size, fuse_options);
  // A kernel without the feature is no machine that cannot mount.
  if (!mounted_ && !kernel_lacks_it_) why_not_ = "cannot mount " + type + ": " + why_not_;
}

bool ScratchMount::mount_here(const std::string& type, const std::string& tmpfs_size,
                              const std::string& fuse_options) {
  // Checked before any image or loop device is made.
  if (geteuid() != 0) {
    why_not_ = "that needs root";
    return false;
  }
  if (type == "tmpfs") {
    if (run_quietly({"mount", "-t", "tmpfs", "-o", "size=" + tmpfs_size, "tmpfs", point_})) return true;
    why_not_ = "mount -t tmpfs failed";
    return false;
  }
  // Sparse: the image takes only what the file system writes to it. XFS
  // wants at least 300 MB, btrfs 109 MB.
  const std::string image = base_.at("image");
  // truncate needs an existing file, so an empty one is written first.
  base_.write("image", "");
  off_t size = type == "xfs" || type == "btrfs" ? off_t{512} << 20 : off_t{64} << 20;
  if (truncate(image.c_str(), size) != 0) {
    why_not_ = "no image file for the loop mount";
    return false;
  }
  std::vector<std::string> make;
  if (type == "ext4-casefold" && access("/sys/fs/ext4/features/casefold", F_OK) != 0) {
    kernel_lacks_it_ = true;
    why_not_ = "this kernel's ext4 folds no case (it was built without CONFIG_UNICODE)";
    return false;
  }
  if (type == "xfs") {
    // With reflink on, files can share extents, which shared_storage_bytes can then count.
    make = {"mkfs.xfs", "-q", "-f", "-m", "reflink=1", image};
  } else if (type == "ext4-128") {
    // Small inodes keep whole seconds only.
    make = {"mkfs.ext4", "-q", "-F", "-I", "128", image};
  } else if (type == "ext4-casefold") {
    make = {"mkfs.ext4", "-q", "-F", "-O", "casefold", image};
  } else if (type == "btrfs") {
    make = {"mkfs.btrfs", "-q", "-f", image};
  } else if (type == "exfat") {
    make = {"mkfs.exfat", image};
  } else {
    make = {"mkfs." + type, "-q", "-F", image};
  }
  if (!run_quietly(make)) {
    why_not_ = make[0] + " failed or is missing";
    return false;
  }
  if (type == "exfat") {
    // The FUSE driver wants a block device: a loop device of its own.
    loop_device_ = attach_loop_device(image);
    if (loop_device_.empty()) {
      why_not_ = "losetup failed";
      return false;
    }
    std::vector<std::string> mount = {"mount.exfat-fuse", loop_device_, point_};
    // Options go right after the program name: mount.exfat-fuse -o OPTIONS DEVICE FOLDER.
    if (!fuse_options.empty()) mount.insert(mount.begin() + 1, {"-o", fuse_options});
    if (run_quietly(mount)) return true;
    why_not_ = "mount.exfat-fuse failed or is missing";
    return false;
  }
  // mount picks this loop device itself and umount releases it, so loop_device_ stays empty.
  if (run_quietly({"mount", "-o", "loop", image, point_})) return true;
  why_not_ = "mount -o loop failed";
  return false;
}

// Sums the lengths of extents marked shared, asking for up to 64 at a time. With 100 extents, the
// first request maps 64 and the second starts where the 64th ended. An empty file gives 0; a
// failed open or ioctl gives -1, dropping any partial sum.
std::int64_t shared_storage_bytes(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  constexpr unsigned kExtents = 64;
  alignas(struct fiemap) unsigned char request[sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent)];
  std::int64_t shared = 0;
  for (std::uint64_t from = 0;;) {
    std::memset(request, 0, sizeof request);
    auto* map = reinterpret_cast<struct fiemap*>(request);
    map->fm_start = from;
    map->fm_length = FIEMAP_MAX_OFFSET - from;
    // Flushes the file first, so that data not yet allocated on disk shows up as real extents.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kExtents;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      shared = -1;
      break;
    }
    bool last = map->fm_mapped_extents == 0;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const struct fiemap_extent& extent = map->fm_extents[i];
      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) shared += static_cast<std::int64_t>(extent.fe_length);
      from = extent.fe_logical + extent.fe_length;
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) last = true;
    }
    if (last) break;
  }
  close(fd);
  return shared;
}

// The unmount comes first, since a mounted loop device is still in use; members such as base_ go
// only after this body.
ScratchMount::~ScratchMount() {
  if (mounted_) run_quietly({"umount", point_});
  if (!loop_device_.empty()) run_quietly({"losetup", "-d", loop_device_});
}

bool set_file_flag(const std::string& path, long flag, bool on) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  long flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // Only the bits of `flag` change: clearing 2 from 6 leaves 4.
    flags = on ? flags | flag : flags & ~flag;
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}
