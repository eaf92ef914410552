#pragma once
// Whole-file reads and writes, renames and flushes, each reporting the system error it met.
// Every descriptor is opened close-on-exec.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarn_base {

struct IoError {
  int code = 0;        // errno, or 0 when `detail` says what went wrong
  std::string detail;  // a text of our own for failures that are not system errors
  std::string message() const;
  bool not_found() const { return code == ENOENT; }
};

IoError io_error_from_errno();

// Reads a whole regular file; anything else (a FIFO, a device) is refused without waiting.
// With `require_utf8`, content that is not valid UTF-8 is an error ("stream did not contain
// valid UTF-8").
std::expected<std::string, IoError> read_file(const std::filesystem::path& path, bool require_utf8 = false);

// Creates or truncates `path` and writes `content`; with `flush`, flushes it to storage.
std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view content,
                                        bool flush = false);

std::expected<void, IoError> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a directory's entries to storage (after a rename into it).
std::expected<void, IoError> sync_directory(const std::filesystem::path& dir);

// Writes `content` to `temp`, then renames it over `target`, so readers see the old or the
// new file whole. With `flush`, the file and then the target's directory reach storage.
enum class AtomicStep { WriteTemp, Rename, SyncDir };
struct AtomicWriteError {
  AtomicStep step;
  std::filesystem::path path;  // the temporary file for WriteTemp, the target otherwise
  IoError error;
};
std::expected<void, AtomicWriteError> write_atomically(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp,
                                                       std::string_view content, bool flush = false);

}  // namespace quarn_base
