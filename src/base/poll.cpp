/*
 * Runs the polling wait as a coroutine on the caller's executor, sleeping on a steady_timer
 * between checks so the thread stays free for other work.
 */
#include "base/poll.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn_base {

namespace asio = boost::asio;

asio::awaitable<bool> poll_until(std::function<bool()> done, std::chrono::nanoseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) co_return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return false;
    // The sleep is capped by the time left: 4 ms before the deadline it sleeps 4 ms, not 10.
    timer.expires_after(std::min<std::chrono::nanoseconds>(until - now, std::chrono::milliseconds(10)));
    auto sleeping = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(sleeping);
  }
}

}  // namespace quarn_base
