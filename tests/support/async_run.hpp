#pragma once
// Runs one coroutine to its end on a two-threaded io_context and gives its result. The
// context runs until no work is left rather than being stopped, so a blocking-pool thread
// still handing a result back never meets a destroyed context.

#include <exception>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace quarn_test_support {

template <typename T>
T run_async(boost::asio::awaitable<T> body) {
  boost::asio::io_context ctx;
  std::exception_ptr error;
  std::optional<T> result;
  boost::asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  std::thread second([&] { ctx.run(); });
  ctx.run();
  second.join();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace quarn_test_support
