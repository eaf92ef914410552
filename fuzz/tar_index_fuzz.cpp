// The tar index pass over arbitrary tar bytes (compressed here, so the fuzzer works on the
// tar structure rather than on DEFLATE).
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "binaries/archive/tar_reader.hpp"
#include "support/gzip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string gz = quarn_test_support::gzip(std::string_view(reinterpret_cast<const char*>(data), size), 1);
  FILE* f = std::tmpfile();
  if (!f) return 0;
  std::fwrite(gz.data(), 1, gz.size(), f);
  std::fflush(f);
  ::lseek(fileno(f), 0, SEEK_SET);
  quarn_binaries::Limits limits = quarn_binaries::Limits::for_compressed_len(gz.size());
  limits.max_total = 16 * 1024 * 1024;
  (void)quarn_binaries::archive::tarread::index(fileno(f), "llama-server", limits, quarn_binaries::CancelFlag(),
                                                quarn_binaries::Probe{});
  std::fclose(f);
  return 0;
}
