/*
 * Creates the real engine supervisor from the executor, home directory and status store. It is
 * given a binary lookup backed by the resolver so that it can locate engine binaries.
 */
#include "daemon/engine/factory.hpp"

#include "daemon/engine/real_engine.hpp"
#include "daemon/resolver/real_binary_resolver.hpp"

namespace quarn_daemon {

std::shared_ptr<EngineSupervisor> make_engine_supervisor(boost::asio::any_io_executor executor,
                                                         std::filesystem::path home,
                                                         std::shared_ptr<quarn_status::StatusStore> status) {
  // Every argument is moved, so the caller's copies are left in a moved-from state.
  return real_engine::RealEngineSupervisor::create(std::move(executor), std::move(home), std::move(status),
                                                   resolver::resolving_binary_lookup());
}

}  // namespace quarn_daemon
