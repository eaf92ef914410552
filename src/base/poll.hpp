#pragma once
// Waiting for a condition that nothing announces: `poll_until` checks `done` at once and then
// every 10 ms, until it holds (true) or `limit` has passed (false).

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace quarn_base {

boost::asio::awaitable<bool> poll_until(std::function<bool()> done, std::chrono::nanoseconds limit);

}  // namespace quarn_base
