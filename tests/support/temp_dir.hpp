#pragma once
// Scratch directories and environment overrides for tests; both undo themselves.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn_test_support {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets variables for one scope and restores their previous values afterwards.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  // A value of nullopt unsets the variable.
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Writes a file with exactly these bytes, creating missing parent directories.
void write_text(const std::filesystem::path& path, const std::string& content);
// The file's bytes; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// `write_text`, then the permission bits set to exactly `mode`.
void write_file_mode(const std::filesystem::path& path, const std::string& content, unsigned mode);
// The permission bits of what `path` names (links followed); 0 when it cannot be read.
unsigned file_mode(const std::filesystem::path& path);
// The names in a directory, sorted; none when it cannot be listed.
std::vector<std::string> dir_names(const std::filesystem::path& dir);

}  // namespace quarn_test_support
