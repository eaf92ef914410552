/*
 * run_sync spawns an awaitable on an io_context and runs handlers one at a time until it finishes,
 * then returns its value or rethrows its exception. FakeEngine and FakeResolver implement the
 * daemon's supervisor and resolver interfaces. Each one records calls under its own mutex and
 * answers from public fields that tests set before a request and read afterwards. LogCapture hooks
 * logging only while it is alive.
 */
#pragma once
// Running coroutines to completion in a test, temporary home directories, and scripted
// stand-ins for the engine supervisor and the binary resolver.

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "daemon/services.hpp"
#include "support/temp_dir.hpp"

namespace daemon_test {

namespace asio = boost::asio;

template <typename T>
T run_sync(asio::io_context& ioc, asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr error;
  // The completion handler writes into locals of this frame, which the loop below waits on before
  // returning.
  asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out = std::move(v);
  });
  // An io_context that has run out of work stays stopped until restarted, and run_one would then
  // return 0 at once.
  ioc.restart();
  // Stops as soon as the coroutine finishes, so other queued work, such as a detached install, may
  // still be pending; the tests run the io_context themselves for that.
  while (!out && !error && ioc.run_one() > 0) {
  }
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("coroutine did not complete");
  return std::move(*out);
}

// Without a value to mark completion, a separate done flag tells the loop when to stop.
inline void run_sync(asio::io_context& ioc, asio::awaitable<void> a) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("coroutine did not complete");
}

using TempHome = quarn_test_support::TempDir;

// Records every call; answers with the scripted results.
class FakeEngine final : public quarn_daemon::EngineSupervisor {
 public:
  struct Call {
    std::string op;
    quarn_status::Role role;
    std::optional<quarn_daemon::StartOrigin> origin;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::optional<std::string> start_error;
  std::optional<std::string> stop_error_llm;

  // Records the origin so tests can check how the query was read. A set start_error makes every
  // start fail with that message.
  asio::awaitable<quarn_daemon::VoidResult> start(quarn_status::Role role, quarn_daemon::StartOrigin origin) override {
    std::lock_guard l(mu);
    calls.push_back({"start", role, origin});
    if (start_error) co_return std::unexpected(*start_error);
    co_return quarn_daemon::VoidResult{};
  }
  asio::awaitable<quarn_daemon::VoidResult> stop(quarn_status::Role role) override {
    std::lock_guard l(mu);
    calls.push_back({"stop", role, std::nullopt});
    // stop_error_llm fails only stops of the Llm role, and stop records no origin.
    if (stop_error_llm && role == quarn_status::Role::Llm) co_return std::unexpected(*stop_error_llm);
    co_return quarn_daemon::VoidResult{};
  }
};

class FakeResolver final : public quarn_daemon::BinaryResolver {
 public:
  struct Install {
    quarn_daemon::EngineFamily family;
    std::optional<std::string> variant_id;
    std::optional<quarn_status::Role> role;
  };
  std::mutex mu;
  std::vector<Install> installs;
  // Defaults to a default-constructed BinaryStatus, so status requests succeed unless a test
  // assigns an error.
  std::expected<quarn_daemon::BinaryStatus, std::string> status_answer = quarn_daemon::BinaryStatus{};
  std::optional<std::string> install_error;

  // Returns the scripted answer without recording the call or taking the lock.
  asio::awaitable<std::expected<quarn_daemon::BinaryStatus, std::string>> status(quarn_daemon::EngineFamily) override {
    co_return status_answer;
  }
  asio::awaitable<quarn_daemon::VoidResult> install(quarn_daemon::EngineFamily family,
                                                    std::optional<std::string> variant_id,
                                                    std::optional<quarn_status::Role> role) override {
    std::lock_guard l(mu);
    installs.push_back({family, std::move(variant_id), role});
    // The install is recorded before install_error is checked, so a failed install still appears
    // in installs.
    if (install_error) co_return std::unexpected(*install_error);
    co_return quarn_daemon::VoidResult{};
  }
  // Set by cancel_installs under the lock and never cleared by this class.
  bool installs_cancelled = false;
  void cancel_installs() override {
    std::lock_guard l(mu);
    installs_cancelled = true;
  }
};

// Collects structured log lines (without colour) for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace daemon_test
