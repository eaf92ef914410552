// Serves one file over loopback HTTP at every path (Range honoured) until standard input
// closes. Prints the port first. Usage: serve_file_bench FILE
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/http_server.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const std::filesystem::path file = argv[1];
  quarn_test_support::HttpTestServer server([&](const quarn_test_support::HttpRequest&) {
    quarn_test_support::HttpResponse response;
    response.body_file = file;
    return response;
  });
  std::printf("%u\n", server.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
