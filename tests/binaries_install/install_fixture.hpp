#pragma once
// Release archives with a Mach-O engine executable, the plans that install them, and the
// options that make a download fast in tests.

#include <filesystem>
#include <string>

#include "binaries/install_plan.hpp"
#include "download/types.hpp"

namespace install_test {

struct Release {
  std::string executable;  // the engine binary's bytes
  std::string archive;     // tar.gz or zip bytes
  std::string sha256;
};

// An archive holding "llama-server" (a Mach-O image, self-contained unless told otherwise)
// and "libggml.dylib" inside a top directory.
Release make_release(quarn_binaries::ArchiveFormat format, bool self_contained = true, std::string tag = "v1");

quarn_binaries::InstallPlan plan_for(const Release& release, const std::string& url,
                                     quarn_binaries::ArchiveFormat format = quarn_binaries::ArchiveFormat::TarGz);

// 1 ms backoff, 2 attempts, 1 clean re-download, and a stall limit (30 s) that no loopback
// answer comes near: no test here relies on a stall.
quarn_download::DownloadOptions test_options();

std::string sha256_hex(const std::string& bytes);

}  // namespace install_test
