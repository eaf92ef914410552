#pragma once
// Builds the service's engine supervisor over a home directory and the status store.

#include <filesystem>
#include <memory>

#include "daemon/engine.hpp"
#include "status/status.hpp"

namespace quarn_daemon {

std::shared_ptr<EngineSupervisor> make_engine_supervisor(std::filesystem::path home,
                                                         std::shared_ptr<quarn_status::StatusStore> status);

}  // namespace quarn_daemon
