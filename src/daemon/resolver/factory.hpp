#pragma once
// Builds the service's binary resolver over a home directory and the status store.

#include <filesystem>
#include <memory>

#include "daemon/services.hpp"
#include "status/status.hpp"

namespace quarn_daemon {

std::shared_ptr<BinaryResolver> make_binary_resolver(std::filesystem::path home,
                                                     std::shared_ptr<quarn_status::StatusStore> status);

}  // namespace quarn_daemon
