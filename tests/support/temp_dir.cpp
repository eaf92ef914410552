/*
 * Test helpers for the file system and environment. TempDir and EnvGuard undo their changes in
 * their destructors, while the free functions read and write files directly.
 */
#include "support/temp_dir.hpp"

#include <algorithm>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quarn_test_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarn-test-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer itself, so pattern then holds the created path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Uses the error_code overload, so a failed removal is ignored and the destructor does not
  // throw.
  std::filesystem::remove_all(path_, ec);
}

EnvGuard::~EnvGuard() {
  // Restore in reverse so a variable set twice ends at its original value.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void EnvGuard::set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name.c_str());
  // Saves the value current at this call, so each set() adds an entry, and repeated names are
  // kept.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

void write_text(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Checked after writing, so a failure either to open or to write throws.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file_mode(const std::filesystem::path& path, const std::string& content, unsigned mode) {
  write_text(path, content);
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path.string());
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  // A failed stat returns 0, the same as a file whose mode bits are all clear.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> dir_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // An unreadable or missing directory gives an empty list, because the error is ignored.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quarn_test_support
