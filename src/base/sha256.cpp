#include "base/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/fd.hpp"

namespace quarn_base {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
  // Digests run on pool threads that live until the process exits, after the library's own
  // clean-up: give back this thread's library state now rather than leave it behind.
  OPENSSL_thread_stop();
}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, digest, &len);
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::expected<std::string, IoError> sha256_file_hex(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(io_error_from_errno());
  Sha256 sha;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = read_some(fd.get(), buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    sha.update(std::string_view(buf.data(), *n));
  }
  return sha.hex();
}

}  // namespace quarn_base
