// A scratch folder for a test, and whole-file reads and writes, for the unit
// tests and the end-to-end ones alike, on every platform: made in the
// system's temporary folder and removed with everything in it at the end,
// read-only files too. Names are given with the platform's own separator,
// as a user would give them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

/// The bytes of the file at `path`, or "(missing)" when it cannot be read,
/// so that a missing file never passes for an empty one.
std::string read_file(const std::string& path);
/// Writes `bytes` as the whole file at `path`.
void write_file(const std::string& path, const std::string& bytes);
/// True when anything stands at `path`, a link that leads nowhere too.
bool file_exists(const std::string& path);

/// Names in the folder at `path`, sorted, "." and ".." left out.
std::vector<std::string> list_folder(const std::string& path);

/// A fresh folder, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  static constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  /// The folder's path, without a separator at the end.
  const std::string& path() const { return path_; }
  /// `name` in the folder; "" gives the folder's path with the separator.
  std::string at(const std::string& name) const { return path_ + kSeparator + name; }
  void write(const std::string& name, const std::string& bytes) const { write_file(at(name), bytes); }
  std::string read(const std::string& name) const { return read_file(at(name)); }
  bool exists(const std::string& name) const { return file_exists(at(name)); }
  void make_folder(const std::string& name) const;
  /// Names in the folder, sorted, "." and ".." left out.
  std::vector<std::string> list() const { return list_folder(path_); }

 private:
  std::string path_;
};
