#pragma once
// What every request handler and the shutdown watcher receive. A copy duplicates the home
// path and shares the three services and the parsed configuration.

#include <chrono>
#include <filesystem>
#include <memory>

#include "config/config_cache.hpp"
#include "daemon/engine.hpp"
#include "status/status.hpp"

namespace quarn_daemon {

struct AppState {
  std::filesystem::path home;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<quarn_status::StatusStore> status;
  std::shared_ptr<EngineSupervisor> engine;
  std::shared_ptr<BinaryResolver> resolver;
  std::shared_ptr<quarn_config::ConfigCache> config = std::make_shared<quarn_config::ConfigCache>();

  // The configuration as it is on disk now (parsed again only when the file changed).
  std::expected<quarn_config::SharedConfig, quarn_config::ConfigError> read_config() const {
    return config->read(home);
  }
};

}  // namespace quarn_daemon
