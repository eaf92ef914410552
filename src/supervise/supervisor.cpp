#include "supervise/supervisor.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "supervise/exit_classifier.hpp"
#include "supervise/output.hpp"
#include "supervise/wait_util.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace quarn_supervise::supervisor {

using namespace types;
using namespace interfaces;
using channels::WatchReceiver;
using channels::WatchSender;
using wait_util::wait_flag_until;
using crash_restart::Clock;
using exit_classifier::action_for_classification;
using exit_classifier::classify;
using exit_classifier::final_class;
using output::is_mlx_ready_event;
using output::RunOutput;

namespace {

constexpr const char* kLogTarget = "quarn_supervise::supervisor";

// A stop request of one run: a flag read at every decision point, and a watch that wakes a
// run sleeping out a crash backoff.
struct StopRequest {
  std::atomic<bool> flag{false};
  WatchSender<bool> notify{false};

  bool is_set() const { return flag.load(); }
  void set() {
    flag.store(true);
    notify.send(true);
  }
};

// Who sent SIGTERM to the current child, and so who escalates to SIGKILL.
enum SignalState : uint8_t { kNoTerm = 0, kStopSentTerm = 1, kRunSentTerm = 2 };

struct RoleSlot {
  std::optional<std::string> engine_id;
  std::optional<std::string> model_id;
  SupervisorState state = SupervisorState::setting_up(Phase::Spawning);
  crash_restart::CrashRestartTracker crash;
  std::shared_ptr<StopRequest> stop_requested = std::make_shared<StopRequest>();
  std::shared_ptr<std::atomic<uint8_t>> signal_state = std::make_shared<std::atomic<uint8_t>>(kNoTerm);
  uint64_t generation = 0;
  std::shared_ptr<KillHandle> kill;
  std::optional<WatchReceiver<bool>> ended_rx;
  // Turns true when the current run has finished with the slot, so a stop can wait for a
  // run that has no child at the moment (before spawning, or in a crash backoff).
  std::optional<WatchReceiver<bool>> finished_rx;
  std::optional<uint16_t> port;
  bool running = false;
  std::optional<EngineFamily> family;

  explicit RoleSlot(const crash_restart::Policy& policy) : crash(policy) {}
};

// Lines recorded per wake-up before the run races its ticks and the exit again: draining
// until the channel is empty never ends while the child prints faster than we record, and
// the run would then never probe, time out or recover. The exit still takes every line.
constexpr size_t kLinesPerWake = output::kLineBufferCapacity;

enum class MlxReadiness { AwaitingReady, ReadySeen, IdleConfirmed, BusyTimedOut, NotMlx };

// What woke a run up.
struct Woken {
  enum Kind { Lines, Exit, ProbeTick, StopTick } kind = Lines;
  std::expected<ExitOutcome, std::error_code> exit;
};

asio::awaitable<Woken> never_wakes() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::use_awaitable);  // throws when the race is decided elsewhere
  co_return Woken{};
}

// Each source may be absent; an absent one never wakes.
asio::awaitable<Woken> wake_on_lines(LineReceiver* lines) {
  if (!lines) co_return co_await never_wakes();
  co_await lines->ready();
  co_return Woken{Woken::Lines, {}};
}

asio::awaitable<Woken> wake_on_exit(ManagedChild& child) { co_return Woken{Woken::Exit, co_await child.wait()}; }

asio::awaitable<Woken> wake_on_timer(asio::steady_timer* timer, Woken::Kind kind) {
  if (!timer) co_return co_await never_wakes();
  co_await timer->async_wait(asio::use_awaitable);
  co_return Woken{kind, {}};
}

// The first of: a line (or the channel closing), the child's exit, and up to two timers.
asio::awaitable<Woken> next_wake(ManagedChild& child, LineReceiver* lines, asio::steady_timer* a,
                                 Woken::Kind a_kind, asio::steady_timer* b, Woken::Kind b_kind) {
  auto v = co_await (wake_on_lines(lines) || wake_on_exit(child) || wake_on_timer(a, a_kind) || wake_on_timer(b, b_kind));
  co_return std::visit([](auto& w) { return std::move(w); }, v);
}

// The next tick of a periodic timer; a late tick pushes the following ones back instead of
// letting them come in a burst.
Clock::time_point next_tick_after(Clock::time_point tick, std::chrono::milliseconds period) {
  auto now = Clock::now();
  auto next = tick + period;
  return next < now ? now + period : next;
}

