// The supervisor's lifecycle against fake processes and a fake prober.

#include "supervise/supervisor.hpp"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "harness.hpp"
#include "supervise/output.hpp"

namespace {

using namespace supervise_test;
using quarn_supervise::channels::LineSender;
using quarn_supervise::channels::WatchSender;
using quarn_supervise::supervisor::Supervisor;
using std::chrono::milliseconds;

// One fake engine process, shared by its child handle, its kill handle, the spawner and the
// prober. mu guards signals and lines.
struct FakeProcess {
  std::mutex mu;
  std::vector<int> signals;
  bool exits_on_term = true;
  // Holds a raw wait status once the process has ended. 256 (1 << 8) means exit code 1, and a bare
  // signal number means killed by that signal.
  WatchSender<std::optional<int>> status{std::nullopt};  // the wait status, once ended
  std::optional<LineSender> lines;

  // Closes the line stream before the status is published, so by the time anyone sees the exit, no
  // more lines can arrive.
  void exit_with(int wait_status) {
    {
      std::lock_guard l(mu);
      lines.reset();
    }
    // Sent outside the lock, so watchers woken by the send can take mu themselves.
    status.send(wait_status);
  }
  bool ended() { return status.subscribe().current().has_value(); }
  // Once the process has ended its sender is gone, and any later line is dropped without a trace.
  void line(std::string text) {
    std::lock_guard l(mu);
    if (lines) lines->send(std::move(text));
  }
  std::vector<int> seen_signals() {
    std::lock_guard l(mu);
    return signals;
  }
};

class FakeChild final : public ManagedChild {
 public:
  FakeChild(std::shared_ptr<FakeProcess> p, LineReceiver rx) : p_(std::move(p)), rx_(std::move(rx)) {}
  // Dropping a child that is still running makes it end as if by SIGKILL, the same rule the real
  // process layer keeps.
  ~FakeChild() override {
    if (!p_->ended()) p_->exit_with(SIGKILL);
  }
  std::optional<uint32_t> id() const override { return 4242; }
  // Waits until the status holds a value, then turns the raw wait status into an ExitOutcome.
  asio::awaitable<std::expected<ExitOutcome, std::error_code>> wait() override {
    auto rx = p_->status.subscribe();
    co_await rx.wait_for([](const std::optional<int>& v) { return v.has_value(); });
    co_return ExitOutcome::from_wait_status(*rx.current());
  }
  std::optional<LineReceiver> take_log_lines() override {
    // A moved-from optional still holds a value, so the reset below is what makes a second take
    // return nothing.
    auto out = std::move(rx_);
    rx_.reset();
    return out;
  }

 private:
  std::shared_ptr<FakeProcess> p_;
  std::optional<LineReceiver> rx_;
};

class FakeKill final : public KillHandle {
 public:
  explicit FakeKill(std::shared_ptr<FakeProcess> p) : p_(std::move(p)) {}
  // Both paths go through send, so each signal is recorded and the same ending rules apply to
  // both.
  std::expected<void, std::error_code> signal_term() override { return send(SIGTERM); }
  std::expected<void, std::error_code> kill() override { return send(SIGKILL); }

 private:
  std::expected<void, std::error_code> send(int sig) {
    // An ended process is reported as ESRCH, the way a real kill handle refuses a process that is
    // gone.
    if (p_->ended()) return std::unexpected(std::error_code(ESRCH, std::generic_category()));
    bool exits;
    {
      std::lock_guard l(p_->mu);
      p_->signals.push_back(sig);
      // SIGKILL always ends the process. SIGTERM ends it only when exits_on_term is set.
      exits = sig == SIGKILL || p_->exits_on_term;
    }
    // The exit status is the signal number itself, so the outcome reads as killed by that signal.
    if (exits) p_->exit_with(sig);
    return {};
  }
  std::shared_ptr<FakeProcess> p_;
};

// Fake spawner: it records every process it makes, and can be made to fail or to run a script on
// each new process.
struct FakeSpawner final : ProcessSpawner {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeProcess>> spawned;
  bool fail = false;
  bool exits_on_term = true;
  std::function<void(FakeProcess&)> on_spawn;  // runs right after the spawn

