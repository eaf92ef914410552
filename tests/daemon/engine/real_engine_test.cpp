/*
 * Tests RealEngineSupervisor against fakes that stand in for processes, health checks and binary
 * resolution. FakeSpawner records each SpawnSpec and returns a FakeChild and FakeKill that share
 * one watch channel, so a terminate or kill ends that child's wait. EngineProber reports a port
 * healthy only while a child spawned for it has not ended. GatedLookup answers the deferred start
 * path at once but blocks each background deploy until the test opens a gate. The fixture runs the
 * io_context on its own thread, drives start and stop through co_spawn futures, and polls the
 * status store until the expected state appears.
 */
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "config/config.hpp"
#include "daemon/engine/real_engine.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace sv = quarn_supervise::types;
namespace si = quarn_supervise::interfaces;
using namespace std::chrono_literals;
using quarn_daemon::BinaryLookup;
using quarn_daemon::BinaryLookupResult;
using quarn_daemon::StartOrigin;
using quarn_daemon::real_engine::RealEngineSupervisor;
using quarn_status::Role;
using quarn_status::RoleStatus;
using quarn_status::StatusStore;

// A child that runs until it is signalled.
class FakeChild final : public si::ManagedChild {
 public:
  // Subscribes to the shared ended channel at construction, so wait() sees a signal sent at any
  // point after spawn.
  explicit FakeChild(std::shared_ptr<quarn_supervise::channels::WatchSender<std::optional<int>>> ended)
      : ended_(std::move(ended)), rx_(ended_->subscribe()) {
    // The sender half is kept as a member for as long as the child exists; only the receiver is
    // handed out.
    auto [tx, rx] = quarn_supervise::channels::make_line_channel();
    lines_tx_ = std::move(tx);
    lines_ = std::move(rx);
  }
  // A fixed id, since no real process exists.
  std::optional<uint32_t> id() const override { return 4242; }
  asio::awaitable<std::expected<sv::ExitOutcome, std::error_code>> wait() override {
    // Suspends until the watch holds a signal number; it stays nullopt until FakeKill sends one.
    co_await rx_.wait_for([](const std::optional<int>& v) { return v.has_value(); });
    // The signal that ended the child becomes the termination kind; SIGKILL is used only if the
    // watch is still empty.
    co_return sv::ExitOutcome{std::nullopt, sv::TerminationKind::from_signal(rx_.current().value_or(SIGKILL))};
  }
  // Hands the log receiver out once; every later call returns nullopt.
  std::optional<si::LineReceiver> take_log_lines() override {
    if (!lines_) return std::nullopt;
    auto r = std::move(*lines_);
    lines_.reset();
    return r;
  }

 private:
  std::shared_ptr<quarn_supervise::channels::WatchSender<std::optional<int>>> ended_;
  quarn_supervise::channels::WatchReceiver<std::optional<int>> rx_;
  quarn_supervise::channels::LineSender lines_tx_;
  std::optional<si::LineReceiver> lines_;
};

class FakeKill final : public si::KillHandle {
 public:
  explicit FakeKill(std::shared_ptr<quarn_supervise::channels::WatchSender<std::optional<int>>> ended)
      : ended_(std::move(ended)) {}
  // Sending SIGTERM wakes FakeChild::wait and makes FakeSpawner::running_on false for this child's
  // port.
  std::expected<void, std::error_code> signal_term() override {
    ended_->send(SIGTERM);
    return {};
  }
  std::expected<void, std::error_code> kill() override {
    ended_->send(SIGKILL);
    return {};
  }

 private:
  std::shared_ptr<quarn_supervise::channels::WatchSender<std::optional<int>>> ended_;
};

