/*
 * Installs SIGINT and SIGTERM handlers and returns a coroutine that waits for the first of those
 * signals or, when a parent pid is given, for the parent's death. It then runs the shutdown
 * sequence: cancel installs, stop each role's engine, poll the shared installs_running counter
 * until it reaches zero or the grace period ends, then remove the state file only if it holds this
 * process's pid. After the trigger, both signal sets are awaited in detached loops, so repeated
 * signals are absorbed. A failure to install a handler aborts the process.
 */
#include "daemon/shutdown.hpp"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/poll.hpp"
#include "daemon/parent_watch.hpp"
#include "daemon/state_file.hpp"

namespace quarn_daemon {

namespace asio = boost::asio;
namespace log = quarn_base::log;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "quarn_daemon";

[[noreturn]] void fatal(std::string_view message, const boost::system::error_code& ec) {
  log::stderr_line(fmt::format("{}: {}", message, ec.message()));
  // The message goes straight to stderr first, because the process ends at once.
  std::abort();
}

// Each signal gets its own set so a failure names the one that could not be installed.
std::shared_ptr<asio::signal_set> install(const asio::any_io_executor& ex, int signal, std::string_view failure) {
  // The set is held by a shared_ptr, so the watcher and the detached swallowing loop both keep it
  // alive.
  auto set = std::make_shared<asio::signal_set>(ex);
  boost::system::error_code ec;
  set->add(signal, ec);
  if (ec) fatal(failure, ec);
  return set;
}

// Keeps the handler installed and swallows further deliveries until the runtime ends.
void keep_swallowing(const asio::any_io_executor& ex, std::shared_ptr<asio::signal_set> set) {
  asio::co_spawn(
      ex,
      [set]() -> asio::awaitable<void> {
        // The loop never exits on its own, and each later delivery is simply consumed.
        for (;;) co_await set->async_wait(asio::use_awaitable);
      },
      asio::detached);
}

asio::awaitable<void> wait_signal(std::shared_ptr<asio::signal_set> set) {
  co_await set->async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> shutdown_all_engines(AppState state) {
  // A failed stop is only logged, so every role in kRoles still gets its stop call.
  for (auto role : quarn_status::kRoles) {
    auto result = co_await state.engine->stop(role);
    if (!result) {
      log::warn(kTarget, "error stopping engine during shutdown",
                {log::display("role", quarn_status::role_debug(role)), log::display("error", result.error())});
    }
  }
}

asio::awaitable<void> run_shutdown_sequence(AppState state, std::chrono::nanoseconds install_grace) {
  log::info(kTarget, "quarn-daemon shutting down, stopping managed engines (WZ-904)");
  // Installs wind down while the engines stop.
  state.resolver->cancel_installs();
  co_await shutdown_all_engines(state);
  // The lambda captures the shared install counter and polls until it reads zero or install_grace
  // has passed.
  auto ending = quarn_base::poll_until([running = state.installs_running] { return *running == 0; }, install_grace);
  // A false result means the grace period ran out with installs still counted as running.
  if (!co_await std::move(ending)) {
    log::warn(kTarget, "an engine install was still running when the shutdown grace period ended");
  }
  // The pid passed is this process's own, so a file written by a newer daemon with another pid is
  // left alone.
  auto removed = state_file::remove_if_owned(state.home, static_cast<uint32_t>(::getpid()));
  if (!removed) {
    log::warn(kTarget, "could not remove daemon state file (WZ-905)", {log::display("error", removed.error().message())});
  } else if (*removed) {
    log::info(kTarget, "removed daemon state file (WZ-905)");
  } else {
    log::info(kTarget, "daemon state file absent or owned by another pid \u2014 left in place (WZ-905)");
  }
}

namespace {

asio::awaitable<void> watch(std::shared_ptr<asio::signal_set> sigint, std::shared_ptr<asio::signal_set> sigterm,
                            AppState state, std::optional<uint32_t> parent_pid, std::chrono::milliseconds parent_poll) {
  auto ex = co_await asio::this_coro::executor;
  bool launcher_gone = false;
  if (parent_pid) {
    // The || operator completes with the first awaitable to finish and cancels the others. The
    // variant index tells which one fired: 0 SIGINT, 1 SIGTERM, 2 parent death.
    auto first = co_await (wait_signal(sigint) || wait_signal(sigterm) ||
                           parent_watch::wait_for_parent_death(*parent_pid, parent_poll));
    launcher_gone = first.index() == 2;
  } else {
    co_await (wait_signal(sigint) || wait_signal(sigterm));
  }
  // The racing waits were cancelled when the first one completed, so these loops take over the
  // sets and keep later signals from doing anything.
  keep_swallowing(ex, sigint);
  keep_swallowing(ex, sigterm);

  if (launcher_gone) {
    log::warn(kTarget, "launcher process is gone \u2014 exiting so the daemon is not orphaned (issue 1014)",
              {log::display("parent_pid", fmt::format("Some({})", *parent_pid))});
  }
  // Called with the default kInstallGrace.
  co_await run_shutdown_sequence(std::move(state));
}

}  // namespace

asio::awaitable<void> shutdown_signal(const asio::any_io_executor& executor, AppState state,
                                      std::optional<uint32_t> parent_pid, std::chrono::milliseconds parent_poll) {
  // shutdown_signal is a plain function, not a coroutine, so both handlers are installed when it
  // is called rather than when the returned awaitable first runs.
  auto sigint = install(executor, SIGINT, "failed to install SIGINT handler");
  auto sigterm = install(executor, SIGTERM, "failed to install SIGTERM handler");
  return watch(std::move(sigint), std::move(sigterm), std::move(state), parent_pid, parent_poll);
}

}  // namespace quarn_daemon