  asio::awaitable<std::expected<SpawnedChild, std::error_code>> spawn(const SpawnSpec&) override {
    std::function<void(FakeProcess&)> script;
    auto p = std::make_shared<FakeProcess>();
    {
      std::lock_guard l(mu);
      // A failed spawn returns before anything is recorded, so count() counts only successful
      // spawns.
      if (fail) co_return std::unexpected(std::error_code(ENOENT, std::generic_category()));
      spawned.push_back(p);
      // on_spawn is copied under the lock and run only after the channel and the flags are in
      // place, because the script may call line or exit_with.
      script = on_spawn;
    }
    auto [tx, rx] = quarn_supervise::channels::make_line_channel();
    p->lines = std::move(tx);
    // The flag is copied when the process is spawned, so changing it later affects only later
    // spawns.
    p->exits_on_term = exits_on_term;
    SpawnedChild out{std::make_unique<FakeChild>(p, std::move(rx)), std::make_unique<FakeKill>(p)};
    // The script runs before the supervisor gets the child, so a script that exits leaves a child
    // that has already ended when spawn returns.
    if (script) script(*p);
    co_return out;
  }
  size_t count() {
    std::lock_guard l(mu);
    return spawned.size();
  }
  std::shared_ptr<FakeProcess> last() {
    std::lock_guard l(mu);
    return spawned.back();
  }
  // Whether the child spawned last is still alive.
  bool running() {
    std::lock_guard l(mu);
    // Only the child spawned last counts; earlier children never make the engine seem to be
    // running.
    return !spawned.empty() && !spawned.back()->ended();
  }
};

// The result a probe gives when nothing listens on the port.
std::expected<ProbeOutcome, ProbeError> refused() { return std::unexpected(ProbeError{"connection refused"}); }

// The engine's port as a probe finds it: `answer` is the engine's while a spawned child runs;
// before that, and once it has ended, whatever else is there answers (`stranger`: by default
// nothing listens).
struct FakeProber final : HealthProber {
  using Answer = std::function<std::expected<ProbeOutcome, ProbeError>()>;
  std::mutex mu;
  // By default a running engine answers healthy, with no active count.
  Answer answer = [] { return ProbeOutcome{std::nullopt, true}; };
  Answer stranger = refused;
  std::shared_ptr<FakeSpawner> engine;
  std::atomic<int> probes{0};
  WatchSender<int> probed{0};  // the number of probes answered so far

  explicit FakeProber(std::shared_ptr<FakeSpawner> engine) : engine(std::move(engine)) {}

  asio::awaitable<std::expected<ProbeOutcome, ProbeError>> probe(uint16_t, EngineFamily) override {
    std::expected<ProbeOutcome, ProbeError> out;
    // The spawner's lock is taken and released before the prober's own lock, so the two are never
    // held together.
    bool engine_runs = engine->running();
    {
      std::lock_guard l(mu);
      out = engine_runs ? answer() : stranger();
    }
    // The count is published after the answer has been chosen, so a waiter that sees n knows n
    // probes have been answered.
    probed.send(++probes);
    co_return out;
  }
  void set(Answer f) {
    std::lock_guard l(mu);
    answer = std::move(f);
  }
  void set_stranger(Answer f) {
    std::lock_guard l(mu);
    stranger = std::move(f);
  }
};

// A fixed spec. Nothing binds port 5412, because every process here is a fake.
SpawnSpec spec_for(EngineFamily family = EngineFamily::LlamaCpp) {
  SpawnSpec s;
  s.program = "/fake/engine";
  s.engine_id = "engine-a";
  s.model_id = "model-a";
  s.port = 5412;
  s.role = Role::Llm;
  s.family = family;
  return s;
}

struct World {
  // Declared in this order, the prober is built from the spawner, and both are built before the
  // supervisor that uses them.
  std::shared_ptr<FakeSpawner> spawner = std::make_shared<FakeSpawner>();
  std::shared_ptr<FakeProber> prober = std::make_shared<FakeProber>(spawner);
  Supervisor sup;
  quarn_base::BroadcastReceiver<StatusEvent> rx;
  World(asio::any_io_executor ex, quarn_supervise::supervisor::Tuning t = fast_tuning())
      : sup(ex, spawner, prober, t), rx(sup.subscribe()) {}
};

const auto ready = [](const SupervisorState& s) { return is<SupervisorState::Ready>(s); };
const auto idle = [](const SupervisorState& s) { return is<SupervisorState::Idle>(s); };
const auto needs_action = [](const SupervisorState& s) { return is<SupervisorState::NeedsAction>(s); };

// std::get throws if the event is not NeedsAction, so callers wait for needs_action first.
std::string action_of(const StatusEvent& e) { return std::get<SupervisorState::NeedsAction>(e.state.value).action.id; }

TEST(Supervisor, StartsToReadyAndStopsToIdle) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    World w(ex);
    co_await w.sup.start_with_origin(Role::Llm, spec_for(), StartOrigin::User);
    // The first Spawning event is published before the child exists; the second one, after it has
    // been spawned.
    auto first = co_await next_event(w.rx);
    EXPECT_TRUE(is_phase(first.state, Phase::Spawning));
    EXPECT_EQ(first.engine_id, "engine-a");
    EXPECT_EQ(first.port, 5412);
    auto second = co_await next_event(w.rx);
    EXPECT_TRUE(is_phase(second.state, Phase::Spawning)) << describe(second.state);
    auto r = co_await next_event(w.rx);
    EXPECT_EQ(r.state, (SupervisorState{SupervisorState::Ready{"engine-a", "model-a", 5412}}));

