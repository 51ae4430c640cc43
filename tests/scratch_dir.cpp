#include "tests/scratch_dir.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "fs/own_name.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
// Read-only files are made writable first: Windows removes no read-only file.
void remove_tree(const std::string& path) {
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error)) {
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, error);
  }
  std::filesystem::remove_all(path, error);
}
#else
// Removes everything in the open folder `folder` and closes it. Works
// relative to the folder, since a tree may be deeper than a path can name,
// and opens each folder to its owner first, since a test may have shut it.
void empty_folder(int folder) {
  DIR* dir = fdopendir(folder);
  if (dir == nullptr) {
    close(folder);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const std::string& name : names) {
    struct stat info;
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      fchmodat(folder, name.c_str(), 0700, 0);
      int inner = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (inner >= 0) empty_folder(inner);
      unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(folder, name.c_str(), 0);
    }
  }
  closedir(dir);
}

void remove_tree(const std::string& path) {
  chmod(path.c_str(), 0700);
  int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (folder >= 0) empty_folder(folder);
  rmdir(path.c_str());
}
#endif

}  // namespace

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(missing)";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

std::vector<std::string> list_folder(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

ScratchDir::ScratchDir() {
  static unsigned made = 0;
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  for (;;) {
    std::filesystem::path folder =
        base / ("zapsub-test-" + std::to_string(process_id()) + "-" + std::to_string(made++));
    // A folder that cannot be made at all leaves the tests to fail on it.
    if (std::filesystem::create_directory(folder, error) || error) {
      path_ = folder.string();
      break;
    }
  }
  // The owner's alone, as a folder of mkdtemp's is: a test that runs the
  // tool as another user opens it on purpose.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, error);
}

ScratchDir::~ScratchDir() { remove_tree(path_); }

void ScratchDir::make_folder(const std::string& name) const {
  std::error_code error;
  std::filesystem::create_directory(at(name), error);
}
