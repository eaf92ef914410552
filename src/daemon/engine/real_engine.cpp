/*
 * Starts and stops a local engine for each role and mirrors the process supervisor's states into
 * the status store. `start` reads the config, resolves the role's route, rejects anything that is
 * not a valid local engine, and builds a spawn spec with `defer` set. If the shipped executable
 * must be deployed first, `start` records a `DeployEntry` with a fresh generation and hands the
 * work to `background_deploy`. That task builds the spec again without `defer` and then starts the
 * supervisor or publishes a needs-action status. `stop` bumps a per-role epoch and drops any
 * pending deploy before stopping the supervisor. `deploys_mu_` guards `deploys_`, and the epoch
 * and generation let late work notice that it was superseded.
 */
#include "daemon/engine/real_engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "daemon/engine/errors.hpp"
#include "supervise/health_prober.hpp"
#include "supervise/process.hpp"

namespace quarn_daemon::real_engine {

namespace asio = boost::asio;
namespace st = quarn_status;
namespace sv = quarn_supervise::types;

namespace {

constexpr std::string_view kTarget = "quarn_daemon::real_engine";

// Empty for a missing port or one outside 0..65535. For example, 70000 gives nullopt and 8080
// gives 8080, so an idle status never carries an unrepresentable port.
std::optional<uint16_t> port_in_range(std::optional<int64_t> port) {
  if (!port || *port < 0 || *port > 65535) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

// Builds an idle supervisor event so that a stop or an abandoned start reports through the same
// `forwarded_status` mapping as real supervisor events.
sv::StatusEvent idle_event(st::Role role, std::optional<std::string> engine_id, std::optional<std::string> model_id,
                           std::optional<int64_t> port) {
  sv::StatusEvent e;
  e.engine_id = std::move(engine_id);
  e.model_id = std::move(model_id);
  e.state = sv::SupervisorState::idle();
  e.port = port_in_range(port);
  e.role = role;
  return e;
}

}  // namespace

asio::awaitable<void> forward_states(quarn_base::BroadcastReceiver<sv::StatusEvent> rx,
                                     std::shared_ptr<st::StatusStore> status) {
  for (;;) {
    auto next = co_await rx.recv();
    if (next) {
      status->set_status(RealEngineSupervisor::forwarded_status(*next));
      continue;
    }
    // Any error other than Closed loops back to receive again.
    if (next.error().kind == quarn_base::RecvErrorKind::Closed) co_return;
    // Lagged: the next receive continues with the oldest event still held.
  }
}

// A null lookup falls back to the lookup that never finds a binary, so `lookup_` is never null and
// `build_spec_blocking` can dereference it.
RealEngineSupervisor::RealEngineSupervisor(asio::any_io_executor executor, std::filesystem::path home,
                                           std::shared_ptr<st::StatusStore> status,
                                           quarn_supervise::supervisor::Supervisor supervisor,
                                           std::shared_ptr<const BinaryLookup> lookup)
    : executor_(std::move(executor)),
      root_(std::move(home)),
      supervisor_(std::move(supervisor)),
      status_(std::move(status)),
      lookup_(lookup ? std::move(lookup) : unavailable_binary_lookup()) {}

std::shared_ptr<RealEngineSupervisor> RealEngineSupervisor::create(asio::any_io_executor executor,
                                                                   std::filesystem::path home,
                                                                   std::shared_ptr<st::StatusStore> status,
                                                                   std::shared_ptr<const BinaryLookup> lookup) {
  auto spawner = std::make_shared<quarn_supervise::process::AsyncProcessSpawner>(executor);
  auto prober = std::make_shared<quarn_supervise::health_prober::HttpHealthProber>();
  quarn_supervise::supervisor::Supervisor supervisor(executor, std::move(spawner), std::move(prober));
  return with_supervisor(std::move(executor), std::move(home), std::move(status), std::move(supervisor),
                         std::move(lookup));
}

std::shared_ptr<RealEngineSupervisor> RealEngineSupervisor::with_supervisor(
    asio::any_io_executor executor, std::filesystem::path home, std::shared_ptr<st::StatusStore> status,
    quarn_supervise::supervisor::Supervisor supervisor, std::shared_ptr<const BinaryLookup> lookup) {
  // The subscription is taken before the supervisor is moved into the new object, so the
  // forwarding task sees events from the first start on. The task owns only the receiver and the
  // store and ends when the supervisor's channel closes.
  auto rx = supervisor.subscribe();
  asio::co_spawn(executor, forward_states(std::move(rx), status), asio::detached);
  return std::make_shared<RealEngineSupervisor>(std::move(executor), std::move(home), std::move(status),
                                                std::move(supervisor), std::move(lookup));
}

void RealEngineSupervisor::set_deploy_failure_hook(Hook hook) {
  std::lock_guard g(hooks_mu_);
  // Kept behind a `shared_ptr` so `run_hook` can copy the pointer under the lock and call the hook
  // outside it. A hook replaced meanwhile is then not destroyed mid-call.
  deploy_failure_hook_ = std::make_shared<const Hook>(std::move(hook));
}

void RealEngineSupervisor::set_plan_failure_hook(Hook hook) {
  std::lock_guard g(hooks_mu_);
  plan_failure_hook_ = std::make_shared<const Hook>(std::move(hook));
}

std::optional<std::string> RealEngineSupervisor::run_hook(bool deploy) const {
  std::shared_ptr<const Hook> hook;
  {
    std::lock_guard g(hooks_mu_);
    hook = deploy ? deploy_failure_hook_ : plan_failure_hook_;
  }
  // An unset pointer and an empty function both mean no injected failure.
  if (!hook || !*hook) return std::nullopt;
  return (*hook)();
}

// Maps one supervisor event to a role status. The port is widened to `int64_t`, and each state
// alternative becomes its status counterpart.
st::RoleStatus RealEngineSupervisor::forwarded_status(const sv::StatusEvent& event) {
  st::RoleStatus s;
  s.role = event.role;
  s.engine_id = event.engine_id;
  s.model_id = event.model_id;
  if (event.port) s.port = static_cast<int64_t>(*event.port);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // An idle supervisor is shown as setting up with no phase, flagged by `idle`.
        if constexpr (std::is_same_v<T, sv::SupervisorState::Idle>) {
          s.state = st::StatusState::setting_up({});
          s.idle = true;
        } else if constexpr (std::is_same_v<T, sv::SupervisorState::Ready>) {
          s.state = st::StatusState::ready();
        } else if constexpr (std::is_same_v<T, sv::SupervisorState::SettingUp>) {
          st::SettingUp up;
          up.phase = v.phase;
          up.progress = v.progress;
          if (v.attempt) up.attempt = static_cast<int64_t>(*v.attempt);
          if (v.restart_reason) {
            switch (*v.restart_reason) {
              case sv::ExitClass::Crash: up.restart_reason = st::RestartReason::Crash; break;
              case sv::ExitClass::Crashed: up.restart_reason = st::RestartReason::Crashed; break;
              case sv::ExitClass::BinaryError: up.restart_reason = st::RestartReason::BinaryError; break;
              // Any other exit class leaves `restart_reason` unset.
              default: break;
            }
          }
          s.state = st::StatusState::setting_up(std::move(up));
        } else if constexpr (std::is_same_v<T, sv::SupervisorState::Degraded>) {
          s.state = st::StatusState::degraded({v.reason, v.retry_at});
        } else {
          s.state = st::StatusState::needs_action({v.action.id, v.action.label, v.action.route});
        }
      },
      event.state.value);
  return s;
}