    // A second start while running changes nothing.
    co_await w.sup.start_with_origin(Role::Llm, spec_for(), StartOrigin::User);
    co_await w.sup.stop(Role::Llm);
    auto end = co_await next_event(w.rx);
    EXPECT_TRUE(is<SupervisorState::Idle>(end.state)) << describe(end.state);
    // One spawn in all: the second start while running started nothing.
    EXPECT_EQ(w.spawner->count(), 1u);
    // The fake exits on SIGTERM, so stop needed no SIGKILL.
    EXPECT_EQ(w.spawner->last()->seen_signals(), std::vector<int>{SIGTERM});
  });
}

TEST(Supervisor, StopEscalatesToKillWhenTermIsIgnored) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    World w(ex);
    w.spawner->exits_on_term = false;
    co_await w.sup.start_with_origin(Role::Llm, spec_for(), StartOrigin::User);
    co_await event_where(w.rx, ready);
    co_await w.sup.stop(Role::Llm);
    co_await event_where(w.rx, idle);
    // The fake ignores SIGTERM, so stop sent SIGTERM and then, after that had no effect, SIGKILL.
    EXPECT_EQ(w.spawner->last()->seen_signals(), (std::vector<int>{SIGTERM, SIGKILL}));
  });
}

TEST(Supervisor, StopBeforeTheChildExistsSpawnsNothingOrTerminatesIt) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    World w(ex);
    w.spawner->exits_on_term = false;  // the run must escalate by itself
    co_await w.sup.start_with_origin(Role::Llm, spec_for(), StartOrigin::User);
    co_await w.sup.stop(Role::Llm);
    co_await event_where(w.rx, idle);
    // A stop issued right after the start may come before the spawn or after it. If a child was
    // spawned, it must have been signalled and must have ended.
    if (w.spawner->count() == 1) {
      auto sigs = w.spawner->last()->seen_signals();
      EXPECT_TRUE(w.spawner->last()->ended());
      EXPECT_FALSE(sigs.empty());
    }
    // The slot is free again: a new start runs.
    co_await w.sup.start_with_origin(Role::Llm, spec_for(), StartOrigin::User);
    co_await event_where(w.rx, ready);
    co_await w.sup.stop(Role::Llm);
  });
}

TEST(Supervisor, CrashesUseTheBudgetAndAUserStartRefillsIt) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    World w(ex);
    // The engine never answers while it runs, and it crashes with SIGSEGV as soon as it is
    // spawned. Every run therefore ends in a crash.
    w.prober->set(refused);
    w.spawner->on_spawn = [](FakeProcess& p) { p.exit_with(SIGSEGV); };
    co_await w.sup.start_with_origin(Role::Llm, spec_for(), StartOrigin::User);
    for (uint32_t attempt = 1; attempt <= 3; ++attempt) {
      auto e = co_await event_where(w.rx, [](const SupervisorState& s) { return is_phase(s, Phase::Restarting); });
      auto su = std::get<SupervisorState::SettingUp>(e.state.value);
      EXPECT_EQ(su.attempt, attempt);
      EXPECT_EQ(su.restart_reason, ExitClass::Crash);
    }
    auto end = co_await event_where(w.rx, needs_action);
    EXPECT_EQ(action_of(end), "restart-engine");
    // Four spawns: the first start and three restarts.
    EXPECT_EQ(w.spawner->count(), 4u);

    // A user start refills; an automatic one does not.
    co_await w.sup.start_with_origin(Role::Llm, spec_for(), StartOrigin::Auto);
    end = co_await event_where(w.rx, needs_action);
    EXPECT_EQ(action_of(end), "restart-engine");
    EXPECT_EQ(w.spawner->count(), 5u);
    co_await w.sup.start_with_origin(Role::Llm, spec_for(), StartOrigin::User);
    auto e = co_await event_where(w.rx, [](const SupervisorState& s) { return is_phase(s, Phase::Restarting); });
    // A user start refills the budget, so numbering starts again at attempt 1.
    EXPECT_EQ(std::get<SupervisorState::SettingUp>(e.state.value).attempt, 1u);
    co_await event_where(w.rx, needs_action);
  });
}

