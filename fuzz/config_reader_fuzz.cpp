// The configuration reader on arbitrary file contents. The first byte picks the file the rest
// is written to in a scratch home: the active inference configuration itself, or one of the two
// legacy files it is migrated from. Reading must never crash, and whatever is read must survive
// a rewrite unchanged: rendered and parsed again it is the same configuration, and a migrated
// file on disk holds exactly it.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fs.hpp"
#include "config/config.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

const fs::path& scratch_home() {
  static const fs::path home = [] {
    auto p = fs::temp_directory_path() / ("quarn-config-fuzz-" + std::to_string(::getpid()));
    std::atexit([] { fs::remove_all(scratch_home()); });
    return p;
  }();
  return home;
}

void check_round_trip(const quarn_config::ActiveInferenceConfig& config) {
  std::string rendered = quarn_config::render(config);
  auto again = quarn_config::parse(rendered);
  check(again.has_value());
  check(*again == config);
  check(quarn_config::render(*again) == rendered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fs::path& home = scratch_home();
  fs::remove_all(home);
  fs::create_directories(home / "config");
  const fs::path files[] = {quarn_config::config_path(home), home / "llm-config.json",
                            home / "config" / "agent_config.json"};
  const fs::path& target = files[data[0] % 3];
  std::ofstream(target, std::ios::binary) << text;

  if (target == files[0]) {
    if (auto parsed = quarn_config::parse(text)) check_round_trip(*parsed);
  }
  auto config = quarn_config::read_or_migrate(home);
  if (!config) {
    check(!config.error().message().empty());
    return 0;
  }
  check_round_trip(*config);
  if (target != files[0] && fs::exists(files[0])) {
    auto written = quarn_base::read_file(files[0]);
    check(written.has_value());
    auto reread = quarn_config::parse(*written);
    check(reread.has_value() && *reread == *config);
  }
  return 0;
}
