#pragma once
// The rules for entry paths and kept file names, shared by both readers.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "binaries/extract.hpp"

namespace quarn_binaries::archive {

struct NormPath {
  std::vector<std::string> components;
  bool trailing_slash = false;
  bool operator==(const NormPath&) const = default;
};

namespace path {

std::expected<NormPath, std::string> normalize(std::string_view raw, const Limits& limits);
std::expected<void, std::string> check_kept_name(std::string_view name, const Limits& limits);
bool is_sibling_name(std::string_view name);

// The debug-quoted form of raw path bytes, invalid UTF-8 replaced.
std::string quoted(std::string_view raw);
std::string joined(const std::vector<std::string>& components);

}  // namespace path
}  // namespace quarn_binaries::archive
