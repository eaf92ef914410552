#pragma once
// Bounded waits shared by the supervisor and the process layer.

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "supervise/channels.hpp"

namespace quarn_supervise::channels {

// Waits until the flag turns true, its sender goes, or the deadline passes.
inline boost::asio::awaitable<void> wait_flag_until(WatchReceiver<bool> rx,
                                                    std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, deadline);
  co_await (t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) || rx.wait_for([](bool v) { return v; }));
}

}  // namespace quarn_supervise::channels
