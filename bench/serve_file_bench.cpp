// Serves one file over loopback HTTP at every path (Range honoured) until standard input
// closes. Prints the port first. Usage: serve_file_bench FILE [slow|stall]
//   slow:  16 KiB every 100 ms, a slow and steady body
//   stall: 256 KiB, then nothing until the client goes away
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/http_server.hpp"

int main(int argc, char** argv) {
  const std::string pace = argc == 3 ? argv[2] : "";
  if (argc < 2 || argc > 3 || (argc == 3 && pace != "slow" && pace != "stall")) {
    std::fprintf(stderr, "usage: %s FILE [slow|stall]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path file = argv[1];
  quarn_test_support::HttpTestServer server([&](const quarn_test_support::HttpRequest&) {
    quarn_test_support::HttpResponse response;
    response.body_file = file;
    if (pace == "slow") {
      response.pause_after = 16 * 1024;
      response.pause = std::chrono::milliseconds(100);
      response.pauses = 1'000'000;
    } else if (pace == "stall") {
      response.hold_after = 256 * 1024;
    }
    return response;
  });
  std::printf("%u\n", server.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
