// Installs one tar.gz release from a URL into a fresh engine root with the production
// pipeline (download, digest, extraction, record, marker, checks, publish) and prints the
// time it took. Usage: install_bench URL SHA256 ROOT BINARY_NAME
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "binaries_install/pipeline.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL SHA256 ROOT BINARY_NAME\n", argv[0]);
    return 2;
  }
  quarn_binaries::InstallPlan plan;
  plan.version = "bench";
  plan.variant_id = "cpu";
  plan.url = argv[1];
  plan.sha256 = argv[2];
  plan.binary_name = argv[4];
  plan.archive_name = "release.tar.gz";
  plan.engine = quarn_binaries::EngineFamily::Mlx;
  plan.format = quarn_binaries::ArchiveFormat::TarGz;
  std::filesystem::remove_all(argv[3]);

  boost::asio::io_context ctx;
  std::optional<std::expected<quarn_binaries_install::Installed, quarn_binaries_install::InstallFailure>> result;
  auto start = std::chrono::steady_clock::now();
  boost::asio::co_spawn(ctx,
                        quarn_binaries_install::execute_with_options(quarn_download::DownloadOptions::production(),
                                                                     plan, argv[3], quarn_binaries::CancelFlag{}),
                        [&](std::exception_ptr e, auto r) {
                          if (!e) result.emplace(std::move(r));
                        });
  ctx.run();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result || !*result) {
    std::fprintf(stderr, "install failed: %s\n", result ? (*result).error().text().c_str() : "exception");
    return 1;
  }
  std::printf("%.3f\n", secs);
  return 0;
}
