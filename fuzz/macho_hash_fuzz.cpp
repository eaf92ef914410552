// The content digest of arbitrary bytes: never a crash; a digest is always 64 lowercase hex
// digits and an error always carries its prefix.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "binaries/macho.hpp"
#include "macho_input_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto digest = quarn_binaries::macho_content_sha256_hex(quarn_fuzz::input_file(data, size));
  if (digest) {
    if (digest->size() != 64 || digest->find_first_not_of("0123456789abcdef") != std::string_view::npos) std::abort();
  } else if (!std::string_view(digest.error()).starts_with("macho-content-hash: ")) {
    std::abort();
  }
  return 0;
}
