#pragma once
// Builds the service's engine supervisor over a home directory and the status store.

#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/services.hpp"
#include "status/status.hpp"

namespace quarn_daemon {

// The supervisor's own tasks (state forwarding, background deploys, engine runs) run on
// `executor`.
std::shared_ptr<EngineSupervisor> make_engine_supervisor(boost::asio::any_io_executor executor,
                                                         std::filesystem::path home,
                                                         std::shared_ptr<quarn_status::StatusStore> status);

}  // namespace quarn_daemon
