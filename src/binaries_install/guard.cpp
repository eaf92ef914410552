/*
 * Serialises installs per engine family and bounds them in time. It reads the install timeout from
 * the environment and keeps one async mutex per family. It also keeps a process-wide list of the
 * cancel flags of installs in flight, registered and removed by InFlight. The deadline helpers
 * build on each other: fired_before races a token against a timer on its own strand, lock_until
 * uses it to wait for a mutex only until a deadline, and quiesce waits up to a grace period for
 * blocking work to release a flag.
 */
#include "binaries_install/guard.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/env.hpp"
#include "base/text.hpp"
#include "base/on_strand.hpp"
#include "base/poll.hpp"

namespace quarn_binaries_install {

namespace asio = boost::asio;

InstallFailure PostInstallResolution::still_not_resolved(const std::filesystem::path& binary) const {
  return failure(FailureKind::Io,
                 fmt::format("downloaded and deployed {} but it still does not resolve: {}", binary.string(), message));
}

namespace guard {

namespace {

constexpr std::chrono::seconds kDefaultTimeout{300};
constexpr std::uint64_t kMaxTimeoutSecs = 86'400;

// There are only two slots: LlamaCpp is 0, and every other family shares 1.
std::size_t index_of(EngineFamily family) { return family == EngineFamily::LlamaCpp ? 0 : 1; }

// Each list is guarded by the mutex at the same index. next_id is shared by both families, so ids
// are unique across them. It starts at 1, so 0 never names a registered install.
struct InFlightLists {
  std::mutex mu[2];
  std::vector<std::pair<std::uint64_t, CancelFlag>> lists[2];
  std::atomic<std::uint64_t> next_id{1};
};

// A function-local static, built on first use.
InFlightLists& in_flight() {
  static InFlightLists lists;
  return lists;
}

}  // namespace

std::chrono::seconds parse_install_timeout(const std::optional<std::string>& raw) {
  if (!raw) return kDefaultTimeout;
  auto value = quarn_base::parse_u64_decimal(*raw);
  if (!value || *value == 0) return kDefaultTimeout;
  // Absent, unparsable or zero text gives 300 s. "100000" is capped to 86400 s.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*value, kMaxTimeoutSecs)));
}

std::chrono::seconds install_timeout() {
  return parse_install_timeout(quarn_base::env_text("QUARN_BINARIES_INSTALL_TIMEOUT_SECS"));
}

InstallFailure timeout_failure(std::chrono::seconds timeout, std::chrono::seconds grace, bool stopped) {
  auto message = fmt::format("install timed out after {}s", timeout.count());
  // Kind Network. For timeout 300 s, grace 5 s and stopped false, the message is "install timed
  // out after 300s (an install step had still not stopped 5s later)".
  if (!stopped) message += fmt::format(" (an install step had still not stopped {}s later)", grace.count());
  return failure(FailureKind::Network, std::move(message));
}

InstallFailure cancelled_failure() { return failure(FailureKind::Cancelled, "install cancelled before it started"); }

quarn_base::AsyncMutex& install_lock(EngineFamily family) {
  static quarn_base::AsyncMutex locks[2];
  return locks[index_of(family)];
}

InFlight InFlight::register_install(EngineFamily family, CancelFlag cancel) {
  auto& lists = in_flight();
  // The id comes from the atomic before the family lock is taken, so only the list push is
  // serialised.
  auto id = lists.next_id.fetch_add(1);
  auto i = index_of(family);
  std::lock_guard g(lists.mu[i]);
  lists.lists[i].emplace_back(id, std::move(cancel));
  return InFlight(family, id);
}

InFlight::~InFlight() {
  // Id 0 is never registered, so there is nothing to remove.
  if (id_ == 0) return;
  auto& lists = in_flight();
  auto i = index_of(family_);
  std::lock_guard g(lists.mu[i]);
  std::erase_if(lists.lists[i], [this](const auto& entry) { return entry.first == id_; });
}

std::size_t InFlight::count(EngineFamily family) {
  auto& lists = in_flight();
  auto i = index_of(family);
  std::lock_guard g(lists.mu[i]);
  return lists.lists[i].size();
}

namespace detail {

namespace {

asio::awaitable<bool> race_deadline(quarn_base::CancelToken event, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  // The timer runs to an absolute deadline. One already past completes at once, yet an event
  // already cancelled still wins through the check below.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto fired = event.cancelled();
  auto timed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(fired) || std::move(timed);
  auto outcome = co_await std::move(race);
  // A tie goes to the event: what finished is not thrown away.
  co_return outcome.index() == 0 || event.is_cancelled();
}

}  // namespace

asio::awaitable<bool> fired_before(quarn_base::CancelToken event, std::chrono::steady_clock::time_point deadline) {
  auto racing = quarn_base::on_own_strand(race_deadline(std::move(event), deadline));
  co_return co_await std::move(racing);
}

asio::awaitable<std::optional<quarn_base::AsyncLock>> lock_until(quarn_base::AsyncMutex& mutex,
                                                                 std::chrono::steady_clock::time_point deadline) {
  // Shared lives on the heap because the acquiring task can outlive this coroutine once the
  // deadline passes. Its mu makes hand-over and abandonment exclusive: either the lock is stored
  // before the check below, or abandoned is set and the task drops the lock when it later gets it.
  struct Shared {
    std::mutex mu;
    bool abandoned = false;
    std::optional<quarn_base::AsyncLock> lock;
    quarn_base::CancelToken granted;
  };
  auto shared = std::make_shared<Shared>();
  auto executor = co_await asio::this_coro::executor;
  // mutex is captured by reference, so it must outlive the spawned task. The mutexes from
  // install_lock are static.
  auto acquire = [shared, &mutex]() -> asio::awaitable<void> {
        auto locking = mutex.lock();
        auto lock = co_await std::move(locking);
        std::lock_guard g(shared->mu);
        if (shared->abandoned) co_return;  // `lock` goes out of scope: the next waiter gets it
        shared->lock = std::move(lock);
        // Cancelling granted is what wakes fired_before.
        shared->granted.cancel();
      };
  asio::co_spawn(executor, std::move(acquire), asio::detached);
  auto waiting = fired_before(shared->granted, deadline);
  // The race result is ignored. Whether shared->lock is set decides, so a grant stored after the
  // deadline but before the check below still counts.
  co_await std::move(waiting);
  std::optional<quarn_base::AsyncLock> out;
  {
    std::lock_guard g(shared->mu);
    if (shared->lock) {
      out = std::move(shared->lock);
    } else {
      shared->abandoned = true;
    }
  }
  co_return out;
}

asio::awaitable<bool> quiesce(CancelFlag cancel, std::chrono::nanoseconds grace) {
  // Succeeds once no blocking section is active on the flag, checked repeatedly for at most grace.
  auto polling = quarn_base::poll_until([cancel] { return cancel.active_blocking() == 0; }, grace);
  co_return co_await std::move(polling);
}

}  // namespace detail
}  // namespace guard
}  // namespace quarn_binaries_install
