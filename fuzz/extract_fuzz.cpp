// A whole extraction of arbitrary bytes into a temporary staging directory. The first byte
// picks the format (tar bytes are compressed here). The invariant: an error, or only plain
// files directly inside staging, and nothing anywhere else.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/extract_sandbox.hpp"
#include "support/gzip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool zip = data[0] & 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string archive = zip ? std::string(body) : quarn_test_support::gzip(body, 1);
  quarn_test_support::ExtractSandbox box;
  quarn_binaries::Limits limits = quarn_binaries::Limits::for_compressed_len(archive.size());
  limits.max_total = 16 * 1024 * 1024;
  auto got = box.extract(zip, archive, "llama-server", limits);
  if (!box.stray().empty()) std::abort();
  if (got && box.staged().size() != got->files.size()) std::abort();
  return 0;
}
