/*
 * Thin wrappers: the file digest comes from the base SHA-256 helper, and pins compare without
 * regard to case.
 */
#include "download/hash.hpp"

#include "base/sha256.hpp"
#include "base/text.hpp"

namespace quarn_download::hash {

std::expected<std::string, quarn_base::IoError> sha256_file(const std::filesystem::path& path) {
  return quarn_base::sha256_file_hex(path);
}

bool digest_matches(std::string_view expected, std::string_view actual) {
  // The length is checked first, so strings of unequal size are never lowercased.
  return expected.size() == actual.size() && quarn_base::ascii_lower(expected) == quarn_base::ascii_lower(actual);
}

}  // namespace quarn_download::hash
