/*
 * Keeps a download's cancellation token in step with an install's CancelFlag. The constructor
 * spawns bridge on a strand. Each loop ends the task if stop or the token is already cancelled,
 * forwards a set flag to the token, or else waits for a 10 ms tick or stop, whichever comes first.
 * disarm and the destructor cancel stop so the task ends on its next wakeup, and only an armed
 * destruction also cancels the flag and the token.
 */
#include "binaries_install/cancel.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn_binaries_install {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> bridge(quarn_binaries::CancelFlag flag, quarn_base::CancelToken token,
                             quarn_base::CancelToken stop) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (stop.is_cancelled() || token.is_cancelled()) co_return;
    if (flag.is_cancelled()) {
      // The token is cancelled at most about one tick after the flag is set.
      token.cancel();
      co_return;
    }
    timer.expires_after(std::chrono::milliseconds(10));
    auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto stopped = stop.cancelled();
    auto race = std::move(tick) || std::move(stopped);
    // Whichever side wins, the loop re-checks at the top, where a stop wakeup returns.
    co_await std::move(race);
  }
}

}  // namespace

CancelOnDrop::CancelOnDrop(const asio::any_io_executor& executor, quarn_binaries::CancelFlag cancel)
    : cancel_(std::move(cancel)) {
  // On a strand: the race inside must never see both sides complete at once.
  asio::co_spawn(asio::make_strand(executor), bridge(cancel_, token_, stop_), asio::detached);
}

void CancelOnDrop::disarm() {
  armed_ = false;
  stop_.cancel();
}

CancelOnDrop::~CancelOnDrop() {
  if (armed_) {
    // Cancelling both stops blocking work that polls the flag and any wait on the token.
    cancel_.cancel();
    token_.cancel();
  }
  stop_.cancel();
}

}  // namespace quarn_binaries_install
