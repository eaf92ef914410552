/*
 * Checks the QUARN_TRY and QUARN_CO_TRY macros. Each takes a std::expected and either yields its
 * value, moving out move-only values, or returns early with the error converted to the enclosing
 * function's error type. sum records in a trace how far it got, so the test sees both the result
 * and where it stopped. co_sum runs the coroutine form under an io_context.
 */
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/try.hpp"

namespace {

struct Error {
  std::string text;
};
// A wider error a caller may wrap the callee's into.
struct Wrapped {
  // Implicit so that an Error can come back from a function whose error type is Wrapped.
  Wrapped(Error e) : text("wrapped: " + e.text) {}  // NOLINT(google-explicit-constructor)
  std::string text;
};

std::expected<std::unique_ptr<int>, Error> make(int v) {
  if (v < 0) return std::unexpected(Error{"negative"});
  return std::make_unique<int>(v);
}
std::expected<void, Error> check(int v) {
  if (v == 0) return std::unexpected(Error{"zero"});
  return {};
}

std::expected<int, Wrapped> sum(int a, int b, std::vector<std::string>& trace) {
  auto x = QUARN_TRY(make(a));  // move-only values come out whole
  trace.push_back("a");
  // With an expected<void> the macro only checks, returning early on error.
  QUARN_TRY(check(b));
  trace.push_back("b");
  auto y = QUARN_TRY(make(b));
  trace.push_back("c");
  return *x + *y;
}

boost::asio::awaitable<std::expected<int, Error>> co_sum(int a, int b) {
  auto x = QUARN_CO_TRY(make(a));
  QUARN_CO_TRY(check(b));
  co_return *x + b;
}

TEST(Try, GivesTheValueOrReturnsTheFirstErrorConverted) {
  struct Case {
    int a, b;
    std::string result;
    std::vector<std::string> trace;
  };
  // The trace shows that work stops at the first error. A negative a leaves it empty, b of zero
  // fails at check after "a", and a negative b passes check but fails at the second make.
  const std::vector<Case> cases = {
      {2, 3, "5", {"a", "b", "c"}},
      {-1, 3, "wrapped: negative", {}},
      {2, 0, "wrapped: zero", {"a"}},
      {2, -3, "wrapped: negative", {"a", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> trace;
    auto r = sum(c.a, c.b, trace);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().text, c.result) << c.a << "," << c.b;
    EXPECT_EQ(trace, c.trace) << c.a << "," << c.b;
  }
}

TEST(Try, CoroutineFormReturnsFromTheCoroutine) {
  boost::asio::io_context ioc;
  std::vector<std::string> out;
  for (auto [a, b] : {std::pair{1, 2}, std::pair{-1, 2}, std::pair{1, 0}}) {
    // The handler's exception_ptr must stay null, since errors travel in the expected rather than
    // as exceptions.
    boost::asio::co_spawn(ioc, co_sum(a, b), [&](std::exception_ptr e, std::expected<int, Error> r) {
      ASSERT_FALSE(e);
      out.push_back(r ? std::to_string(*r) : r.error().text);
    });
  }
  // run returns once all three coroutines have finished, and the results are expected in spawn
  // order.
  ioc.run();
  EXPECT_EQ(out, (std::vector<std::string>{"3", "negative", "zero"}));
}

}  // namespace