class FakeSpawner final : public si::ProcessSpawner {
 public:
  using Ended = quarn_supervise::channels::WatchSender<std::optional<int>>;
  // Each spawn gets its own ended channel, starting empty, meaning running.
  asio::awaitable<std::expected<si::SpawnedChild, std::error_code>> spawn(const sv::SpawnSpec& spec) override {
    auto ended = std::make_shared<Ended>(std::nullopt);
    {
      // The spec and its channel are appended under one lock, so specs[i] and children[i] always
      // describe the same spawn.
      std::lock_guard g(mu);
      specs.push_back(spec);
      children.push_back(ended);
    }
    co_return si::SpawnedChild{std::make_unique<FakeChild>(ended), std::make_unique<FakeKill>(ended)};
  }
  size_t count() {
    std::lock_guard g(mu);
    return specs.size();
  }
  // Whether a child spawned for this port has not ended yet.
  bool running_on(uint16_t port) {
    std::lock_guard g(mu);
    for (size_t i = 0; i < specs.size(); ++i) {
      // A child is still running while its watch value is nullopt; any signal sent by FakeKill
      // ends it.
      if (specs[i].port == port && !children[i]->subscribe().current()) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<sv::SpawnSpec> specs;
  std::vector<std::shared_ptr<Ended>> children;
};

// A port answers healthy while an engine spawned for it runs; before that nothing listens there.
class EngineProber final : public si::HealthProber {
 public:
  explicit EngineProber(std::shared_ptr<FakeSpawner> spawner) : spawner_(std::move(spawner)) {}
  // Refuses the connection until a live child exists for the port, then reports healthy on every
  // probe.
  asio::awaitable<std::expected<sv::ProbeOutcome, si::ProbeError>> probe(uint16_t port, sv::EngineFamily) override {
    if (!spawner_->running_on(port)) co_return std::unexpected(si::ProbeError{"connection refused"});
    co_return sv::ProbeOutcome{std::nullopt, true};
  }

 private:
  std::shared_ptr<FakeSpawner> spawner_;
};

// Resolution that needs a deploy on the start path; the deploy itself waits until the
// test lets it finish with the answer it chose.
class GatedLookup final : public BinaryLookup {
 public:
  // With defer set, returns DeployNeeded at once and leaves the counters alone; only the
  // background deploy call blocks.
  std::expected<BinaryLookupResult, std::string> lookup(quarn_daemon::EngineFamily, const std::filesystem::path&,
                                                        bool defer) const override {
    if (defer) return BinaryLookupResult{BinaryLookupResult::Kind::DeployNeeded, {}};
    std::unique_lock l(mu);
    ++deploys_started;
    cv.notify_all();
    // Each open_gate releases exactly one waiting deploy: with two deploys waiting, gates_opened 1
    // and deploys_released 0, one passes and raises deploys_released to 1, and the other waits for
    // gates_opened 2.
    cv.wait(l, [&] { return gates_opened > deploys_released; });
    ++deploys_released;
    // Returns the answer set by the most recent open_gate, so a deploy released later can return a
    // newer answer.
    return answer;
  }
  // Blocks the test thread until at least n deploys have entered the blocking part of lookup.
  void wait_deploys_started(int n) const {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return deploys_started >= n; });
  }
  void open_gate(std::expected<BinaryLookupResult, std::string> a) {
    std::lock_guard l(mu);
    answer = std::move(a);
    ++gates_opened;
    cv.notify_all();
  }
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable int deploys_started = 0;
  mutable int deploys_released = 0;
  // Not mutable, because only the non-const open_gate writes it.
  int gates_opened = 0;
  std::expected<BinaryLookupResult, std::string> answer = BinaryLookupResult{};
};

class EngineSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop thread starts at once; the work guard, built with the fixture, keeps run() from
    // returning while no task is queued.
    runner_ = std::thread([this] { io_.run(); });
    lookup_ = std::make_shared<GatedLookup>();
    spawner_ = std::make_shared<FakeSpawner>();
    quarn_supervise::supervisor::Tuning tuning;
    tuning.family_configs[sv::EngineFamily::Mlx] = {5ms, 10s, 200ms};
    tuning.family_configs[sv::EngineFamily::LlamaCpp] = {5ms, 10s, 200ms};
    // Spawner and prober share one FakeSpawner, so health follows the children this supervisor
    // spawns and stops.
    quarn_supervise::supervisor::Supervisor supervisor(io_.get_executor(), spawner_,
                                                       std::make_shared<EngineProber>(spawner_), tuning);
    engine_ = RealEngineSupervisor::with_supervisor(io_.get_executor(), home_.path(), status_, supervisor, lookup_);
  }
  void TearDown() override {
    // Let any deploy still waiting finish so the blocking pool is not left parked.
    for (int i = 0; i < 4; ++i) lookup_->open_gate(BinaryLookupResult{});
    // Both roles are stopped before the supervisor is dropped, so no child or watcher is left
    // running.
    stop(Role::Llm);
    stop(Role::Vlm);
    engine_.reset();
    // With the engines stopped and the supervisor gone every task ends by itself; stopping
    // the loop is only the fallback for one that does not.
    work_.reset();
    // Waits up to two seconds for run() to return on its own once the guard is gone.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    io_.stop();
    runner_.join();
  }

  void write_config(const std::string& llm) {
    std::filesystem::create_directories(home_.path() / "config");
    // The llm selection text is spliced in unchecked, so a test can write any JSON for it; vlm is
    // always a bare local-engine entry.
    std::ofstream(home_.path() / "config" / "active-inference.json")
        << R"({"llm":)" << llm << R"(,"vlm":{"type":"local-engine"}})";
  }

  quarn_daemon::VoidResult start(Role role = Role::Llm, StartOrigin origin = StartOrigin::User) {
    // Blocks the calling thread on the future, so it must only be called from the test thread,
    // never from the loop thread.
    return asio::co_spawn(io_, engine_->start(role, origin), asio::use_future).get();
  }
  void stop(Role role = Role::Llm) { asio::co_spawn(io_, engine_->stop(role), asio::use_future).get(); }

  // Waits until the role's status satisfies `pred`; false only after a patience that no
  // start reaches, however busy the machine.
  template <typename Pred>
  bool eventually(Pred pred, Role role = Role::Llm) {
    // Checks the snapshot every 2ms for up to 60 seconds.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(status_->snapshot(role))) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  static bool is_ready(const RoleStatus& s) { return std::holds_alternative<quarn_status::Ready>(s.state.value); }

  quarn_test_support::TempDir home_;
  asio::io_context io_;
  // Optional so TearDown can drop the guard and let run() finish.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread runner_;
  std::shared_ptr<StatusStore> status_ = StatusStore::make_default();
  std::shared_ptr<GatedLookup> lookup_;
  std::shared_ptr<FakeSpawner> spawner_;
  std::shared_ptr<RealEngineSupervisor> engine_;
};

// Each refused start returns its message as an error, publishes no status and spawns nothing.
TEST_F(EngineSupervisorTest, StartRefusals) {
  struct Case {
    std::string llm;
    std::string message;
  };
  const Case cases[] = {
      {R"({"type":"cloud","cloudModelId":"c"})",
       "start(Llm) only supports local-engine routes in phase 1 (got GatewayManagedCloud); cloud/self-hosted-endpoint "
       "roles are not process-supervised \u2014 see spec/scope.md"},
      {R"({"type":"external-api","modelId":"m"})",
       "start(Llm) only supports local-engine routes in phase 1 (got SelfHostedEndpoint); cloud/self-hosted-endpoint "
       "roles are not process-supervised \u2014 see spec/scope.md"},
      {R"({"type":"local-engine","engineId":"mlx","modelId":"m","port":70000})",
       "configured port 70000 for Llm is out of range (must be 0-65535)"},
      {R"({"type":"local-engine","engineId":"mlx","port":-1})",
       "configured port -1 for Llm is out of range (must be 0-65535)"},
      {R"({"type":"local-engine","modelId":"m","port":1})", "route has no engineId \u2014 cannot spawn"},
  };
  for (const auto& c : cases) {
    write_config(c.llm);
    auto r = start();
    ASSERT_FALSE(r.has_value()) << c.llm;
    EXPECT_EQ(r.error(), c.message);
  }
  // Truncated JSON makes the config itself fail to parse.
  std::ofstream(home_.path() / "config" / "active-inference.json") << "{";
  auto r = start();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("failed to parse ")) << r.error();
  // After five refusals and a parse failure, the status is still the initial not-started value.
  EXPECT_EQ(status_->snapshot(Role::Llm), RoleStatus::not_started(Role::Llm)) << "errors publish nothing";
  EXPECT_EQ(spawner_->count(), 0u);
}

