// Feeds arbitrary HTTP/2 frames to a served connection's server session, after the client
// preface and an empty SETTINGS frame so that the input reaches past the handshake: floods,
// broken header blocks, streams left open. The server must neither crash nor hang, and must
// let the connection go once the client has finished.

#include <cstddef>
#include <cstdint>
#include <string>

#include "served_connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0", 24 + 9);
  input.append(reinterpret_cast<const char*>(data), size);
  fuzz_served::serve_bytes(std::move(input));
  return 0;
}