asio::awaitable<void> sleep_until_stop(std::chrono::milliseconds d, const std::shared_ptr<StopRequest>& stop) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto rx = stop->notify.subscribe();
  co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || rx.wait_for([](bool v) { return v; }));
}

}  // namespace

class SupervisorInner : public std::enable_shared_from_this<SupervisorInner> {
 public:
  SupervisorInner(asio::any_io_executor ex, std::shared_ptr<ProcessSpawner> spawner,
                  std::shared_ptr<HealthProber> prober, Tuning tuning)
      : executor(std::move(ex)),
        spawner(std::move(spawner)),
        prober(std::move(prober)),
        tuning(std::move(tuning)),
        events(kEventCapacity) {}

  asio::any_io_executor executor;
  std::shared_ptr<ProcessSpawner> spawner;
  std::shared_ptr<HealthProber> prober;
  Tuning tuning;
  quarn_base::BroadcastSender<StatusEvent> events;
  mutable std::mutex mu;  // the role table; held only for bookkeeping, never across an await
  std::map<Role, RoleSlot> slots;

  SupervisorConfig config_for(EngineFamily family) const {
    auto it = tuning.family_configs.find(family);
    return it == tuning.family_configs.end() ? SupervisorConfig{} : it->second;
  }

  void publish_locked(Role role, const RoleSlot& slot) {
    events.send(StatusEvent{slot.engine_id, slot.model_id, slot.state, slot.port, role});
  }

  RoleSlot* current_slot_locked(Role role, uint64_t generation) {
    auto it = slots.find(role);
    if (it == slots.end() || it->second.generation != generation) return nullptr;
    return &it->second;
  }

  bool set_state(Role role, uint64_t generation, SupervisorState state) {
    std::lock_guard lock(mu);
    auto* slot = current_slot_locked(role, generation);
    if (!slot) return false;
    slot->state = std::move(state);
    publish_locked(role, *slot);
    return true;
  }

  // Publishes the run's last state and frees the slot under one lock, so whoever sees that
  // state can start the role again at once instead of meeting a slot still taken.
  void end_run(Role role, uint64_t generation, SupervisorState state, bool mark_ended) {
    std::lock_guard lock(mu);
    auto* slot = current_slot_locked(role, generation);
    if (!slot) return;
    if (mark_ended) slot->crash.mark_stopped(Clock::now());
    slot->running = false;
    slot->kill.reset();
    slot->state = std::move(state);
    publish_locked(role, *slot);
  }

  asio::awaitable<void> run_lifecycle(Role role, uint64_t generation, SpawnSpec spec,
                                      std::shared_ptr<StopRequest> stop_requested,
                                      std::shared_ptr<std::atomic<uint8_t>> signal_state,
                                      std::shared_ptr<WatchSender<bool>> finished);

 private:
  struct Run;
  // How the wait for readiness ended.
  enum class Readiness { Exit, TimedOut, Ready, Stopping };
  struct ReadinessEnd {
    Readiness next;
    std::expected<ExitOutcome, std::error_code> exit;  // for Exit only
  };
  asio::awaitable<void> run_attempts(Run& run);
  asio::awaitable<std::unique_ptr<WatchSender<bool>>> spawn_child(Run& run);
  asio::awaitable<ReadinessEnd> await_readiness(Run& run);
  asio::awaitable<std::expected<ExitOutcome, std::error_code>> wait_after_readiness(Run& run, Readiness next);
  asio::awaitable<bool> handle_run_end(Run& run, std::expected<ExitOutcome, std::error_code> exit_result,
                                       std::unique_ptr<WatchSender<bool>> ended);
  asio::awaitable<std::optional<std::expected<ExitOutcome, std::error_code>>> wait_for_exit_stop_or_recovery(
      Run& run, bool recovery);
  asio::awaitable<bool> probe_says_ready(Run& run);
  // Takes the lines queued now, at most `limit` of them, each to `on_line` (by default the
  // run's recorded output).
  template <typename OnLine>
  void take_lines(Run& run, size_t limit, OnLine on_line);
  void take_lines(Run& run, size_t limit = SIZE_MAX);
};

// Everything one run (with its restarts) keeps between its steps.
struct SupervisorInner::Run {
  Role role;
  uint64_t generation;
  SpawnSpec spec;
  std::shared_ptr<StopRequest> stop_requested;
  std::shared_ptr<std::atomic<uint8_t>> signal_state;
  std::shared_ptr<WatchSender<bool>> finished;
  SupervisorConfig config;
  bool mlx;
  RunOutput output;