// A local route without modelId is not an error: start succeeds, publishes the select-model state
// with the engine id, and spawns nothing. Port 65535 is accepted as the upper bound.
TEST_F(EngineSupervisorTest, StartWithoutModelAsksForOne) {
  write_config(R"({"type":"local-engine","engineId":"mlx","port":65535})");
  ASSERT_TRUE(start().has_value());
  RoleStatus expected;
  expected.role = Role::Llm;
  expected.state = quarn_status::StatusState::select_model(Role::Llm);
  expected.engine_id = "mlx";
  EXPECT_EQ(status_->snapshot(Role::Llm), expected);
  EXPECT_EQ(spawner_->count(), 0u);
}

// customBinaryPath skips binary lookup, so the engine is spawned on the start path with no deploy
// and no gate.
TEST_F(EngineSupervisorTest, CustomProgramStartsAtOnceAndStopIdles) {
  write_config(
      R"({"type":"local-engine","engineId":"llama-cpp","modelId":"m","port":0,"parameters":{"customBinaryPath":"/bin/engine"}})");
  ASSERT_TRUE(start().has_value());
  ASSERT_TRUE(eventually(is_ready)) << quarn_status::to_json(status_->snapshot(Role::Llm)).dump();
  ASSERT_EQ(spawner_->count(), 1u);
  EXPECT_EQ(spawner_->specs[0].program, "/bin/engine");
  // A second start while it runs changes nothing.
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(spawner_->count(), 1u);

  // Stop publishes an idle setting-up status that still carries the engine id and port.
  stop();
  auto s = status_->snapshot(Role::Llm);
  EXPECT_TRUE(s.idle);
  EXPECT_EQ(s.state, quarn_status::StatusState::setting_up({}));
  EXPECT_EQ(s.engine_id, "llama-cpp");
  EXPECT_EQ(s.port, 0);
}

// Without a custom program, start returns at once with the deploying status; the deploy runs in
// the background and spawns after the gate opens.
TEST_F(EngineSupervisorTest, DeferredDeployStartsOneEngine) {
  write_config(R"({"type":"local-engine","engineId":"llama-cpp","modelId":"m","port":5412})");
  ASSERT_TRUE(start().has_value());
  auto deploying = RealEngineSupervisor::deploying_status(
      Role::Llm, quarn_daemon::resolve_route(*quarn_config::read_or_migrate(home_.path()), Role::Llm));
  EXPECT_EQ(status_->snapshot(Role::Llm), deploying);
  EXPECT_FALSE(deploying.idle);
  // The second start sees the deploy in progress, so deploys_started stays 1 and only one engine
  // is spawned.
  ASSERT_TRUE(start().has_value()) << "a second start during the deploy succeeds without effect";
  lookup_->wait_deploys_started(1);
  lookup_->open_gate(BinaryLookupResult{BinaryLookupResult::Kind::Found, "/opt/mlx/Plovrix"});
  ASSERT_TRUE(eventually(is_ready));
  EXPECT_EQ(spawner_->count(), 1u);
  EXPECT_EQ(spawner_->specs[0].program, "/opt/mlx/Plovrix");
  EXPECT_EQ(lookup_->deploys_started, 1);
}

// Stopping while the deploy is blocked publishes an idle status that keeps the route's port and
// model.
TEST_F(EngineSupervisorTest, StopDuringDeployDropsItsResult) {
  write_config(R"({"type":"local-engine","engineId":"mlx","modelId":"m","port":5412})");
  ASSERT_TRUE(start().has_value());
  lookup_->wait_deploys_started(1);
  stop();
  auto stopped = status_->snapshot(Role::Llm);
  EXPECT_TRUE(stopped.idle);
  EXPECT_EQ(stopped.port, 5412);
  EXPECT_EQ(stopped.model_id, "m");

  auto rx = status_->subscribe_events();
  // The gate releases the stale deploy with a failure.
  lookup_->open_gate(std::unexpected(std::string("Io(\"broken\")")));
  // The cancelled deploy publishes nothing, even though it failed.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rx.try_recv().error().kind, quarn_base::RecvErrorKind::Empty);
  EXPECT_EQ(spawner_->count(), 0u);
}

