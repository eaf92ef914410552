#pragma once
// The install marker ".quarn-install.json": which archive a tree came from and every file
// the extraction wrote, so a later check can tell a complete install from a damaged one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.hpp"

namespace quarn_binaries {

struct MarkerFile {
  std::string name;  // a plain file name inside the tree
  std::uint64_t size = 0;
  bool operator==(const MarkerFile&) const = default;
};

struct Marker {
  std::string archive_sha256;
  std::string version;
  std::string variant;
  std::vector<MarkerFile> files;
  bool operator==(const Marker&) const = default;

  // The marker's pretty JSON (two-space indentation, no final newline).
  std::expected<std::string, quarn_base::IoError> to_json() const;
  // Writes dir/".quarn-install.json" (which must not exist yet) and flushes it and `dir`.
  std::expected<void, quarn_base::IoError> write(const std::filesystem::path& dir) const;
};

inline constexpr std::size_t kMarkerMaxBytes = 1'048'576;

enum class MarkerState { Present, Absent, Invalid };

struct MarkerRead {
  MarkerState state = MarkerState::Absent;
  std::optional<Marker> marker;  // set when Present
};

// Parses marker JSON: all four keys and both file keys required, a key given twice refused,
// unknown keys ignored.
std::optional<Marker> parse_marker(std::string_view text);

// Reads dir/".quarn-install.json" without following a link there: absent when there is no
// such entry; invalid when it is not a regular file, larger than 1 MiB, unreadable or malformed.
MarkerRead read_marker(const std::filesystem::path& dir);

}  // namespace quarn_binaries
