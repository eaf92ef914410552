#pragma once
// A cancellation token shared between asynchronous code and the threads it hands work to.
// Copies share one state. Cancelling wakes every coroutine waiting on the token and calls
// every subscribed callback (a transfer thread's wake-up), once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/parked_waiters.hpp"

namespace quarn_base {

class CancelToken {
 public:
  CancelToken();

  void cancel() const;
  bool is_cancelled() const;

  // Completes once the token is cancelled; never otherwise. Cancellable through the
  // awaiting operation's cancellation slot (for races with awaitable operators).
  boost::asio::awaitable<void> cancelled() const;

  // Calls `fn` on cancellation (at once, on this thread, when already cancelled) until the
  // returned subscription is destroyed. `fn` runs under the token's lock: it must be quick
  // and must not touch the token.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
    Subscription& operator=(Subscription&&) = delete;
    Subscription(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class CancelToken;
    Subscription(std::shared_ptr<void> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<void> state_;
    std::uint64_t id_ = 0;
  };
  Subscription subscribe(std::function<void()> fn) const;

  struct State {
    std::mutex mu;
    bool cancelled = false;
    ParkedWaiters waiters;
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarn_base
