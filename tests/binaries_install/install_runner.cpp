// Installs one release into an engine root and prints the outcome; with a hold point it
// prints "HOLD" there and waits to be killed.
//
//   install_runner ROOT URL SHA256 tar.gz|zip [none|download|staging|publish]

#include <unistd.h>

#include <cstdio>
#include <string>

#include "binaries_install/pipeline.hpp"
#include "install_fixture.hpp"
#include "support/async_run.hpp"

namespace {

void hold() {
  std::printf("HOLD\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  std::string hold_at = argc > 5 ? argv[5] : "none";
  auto format = std::string(argv[4]) == "zip" ? quarn_binaries::ArchiveFormat::Zip : quarn_binaries::ArchiveFormat::TarGz;
  install_test::Release release;
  release.sha256 = argv[3];
  auto plan = install_test::plan_for(release, argv[2], format);
  quarn_binaries_install::Seams seams;
  if (hold_at == "staging") seams.staging_created = [](const std::filesystem::path&) { hold(); };
  if (hold_at == "publish") seams.after_publish = [](const std::filesystem::path&) { hold(); };
  auto result = quarn_test_support::run_async(quarn_binaries_install::execute_with_options(
      install_test::test_options(), plan, argv[1], quarn_binaries::CancelFlag{}, std::move(seams)));
  if (result) {
    std::printf("OK already=%d\n", result->already_present ? 1 : 0);
  } else {
    std::printf("FAIL %s\n", result.error().text().c_str());
  }
  return result ? 0 : 1;
}
