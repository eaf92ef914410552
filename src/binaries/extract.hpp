#pragma once
// Extraction of a downloaded release archive (tar.gz or zip) into an empty staging
// directory. Archives come from the network, so they are treated as hostile: the whole
// archive is read and planned before anything is written, it is read a second time and
// proved unchanged while the planned files are written, links become copies, and every
// file is created new, without following links, with fixed permission bits.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binaries/cancel.hpp"

namespace quarn_binaries {

// The bounds one archive may reach; derived from its compressed length.
struct Limits {
  uint64_t max_entries;
  uint64_t max_file;
  uint64_t max_total;
  uint64_t ratio_floor;
  uint64_t max_ratio;
  uint64_t max_metadata;
  uint64_t max_path_bytes;
  uint64_t max_path_depth;
  uint64_t max_binary_depth;
  uint64_t max_name_bytes;
  uint64_t max_link_hops;
  uint64_t max_link_target;
  uint64_t max_trailing_zeros;

  static Limits for_compressed_len(uint64_t compressed_len);
};

struct ExtractError {
  enum class Kind { Cancelled, Rejected, NoUsableBinary, Io };
  Kind kind;
  std::string detail;  // empty for Cancelled

  static ExtractError cancelled() { return {Kind::Cancelled, {}}; }
  static ExtractError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
  static ExtractError no_usable_binary(std::string text) { return {Kind::NoUsableBinary, std::move(text)}; }
  static ExtractError io(std::string text) { return {Kind::Io, std::move(text)}; }

  std::string message() const;
};

struct ExtractedFile {
  std::string name;
  uint64_t size = 0;
  bool operator==(const ExtractedFile&) const = default;
};

struct Extracted {
  std::vector<ExtractedFile> files;  // sorted by name, byte order
  std::string payload_dir;           // "" when the executable sits at the archive root
  uint64_t total_bytes = 0;
};

// Observation points for tests; production passes an empty one.
struct Probe {
  std::function<void(int pass)> after_pass;                 // 1 after indexing, 2 after writing
  std::function<void(const std::string& name)> after_flush; // each file flushed to storage
  std::function<void(uint64_t decompressed)> on_growth;     // decompressed byte count grew
};

std::expected<Extracted, ExtractError> extract_archive(bool is_zip, const std::filesystem::path& archive,
                                                       const std::filesystem::path& staging,
                                                       std::string_view binary_name, const Limits& limits,
                                                       const CancelFlag& cancel);

// The same with observation points.
std::expected<Extracted, ExtractError> extract_archive_probed(bool is_zip, const std::filesystem::path& archive,
                                                              const std::filesystem::path& staging,
                                                              std::string_view binary_name, const Limits& limits,
                                                              const CancelFlag& cancel, const Probe& probe);

}  // namespace quarn_binaries
