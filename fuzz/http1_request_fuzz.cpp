// Feeds arbitrary client bytes to a served connection (HTTP/1.1, or HTTP/2 when they begin with
// its preface) and reads whatever comes back: the server must neither crash nor hang.

#include <cstddef>
#include <cstdint>
#include <string>

#include "served_connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_served::serve_bytes(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