st::RoleStatus RealEngineSupervisor::deploying_status(st::Role role, const Route& route) {
  st::RoleStatus s;
  s.role = role;
  s.state = st::StatusState::setting_up({});
  s.engine_id = route.engine_id;
  s.model_id = route.model_id;
  s.port = route.port;
  return s;
}

// Runs the hook check and the spec build on the blocking pool. The lambda holds `self`, so the
// object outlives the work, and any exception it throws becomes a `task_failed` error.
asio::awaitable<SpawnSpecResult> RealEngineSupervisor::build_spec_blocking(st::Role role, const Route& route,
                                                                           bool defer) {
  auto self = shared_from_this();
  auto task = [self, role, route, defer]() -> SpawnSpecResult {
    // Deferred (planning) builds consult the plan hook; the non-deferred build in a background
    // deploy consults the deploy hook.
    if (auto injected = self->run_hook(/*deploy=*/!defer)) {
      return std::unexpected(engine_errors::injected_failure(defer, *injected));
    }
    return build_spawn_spec(self->root_, role, route, defer, *self->lookup_);
  };
  try {
    co_return co_await quarn_base::run_blocking(std::move(task));
  } catch (const std::exception& e) {
    co_return std::unexpected(engine_errors::task_failed(defer, e.what()));
  }
}

