#pragma once
// Bounded waits shared by the supervisor and the process layer.

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "supervise/channels.hpp"

namespace quarn_supervise::wait_util {

// Waits until the flag turns true, its sender goes, or the deadline passes. It looks at
// the flag every few milliseconds with one timer rather than racing the timer against the
// flag: callers may run on executors without a strand (the shutdown sequence, for one),
// where the two sides of a race could complete on two threads at once.
inline boost::asio::awaitable<void> wait_flag_until(channels::WatchReceiver<bool> rx,
                                                    std::chrono::steady_clock::time_point deadline) {
  constexpr auto kPoll = std::chrono::milliseconds(10);
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  for (;;) {
    if (rx.current() || rx.sender_gone()) co_return;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return;
    t.expires_at(std::min(deadline, now + kPoll));
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace quarn_supervise::wait_util
