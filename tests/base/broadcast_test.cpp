/*
 * Tests the bounded broadcast channel, where each receiver keeps its own place in one shared
 * buffer of the given capacity. A receiver sees only what is sent after it subscribes, in send
 * order, and one that falls behind further than the capacity gets a single Lagged error carrying
 * the count it lost. The coroutine tests run an io_context on one thread while another thread
 * sends, closes or cancels. They check that an awaiting recv wakes up on another thread's action,
 * and that a recv losing an || race to a timer is cancelled without taking a value.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "base/broadcast.hpp"

namespace {

using quarn_base::BroadcastReceiver;
using quarn_base::BroadcastSender;
using quarn_base::RecvErrorKind;
using quarn_base::RecvResult;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(Broadcast, SendWithoutReceiversIsFineAndLateSubscribersSeeNothingOld) {
  BroadcastSender<int> tx(4);
  tx.send(1);
  tx.send(2);
  // Subscribing after the two sends starts this receiver at the current end, so 1 and 2 are not
  // delivered to it.
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::Empty);
  tx.send(3);
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::Empty);
}

TEST(Broadcast, EveryReceiverSeesEveryValueInOrder) {
  BroadcastSender<int> tx(8);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  for (int i = 0; i < 5; ++i) tx.send(i);
  for (auto* rx : {&a, &b}) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rx->try_recv().value(), i);
    EXPECT_EQ(rx->try_recv().error().kind, RecvErrorKind::Empty);
  }
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
  struct Case {
    size_t capacity;
    int sent;
    uint64_t missed;  // 0: no lag expected
  };
  // The count missed is sent minus capacity: with capacity 256 and 300 sent, values 0 to 43 are
  // overwritten, so the first try_recv reports 44, while 256 sent into 256 slots loses nothing.
  const std::vector<Case> cases = {{256, 256, 0}, {256, 257, 1}, {256, 300, 44}, {4, 10, 6}, {1, 3, 2}};
  for (const auto& c : cases) {
    BroadcastSender<int> tx(c.capacity);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    auto first = rx.try_recv();
    int next = 0;
    if (c.missed > 0) {
      ASSERT_FALSE(first.has_value());
      EXPECT_EQ(first.error().kind, RecvErrorKind::Lagged);
      EXPECT_EQ(first.error().missed, c.missed);
      // Value i was sent as i, so the oldest value still held equals the count missed; with
      // capacity 4 and 10 sent, the receiver resumes at 6.
      next = static_cast<int>(c.missed);
    } else {
      ASSERT_EQ(first.value(), 0);
      next = 1;
    }
    // The receiver then carries on with the oldest value still held, through to the newest.
    for (; next < c.sent; ++next) ASSERT_EQ(rx.try_recv().value(), next) << c.capacity << "/" << c.sent;
    EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::Empty);
  }
}

TEST(Broadcast, CloseDeliversBufferedValuesThenClosed) {
  // The optional lets the test destroy the sender while the receiver lives on.
  std::optional<BroadcastSender<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  tx->send(1);
  tx->send(2);
  tx.reset();  // dropping the sender closes the stream
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::Closed);
  // A second try_recv also reports Closed, so a closed stream does not go back to reporting Empty.
  EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::Closed);
}

// Runs `body` as a coroutine on its own io_context thread and returns its result.
template <typename T>
T run_coroutine(asio::io_context& io, asio::awaitable<T> body) {
  // use_future lets this thread block in fut.get() while the runner thread drives the coroutine;
  // the join comes after get, once io.run has no work left.
  auto fut = asio::co_spawn(io, std::move(body), asio::use_future);
  std::thread runner([&] { io.run(); });
  auto v = fut.get();
  runner.join();
  return v;
}

// Starts a coroutine awaiting `rx` on its own thread, runs `act` on a third thread once
// the coroutine has begun, and returns what the coroutine received.
RecvResult<int> await_while(BroadcastReceiver<int>& rx, const std::function<void()>& act) {
  asio::io_context io;
  std::promise<void> waiting;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<RecvResult<int>> {
        // Setting the promise inside the coroutine ensures act starts only once the coroutine is
        // running, though recv may not have suspended yet.
        waiting.set_value();
        co_return co_await rx.recv();
      },
      asio::use_future);
  std::thread runner([&] { io.run(); });
  waiting.get_future().wait();
  // Whether `act` lands before or after the wait has begun, the coroutine must see it.
  std::thread actor(act);
  actor.join();
  auto r = fut.get();
  runner.join();
  return r;
}

TEST(Broadcast, AwaitingReceiverWakesOnSendFromAnotherThread) {
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  // The send happens on the actor thread while the coroutine waits on the runner thread.
  EXPECT_EQ(await_while(rx, [&] { tx.send(42); }).value(), 42);
}

TEST(Broadcast, AwaitingReceiverSeesClose) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  auto r = await_while(rx, [&] { tx.reset(); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RecvErrorKind::Closed);
}

TEST(Broadcast, RecvLosingARaceWithATimerIsCancelledAndTheReceiverStaysUsable) {
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  asio::io_context io;
  auto outcome = run_coroutine(io, [&]() -> asio::awaitable<std::string> {
    // With no value sent, the 1 ms timer must win; index 1 of the || result is the timer's side.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 1 ? "timer" : "recv";
  }());
  EXPECT_EQ(outcome, "timer");
  // The cancelled wait left nothing behind: a later value is received normally.
  tx.send(7);
  EXPECT_EQ(rx.try_recv().value(), 7);
}

TEST(Broadcast, RecvWinningARaceWithATimer) {
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  tx.send(5);
  asio::io_context io;
  auto got = run_coroutine(io, [&]() -> asio::awaitable<int> {
    // The hour-long timer never fires: 5 is already buffered, so recv completes at once and ||
    // cancels the timer, letting io.run return.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0 ? std::get<0>(r).value() : -1;
  }());
  EXPECT_EQ(got, 5);
}

TEST(Broadcast, RacesBetweenSendsAndCancellationsNeverLoseOrCrash) {
  // Sender and canceller hit the same wait from two threads; every value is still seen once.
  constexpr int kValues = 2000;
  // Capacity equal to the number of values means the receiver cannot lag however far the sender
  // runs ahead, so a Lagged error would mean a fault.
  BroadcastSender<int> tx(kValues);
  auto rx = tx.subscribe();
  asio::io_context io;
  std::thread sender([&] {
    for (int i = 0; i < kValues; ++i) tx.send(i);
  });
  auto received = run_coroutine(io, [&]() -> asio::awaitable<int> {
    int next = 0;
    while (next < kValues) {
      // Timer lengths cycle from 0 to 6 microseconds, so cancellations land at many different
      // moments relative to the sends.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(next % 7));
      auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
      if (r.index() == 0) {
        auto v = std::get<0>(r);
        // The failure code -next-1 is negative even when the first value is wrong, so it can never
        // equal kValues.
        if (!v || *v != next) co_return -next - 1;
        ++next;
      }
    }
    co_return next;
  }());
  sender.join();
  EXPECT_EQ(received, kValues);
}

}  // namespace
