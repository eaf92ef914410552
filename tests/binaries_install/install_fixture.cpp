/*
 * Builds a test release: a Mach-O executable and a library packed as tar.gz or zip under one top
 * directory, plus the archive's SHA-256. It also builds an install plan that points at the
 * release, and download options with 1 ms retry waits. plan_for copies the digest from the
 * Release, so a plan only verifies when the server sends exactly that archive.
 */
#include "install_fixture.hpp"

#include "base/sha256.hpp"
#include "support/gzip.hpp"
#include "support/macho_builder.hpp"
#include "support/tar_writer.hpp"
#include "support/zip_writer.hpp"

namespace install_test {

using quarn_binaries::ArchiveFormat;

std::string sha256_hex(const std::string& bytes) {
  quarn_base::Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

Release make_release(ArchiveFormat format, bool self_contained, std::string tag) {
  quarn_test_support::MachOBuilder builder;
  // A self-contained image loads only a system library. Otherwise it loads libggml through @rpath,
  // which the pipeline tests treat as a tree needing libraries from outside itself.
  builder.dylib(self_contained ? "/usr/lib/libSystem.B.dylib" : "@rpath/libggml.dylib");
  // The tag goes into the image bytes, so releases with different tags differ in archive and
  // digest.
  builder.data(4096, "engine " + tag);
  Release r;
  r.executable = builder.build();
  const std::string lib = "library " + tag;
  if (format == ArchiveFormat::Zip) {
    quarn_test_support::ZipWriter zip;
    zip.file("llama-b1/llama-server", r.executable).file("llama-b1/libggml.dylib", lib);
    r.archive = zip.bytes();
  } else {
    quarn_test_support::TarWriter tar;
    tar.dir("llama-b1/").file("llama-b1/llama-server", r.executable, 0755).file("llama-b1/libggml.dylib", lib);
    r.archive = quarn_test_support::gzip(tar.end().bytes());
  }
  r.sha256 = sha256_hex(r.archive);
  return r;
}

quarn_binaries::InstallPlan plan_for(const Release& release, const std::string& url, ArchiveFormat format) {
  quarn_binaries::InstallPlan plan;
  plan.version = "b1";
  plan.variant_id = "metal";
  plan.url = url;
  plan.sha256 = release.sha256;
  plan.binary_name = "llama-server";
  plan.archive_name = format == ArchiveFormat::Zip ? "llama.zip" : "llama.tar.gz";
  plan.engine = quarn_binaries::EngineFamily::LlamaCpp;
  plan.format = format;
  return plan;
}

namespace {
std::chrono::nanoseconds one_ms(std::uint32_t) { return std::chrono::milliseconds(1); }
}  // namespace

quarn_download::DownloadOptions test_options() {
  quarn_download::DownloadOptions options;
  options.stall = std::chrono::seconds(30);
  options.backoff = &one_ms;
  options.max_retries = 2;
  options.hash_mismatch_retries = 1;
  return options;
}

}  // namespace install_test
