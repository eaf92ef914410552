#pragma once
// The entries both readers list and the plan built from them: what is written where, and
// what each kept link is copied from.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "binaries/extract.hpp"

namespace quarn_binaries::archive {

enum class EntryKind { File, Directory, HardLink, SymLink, ZipSymLink };

struct Entry {
  std::vector<std::string> components;
  EntryKind kind = EntryKind::File;
  uint64_t size = 0;        // File only
  std::string target;       // HardLink and SymLink: the raw target bytes
  uint64_t zip_index = 0;   // ZipSymLink: the central-directory index holding the target
  bool operator==(const Entry&) const = default;
  bool is_link() const {
    return kind == EntryKind::HardLink || kind == EntryKind::SymLink || kind == EntryKind::ZipSymLink;
  }
};

struct Item {
  std::string name;
  size_t entry = 0;  // index into the entry list
  uint64_t size = 0;
};

struct LinkCopy {
  std::string name;
  std::string target;  // name of the kept regular file it copies
  uint64_t size = 0;
};

struct Plan {
  std::vector<std::string> payload_dir;
  std::vector<Item> items;
  std::vector<LinkCopy> link_copies;
};

struct Indexed {
  std::vector<Entry> entries;
  Plan plan;
  uint64_t stream_bytes = 0;            // tar: decompressed stream; zip: sum of declared sizes
  std::vector<uint64_t> declared_sizes; // zip only
  std::vector<uint32_t> zip_crcs;       // zip only: so a second pass proves the data unchanged too
};

// Reads the target of a zip symbolic link, given the entry's central-directory index.
using TargetReader = std::function<std::expected<std::string, ExtractError>(uint64_t zip_index)>;

std::expected<Plan, ExtractError> build_plan(const std::vector<Entry>& entries, std::string_view binary_name,
                                             const Limits& limits, uint64_t stream_bytes,
                                             const TargetReader& read_target);

}  // namespace quarn_binaries::archive
