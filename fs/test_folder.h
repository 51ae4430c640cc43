// A fresh folder for the file-system layer's tests, on every platform: made
// in the system's temporary folder, removed with everything in it at the
// end, read-only files too. Names are given with the platform's own
// separator, as a user would give them.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "fs/fs.h"
#include "fs/own_name.h"

class TestFolder {
 public:
  static constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

  TestFolder() {
    static unsigned made = 0;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    std::error_code error;
    for (;;) {
      std::filesystem::path folder =
          base / ("zapsub-fs-" + std::to_string(process_id()) + "-" + std::to_string(made++));
      // A folder that cannot be made at all leaves the tests to fail on it.
      if (std::filesystem::create_directory(folder, error) || error) {
        path_ = folder.string();
        break;
      }
    }
  }
  ~TestFolder() {
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, error)) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add, error);
    }
    std::filesystem::remove_all(path_, error);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  /// The folder's path, without a separator at the end.
  const std::string& path() const { return path_; }
  /// `name` in the folder; "" gives the folder's path with the separator.
  std::string at(const std::string& name) const {
    return path_ + kSeparator + name;
  }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(at(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  /// The bytes of `name`, or "(missing)".
  std::string read(const std::string& name) const { return read_file(at(name)); }
  /// The bytes of the file at `path`, or "(missing)".
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "(missing)";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static bool file_exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
  }
  bool exists(const std::string& name) const { return file_exists(at(name)); }
  void make_folder(const std::string& name) const {
    std::error_code error;
    std::filesystem::create_directory(at(name), error);
  }

 private:
  std::string path_;
};

/// A fresh folder, held open as the repair holds its folders.
struct HeldFolder {
  TestFolder files;
  OpenFolder folder;
  HeldFolder() {
    std::string path = files.at("");
    open_folder(path.c_str(), path.size(), folder);
  }
};
