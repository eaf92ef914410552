#pragma once
// The guard around every production install: one overall deadline, one install per engine
// family at a time in this process, a registry of running installs, and after a time-out a
// bounded wait for blocking work to stop.
//
// The body runs as its own task owning its state, raced against the deadline, so a time-out
// really ends the caller's wait. A timed-out body is cancelled through its flag and finishes
// on its own; the root lock it holds belongs to its blocking sections, so a later install
// waits for that lock instead of racing a stage that is still running.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_mutex.hpp"
#include "base/cancel_token.hpp"
#include "binaries/cancel.hpp"
#include "binaries_install/failure.hpp"
#include "status/vocabulary.hpp"

namespace quarn_binaries_install {

// Whether the installed build now resolves (filled by the resolver after an install).
struct PostInstallResolution {
  bool resolved = false;
  std::string message;
  std::optional<std::string> path;
  std::optional<std::string> source;

  // "downloaded and deployed {binary} but it still does not resolve: {message}", kind io.
  InstallFailure still_not_resolved(const std::filesystem::path& binary) const;
};

struct Deployed {
  Installed installed;
  PostInstallResolution resolution;
};

struct GuardedInstall {
  Deployed deployed;
};

// A failure made by the guard (or `still_not_resolved`), or the body's own error untouched.
template <typename E>
struct GuardedError {
  std::variant<InstallFailure, E> error;
  static GuardedError failure(InstallFailure f) { return {std::variant<InstallFailure, E>(std::in_place_index<0>, std::move(f))}; }
  static GuardedError caller(E e) { return {std::variant<InstallFailure, E>(std::in_place_index<1>, std::move(e))}; }
  bool is_failure() const { return error.index() == 0; }
  const InstallFailure& as_failure() const { return std::get<0>(error); }
  const E& as_caller() const { return std::get<1>(error); }
};

namespace guard {

using quarn_binaries::CancelFlag;
using quarn_status::EngineFamily;

inline constexpr std::chrono::seconds kGrace{5};

// QUARN_BINARIES_INSTALL_TIMEOUT_SECS: an unsigned decimal (one leading "+" allowed), capped
// at 86,400; unset, empty, invalid or 0 gives 300 seconds.
std::chrono::seconds install_timeout();
std::chrono::seconds parse_install_timeout(const std::optional<std::string>& raw);

// "install timed out after {}s", with " (an install step had still not stopped {}s later)"
// when blocking work was still running at the end of the grace period. Kind network.
InstallFailure timeout_failure(std::chrono::seconds timeout, std::chrono::seconds grace, bool stopped);
// "install cancelled before it started", kind cancelled.
InstallFailure cancelled_failure();

quarn_base::AsyncMutex& install_lock(EngineFamily family);

// One running install in its family's list; leaving the scope removes it.
class InFlight {
 public:
  static InFlight register_install(EngineFamily family, CancelFlag cancel);
  InFlight(InFlight&& o) noexcept : family_(o.family_), id_(std::exchange(o.id_, 0)) {}
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight();
  std::uint64_t id() const { return id_; }
  // How many installs of the family are registered.
  static std::size_t count(EngineFamily family);

 private:
  InFlight(EngineFamily family, std::uint64_t id) : family_(family), id_(id) {}
  EngineFamily family_;
  std::uint64_t id_;
};

namespace detail {

// Waits for the mutex until the deadline. When the deadline wins, a grant that arrives later
// is handed straight on, never lost.
boost::asio::awaitable<std::optional<quarn_base::AsyncLock>> lock_until(quarn_base::AsyncMutex& mutex,
                                                                        std::chrono::steady_clock::time_point deadline);
// True when `event` fired before the deadline.
boost::asio::awaitable<bool> fired_before(quarn_base::CancelToken event, std::chrono::steady_clock::time_point deadline);
// Waits until no blocking work runs under the flag (true) or `grace` has passed (false).
boost::asio::awaitable<bool> quiesce(CancelFlag cancel, std::chrono::nanoseconds grace);

}  // namespace detail

// The guard with explicit durations (tests use milliseconds). The body receives the
// install's flag and gives a `Deployed` or a `GuardedError`.
template <typename E, typename Body>
boost::asio::awaitable<std::expected<GuardedInstall, GuardedError<E>>> install_guarded_with(
    EngineFamily family, std::chrono::nanoseconds timeout, std::chrono::nanoseconds grace, Body body) {
  using Result = std::expected<Deployed, GuardedError<E>>;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto timeout_s = std::chrono::floor<std::chrono::seconds>(timeout);
  const auto grace_s = std::chrono::floor<std::chrono::seconds>(grace);
  CancelFlag flag;
  auto registration = InFlight::register_install(family, flag);
  auto waiting = detail::lock_until(install_lock(family), deadline);
  auto family_lock = co_await std::move(waiting);
  if (!family_lock) co_return std::unexpected(GuardedError<E>::failure(timeout_failure(timeout_s, grace_s, true)));
  if (flag.is_cancelled()) co_return std::unexpected(GuardedError<E>::failure(cancelled_failure()));

  struct State {
    std::optional<Result> result;
    quarn_base::CancelToken done;
  };
  auto state = std::make_shared<State>();
  // Named first: g++ 12 destroys temporaries of a statement holding a co_await twice.
  auto executor = co_await boost::asio::this_coro::executor;
  auto run_body = [state, flag, body = std::move(body)]() mutable -> boost::asio::awaitable<void> {
        try {
          auto running = body(flag);
          state->result = co_await std::move(running);
        } catch (...) {
          // Whatever was thrown, the waiting guard hears of it now rather than at the deadline.
          state->result = std::unexpected(GuardedError<E>::failure(join_failure_thrown(std::current_exception())));
        }
        state->done.cancel();
      };
  boost::asio::co_spawn(executor, std::move(run_body), boost::asio::detached);
  auto racing = detail::fired_before(state->done, deadline);
  if (co_await std::move(racing)) {
    auto result = std::move(*state->result);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return GuardedInstall{std::move(*result)};
  }
  flag.cancel();
  auto quiescing = detail::quiesce(flag, grace);
  bool stopped = co_await std::move(quiescing);
  co_return std::unexpected(GuardedError<E>::failure(timeout_failure(timeout_s, grace_s, stopped)));
}

template <typename E, typename Body>
boost::asio::awaitable<std::expected<GuardedInstall, GuardedError<E>>> install_guarded(EngineFamily family,
                                                                                      Body body) {
  auto guarded = install_guarded_with<E>(family, install_timeout(), kGrace, std::move(body));
  co_return co_await std::move(guarded);
}

}  // namespace guard
}  // namespace quarn_binaries_install
