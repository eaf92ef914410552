/*
 * Drives the daemon's shutdown sequence and its signal and launcher watcher against a fake engine
 * and resolver in a temporary home. The tests check which engines are stopped and in what order,
 * whether daemon.json is removed, and the exact log lines written. Each test builds a fresh
 * fixture and its own io_context. The coroutine is then run to completion, either by run_sync or
 * by a run_one loop that waits for the completion handler to set done.
 */
#include <csignal>
#include <fstream>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "daemon/shutdown.hpp"
#include "daemon_test_util.hpp"

namespace {

using quarn_status::Role;

// AppState is built on the fixture's home and on the same FakeEngine the fixture holds, so tests
// read engine->calls after the sequence has run.
struct ShutdownFixture {
  daemon_test::TempHome home;
  std::shared_ptr<daemon_test::FakeEngine> engine = std::make_shared<daemon_test::FakeEngine>();
  quarn_daemon::AppState state{home.path(), std::chrono::steady_clock::now(), quarn_status::StatusStore::make_default(),
                               engine, std::make_shared<daemon_test::FakeResolver>()};

  // Writes a daemon.json whose pid decides ownership. Tests pass the current pid to make it ours
  // and pid+1 to make it another process's.
  void write_state(uint32_t pid) {
    std::ofstream(home.path() / "daemon.json")
        << R"({"pid":)" << pid << R"(,"version":"0.1.0","startedAtMs":1})";
  }
};

TEST(Shutdown, StopsBothEnginesEvenWhenOneFailsAndRemovesOwnStateFile) {
  ShutdownFixture f;
  // Only the Llm stop fails. The test expects Vlm to be stopped after it anyway, with the failure
  // logged as a WARN instead of ending the sequence.
  f.engine->stop_error_llm = "kill failed";
  f.write_state(static_cast<uint32_t>(::getpid()));
  daemon_test::LogCapture logs;
  boost::asio::io_context ioc;
  daemon_test::run_sync(ioc, quarn_daemon::run_shutdown_sequence(f.state));
  ASSERT_EQ(f.engine->calls.size(), 2u);
  EXPECT_EQ(f.engine->calls[0].role, Role::Llm);
  EXPECT_EQ(f.engine->calls[1].role, Role::Vlm);
  EXPECT_FALSE(std::filesystem::exists(f.home.path() / "daemon.json"));
  auto lines = logs.lines();
  // Exactly three lines are expected: the start, the one failing engine, and the state-file
  // removal. The Vlm stop that succeeds writes nothing.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" INFO quarn_daemon: quarn-daemon shutting down, stopping managed engines (WZ-904)"));
  EXPECT_TRUE(lines[1].ends_with(" WARN quarn_daemon: error stopping engine during shutdown role=Llm error=kill failed"));
  EXPECT_TRUE(lines[2].ends_with(" INFO quarn_daemon: removed daemon state file (WZ-905)"));
}

TEST(Shutdown, CancelsInstallsAndLogsOneStillRunningAtTheEndOfTheGrace) {
  // Runs once with no install in progress and once with one, using a 20ms grace so the wait stays
  // short. Installs are cancelled and both engines stopped in both runs, but the warning must
  // appear only in the second.
  for (std::size_t running : {0, 1}) {
    ShutdownFixture f;
    auto resolver = std::make_shared<daemon_test::FakeResolver>();
    // A fresh resolver per run means installs_cancelled reflects only this run's sequence.
    f.state.resolver = resolver;
    *f.state.installs_running = running;
    daemon_test::LogCapture logs;
    boost::asio::io_context ioc;
    daemon_test::run_sync(ioc, quarn_daemon::run_shutdown_sequence(f.state, std::chrono::milliseconds(20)));
    EXPECT_TRUE(resolver->installs_cancelled);
    EXPECT_EQ(logs.contains(" WARN quarn_daemon: an engine install was still running when the shutdown grace period "
                            "ended"),
              running > 0);
    EXPECT_EQ(f.engine->calls.size(), 2u);
  }
}

TEST(Shutdown, LeavesAnotherProcesssStateFile) {
  ShutdownFixture f;
  // pid+1 names a process other than this one, so the file must survive and the "left in place"
  // line must be logged.
  f.write_state(static_cast<uint32_t>(::getpid()) + 1);
  daemon_test::LogCapture logs;
  boost::asio::io_context ioc;
  daemon_test::run_sync(ioc, quarn_daemon::run_shutdown_sequence(f.state));
  EXPECT_TRUE(std::filesystem::exists(f.home.path() / "daemon.json"));
  EXPECT_TRUE(logs.contains(
      " INFO quarn_daemon: daemon state file absent or owned by another pid \u2014 left in place (WZ-905)"));
}

// Runs the watcher until it completes; the signal handlers it installs outlive it, so a
// second signal delivered afterwards is swallowed rather than ending the test process.
TEST(Shutdown, WatcherRunsTheSequenceOnceOnSigterm) {
  ShutdownFixture f;
  daemon_test::LogCapture logs;
  boost::asio::io_context ioc;
  bool done = false;
  boost::asio::co_spawn(ioc, quarn_daemon::shutdown_signal(ioc.get_executor(), f.state, std::nullopt),
                        [&](std::exception_ptr) { done = true; });
  // Posted after co_spawn, so the raise runs on the io_context once the watcher coroutine has been
  // started.
  boost::asio::post(ioc, [] { ::raise(SIGTERM); });
  while (!done) ioc.run_one();
  ::raise(SIGTERM);
  ::raise(SIGINT);
  // poll runs whatever the two later signals made ready. Engine calls staying at two shows the
  // sequence ran only once.
  ioc.poll();
  EXPECT_EQ(f.engine->calls.size(), 2u);
  // A signal-driven shutdown must not log the launcher-gone warning.
  EXPECT_FALSE(logs.contains("launcher process is gone"));
}

TEST(Shutdown, WatcherFiresWhenTheLauncherIsGone) {
  ShutdownFixture f;
  daemon_test::LogCapture logs;
  boost::asio::io_context ioc;
  bool done = false;
  // No signal is raised here, so a shutdown can only come from the launcher check. The parent pid
  // passed is one the test expects to be reported as gone.
  boost::asio::co_spawn(ioc, quarn_daemon::shutdown_signal(ioc.get_executor(), f.state, 2147483648u, std::chrono::hours(1)),
                        [&](std::exception_ptr) { done = true; });
  while (!done) ioc.run_one();
  EXPECT_EQ(f.engine->calls.size(), 2u);
  EXPECT_TRUE(logs.contains(" WARN quarn_daemon: launcher process is gone \u2014 exiting so the daemon is not orphaned "
                            "(issue 1014) parent_pid=Some(2147483648)"));
}

}  // namespace
