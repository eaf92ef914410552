#pragma once
// Runs a coroutine on a strand of the caller's executor and waits for it. Races built with
// awaitable operators need this on a multi-threaded context: the winner cancels the loser
// from its own thread, which must never meet the loser completing on another.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn_base {

template <typename T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> body) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto op = boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(body), boost::asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace quarn_base
