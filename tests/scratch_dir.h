// A scratch folder for a test, and whole-file reads and writes, for the unit
// tests and the end-to-end ones alike.
#pragma once

#include <string>
#include <vector>

/// The bytes of the file at `path`, or "" when it cannot be read.
std::string read_file(const std::string& path);
/// Writes `bytes` as the whole file at `path`.
void write_file(const std::string& path, const std::string& bytes);

/// Names in the folder at `path`, sorted, "." and ".." left out.
std::vector<std::string> list_folder(const std::string& path);

/// A fresh folder, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const { write_file(at(name), bytes); }
  std::string read(const std::string& name) const { return read_file(at(name)); }
  bool exists(const std::string& name) const;
  /// Names in the folder, sorted, "." and ".." left out.
  std::vector<std::string> list() const;

 private:
  std::string path_;
};