  // Per child.
  std::unique_ptr<ManagedChild> child;
  std::shared_ptr<KillHandle> kill;
  std::optional<LineReceiver> lines;  // absent once closed: a closed channel is not polled again
  MlxReadiness marker = MlxReadiness::NotMlx;
};

template <typename OnLine>
void SupervisorInner::take_lines(Run& run, size_t limit, OnLine on_line) {
  if (!run.lines) return;
  std::string line;
  for (size_t taken = 0; taken < limit; ++taken) {
    switch (run.lines->try_recv(line)) {
      case LineReceiver::Poll::Line:
        on_line(std::move(line));
        continue;
      case LineReceiver::Poll::Closed: run.lines.reset(); return;
      case LineReceiver::Poll::Empty: return;
    }
  }
}

void SupervisorInner::take_lines(Run& run, size_t limit) {
  take_lines(run, limit, [&run](std::string line) { run.output.record(std::move(line)); });
}

// One probe; true when it shows the engine ready for this run's family. An MLX engine must
// also have printed its ready line and be idle, which confirms its readiness for good.
asio::awaitable<bool> SupervisorInner::probe_says_ready(Run& run) {
  auto outcome = co_await prober->probe(run.spec.port, run.spec.family);
  if (!outcome || !outcome->healthy) co_return false;
  if (!run.mlx) co_return true;
  if (run.marker != MlxReadiness::ReadySeen || outcome->requests_active != 0u) co_return false;
  run.marker = MlxReadiness::IdleConfirmed;
  co_return true;
}

// Waits for the child to exit while handling a requested stop (SIGTERM, then SIGKILL after
// the grace when the run sent the TERM itself). With `recovery`, also probes every probe
// interval and returns nothing once the engine is healthy again.
asio::awaitable<std::optional<std::expected<ExitOutcome, std::error_code>>>
SupervisorInner::wait_for_exit_stop_or_recovery(Run& run, bool recovery) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer stop_timer(ex);
  asio::steady_timer recovery_timer(ex);
  auto next_stop = Clock::now() + tuning.stop_tick;
  auto next_recovery = Clock::now();
  std::optional<Clock::time_point> term_sent_at;
  bool kill_sent = false;
  for (;;) {
    stop_timer.expires_at(next_stop);
    recovery_timer.expires_at(next_recovery);
    auto w = co_await next_wake(*run.child, run.lines ? &*run.lines : nullptr, recovery ? &recovery_timer : nullptr,
                                Woken::ProbeTick, &stop_timer, Woken::StopTick);
    switch (w.kind) {
      case Woken::Lines: take_lines(run, kLinesPerWake); break;
      case Woken::Exit: take_lines(run); co_return std::move(w.exit);
      case Woken::ProbeTick: {
        next_recovery = next_tick_after(next_recovery, run.config.probe_interval);
        if (run.stop_requested->is_set()) break;
        // An MLX engine that never printed its ready line is probed too, though no answer
        // can make it ready any more.
        bool ready = co_await probe_says_ready(run);
        if (ready && !run.stop_requested->is_set()) co_return std::nullopt;
        break;
      }
      case Woken::StopTick: next_stop = next_tick_after(next_stop, tuning.stop_tick); break;
    }
    if (!run.stop_requested->is_set()) continue;
    uint8_t state = run.signal_state->load();
    if (state == kRunSentTerm) {
      auto now = Clock::now();
      if (!term_sent_at) term_sent_at = now;
      if (!kill_sent && now - *term_sent_at >= run.config.stop_grace) {
        (void)run.kill->kill();
        kill_sent = true;
      }
    } else if (state == kNoTerm) {
      uint8_t expected = kNoTerm;
      if (run.signal_state->compare_exchange_strong(expected, kRunSentTerm)) {
        (void)run.kill->signal_term();
        term_sent_at = Clock::now();
      }
    }
  }
}

asio::awaitable<void> SupervisorInner::run_lifecycle(Role role, uint64_t generation, SpawnSpec spec,
                                                     std::shared_ptr<StopRequest> stop_requested,
                                                     std::shared_ptr<std::atomic<uint8_t>> signal_state,
                                                     std::shared_ptr<WatchSender<bool>> finished) {
  auto self = shared_from_this();
  auto config = config_for(spec.family);
  bool mlx = spec.family == EngineFamily::Mlx;
  Run run{role,   generation, std::move(spec), std::move(stop_requested), std::move(signal_state), std::move(finished),
          config, mlx,        RunOutput(mlx),  nullptr,                   nullptr,                  std::nullopt};
  try {
    co_await run_attempts(run);
  } catch (const std::exception& e) {
    // Nothing below is expected to throw; should it, the slot must not stay taken forever.
    quarn_base::log::error(kLogTarget, "engine run failed unexpectedly",
                           {quarn_base::log::text("role", role_debug(role)), quarn_base::log::display("error", e.what())});
    end_run(role, generation, SupervisorState::degraded(DegradedReason::Unhealthy), false);
  }
  run.finished->send(true);
}

