#pragma once
// Running a test as a coroutine on a two-threaded io_context, and reading supervisor events
// with a time limit (a hang fails the test instead of blocking it).

#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/broadcast.hpp"
#include "supervise/supervisor.hpp"

namespace supervise_test {

namespace asio = boost::asio;
using namespace quarn_supervise::types;
using namespace quarn_supervise::interfaces;

// How long a test waits for what it expects before it fails: far beyond what a run takes on
// a busy machine under ThreadSanitizer, so only a hang reaches it.
inline constexpr std::chrono::seconds kPatience{60};

// The body itself runs on a strand (its races, such as `next_event`'s, must never run both
// sides at once); it is handed the plain two-threaded executor for what it builds.
inline void run_test(std::function<asio::awaitable<void>(asio::any_io_executor)> body) {
  asio::io_context ctx;
  std::exception_ptr error;
  asio::co_spawn(asio::make_strand(ctx), body(ctx.get_executor()), [&](std::exception_ptr e) {
    error = e;
    ctx.stop();
  });
  std::thread second([&] { ctx.run(); });
  ctx.run();
  second.join();
  if (error) std::rethrow_exception(error);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The next event, failing after `limit`.
inline asio::awaitable<StatusEvent> next_event(quarn_base::BroadcastReceiver<StatusEvent>& rx,
                                               std::chrono::milliseconds limit = kPatience) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
  if (r.index() == 1) throw std::runtime_error("no supervisor event in time");
  auto got = std::get<0>(r);
  if (!got) throw std::runtime_error("event channel failed");
  co_return *got;
}

// Skips events until one satisfies `pred`, failing after `limit` overall.
template <typename Pred>
asio::awaitable<StatusEvent> event_where(quarn_base::BroadcastReceiver<StatusEvent>& rx, Pred pred,
                                         std::chrono::milliseconds limit = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("expected supervisor event never came");
    auto e = co_await next_event(rx, left);
    if (pred(e.state)) co_return e;
  }
}

template <typename Variant>
bool is(const SupervisorState& s) {
  return std::holds_alternative<Variant>(s.value);
}

inline bool is_phase(const SupervisorState& s, Phase p) {
  auto* su = std::get_if<SupervisorState::SettingUp>(&s.value);
  return su && su->phase == p;
}

inline std::string describe(const SupervisorState& s) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SupervisorState::Idle>) return "Idle";
        else if constexpr (std::is_same_v<T, SupervisorState::Ready>) return "Ready";
        else if constexpr (std::is_same_v<T, SupervisorState::SettingUp>)
          return "SettingUp(" + std::string(quarn_status::phase_text(v.phase)) + ",attempt=" +
                 (v.attempt ? std::to_string(*v.attempt) : "-") + ")";
        else if constexpr (std::is_same_v<T, SupervisorState::Degraded>)
          return "Degraded(" + std::string(quarn_status::degraded_reason_text(v.reason)) + ")";
        else return "NeedsAction(" + v.action.id + ")";
      },
      s.value);
}

// Short probe periods, backoffs and stop waits; a start never times out unless a test asks.
inline quarn_supervise::supervisor::Tuning fast_tuning() {
  using std::chrono::milliseconds;
  quarn_supervise::supervisor::Tuning t;
  SupervisorConfig c{milliseconds(20), kPatience, milliseconds(300)};
  t.family_configs[EngineFamily::LlamaCpp] = c;
  t.family_configs[EngineFamily::Mlx] = c;
  t.crash_policy.backoffs = {milliseconds(5), milliseconds(10), milliseconds(15)};
  t.crash_policy.stable_period = milliseconds(60000);
  t.stop_tick = milliseconds(10);
  t.kill_wait = milliseconds(500);
  return t;
}

}  // namespace supervise_test
