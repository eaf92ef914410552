#include "download/hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "base/fd.hpp"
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
  quarn_base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(quarn_base::io_error_from_errno());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(quarn_base::IoError{0, "cannot start a SHA-256 digest"});
  }
  std::vector<unsigned char> buf(65'536);
  for (;;) {
    auto n = quarn_base::read_some(fd.get(), buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return hex::encode(digest);
}

bool digest_matches(std::string_view expected, std::string_view actual) {
  return expected.size() == actual.size() && quarn_base::ascii_lower(expected) == quarn_base::ascii_lower(actual);
}

}  // namespace quarn_download::hash