// One child after another, while the run restarts it.
asio::awaitable<void> SupervisorInner::run_attempts(Run& run) {
  for (;;) {
    auto ended = co_await spawn_child(run);
    if (!ended) co_return;
    auto readiness = co_await await_readiness(run);
    auto exit_result = readiness.next == Readiness::Exit ? std::move(readiness.exit)
                                                         : co_await wait_after_readiness(run, readiness.next);
    if (!co_await handle_run_end(run, std::move(exit_result), std::move(ended))) co_return;
  }
}

// Spawning: the slot must still be this run's, no stop may be pending and the port must be
// free. Gives the run's "ended" flag once the child is registered in the slot, or nothing when
// the run is over.
asio::awaitable<std::unique_ptr<WatchSender<bool>>> SupervisorInner::spawn_child(Run& run) {
  const Role role = run.role;
  const uint64_t gen = run.generation;
  {
    std::lock_guard lock(mu);
    if (!current_slot_locked(role, gen)) co_return nullptr;
  }
  if (run.stop_requested->is_set()) {
    end_run(role, gen, SupervisorState::idle(), false);
    co_return nullptr;
  }
  // Anything already answering HTTP on the port would answer our health probes in the
  // engine's place, and the role would be reported ready on a server that is not ours. Any
  // answer counts, healthy or not; only a probe that gets no HTTP answer at all finds the port
  // free (a listener that speaks no HTTP is left to the engine, whose failed bind tells).
  if (co_await prober->probe(run.spec.port, run.spec.family)) {
    end_run(role, gen, SupervisorState::needs_action(Action::resolve_port_conflict()), false);
    co_return nullptr;
  }
  auto spawned = co_await spawner->spawn(run.spec);
  if (!spawned) {
    end_run(role, gen, SupervisorState::degraded(DegradedReason::Unhealthy), false);
    co_return nullptr;
  }
  run.child = std::move(spawned->child);
  run.kill = std::shared_ptr<KillHandle>(std::move(spawned->kill));
  auto ended = std::make_unique<WatchSender<bool>>(false);
  {
    std::lock_guard lock(mu);
    auto it = slots.find(role);
    if (it == slots.end()) co_return nullptr;
    if (it->second.generation != gen) {
      (void)run.kill->kill();
      co_return nullptr;
    }
    it->second.kill = run.kill;
    it->second.ended_rx = ended->subscribe();
    uint8_t expected = kNoTerm;
    if (run.stop_requested->is_set() && run.signal_state->compare_exchange_strong(expected, kRunSentTerm))
      (void)run.kill->signal_term();
  }
  co_return ended;
}

// Readiness: probes every probe interval (an MLX engine only once it printed its ready line)
// until the engine is ready, the start time-out passes, a stop is requested or the child exits.
asio::awaitable<SupervisorInner::ReadinessEnd> SupervisorInner::await_readiness(Run& run) {
  const Role role = run.role;
  const uint64_t gen = run.generation;
  set_state(role, gen, SupervisorState::setting_up(Phase::Spawning));
  run.lines = run.child->take_log_lines();
  run.marker = run.mlx ? MlxReadiness::AwaitingReady : MlxReadiness::NotMlx;
  run.output.self_reported_reason.reset();
  const auto deadline = Clock::now() + run.config.start_timeout;

  asio::steady_timer probe_timer(co_await asio::this_coro::executor);
  auto next_tick = Clock::now();
  for (;;) {
    if (run.stop_requested->is_set()) {
      // A stopped engine is not brought to ready; it is waited for, with escalation.
      co_return ReadinessEnd{Readiness::Stopping, {}};
    }
    probe_timer.expires_at(next_tick);
    auto w = co_await next_wake(*run.child, run.lines ? &*run.lines : nullptr, &probe_timer, Woken::ProbeTick,
                                nullptr, Woken::StopTick);
    switch (w.kind) {
      case Woken::Lines:
        take_lines(run, kLinesPerWake, [&](std::string line) {
          if (run.mlx && is_mlx_ready_event(line)) {
            if (run.marker == MlxReadiness::AwaitingReady) run.marker = MlxReadiness::ReadySeen;
            set_state(role, gen, SupervisorState::setting_up(Phase::Warming));
          } else {
            run.output.record(std::move(line));
          }
        });
        break;
      case Woken::Exit:
        take_lines(run);
        co_return ReadinessEnd{Readiness::Exit, std::move(w.exit)};
      case Woken::ProbeTick: {
        next_tick = next_tick_after(next_tick, run.config.probe_interval);
        if (Clock::now() >= deadline) co_return ReadinessEnd{Readiness::TimedOut, {}};
        if (run.marker != MlxReadiness::NotMlx && run.marker != MlxReadiness::ReadySeen) break;
        if (co_await probe_says_ready(run)) co_return ReadinessEnd{Readiness::Ready, {}};
        break;
      }
      case Woken::StopTick: break;
    }
  }
}

