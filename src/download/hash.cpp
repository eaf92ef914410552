#include "download/hash.hpp"

#include "base/sha256.hpp"
#include "base/text.hpp"

namespace quarn_download::hash {

std::string hex::encode(std::span<const std::uint8_t, 32> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::expected<std::string, quarn_base::IoError> sha256_file(const std::filesystem::path& path) {
  return quarn_base::sha256_file_hex(path);
}

bool digest_matches(std::string_view expected, std::string_view actual) {
  return expected.size() == actual.size() && quarn_base::ascii_lower(expected) == quarn_base::ascii_lower(actual);
}

}  // namespace quarn_download::hash
