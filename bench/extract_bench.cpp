// Extracts one archive into a fresh staging directory and prints the decompressed output
// rate. Usage: extract_bench (tar.gz|zip) ARCHIVE STAGING BINARY_NAME
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "binaries/extract.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s (tar.gz|zip) ARCHIVE STAGING BINARY_NAME\n", argv[0]);
    return 2;
  }
  const bool zip = std::string(argv[1]) == "zip";
  const std::filesystem::path archive = argv[2], staging = argv[3];
  // The staging directory is wiped and recreated, so every run extracts into an empty directory.
  std::filesystem::remove_all(staging);
  std::filesystem::create_directories(staging);
  // Limits come from the archive's compressed size; file_size throws if the archive path does not
  // exist.
  auto limits = quarn_binaries::Limits::for_compressed_len(std::filesystem::file_size(archive));
  // The clock starts after setup, so only extract_archive is timed.
  auto start = std::chrono::steady_clock::now();
  auto got = quarn_binaries::extract_archive(zip, archive, staging, argv[4], limits, quarn_binaries::CancelFlag());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!got) {
    std::fprintf(stderr, "extraction failed: %s\n", got.error().message().c_str());
    return 1;
  }
  // Decimal megabytes: 250,000,000 bytes in 2.00 s print as 250.0 MB at 125.0 MB/s.
  double mb = static_cast<double>(got->total_bytes) / 1e6;
  std::printf("%.1f MB in %.2f s: %.1f MB/s (both passes, flushed)\n", mb, secs, mb / secs);
  return 0;
}