// After readiness, until the child exits: a run past its start time-out is degraded (and
// probed for recovery unless it is a zombie-requests MLX run), a ready one is published as
// such, and a stopping one is only waited for.
asio::awaitable<std::expected<ExitOutcome, std::error_code>> SupervisorInner::wait_after_readiness(Run& run,
                                                                                                  Readiness next) {
  const Role role = run.role;
  const uint64_t gen = run.generation;
  if (next == Readiness::Stopping) co_return std::move(*co_await wait_for_exit_stop_or_recovery(run, false));
  if (next == Readiness::TimedOut) {
    DegradedReason reason = DegradedReason::StartTimeout;
    if (run.marker == MlxReadiness::ReadySeen) {
      reason = DegradedReason::ZombieRequests;
      run.marker = MlxReadiness::BusyTimedOut;
    }
    set_state(role, gen, SupervisorState::degraded(reason));
    auto r = co_await wait_for_exit_stop_or_recovery(run, reason == DegradedReason::StartTimeout);
    if (r) co_return std::move(*r);
  }
  set_state(role, gen, {SupervisorState::Ready{run.spec.engine_id, run.spec.model_id, run.spec.port}});
  {
    std::lock_guard lock(mu);
    if (auto* slot = current_slot_locked(role, gen)) slot->crash.running_since = Clock::now();
  }
  co_return std::move(*co_await wait_for_exit_stop_or_recovery(run, false));
}

// The run's end: classifies the exit and ends the run, or, for a generic class with budget
// left, waits out the backoff. True when the run goes on with a new child.
asio::awaitable<bool> SupervisorInner::handle_run_end(Run& run, std::expected<ExitOutcome, std::error_code> exit_result,
                                                      std::unique_ptr<WatchSender<bool>> ended) {
  const Role role = run.role;
  const uint64_t gen = run.generation;
  ExitOutcome outcome = exit_result ? *exit_result : ExitOutcome{};
  std::vector<std::string> lines(run.output.lines.begin(), run.output.lines.end());
  auto classified = classify(outcome, lines, run.stop_requested->is_set());
  auto cls = final_class(classified, run.output.self_reported_reason);
  {
    std::lock_guard lock(mu);
    auto it = slots.find(role);
    if (it != slots.end()) {
      it->second.kill.reset();
      it->second.ended_rx.reset();
    }
  }
  if (!cls) {
    end_run(role, gen, SupervisorState::idle(), true);
    ended->send(true);
    co_return false;
  }
  ended.reset();
  if (!is_generic(*cls)) {
    end_run(role, gen, SupervisorState::needs_action(action_for_classification(*cls, role_text(role))), true);
    co_return false;
  }
  crash_restart::RestartDecision decision;
  {
    std::lock_guard lock(mu);
    auto* slot = current_slot_locked(role, gen);
    if (!slot) co_return false;
    decision = slot->crash.on_crash(Clock::now());
  }
  auto* restart = std::get_if<crash_restart::Restart>(&decision);
  if (!restart) {
    end_run(role, gen, SupervisorState::needs_action(Action::restart_engine()), false);
    co_return false;
  }
  set_state(role, gen,
            {SupervisorState::SettingUp{.attempt = restart->attempt, .phase = Phase::Restarting, .restart_reason = *cls}});
  co_await sleep_until_stop(restart->backoff, run.stop_requested);
  if (run.stop_requested->is_set()) {
    end_run(role, gen, SupervisorState::idle(), false);
    co_return false;
  }
  run.output.lines.clear();
  run.lines.reset();
  run.kill.reset();
  run.child.reset();
  co_return true;
}

