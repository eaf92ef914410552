#pragma once
// What every request handler and the shutdown watcher receive. A copy duplicates the home
// path and shares the three services and the parsed configuration.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "config/config_cache.hpp"
#include "daemon/services.hpp"
#include "status/status.hpp"

namespace quarn_daemon {

// The last answer to GET /status and what it was made from: while no status was set since and
// the configuration it followed is unchanged, it is the answer again.
struct StatusAnswer {
  std::array<uint64_t, 2> versions{};  // of each role's status, by role index
  quarn_config::SharedConfig config;    // what the idle statuses followed; null when none was idle
  std::string body;
};
using LastStatusAnswer = std::atomic<std::shared_ptr<const StatusAnswer>>;

struct AppState {
  std::filesystem::path home;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<quarn_status::StatusStore> status;
  std::shared_ptr<EngineSupervisor> engine;
  std::shared_ptr<BinaryResolver> resolver;
  std::shared_ptr<quarn_config::ConfigCache> config = std::make_shared<quarn_config::ConfigCache>();
  std::shared_ptr<LastStatusAnswer> last_status_answer = std::make_shared<LastStatusAnswer>();
  // Installs the install route started that have not ended, so that a shutdown can wait for them.
  std::shared_ptr<std::atomic<std::size_t>> installs_running = std::make_shared<std::atomic<std::size_t>>(0);

  // The configuration as it is on disk now (parsed again only when the file changed).
  std::expected<quarn_config::SharedConfig, quarn_config::ConfigError> read_config() const {
    return config->read(home);
  }
};

}  // namespace quarn_daemon