TEST(Supervisor, RefillsRunOutAndTheWarningIsLogged) {
  std::vector<std::string> lines;
  std::mutex mu;
  // Only messages at warn level and above reach the sink. The sink takes a mutex because messages
  // may be logged from any thread.
  quarn_base::log::install_for_tests(
      [&](std::string_view l) {
        std::lock_guard g(mu);
        lines.emplace_back(l);
      },
      *quarn_base::log::Filter::parse("warn"), false);
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    World w(ex);
    w.prober->set(refused);
    w.spawner->on_spawn = [](FakeProcess& p) { p.exit_with(SIGSEGV); };
    // The first start and three refills each give three restarts.
    for (int start = 0; start < 4; ++start) {
      co_await w.sup.start_with_origin(Role::Llm, spec_for(), StartOrigin::User);
      co_await event_where(w.rx, needs_action);
    }
    // Four starts, each with one spawn and three restarts, make 16 spawns.
    EXPECT_EQ(w.spawner->count(), 16u);
    // With the three refills used up, this start gives no Restarting state. It must reach
    // NeedsAction.
    co_await w.sup.start_with_origin(Role::Llm, spec_for(), StartOrigin::User);
    auto e = co_await event_where(w.rx, [](const SupervisorState& s) {
      return is_phase(s, Phase::Restarting) || is<SupervisorState::NeedsAction>(s);
    });
    EXPECT_TRUE(is<SupervisorState::NeedsAction>(e.state)) << describe(e.state);
  });
  quarn_base::log::uninstall_for_tests();
  // The warning is logged exactly once, when the refills run out, with the role, the attempts used
  // and the refill limit.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(quarn_supervise::supervisor::kBudgetWarning), std::string::npos);
  EXPECT_NE(lines[0].find("role=Llm attempts_used=3 max_refills=3"), std::string::npos) << lines[0];
}

TEST(Supervisor, StopDuringBackoffEndsTheRunAndTheNextStartIsHonoured) {
  auto tuning = fast_tuning();
  // Restarts wait 60 s, so the run is still in backoff when stop arrives. Stop must end it without
  // waiting for the delay.
  tuning.crash_policy.backoffs = {milliseconds(60000), milliseconds(60000), milliseconds(60000)};
  run_test([tuning](asio::any_io_executor ex) -> asio::awaitable<void> {
    World w(ex, tuning);
    w.prober->set(refused);
    w.spawner->on_spawn = [](FakeProcess& p) { p.exit_with(SIGSEGV); };
    co_await w.sup.start_with_origin(Role::Llm, spec_for(), StartOrigin::User);
    co_await event_where(w.rx, [](const SupervisorState& s) { return is_phase(s, Phase::Restarting); });
    co_await w.sup.stop(Role::Llm);
    co_await event_where(w.rx, idle);
    w.spawner->on_spawn = nullptr;
    w.prober->set([] { return ProbeOutcome{std::nullopt, true}; });
    co_await w.sup.start_with_origin(Role::Llm, spec_for(), StartOrigin::User);
    co_await event_where(w.rx, ready);
    // Two spawns: the crashing one and the healthy one. The backoff that was cut short spawned
    // nothing.
    EXPECT_EQ(w.spawner->count(), 2u);
    co_await w.sup.stop(Role::Llm);
  });
}

