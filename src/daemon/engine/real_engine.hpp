#pragma once
// The engine supervisor: starts a role's engine from its selection, defers a start whose
// executable must first be deployed to a background task, stops engines, and forwards
// every state of the process supervisor into the status store.

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/async_mutex.hpp"
#include "config/config_cache.hpp"
#include "daemon/services.hpp"
#include "daemon/engine/route.hpp"
#include "daemon/engine/spawn_spec.hpp"
#include "status/status.hpp"
#include "supervise/supervisor.hpp"

namespace quarn_daemon::real_engine {

// Moves every supervisor state into the status store until the supervisor's channel
// closes. A burst that leaves it behind skips what it missed and carries on.
boost::asio::awaitable<void> forward_states(quarn_base::BroadcastReceiver<quarn_supervise::types::StatusEvent> rx,
                                           std::shared_ptr<quarn_status::StatusStore> status);

class RealEngineSupervisor final : public EngineSupervisor,
                                   public std::enable_shared_from_this<RealEngineSupervisor> {
 public:
  // A failure-injection hook: a returned text fails the step it guards.
  using Hook = std::function<std::optional<std::string>()>;

  // Over real processes and the loopback health probe.
  static std::shared_ptr<RealEngineSupervisor> create(boost::asio::any_io_executor executor,
                                                      std::filesystem::path home,
                                                      std::shared_ptr<quarn_status::StatusStore> status,
                                                      std::shared_ptr<const BinaryLookup> lookup);

  static std::shared_ptr<RealEngineSupervisor> with_supervisor(boost::asio::any_io_executor executor,
                                                               std::filesystem::path home,
                                                               std::shared_ptr<quarn_status::StatusStore> status,
                                                               quarn_supervise::supervisor::Supervisor supervisor,
                                                               std::shared_ptr<const BinaryLookup> lookup);

  boost::asio::awaitable<VoidResult> start(quarn_status::Role role, StartOrigin origin) override;
  boost::asio::awaitable<VoidResult> stop(quarn_status::Role role) override;

  void set_deploy_failure_hook(Hook hook);
  void set_plan_failure_hook(Hook hook);

  static quarn_status::RoleStatus forwarded_status(const quarn_supervise::types::StatusEvent& event);
  static quarn_status::RoleStatus deploying_status(quarn_status::Role role, const Route& route);

  // Private by intent; public so make_shared can build it.
  RealEngineSupervisor(boost::asio::any_io_executor executor, std::filesystem::path home,
                       std::shared_ptr<quarn_status::StatusStore> status,
                       quarn_supervise::supervisor::Supervisor supervisor,
                       std::shared_ptr<const BinaryLookup> lookup);

 private:
  struct DeployEntry {
    uint64_t generation;
  };

  void spawn_background_deploy(quarn_status::Role role, Route route, StartOrigin origin, uint64_t generation);
  boost::asio::awaitable<void> background_deploy(quarn_status::Role role, Route route, StartOrigin origin,
                                                 uint64_t generation);
  // Builds the spec on the blocking pool; `hook_prefix` names the injected failure.
  boost::asio::awaitable<SpawnSpecResult> build_spec_blocking(quarn_status::Role role, const Route& route, bool defer);
  std::optional<std::string> run_hook(bool deploy) const;

  boost::asio::any_io_executor executor_;
  std::filesystem::path root_;
  quarn_config::ConfigCache config_;
  quarn_supervise::supervisor::Supervisor supervisor_;
  std::shared_ptr<quarn_status::StatusStore> status_;
  std::shared_ptr<const BinaryLookup> lookup_;
  // Pending background deploys, taken before the process supervisor's role table.
  quarn_base::AsyncMutex deploys_mu_;
  std::map<quarn_status::Role, DeployEntry> deploys_;
  std::atomic<uint64_t> deploy_seq_{0};
  std::array<std::atomic<uint64_t>, 2> stop_epoch_{};
  mutable std::mutex hooks_mu_;
  std::shared_ptr<const Hook> deploy_failure_hook_;
  std::shared_ptr<const Hook> plan_failure_hook_;
};

}  // namespace quarn_daemon::real_engine
