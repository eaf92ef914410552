#include "binaries_install/guard.hpp"

#include <atomic>
#include <condition_variable>
#include <thread>
#include <filesystem>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binaries_install/pipeline.hpp"
#include "install_fixture.hpp"
#include "support/async_run.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quarn_binaries_install;
using quarn_binaries::ArchiveFormat;
using quarn_binaries::CancelFlag;
using quarn_status::EngineFamily;
using quarn_test_support::HttpRequest;
using quarn_test_support::HttpTestServer;
using quarn_test_support::TempDir;

using Guarded = std::expected<GuardedInstall, GuardedError<std::string>>;
using BodyResult = std::expected<Deployed, GuardedError<std::string>>;

// A gate a blocking section waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool reached = false;
  void wait() {
    std::unique_lock l(mu);
    reached = true;
    cv.notify_all();
    cv.wait_for(l, 60s, [&] { return open; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(InstallTimeout, ParsedFromTheEnvironmentText) {
  struct Case {
    std::optional<std::string> raw;
    long seconds;
  } cases[] = {{std::nullopt, 300}, {"", 300},   {"0", 300},     {"abc", 300},         {"-5", 300},
               {" 5", 300},         {"5 ", 300}, {"+5", 5},      {"++5", 300},         {"100000", 86'400},
               {"86400", 86'400},   {"7", 7},    {"18446744073709551615", 86'400}, {"18446744073709551616", 300}};
  for (const auto& c : cases) {
    EXPECT_EQ(guard::parse_install_timeout(c.raw).count(), c.seconds) << c.raw.value_or("<unset>");
  }
  quarn_test_support::EnvGuard env;
  env.set("QUARN_BINARIES_INSTALL_TIMEOUT_SECS", "+12");
  EXPECT_EQ(guard::install_timeout().count(), 12);
  EXPECT_EQ(guard::timeout_failure(300s, 5s, true).text(), "network: install timed out after 300s");
  EXPECT_EQ(guard::timeout_failure(300s, 5s, false).text(),
            "network: install timed out after 300s (an install step had still not stopped 5s later)");
  EXPECT_EQ(guard::cancelled_failure().text(), "cancelled: install cancelled before it started");
  PostInstallResolution unresolved{false, "not found", std::nullopt, std::nullopt};
  EXPECT_EQ(unresolved.still_not_resolved("/r/b1/metal/llama-server").text(),
            "io: downloaded and deployed /r/b1/metal/llama-server but it still does not resolve: not found");
}

Deployed deployed_at(std::string path) { return Deployed{Installed{path, "b1", "metal", false}, {true, "ok", path, "Versioned"}}; }

TEST(InstallGuard, PassesResultsAndErrorsThroughAndRegistersWhileRunning) {
  auto family = EngineFamily::Mlx;
  auto ok = quarn_test_support::run_async(guard::install_guarded_with<std::string>(
      family, 10s, 50ms, [family](CancelFlag) -> asio::awaitable<BodyResult> {
        EXPECT_EQ(guard::InFlight::count(family), 1u);
        co_return deployed_at("/x");
      }));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->deployed.installed.binary_path, "/x");
  EXPECT_EQ(guard::InFlight::count(family), 0u);

  auto caller = quarn_test_support::run_async(guard::install_guarded_with<std::string>(
      family, 10s, 50ms, [](CancelFlag) -> asio::awaitable<BodyResult> {
        co_return std::unexpected(GuardedError<std::string>::caller("cannot plan an install: x"));
      }));
  ASSERT_FALSE(caller.has_value());
  ASSERT_FALSE(caller.error().is_failure());
  EXPECT_EQ(caller.error().as_caller(), "cannot plan an install: x");
}

// Whatever a body throws ends the install at once as a worker failure, never as a wait for
// the deadline.
TEST(InstallGuard, ThrowingBodyFailsAtOnce) {
  struct Case {
    void (*thrower)();
    const char* text;
  } cases[] = {
      {[] { throw std::runtime_error("boom"); }, "io: install worker panicked: boom"},
      {[] { throw std::string("text payload"); }, "io: install worker panicked: text payload"},
      {[] { throw 42; }, "io: install worker panicked: non-string panic payload"},
  };
  for (const auto& c : cases) {
    auto result = quarn_test_support::run_async(guard::install_guarded_with<std::string>(
        EngineFamily::Mlx, 1h, 50ms, [&c](CancelFlag) -> asio::awaitable<BodyResult> {
          c.thrower();
          co_return deployed_at("/never");
        }));
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is_failure());
    EXPECT_EQ(result.error().as_failure().text(), c.text);
  }
  EXPECT_EQ(guard::InFlight::count(EngineFamily::Mlx), 0u);
}

// A wait for the family lock that runs out never starts the body, and the lock that
// arrives later reaches the next install.
TEST(InstallGuard, TimedOutLockWaitNeverRunsTheBody) {
  auto family = EngineFamily::LlamaCpp;
  auto result = quarn_test_support::run_async([family]() -> asio::awaitable<std::pair<Guarded, Guarded>> {
    auto locking = guard::install_lock(family).lock();
    auto held = co_await std::move(locking);
    bool ran = false;
    auto first = guard::install_guarded_with<std::string>(family, 30ms, 50ms,
                                                          [&ran](CancelFlag) -> asio::awaitable<BodyResult> {
                                                            ran = true;
                                                            co_return deployed_at("/never");
                                                          });
    auto timed_out = co_await std::move(first);
    EXPECT_FALSE(ran);
    held.unlock();
    auto second = guard::install_guarded_with<std::string>(
        family, 10s, 50ms, [](CancelFlag) -> asio::awaitable<BodyResult> { co_return deployed_at("/next"); });
    auto next = co_await std::move(second);
    co_return std::pair{std::move(timed_out), std::move(next)};
  }());
  ASSERT_FALSE(result.first.has_value());
  EXPECT_EQ(result.first.error().as_failure().text(), "network: install timed out after 0s");
  ASSERT_TRUE(result.second.has_value());
  EXPECT_EQ(guard::InFlight::count(family), 0u);
}

struct GuardedPipeline : testing::Test {
  TempDir dir;
  fs::path root = dir.path() / "llama_binaries";
  install_test::Release release = install_test::make_release(ArchiveFormat::TarGz);
  HttpTestServer server{[this](const HttpRequest& r) { return serve_bytes(r, release.archive); }};

  // The guarded body: the install pipeline with seams made for the install's flag.
  auto body(std::function<Seams(CancelFlag)> seams_for) {
    return [this, seams_for = std::move(seams_for)](CancelFlag flag) -> asio::awaitable<BodyResult> {
      auto running = execute_with_options(install_test::test_options(),
                                          install_test::plan_for(release, server.url("/a")), root, flag,
                                          seams_for(flag));
      auto installed = co_await std::move(running);
      if (!installed) co_return std::unexpected(GuardedError<std::string>::failure(installed.error()));
      co_return Deployed{*installed, {true, "ok", std::nullopt, std::nullopt}};
    };
  }
};

// A body whose blocking stage notices the cancellation within the grace period ends without
// the suffix; one whose stage is still running gets it, and the next install waits for the
// root lock that stage still holds. The time-outs leave a busy machine ample time to reach
// the stage; the grace a stage must meet is just as long, the one it must miss is short.
TEST_F(GuardedPipeline, TimeOutWaitsBrieflyForBlockingWork) {
  auto family = EngineFamily::LlamaCpp;
  {
    // The stage polls the flag the way extraction does, so it stops right after the time-out.
    auto result = quarn_test_support::run_async(guard::install_guarded_with<std::string>(
        family, 5s, 60s, body([](CancelFlag flag) {
          Seams seams;
          seams.staging_created = [flag](const fs::path&) {
            while (!flag.is_cancelled()) std::this_thread::sleep_for(1ms);
          };
          return seams;
        })));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().as_failure().text(), "network: install timed out after 5s");
  }

  // Both installs run on one context: the first's stage goes on after its guard gave up.
  Gate gate;
  std::atomic<bool> busy_seen{false};
  auto [first, second] = quarn_test_support::run_async([&]() -> asio::awaitable<std::pair<Guarded, Guarded>> {
    auto first_run = guard::install_guarded_with<std::string>(family, 5s, 50ms, body([&gate](CancelFlag) {
                                                                Seams seams;
                                                                seams.staging_created = [&gate](const fs::path&) {
                                                                  gate.wait();
                                                                };
                                                                return seams;
                                                              }));
    auto timed_out = co_await std::move(first_run);
    {
      std::lock_guard l(gate.mu);
      EXPECT_TRUE(gate.reached);
    }
    // The stage still holds the root lock: the next install finds it busy, and gets through
    // once that stage has ended (reusing the archive it kept).
    auto second_run = guard::install_guarded_with<std::string>(family, 60s, 60s, body([&](CancelFlag) {
                                                                 Seams seams;
                                                                 seams.lock_busy = [&] {
                                                                   busy_seen = true;
                                                                   gate.release();
                                                                 };
                                                                 return seams;
                                                               }));
    auto installed = co_await std::move(second_run);
    co_return std::pair{std::move(timed_out), std::move(installed)};
  }());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().as_failure().text(),
            "network: install timed out after 5s (an install step had still not stopped 0s later)");
  ASSERT_TRUE(second.has_value()) << second.error().as_failure().text();
  EXPECT_TRUE(busy_seen);
  EXPECT_FALSE(second->deployed.installed.already_present);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
