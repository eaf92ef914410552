#pragma once
// The pool for blocking work (file system walks, hashing, deploys), so asynchronous
// workers never wait on the disk. `run_blocking` runs a function there and resumes the
// calling coroutine on its own executor with the result; an exception thrown by the
// function is rethrown to the caller.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn_base {

boost::asio::thread_pool& blocking_pool();

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      blocking_pool().get_executor(), [fn = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
      boost::asio::use_awaitable);
}

}  // namespace quarn_base