// The first deploy is cancelled by stop and a second begins; both are then released, and exactly
// one spawn follows.
TEST_F(EngineSupervisorTest, StartAfterStopDuringDeployUsesTheNewDeploy) {
  write_config(R"({"type":"local-engine","engineId":"llama-cpp","modelId":"m","port":5412})");
  ASSERT_TRUE(start().has_value());
  lookup_->wait_deploys_started(1);
  stop();
  ASSERT_TRUE(start().has_value());
  lookup_->wait_deploys_started(2);
  // Whichever deploy the gate releases first, only the second one's answer counts.
  lookup_->open_gate(BinaryLookupResult{BinaryLookupResult::Kind::Found, "/opt/a/Plovrix"});
  // Two gates because each open releases one deploy; the 50ms sleep below gives the stale one time
  // to spawn if it were going to.
  lookup_->open_gate(BinaryLookupResult{BinaryLookupResult::Kind::Found, "/opt/a/Plovrix"});
  ASSERT_TRUE(eventually(is_ready));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(spawner_->count(), 1u);
}

// A NotFound answer in the background deploy turns into a reinstall-binary action, keeps the port,
// and logs exactly one ERROR line.
TEST_F(EngineSupervisorTest, FailedDeployAsksToReinstall) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  // Captures every log line at info level and above from any thread, so the vector is guarded by a
  // mutex.
  quarn_base::log::install_for_tests(
      [&](std::string_view l) {
        std::lock_guard g(lines_mu);
        lines.emplace_back(l);
      },
      quarn_base::log::Filter::info(), false);
  write_config(R"({"type":"local-engine","engineId":"mlx","modelId":"m","port":5412})");
  ASSERT_TRUE(start(Role::Llm).has_value());
  lookup_->wait_deploys_started(1);
  lookup_->open_gate(BinaryLookupResult{BinaryLookupResult::Kind::NotFound, {}});
  ASSERT_TRUE(eventually([](const RoleStatus& s) {
    return std::holds_alternative<quarn_status::NeedsAction>(s.state.value);
  }));
  auto s = status_->snapshot(Role::Llm);
  EXPECT_EQ(s.state, quarn_status::StatusState::needs_action(
                         {"reinstall-binary", "Reinstall engine binary", "system-settings/advanced"}));
  EXPECT_EQ(s.port, 5412);
  EXPECT_FALSE(s.idle);
  // The sink is removed before the lines are read, so no later log line is appended.
  quarn_base::log::uninstall_for_tests();
  std::lock_guard g(lines_mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" ERROR quarn_daemon::real_engine: background engine deploy/start failed role=Llm "
                          "error=no mlx binary resolved under \""),
            std::string::npos)
      << lines[0];
}

// The plan hook fails start itself with its message prefixed; the deploy hook lets start succeed
// and fails the background deploy instead.
TEST_F(EngineSupervisorTest, InjectedFailures) {
  write_config(R"({"type":"local-engine","engineId":"mlx","modelId":"m","port":5412})");
  engine_->set_plan_failure_hook([] { return std::optional<std::string>("no plan"); });
  auto r = start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "injected plan failure: no plan");

  engine_->set_plan_failure_hook([] { return std::optional<std::string>(); });
  engine_->set_deploy_failure_hook([] { return std::optional<std::string>("disk gone"); });
  // Discards the error line the failed deploy logs.
  quarn_base::log::install_for_tests([](std::string_view) {}, quarn_base::log::Filter::info(), false);
  ASSERT_TRUE(start().has_value());
  ASSERT_TRUE(eventually([](const RoleStatus& s) {
    return std::holds_alternative<quarn_status::NeedsAction>(s.state.value);
  }));
  quarn_base::log::uninstall_for_tests();
  // deploys_started stays 0 because the deploy hook fails before lookup is called.
  EXPECT_EQ(lookup_->deploys_started, 0) << "the hook fails the deploy before resolution";
}

