#pragma once
// Passing a failure up without writing the check each time. QUARN_TRY(expr) evaluates a
// std::expected; on failure the enclosing function returns its error (converted to the
// function's own error type), otherwise the expression gives the value. QUARN_CO_TRY is the
// same for coroutines, which must co_return instead.
//
//   auto text = QUARN_TRY(read_file(path));
//   QUARN_TRY(write_file(path, text));         // std::expected<void, E> works as a statement
//
// Both use a GNU statement expression (g++ and clang): the one extension that lets a macro
// both return early and give a value. Await first, then try the result: g++ 12 fails
// internally on a co_await inside a statement expression.
//
//   auto listed = co_await list_entries(dir);
//   auto entries = QUARN_CO_TRY(std::move(listed));

#include <expected>
#include <utility>

#define QUARN_TRY_IMPL_(return_keyword, ...)                                                      \
  ({                                                                                              \
    auto&& quarn_try_result_ = (__VA_ARGS__);                                                     \
    if (!quarn_try_result_) {                                                                     \
      return_keyword std::unexpected(std::forward<decltype(quarn_try_result_)>(quarn_try_result_).error()); \
    }                                                                                             \
    std::forward<decltype(quarn_try_result_)>(quarn_try_result_).value();                         \
  })

#define QUARN_TRY(...) QUARN_TRY_IMPL_(return, __VA_ARGS__)
#define QUARN_CO_TRY(...) QUARN_TRY_IMPL_(co_return, __VA_ARGS__)
