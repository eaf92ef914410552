/*
 * Constructs the real binary resolver over the given home directory and status store, returned as
 * the BinaryResolver interface.
 */
#include "daemon/resolver/factory.hpp"

#include "daemon/resolver/real_binary_resolver.hpp"

namespace quarn_daemon {

std::shared_ptr<BinaryResolver> make_binary_resolver(std::filesystem::path home,
                                                     std::shared_ptr<quarn_status::StatusStore> status) {
  return std::make_shared<resolver::RealBinaryResolver>(std::move(home), std::move(status));
}

}  // namespace quarn_daemon