TEST(Supervisor, SpecificClassesAskForTheirAction) {
  struct Case {
    std::vector<std::string> lines;
    int wait_status;
    std::string action;
  };
  static const std::vector<Case> cases = {
      {{"ggml: out of memory"}, 1 << 8, "free-memory"},
      {{"error loading model"}, 1 << 8, "replace-model"},
      {{}, SIGILL, "reinstall-binary"},
      {{"bind: address already in use"}, 1 << 8, "resolve-port-conflict"},
  };
  for (const auto& c : cases) {
    run_test([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      World w(ex);
      w.prober->set(refused);
      w.spawner->on_spawn = [&c](FakeProcess& p) {
        for (const auto& l : c.lines) p.line(l);
        p.exit_with(c.wait_status);
      };
      co_await w.sup.start_with_origin(Role::Vlm, spec_for(), StartOrigin::User);
      auto e = co_await event_where(w.rx, needs_action);
      EXPECT_EQ(action_of(e), c.action) << c.wait_status;
      EXPECT_EQ(e.role, Role::Vlm);
      // None of these classes is restarted; the run stops at its action after one spawn.
      EXPECT_EQ(w.spawner->count(), 1u);
    });
  }
}

TEST(Supervisor, SpawnFailureDegradesWithoutRestart) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    World w(ex);
    w.spawner->fail = true;
    co_await w.sup.start_with_origin(Role::Llm, spec_for(), StartOrigin::User);
    auto e = co_await event_where(w.rx, [](const SupervisorState& s) { return !is_phase(s, Phase::Spawning); });
    // A spawn error leaves the run Degraded with reason Unhealthy and uses no restart.
    EXPECT_EQ(e.state, SupervisorState::degraded(DegradedReason::Unhealthy));
    // The slot is free: a later start tries again.
    w.spawner->fail = false;
    co_await w.sup.start_with_origin(Role::Llm, spec_for(), StartOrigin::User);
    co_await event_where(w.rx, ready);
    co_await w.sup.stop(Role::Llm);
  });
}

TEST(Supervisor, StartTimeoutThenRecovery) {
  auto tuning = fast_tuning();
  tuning.family_configs[EngineFamily::LlamaCpp].start_timeout = milliseconds(100);
  run_test([tuning](asio::any_io_executor ex) -> asio::awaitable<void> {
    World w(ex, tuning);
    // The engine answers but never healthy, so only the start timeout can end setting up.
    w.prober->set([] { return ProbeOutcome{std::nullopt, false}; });
    co_await w.sup.start_with_origin(Role::Llm, spec_for(), StartOrigin::User);
    auto e = co_await event_where(w.rx, [](const SupervisorState& s) { return is<SupervisorState::Degraded>(s); });
    EXPECT_EQ(e.state, SupervisorState::degraded(DegradedReason::StartTimeout));
    // Ready comes without a new start, because the run keeps probing after the timeout.
    w.prober->set([] { return ProbeOutcome{std::nullopt, true}; });
    co_await event_where(w.rx, ready);
    co_await w.sup.stop(Role::Llm);
    co_await event_where(w.rx, idle);
  });
}

// Waits until the prober has answered `count` probes in all, failing after `limit`.
asio::awaitable<void> probes_reach(FakeProber& prober, int count, milliseconds limit = kPatience) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto rx = prober.probed.subscribe();
  // The watch wait races the timer; whichever finishes first cancels the other.
  auto r = co_await (rx.wait_for([count](int n) { return n >= count; }) || t.async_wait(asio::use_awaitable));
  // Index 1 is the timer, which means the count was not reached in time.
  if (r.index() == 1) throw std::runtime_error("the engine was not probed " + std::to_string(count) + " times");
}

TEST(Supervisor, MlxWithoutItsReadyLineIsStillProbedAfterTheTimeoutButNeverReady) {
  auto tuning = fast_tuning();
  tuning.family_configs[EngineFamily::Mlx].start_timeout = milliseconds(100);
  run_test([tuning](asio::any_io_executor ex) -> asio::awaitable<void> {
    World w(ex, tuning);
    w.prober->set(refused);  // the port is free before the spawn
    co_await w.sup.start_with_origin(Role::Llm, spec_for(EngineFamily::Mlx), StartOrigin::User);
    co_await next_event(w.rx);
    co_await next_event(w.rx);  // child spawned
    // From now on the engine answers as a healthy, idle one would; it never prints its ready line.
    w.prober->set([] { return ProbeOutcome{0, true}; });
    auto e = co_await event_where(w.rx, [](const SupervisorState& s) { return is<SupervisorState::Degraded>(s); });
    EXPECT_EQ(e.state, SupervisorState::degraded(DegradedReason::StartTimeout));
    // Three more probes after the timeout show that probing goes on.
    co_await probes_reach(*w.prober, w.prober->probes.load() + 3);
    // Any event still queued after the Degraded state is a failure.
    for (auto got = w.rx.try_recv(); got; got = w.rx.try_recv()) ADD_FAILURE() << describe(got->state);
    co_await w.sup.stop(Role::Llm);
    co_await event_where(w.rx, idle);
  });
}

