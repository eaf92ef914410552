#pragma once
// A bounded broadcast channel: every receiver sees every value sent after it subscribed.
// Sending never blocks and never waits for receivers; a receiver that falls more than the
// capacity behind skips the oldest values and is told how many it missed. Receivers can
// poll or await the next value from a coroutine (cancellable, e.g. by a race).

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/error.hpp>

#include "base/parked_waiters.hpp"
#include <boost/system/system_error.hpp>

namespace quarn_base {

enum class RecvErrorKind {
  Empty,   // nothing new yet (polling only)
  Lagged,  // `missed` values were skipped; the next receive continues with the oldest held
  Closed,  // the sender is gone and everything sent has been received
};

struct RecvError {
  RecvErrorKind kind;
  uint64_t missed = 0;
};

template <typename T>
using RecvResult = std::expected<T, RecvError>;

namespace detail {

template <typename T>
struct BroadcastState {
  explicit BroadcastState(size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mu;
  size_t capacity;
  std::deque<T> buffer;  // the last `capacity` values; buffer.front() has sequence `head`
  uint64_t head = 0;     // sequence number of buffer.front()
  uint64_t next = 0;     // sequence number of the next value sent
  bool closed = false;
  ParkedWaiters waiters;
};

}  // namespace detail

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, uint64_t pos)
      : state_(std::move(state)), pos_(pos) {}

  // The next value, a lag report, Closed, or Empty when nothing new is there yet.
  RecvResult<T> try_recv() {
    std::lock_guard lock(state_->mu);
    return take_locked();
  }

  // Awaits the next value, a lag report, or Closed. Never returns Empty. Cancellation
  // (e.g. the losing side of a race) ends the wait with an operation_aborted exception.
  boost::asio::awaitable<RecvResult<T>> recv() {
    for (;;) {
      // A wake-up and a cancellation can both be pending when the coroutine resumes (the
      // race's other side finished first); taking a value then would hand it to a result
      // nobody reads, so a cancelled wait gives up without consuming anything.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
      auto r = try_recv();
      if (r || r.error().kind != RecvErrorKind::Empty) co_return r;
      co_await wait_change(boost::asio::use_awaitable);
    }
  }

 private:
  RecvResult<T> take_locked() {
    auto& s = *state_;
    if (pos_ < s.head) {
      uint64_t missed = s.head - pos_;
      pos_ = s.head;
      return std::unexpected(RecvError{RecvErrorKind::Lagged, missed});
    }
    if (pos_ < s.next) {
      T value = s.buffer[static_cast<size_t>(pos_ - s.head)];
      ++pos_;
      return value;
    }
    if (s.closed) return std::unexpected(RecvError{RecvErrorKind::Closed});
    return std::unexpected(RecvError{RecvErrorKind::Empty});
  }

  // Completes once something has been sent or the channel closed since it was called
  // (at once when that has already happened).
  template <typename Token>
  auto wait_change(Token&& token) {
    auto* s = state_.get();
    return async_wait_ready(state_, [s, pos = pos_] { return pos < s->next || s->closed; },
                            std::forward<Token>(token));
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  uint64_t pos_ = 0;
};

template <typename T>
class BroadcastSender {
 public:
  explicit BroadcastSender(size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() { close(); }

  // Sends to every current receiver; the oldest value is dropped when the buffer is full.
  void send(T value) {
    std::vector<ParkedWaiters::Wake> waiters;
    {
      std::lock_guard lock(state_->mu);
      send_locked(std::move(value));
      waiters = state_->waiters.take();
    }
    wake_all(std::move(waiters));
  }

  // Runs `before` and the send under the channel's lock, so what `before` changes and the
  // value sent are seen together.
  template <typename F>
  void send_with(T value, F&& before) {
    std::vector<ParkedWaiters::Wake> waiters;
    {
      std::lock_guard lock(state_->mu);
      before();
      send_locked(std::move(value));
      waiters = state_->waiters.take();
    }
    wake_all(std::move(waiters));
  }

  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mu);
    return BroadcastReceiver<T>(state_, state_->next);
  }

  // Ends the stream: receivers get what is still buffered, then Closed.
  void close() {
    std::vector<ParkedWaiters::Wake> waiters;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return;
      state_->closed = true;
      waiters = state_->waiters.take();
    }
    wake_all(std::move(waiters));
  }

 private:
  void send_locked(T value) {
    auto& s = *state_;
    s.buffer.push_back(std::move(value));
    ++s.next;
    if (s.buffer.size() > s.capacity) {
      s.buffer.pop_front();
      ++s.head;
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace quarn_base
