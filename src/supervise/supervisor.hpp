#pragma once
// The process supervisor: one engine process per role, started from a ready-made
// spawn spec, watched until healthy, stopped on request, and restarted within a crash
// budget when it dies. Every state it enters is broadcast as a StatusEvent.

#include <cstdint>
#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/broadcast.hpp"
#include "supervise/crash_restart.hpp"
#include "supervise/interfaces.hpp"
#include "supervise/types.hpp"

namespace quarn_supervise::supervisor {

using types::EngineFamily;
using types::Role;
using types::SpawnSpec;
using types::StartOrigin;
using types::StatusEvent;
using types::SupervisorConfig;
using types::SupervisorState;

// How many events a subscriber may fall behind before it is told it lagged.
inline constexpr size_t kEventCapacity = 256;

// Durations the service never changes; tests shrink them.
struct Tuning {
  std::map<EngineFamily, SupervisorConfig> family_configs;  // a family not listed gets the defaults
  crash_restart::Policy crash_policy;
  // How often a run looks at a pending stop while it waits for its child.
  std::chrono::milliseconds stop_tick{100};
  // How much longer a stop waits after its SIGKILL.
  std::chrono::milliseconds kill_wait{1000};
};

class SupervisorInner;

// A cheap shared handle; copies drive the same supervisor.
class Supervisor {
 public:
  Supervisor(boost::asio::any_io_executor executor, std::shared_ptr<interfaces::ProcessSpawner> spawner,
             std::shared_ptr<interfaces::HealthProber> prober, Tuning tuning = {});

  quarn_base::BroadcastReceiver<StatusEvent> subscribe() const;

  // Starts a run for the role unless one is running (then nothing happens and nothing is
  // published). Never fails; only takes the role table briefly, so a caller may hold its
  // own lock around it.
  boost::asio::awaitable<void> start_with_origin(Role role, SpawnSpec spec, StartOrigin origin);

  // Asks the role's run to end and waits for it: SIGTERM, the stop grace, SIGKILL, then at
  // most one more wait. Never fails.
  boost::asio::awaitable<void> stop(Role role);

  // SIGKILL to the role's child if the run of `generation` is still the current one.
  bool force_kill_if_current(Role role, uint64_t generation);

  SupervisorConfig config_for(EngineFamily family) const;

  // The last state set for the role, if it ever had a run.
  std::optional<SupervisorState> state_of(Role role) const;

 private:
  std::shared_ptr<SupervisorInner> inner_;
};

// The text a user start logs when the budget can no longer be refilled.
inline constexpr const char* kBudgetWarning =
    "user start did not refill the crash-restart budget: refill ceiling reached without a stable run";

}  // namespace quarn_supervise::supervisor
