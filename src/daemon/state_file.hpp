#pragma once
// "daemon.json" in the home directory: how a launcher learns where this daemon listens.
// Written once before serving, removed at shutdown only while it still names this process.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fs.hpp"

namespace quarn_daemon::state_file {

inline constexpr std::string_view kFileName = "daemon.json";

struct DaemonStateFile {
  std::optional<uint16_t> port;
  std::optional<std::string> socket_path;
  std::optional<std::string> bind;
  uint32_t pid = 0;
  std::string version;
  uint64_t started_at_ms = 0;

  bool operator==(const DaemonStateFile&) const = default;
};

// Milliseconds since the Unix epoch (0 before it).
uint64_t now_ms();

// Two-space pretty JSON, absent members left out, no final newline.
std::string render(const DaemonStateFile& record);
// Keys in any order, unknown keys ignored, a key twice refused, nothing after the object.
std::expected<DaemonStateFile, std::string> parse(std::string_view text);

// Creates the home directory when missing and replaces "daemon.json" through a temporary
// file named after the record's pid; gives the file's path.
std::expected<std::filesystem::path, quarn_base::IoError> write(const std::filesystem::path& home,
                                                               const DaemonStateFile& record);

struct ReadError {
  bool invalid_data = false;
  quarn_base::IoError io;  // when not invalid data
  std::string parse_message;

  std::string message() const;
};
// No file: nothing.
std::expected<std::optional<DaemonStateFile>, ReadError> read(const std::filesystem::path& home);

// True when it removed the file; false when there was none, it did not parse, or it names
// another process.
std::expected<bool, quarn_base::IoError> remove_if_owned(const std::filesystem::path& home, uint32_t pid);

}  // namespace quarn_daemon::state_file

namespace quarn_daemon {

// Writes the record of the Unix socket transport, logging the outcome.
std::expected<void, quarn_base::IoError> write_state_file_uds(const std::filesystem::path& home,
                                                              const std::string& socket_path_text);

}  // namespace quarn_daemon