asio::awaitable<VoidResult> RealEngineSupervisor::start(st::Role role, StartOrigin origin) {
  auto config = config_.read(root_);
  if (!config) co_return std::unexpected(config.error().message());
  Route route = resolve_route(**config, role);
  if (route.kind != RouteKind::LocalEngine) {
    co_return std::unexpected(engine_errors::not_a_local_engine(role, route.kind));
  }
  // The port is checked before the model, so a bad port fails even when no model is selected yet.
  if (route.port && (*route.port < 0 || *route.port > 65535)) {
    co_return std::unexpected(engine_errors::port_out_of_range(*route.port, role));
  }
  // With no model selected, nothing is launched: the role shows select-model and the start still
  // succeeds.
  if (!route.model_id) {
    st::RoleStatus s;
    s.role = role;
    s.state = st::StatusState::select_model(role);
    s.engine_id = route.engine_id;
    status_->set_status(std::move(s));
    co_return VoidResult{};
  }

  const size_t ri = st::role_index(role);
  // The epoch is read before any suspension. A `stop` that runs while the spec is being built
  // increments it, and the check below then abandons this start.
  const uint64_t epoch = stop_epoch_[ri].load();
  {
    auto lock = co_await deploys_mu_.lock();
    // Early exit avoids building a spec while a deploy is already pending. It is repeated under
    // the second lock because the build suspends.
    if (deploys_.contains(role)) co_return VoidResult{};
  }

  auto spec = co_await build_spec_blocking(role, route, /*defer=*/true);
  if (!spec) co_return std::unexpected(spec.error());

  auto lock = co_await deploys_mu_.lock();
  if (deploys_.contains(role)) co_return VoidResult{};
  // A stop came in during the build, so the role is shown idle instead of started.
  if (stop_epoch_[ri].load() != epoch) {
    status_->set_status(forwarded_status(idle_event(role, route.engine_id, route.model_id, route.port)));
    co_return VoidResult{};
  }
  // An empty spec means the executable must be deployed first. Generations come from
  // `deploy_seq_`, so the first deploy ever gets 1, the next 2, and so on.
  if (!*spec) {
    uint64_t generation = ++deploy_seq_;
    deploys_[role] = DeployEntry{generation};
    status_->set_status(deploying_status(role, route));
    // Released so that the background task and `stop` can take `deploys_mu_`.
    lock.unlock();
    spawn_background_deploy(role, std::move(route), origin, generation);
    co_return VoidResult{};
  }
  auto& ready_spec = **spec;
  // `deploys_mu_` is still held here, so a concurrent `stop` for this role waits until the
  // supervisor has received the start.
  co_await supervisor_.start_with_origin(ready_spec.role, std::move(ready_spec), origin);
  co_return VoidResult{};
}

void RealEngineSupervisor::spawn_background_deploy(st::Role role, Route route, StartOrigin origin,
                                                   uint64_t generation) {
  asio::co_spawn(executor_, background_deploy(role, std::move(route), origin, generation), asio::detached);
}

asio::awaitable<void> RealEngineSupervisor::background_deploy(st::Role role, Route route, StartOrigin origin,
                                                              uint64_t generation) {
  // The `self` copy keeps the object alive for the whole detached task.
  auto self = shared_from_this();  // the task outlives the start that spawned it
  auto result = co_await build_spec_blocking(role, route, /*defer=*/false);

  auto lock = co_await deploys_mu_.lock();
  auto it = deploys_.find(role);
  // Dropped when a stop erased the entry or a newer start replaced it. For example, deploy 1 is
  // pending, a stop erases it and a start records deploy 2; task 1 then finds generation 2 and
  // returns without acting.
  if (it == deploys_.end() || it->second.generation != generation) co_return;
  deploys_.erase(it);

  if (result && *result) {
    auto& spec = **result;
    co_await supervisor_.start_with_origin(spec.role, std::move(spec), origin);
    co_return;
  }
  // Success with no spec means the lookup still asked for a deploy without `defer`, which is
  // reported as its own error.
  std::string error = result ? engine_errors::deploy_without_spec() : result.error();
  quarn_base::log::error(kTarget, "background engine deploy/start failed",
                         {quarn_base::log::display("role", st::role_debug(role)),
                          quarn_base::log::display("error", error)});
  // Every failure of the background path leaves the role needing the reinstall-binary action, with
  // the route's engine, model and port.
  auto action = sv::Action::reinstall_binary();
  st::RoleStatus s;
  s.role = role;
  s.state = st::StatusState::needs_action({action.id, action.label, action.route});
  s.engine_id = route.engine_id;
  s.model_id = route.model_id;
  s.port = route.port;
  status_->set_status(std::move(s));
}

asio::awaitable<VoidResult> RealEngineSupervisor::stop(st::Role role) {
  // Incremented before any suspension, so a start already past its epoch read sees the change at
  // its next check.
  ++stop_epoch_[st::role_index(role)];
  {
    auto lock = co_await deploys_mu_.lock();
    // Only a role whose pending deploy was cancelled gets an idle status, built from the store's
    // current engine, model and port. Out-of-range ports are dropped by `port_in_range`.
    if (deploys_.erase(role) > 0) {
      auto current = status_->snapshot(role);
      status_->set_status(forwarded_status(idle_event(role, current.engine_id, current.model_id, current.port)));
    }
  }
  // The supervisor is stopped whether or not a deploy was pending.
  co_await supervisor_.stop(role);
  co_return VoidResult{};
}

}  // namespace quarn_daemon::real_engine
