#include "daemon/engine_factory.hpp"

namespace quarn_daemon {

namespace {

// Stands in until the process supervisor is wired in: starts are refused, stops succeed.
class PendingEngineSupervisor final : public EngineSupervisor {
 public:
  boost::asio::awaitable<VoidResult> start(quarn_status::Role, StartOrigin) override {
    co_return std::unexpected(std::string("engine supervision is not available in this build"));
  }
  boost::asio::awaitable<VoidResult> stop(quarn_status::Role) override { co_return VoidResult{}; }
};

}  // namespace

std::shared_ptr<EngineSupervisor> make_engine_supervisor(std::filesystem::path,
                                                         std::shared_ptr<quarn_status::StatusStore>) {
  return std::make_shared<PendingEngineSupervisor>();
}

}  // namespace quarn_daemon
