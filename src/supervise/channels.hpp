#pragma once
// The two small channels a run is built on: the unbounded line channel fed by a child's
// output readers, and a watched value (the "run ended" flag that stop calls wait on).
// Both are safe to use from any thread; every await is cancellable, so a run can race
// them against timers and the child's exit.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/parked_waiters.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn_supervise::channels {

namespace detail {

using quarn_base::ParkedWaiters;
using quarn_base::wake_all;

struct LineState {
  std::mutex mu;
  std::deque<std::string> lines;
  size_t senders = 0;
  bool receiver_gone = false;
  ParkedWaiters waiters;
};

}  // namespace detail

// One end of the line channel; copies count as separate senders, and the channel closes
// when the last one goes.
class LineSender {
 public:
  LineSender() = default;
  explicit LineSender(std::shared_ptr<detail::LineState> s) : state_(std::move(s)) {
    if (state_) {
      std::lock_guard l(state_->mu);
      ++state_->senders;
    }
  }
  LineSender(const LineSender& o) : LineSender(o.state_) {}
  LineSender(LineSender&& o) noexcept : state_(std::move(o.state_)) {}
  LineSender& operator=(LineSender o) {
    release();
    state_ = std::move(o.state_);
    return *this;
  }
  ~LineSender() { release(); }

  // False once the receiver is gone: a reader then has no reason to go on.
  bool send(std::string line) {
    std::vector<detail::ParkedWaiters::Wake> wakes;
    {
      std::lock_guard l(state_->mu);
      if (state_->receiver_gone) return false;
      state_->lines.push_back(std::move(line));
      wakes = state_->waiters.take();
    }
    detail::wake_all(std::move(wakes));
    return true;
  }

 private:
  void release() {
    if (!state_) return;
    std::vector<detail::ParkedWaiters::Wake> wakes;
    {
      std::lock_guard l(state_->mu);
      if (--state_->senders == 0) wakes = state_->waiters.take();
    }
    detail::wake_all(std::move(wakes));
    state_.reset();
  }

  std::shared_ptr<detail::LineState> state_;
};

class LineReceiver {
 public:
  enum class Poll { Line, Empty, Closed };

  LineReceiver() = default;
  explicit LineReceiver(std::shared_ptr<detail::LineState> s) : state_(std::move(s)) {}
  LineReceiver(LineReceiver&&) noexcept = default;
  LineReceiver& operator=(LineReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  LineReceiver(const LineReceiver&) = delete;
  LineReceiver& operator=(const LineReceiver&) = delete;
  ~LineReceiver() { release(); }

  // A line already queued, without waiting.
  Poll try_recv(std::string& out) {
    std::lock_guard l(state_->mu);
    return take_locked(out);
  }

  // The next line, or nothing once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<std::string>> recv();

  // Completes once a line is queued or the channel is closed, taking nothing: a race
  // that this wait loses then loses no line.
  boost::asio::awaitable<void> ready();

 private:
  Poll take_locked(std::string& out) {
    if (!state_->lines.empty()) {
      out = std::move(state_->lines.front());
      state_->lines.pop_front();
      return Poll::Line;
    }
    return state_->senders == 0 ? Poll::Closed : Poll::Empty;
  }

  template <typename Token>
  auto wait_change(Token&& token) {
    auto* s = state_.get();
    return quarn_base::async_wait_ready(state_, [s] { return !s->lines.empty() || s->senders == 0; },
                                        std::forward<Token>(token));
  }

  void release() {
    if (!state_) return;
    std::lock_guard l(state_->mu);
    state_->receiver_gone = true;
    state_->lines.clear();
  }

  std::shared_ptr<detail::LineState> state_;
};

inline boost::asio::awaitable<std::optional<std::string>> LineReceiver::recv() {
  for (;;) {
    std::string line;
    switch (try_recv(line)) {
      case Poll::Line: co_return line;
      case Poll::Closed: co_return std::nullopt;
      case Poll::Empty: break;
    }
    co_await wait_change(boost::asio::use_awaitable);
  }
}

inline boost::asio::awaitable<void> LineReceiver::ready() { co_await wait_change(boost::asio::use_awaitable); }

inline std::pair<LineSender, LineReceiver> make_line_channel() {
  auto state = std::make_shared<detail::LineState>();
  return {LineSender(state), LineReceiver(state)};
}

namespace detail {
template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  bool sender_gone = false;
  ParkedWaiters waiters;
};
}  // namespace detail

template <typename T>
class WatchReceiver;

// The writing end of a watched value. Dropping it tells every receiver that no further
// change will come.
template <typename T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) = delete;
  WatchSender(const WatchSender&) = delete;
  ~WatchSender() {
    if (!state_) return;
    std::vector<detail::ParkedWaiters::Wake> wakes;
    {
      std::lock_guard l(state_->mu);
      state_->sender_gone = true;
      wakes = state_->waiters.take();
    }
    detail::wake_all(std::move(wakes));
  }

  void send(T value) {
    std::vector<detail::ParkedWaiters::Wake> wakes;
    {
      std::lock_guard l(state_->mu);
      state_->value = std::move(value);
      wakes = state_->waiters.take();
    }
    detail::wake_all(std::move(wakes));
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

// A reading end; copies are independent readers of the same value.
template <typename T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}

  T current() const {
    std::lock_guard l(state_->mu);
    return state_->value;
  }

  // True once the sender is gone: the value will not change any more.
  bool sender_gone() const {
    std::lock_guard l(state_->mu);
    return state_->sender_gone;
  }

  // Waits until `pred` holds for the value (true) or the sender is gone first (false).
  template <typename Pred>
  boost::asio::awaitable<bool> wait_for(Pred pred);

 private:
  template <typename Pred, typename Token>
  auto wait_change(Pred& pred, Token&& token) {
    auto* s = state_.get();
    return quarn_base::async_wait_ready(state_, [s, &pred] { return pred(s->value) || s->sender_gone; },
                                        std::forward<Token>(token));
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
template <typename Pred>
boost::asio::awaitable<bool> WatchReceiver<T>::wait_for(Pred pred) {
  for (;;) {
    {
      std::lock_guard l(state_->mu);
      if (pred(state_->value)) co_return true;
      if (state_->sender_gone) co_return false;
    }
    co_await wait_change(pred, boost::asio::use_awaitable);
  }
}

}  // namespace quarn_supervise::channels