// forwarded_status copies the event's engine, model, port and role into a status and maps each
// supervisor state. Idle becomes setting-up with phase spawning and idle:true; the BinaryError
// restart shows restartReason while the OutOfMemory one does not.
TEST(ForwardedStatus, MapsEverySupervisorState) {
  using S = sv::SupervisorState;
  struct Case {
    S state;
    std::string json;
  };
  sv::SupervisorState::SettingUp restarting{.attempt = 2, .phase = quarn_status::Phase::Restarting,
                                            .restart_reason = sv::ExitClass::BinaryError};
  sv::SupervisorState::SettingUp specific{.attempt = 1, .phase = quarn_status::Phase::Restarting,
                                          .restart_reason = sv::ExitClass::OutOfMemory};
  const Case cases[] = {
      {S::idle(), R"({"role":"vlm","state":{"kind":"setting-up","phase":"spawning"},"engineId":"mlx","modelId":"m","port":7,"idle":true})"},
      {S{S::Ready{"x", "y", 9}}, R"({"role":"vlm","state":{"kind":"ready"},"engineId":"mlx","modelId":"m","port":7})"},
      {S{restarting}, R"({"role":"vlm","state":{"kind":"setting-up","phase":"restarting","attempt":2,"restartReason":"binary_error"},"engineId":"mlx","modelId":"m","port":7})"},
      {S{specific}, R"({"role":"vlm","state":{"kind":"setting-up","phase":"restarting","attempt":1},"engineId":"mlx","modelId":"m","port":7})"},
      {S::degraded(quarn_status::DegradedReason::ZombieRequests), R"({"role":"vlm","state":{"kind":"degraded","reason":"zombie-requests"},"engineId":"mlx","modelId":"m","port":7})"},
      {S::needs_action(sv::Action{"restart-engine", "Restart engine", "system-settings/advanced"}), R"({"role":"vlm","state":{"kind":"needs-action","action":{"id":"restart-engine","label":"Restart engine","route":"system-settings/advanced"}},"engineId":"mlx","modelId":"m","port":7})"},
  };
  for (const auto& c : cases) {
    sv::StatusEvent e{"mlx", "m", c.state, uint16_t{7}, sv::Role::Vlm};
    EXPECT_EQ(quarn_status::to_json(RealEngineSupervisor::forwarded_status(e)).dump(), c.json);
  }
}

// The broadcast channel holds 256 events and 300 are sent before forward_states first runs, so its
// receiver has fallen behind.
TEST(ForwardStates, SurvivesFallingBehind) {
  asio::io_context io;
  quarn_base::BroadcastSender<sv::StatusEvent> tx(256);
  auto status = StatusStore::make_default();
  auto rx = tx.subscribe();
  // 300 events before the task first runs: it must skip the lost ones and go on.
  for (int i = 0; i < 300; ++i) tx.send(sv::StatusEvent{"mlx", std::to_string(i), sv::SupervisorState::idle(), 1, sv::Role::Llm});
  // forward_states skips the events it lost and applies the ones still queued, so the last one,
  // model 299, is what the store shows.
  auto done = asio::co_spawn(io, quarn_daemon::real_engine::forward_states(std::move(rx), status), asio::use_future);
  // Each poll runs the task until it waits for an event that has not been sent yet.
  io.poll();
  EXPECT_EQ(status->snapshot(Role::Llm).model_id, "299");
  tx.send(sv::StatusEvent{"mlx", "after", sv::SupervisorState::idle(), 1, sv::Role::Llm});
  // restart is required before io_context can poll again after a previous poll has returned.
  io.restart();
  io.poll();
  EXPECT_EQ(status->snapshot(Role::Llm).model_id, "after");
  // Closing the sender ends the receive loop, completing the spawned task and its future.
  tx.close();
  io.restart();
  io.poll();
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready) << "the end of the channel ends the task";
}

}  // namespace
