// The zip index pass (central directory, classification, plan, verification reads) over
// arbitrary bytes.
#include <cstdint>
#include <cstdio>
#include <unistd.h>

#include "binaries/archive/zip_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::tmpfile();
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fflush(f);
  quarn_binaries::Limits limits = quarn_binaries::Limits::for_compressed_len(size);
  limits.max_total = 16 * 1024 * 1024;
  (void)quarn_binaries::archive::zipread::index(fileno(f), "llama-server", limits, quarn_binaries::CancelFlag(),
                                                quarn_binaries::Probe{});
  std::fclose(f);
  return 0;
}