TEST(Supervisor, MlxReadyLineThenWarmingThenReadyOnlyWhenIdle) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    World w(ex);
    std::atomic<int> busy_answers{0};
    // Before spawning the port must be free; afterwards the engine reports busy twice.
    w.prober->set(refused);
    co_await w.sup.start_with_origin(Role::Llm, spec_for(EngineFamily::Mlx), StartOrigin::User);
    co_await next_event(w.rx);
    co_await next_event(w.rx);  // child spawned
    w.prober->set([&busy_answers]() -> std::expected<ProbeOutcome, ProbeError> {
      // The first two answers report one active request. The third and later report none.
      if (busy_answers++ < 2) return ProbeOutcome{1, true};
      return ProbeOutcome{0, true};
    });
    co_await sleep_for(milliseconds(100));
    // No probe was answered during the 100 ms before the ready line.
    EXPECT_EQ(busy_answers.load(), 0) << "an MLX engine is not probed before its ready line";
    w.spawner->last()->line("loading weights");
    // Only this exact JSON event counts as the ready line; the earlier line is ordinary output.
    w.spawner->last()->line(R"({"event":"ready"})");
    auto warming = co_await next_event(w.rx);
    EXPECT_TRUE(is_phase(warming.state, Phase::Warming)) << describe(warming.state);
    co_await event_where(w.rx, ready);
    // Ready came only after the two busy answers and at least one idle one.
    EXPECT_GE(busy_answers.load(), 3);
    co_await w.sup.stop(Role::Llm);
  });
}

// Whatever answers HTTP on the port before the spawn, healthy for this family or not, is a
// conflict: its answers would pass for the engine's.
TEST(Supervisor, APortThatAnswersIsAConflictWithoutSpawning) {
  struct Case {
    const char* name;
    EngineFamily family;
    ProbeOutcome stranger;
  };
  static const std::vector<Case> cases = {
      {"llama-cpp, unhealthy answer", EngineFamily::LlamaCpp, {std::nullopt, false}},
      {"llama-cpp, healthy answer", EngineFamily::LlamaCpp, {std::nullopt, true}},
      {"mlx, unhealthy answer", EngineFamily::Mlx, {std::nullopt, false}},
      {"mlx, healthy answer without a count", EngineFamily::Mlx, {std::nullopt, true}},
      {"mlx, healthy idle answer", EngineFamily::Mlx, {0, true}},
  };
  for (const auto& c : cases) {
    run_test([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      World w(ex);
      // Only the stranger answers, because no engine is ever running here.
      w.prober->set_stranger([&c] { return c.stranger; });
      co_await w.sup.start_with_origin(Role::Llm, spec_for(c.family), StartOrigin::User);
      auto e = co_await next_event(w.rx);
      while (!is<SupervisorState::NeedsAction>(e.state)) {
        EXPECT_FALSE(is<SupervisorState::Ready>(e.state)) << c.name;
        e = co_await next_event(w.rx);
      }
      EXPECT_EQ(action_of(e), "resolve-port-conflict") << c.name;
      // A conflict found before the spawn means nothing is started at all.
      EXPECT_EQ(w.spawner->count(), 0u) << c.name;
    });
  }
}

TEST(Supervisor, MlxSelfReportedReasonDecidesTheAction) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    World w(ex);
    w.prober->set(refused);
    w.spawner->on_spawn = [](FakeProcess& p) {
      // The reason the engine reports for itself outweighs the SIGSEGV, giving free-memory instead
      // of a crash restart.
      p.line(R"({"event":"exiting","reason":"out_of_memory"})");
      p.exit_with(SIGSEGV);
    };
    co_await w.sup.start_with_origin(Role::Llm, spec_for(EngineFamily::Mlx), StartOrigin::User);
    auto e = co_await event_where(w.rx, needs_action);
    EXPECT_EQ(action_of(e), "free-memory");
  });
}