Supervisor::Supervisor(asio::any_io_executor executor, std::shared_ptr<ProcessSpawner> spawner,
                       std::shared_ptr<HealthProber> prober, Tuning tuning)
    : inner_(std::make_shared<SupervisorInner>(std::move(executor), std::move(spawner), std::move(prober),
                                               std::move(tuning))) {}

quarn_base::BroadcastReceiver<StatusEvent> Supervisor::subscribe() const { return inner_->events.subscribe(); }

SupervisorConfig Supervisor::config_for(EngineFamily family) const { return inner_->config_for(family); }

std::optional<SupervisorState> Supervisor::state_of(Role role) const {
  std::lock_guard lock(inner_->mu);
  auto it = inner_->slots.find(role);
  if (it == inner_->slots.end()) return std::nullopt;
  return it->second.state;
}

asio::awaitable<void> Supervisor::start_with_origin(Role role, SpawnSpec spec, StartOrigin origin) {
  auto& in = *inner_;
  uint64_t generation;
  std::shared_ptr<StopRequest> stop_requested;
  std::shared_ptr<std::atomic<uint8_t>> signal_state;
  auto finished = std::make_shared<WatchSender<bool>>(false);
  {
    std::lock_guard lock(in.mu);
    auto it = in.slots.try_emplace(role, in.tuning.crash_policy).first;
    auto& slot = it->second;
    if (slot.running) co_return;
    if (origin == StartOrigin::User && !slot.crash.reset(Clock::now())) {
      quarn_base::log::warn(kLogTarget, kBudgetWarning,
                            {quarn_base::log::display("role", role_debug(role)),
                             quarn_base::log::number("attempts_used", slot.crash.attempts_used),
                             quarn_base::log::number("max_refills", slot.crash.policy().max_refills)});
    }
    slot.running = true;
    generation = ++slot.generation;
    slot.stop_requested = stop_requested = std::make_shared<StopRequest>();
    slot.signal_state = signal_state = std::make_shared<std::atomic<uint8_t>>(kNoTerm);
    slot.state = SupervisorState::setting_up(Phase::Spawning);
    slot.engine_id = spec.engine_id;
    slot.model_id = spec.model_id;
    slot.port = spec.port;
    slot.family = spec.family;
    slot.finished_rx = finished->subscribe();
    in.publish_locked(role, slot);
  }
  // Each run on a strand of its own: its races never run two branches at once.
  asio::co_spawn(asio::make_strand(in.executor),
                 in.run_lifecycle(role, generation, std::move(spec), std::move(stop_requested), std::move(signal_state),
                                  std::move(finished)),
                 asio::detached);
}

bool Supervisor::force_kill_if_current(Role role, uint64_t generation) {
  std::lock_guard lock(inner_->mu);
  auto* slot = inner_->current_slot_locked(role, generation);
  if (!slot || !slot->running || !slot->kill) return false;
  (void)slot->kill->kill();
  return true;
}

asio::awaitable<void> Supervisor::stop(Role role) {
  auto& in = *inner_;
  std::optional<WatchReceiver<bool>> ended_rx;
  std::optional<WatchReceiver<bool>> finished_rx;
  bool had_kill = false;
  uint64_t generation = 0;
  SupervisorConfig config;
  {
    std::lock_guard lock(in.mu);
    auto it = in.slots.find(role);
    if (it == in.slots.end()) co_return;
    auto& slot = it->second;
    slot.stop_requested->set();
    if (slot.family) config = in.config_for(*slot.family);
    if (slot.kill) {
      had_kill = true;
      slot.signal_state->store(kStopSentTerm);
      (void)slot.kill->signal_term();
      ended_rx = slot.ended_rx;
      generation = slot.generation;
    }
    if (slot.running) finished_rx = slot.finished_rx;
  }
  const auto limit = Clock::now() + config.stop_grace + in.tuning.kill_wait;
  if (had_kill && ended_rx) {
    co_await wait_flag_until(*ended_rx, Clock::now() + config.stop_grace);
    if (!ended_rx->current() && force_kill_if_current(role, generation)) {
      co_await wait_flag_until(*ended_rx, Clock::now() + in.tuning.kill_wait);
    }
  }
  // The run may still be between children (before its spawn, or in a crash backoff): wait
  // until it has let go of the slot, so a start that follows this stop is not ignored.
  if (finished_rx) co_await wait_flag_until(*finished_rx, limit);
}

}  // namespace quarn_supervise::supervisor
