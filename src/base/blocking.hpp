#pragma once
// The pool for blocking work (file system walks, hashing, deploys), so asynchronous
// workers never wait on the disk. `run_blocking` runs a function there and resumes the
// calling coroutine on its own executor with the result; an exception thrown by the
// function is rethrown to the caller.
//
// A runtime owns its pool through `BlockingPool`, declared after the runtime so that the
// pool goes first: work still queued there when the process stops holds completions bound
// for the runtime, and is destroyed while the runtime exists. Without an owner (tests,
// tools) a pool made on first use serves the process.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn_base {

class BlockingPool {
 public:
  BlockingPool();
  // Lets the running functions end, then destroys the work that never started.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

 private:
  boost::asio::thread_pool pool_;
  boost::asio::thread_pool* previous_;
};

// The owned pool while a `BlockingPool` exists, else the process-wide one.
boost::asio::thread_pool& blocking_pool();

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  // Named locals, not temporaries inside the co_await: g++ 12 destroys such temporaries twice.
  auto body = [fn = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return fn(); };
  auto op = boost::asio::co_spawn(blocking_pool().get_executor(), std::move(body), boost::asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace quarn_base