// An engine that never stops printing must still be probed, time out, recover and be
// stopped: its lines are only one of the things a run waits for.
TEST(Supervisor, AnEngineFloodingItsOutputIsStillProbedTimedOutAndRecovered) {
  auto tuning = fast_tuning();
  tuning.family_configs[EngineFamily::LlamaCpp].start_timeout = milliseconds(200);
  run_test([tuning](asio::any_io_executor ex) -> asio::awaitable<void> {
    World w(ex, tuning);
    w.prober->set([] { return ProbeOutcome{std::nullopt, false}; });
    // Ends before the world it writes into, even when the test fails half-way.
    struct Flood {
      std::atomic<bool> on{true};
      std::thread writer;
      ~Flood() {
        on = false;
        if (writer.joinable()) writer.join();
      }
    } flood;
    // The writer refers to the FakeProcess, which stays alive because the spawner keeps it.
    w.spawner->on_spawn = [&flood](FakeProcess& p) {
      flood.writer = std::thread([&flood, &p] {
        while (flood.on) p.line("llama_decode: token");
      });
    };
    co_await w.sup.start_with_origin(Role::Llm, spec_for(), StartOrigin::User);
    // The first state after setting up; the flood must not keep it from coming.
    auto e = co_await event_where(w.rx, [](const SupervisorState& s) { return !is<SupervisorState::SettingUp>(s); });
    EXPECT_EQ(e.state, SupervisorState::degraded(DegradedReason::StartTimeout)) << describe(e.state);
    w.prober->set([] { return ProbeOutcome{std::nullopt, true}; });
    co_await event_where(w.rx, ready);
    co_await w.sup.stop(Role::Llm);
    co_await event_where(w.rx, idle);
  });
}

TEST(Supervisor, AForcedKillOnlyHitsTheRunThatWasCurrent) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    World w(ex);
    co_await w.sup.start_with_origin(Role::Llm, spec_for(), StartOrigin::User);
    co_await event_where(w.rx, ready);
    co_await w.sup.stop(Role::Llm);
    co_await event_where(w.rx, idle);
    co_await w.sup.start_with_origin(Role::Llm, spec_for(), StartOrigin::User);
    co_await event_where(w.rx, ready);
    // Run 1 has already ended, so a kill aimed at it is refused, and the current child receives no
    // signal.
    EXPECT_FALSE(w.sup.force_kill_if_current(Role::Llm, 1));
    EXPECT_TRUE(w.spawner->last()->seen_signals().empty());
    // The first run's child is long gone; anything it still does reaches nobody.
    w.spawner->spawned.front()->line("late line");
    EXPECT_TRUE(w.sup.force_kill_if_current(Role::Llm, 2));
    auto e = co_await next_event(w.rx);
    // The SIGKILL ends the current run as a crash, and the crash leads to a restart.
    EXPECT_TRUE(is<SupervisorState::SettingUp>(e.state)) << describe(e.state);  // SIGKILL: crashed, restarting
    co_await w.sup.stop(Role::Llm);
  });
}

TEST(RunOutput, KeepsTheLastLinesAndTakesTheExitingReason) {
  quarn_supervise::output::RunOutput out(true);
  for (int i = 0; i < 201; ++i) out.record("line " + std::to_string(i));
  EXPECT_EQ(out.lines.size(), 200u);
  EXPECT_EQ(out.lines.front(), "line 1");
  out.record(R"({"event":"exiting","reason":"port_conflict"})");
  EXPECT_EQ(out.self_reported_reason, "port_conflict");
  EXPECT_EQ(out.lines.back(), "line 200");
  out.record(R"({"event":"exiting","reason":5})");  // not a text reason: an ordinary line
  EXPECT_EQ(out.lines.back(), R"({"event":"exiting","reason":5})");

  quarn_supervise::output::RunOutput llama(false);
  // Built with false, RunOutput ignores exiting events and keeps them as ordinary lines.
  llama.record(R"({"event":"exiting","reason":"port_conflict"})");
  EXPECT_FALSE(llama.self_reported_reason);
  EXPECT_EQ(llama.lines.size(), 1u);

  // The event must be JSON with "event" equal to "ready". "readying" and the bare word do not
  // count.
  EXPECT_TRUE(quarn_supervise::output::is_mlx_ready_event(R"({"event":"ready","model":"x"})"));
  EXPECT_FALSE(quarn_supervise::output::is_mlx_ready_event(R"({"event":"readying"})"));
  EXPECT_FALSE(quarn_supervise::output::is_mlx_ready_event("ready"));
}

}  // namespace
