#pragma once
// What every request handler and the shutdown watcher receive. A copy duplicates the home
// path and shares the three services.

#include <chrono>
#include <filesystem>
#include <memory>

#include "daemon/services.hpp"
#include "status/status.hpp"

namespace quarn_daemon {

struct AppState {
  std::filesystem::path home;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<quarn_status::StatusStore> status;
  std::shared_ptr<EngineSupervisor> engine;
  std::shared_ptr<BinaryResolver> resolver;
};

}  // namespace quarn_daemon
