#pragma once
// Coroutines parked until some guarded state changes, woken all at once from any thread.
// The owner keeps its state and this list under its own mutex; every wait is cancellable.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace quarn_base {

// Coroutines parked until the guarded state changes. The owner holds its own mutex
// while it checks its state and calls `park`, and wakes everything parked after a change.
class ParkedWaiters {
  // One parked handler, completed once: by a wake or by its cancellation, whichever comes
  // first. Handler and flag share one allocation, as a broadcast parks one per receiver.
  struct Parked {
    virtual ~Parked() = default;
    virtual void complete(boost::system::error_code ec) = 0;
    std::atomic<bool> done{false};
  };

  template <typename Handler>
  struct ParkedHandler final : Parked {
    explicit ParkedHandler(Handler h) : handler(std::move(h)) {}
    void complete(boost::system::error_code ec) override {
      auto h = std::move(*handler);
      handler.reset();
      // The slot belongs to the waiter's executor: it is cleared there, never from the
      // waking thread, where it could meet a cancellation being emitted.
      auto ex = boost::asio::get_associated_executor(h);
      boost::asio::post(ex, [h = std::move(h), ec]() mutable {
        auto s = boost::asio::get_associated_cancellation_slot(h);
        if (s.is_connected()) s.clear();
        std::move(h)(ec);
      });
    }
    std::optional<Handler> handler;
  };

 public:
  // Completes its waiter; only the first call (of a wake or a cancellation) does anything.
  class Wake {
   public:
    Wake() = default;
    explicit Wake(std::shared_ptr<Parked> parked) : parked_(std::move(parked)) {}
    void operator()(boost::system::error_code ec) const {
      if (parked_ && !parked_->done.exchange(true, std::memory_order_acq_rel)) parked_->complete(ec);
    }
    explicit operator bool() const { return parked_ != nullptr; }

   private:
    std::shared_ptr<Parked> parked_;
  };

  // Parks `handler` until `wake_all` (or cancellation, which completes it with
  // operation_aborted). `mu` is the owner's mutex, held by the caller.
  template <typename Handler>
  void park(std::mutex& mu, std::shared_ptr<void> keep_alive, Handler handler) {
    uint64_t id = next_id_++;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    waiters_.push_back({id, Wake(std::make_shared<ParkedHandler<Handler>>(std::move(handler)))});
    if (slot.is_connected()) {
      std::weak_ptr<void> weak = keep_alive;
      slot.assign([weak, this, &mu, id](boost::asio::cancellation_type) {
        auto alive = weak.lock();
        if (!alive) return;
        Wake wake;
        {
          std::lock_guard l(mu);
          for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->id == id) {
              wake = std::move(it->wake);
              waiters_.erase(it);
              break;
            }
          }
        }
        if (wake) wake(boost::asio::error::operation_aborted);
      });
    }
  }

  // Takes every parked waiter (under the owner's mutex); call `wake` on each after
  // releasing it.
  std::vector<Wake> take() {
    std::vector<Wake> out;
    out.reserve(waiters_.size());
    for (auto& w : waiters_) out.push_back(std::move(w.wake));
    waiters_.clear();
    return out;
  }

 private:
  struct Waiter {
    uint64_t id;
    Wake wake;
  };
  uint64_t next_id_ = 0;
  std::vector<Waiter> waiters_;
};

inline void wake_all(std::vector<ParkedWaiters::Wake> wakes) {
  for (auto& w : wakes) w({});
}

// Completes at once when `ready()` holds (checked under the state's mutex), otherwise parks
// the waiter in `state->waiters` until the next wake. `State` has `mu` and `waiters`.
template <typename State, typename Ready, typename Token>
auto async_wait_ready(std::shared_ptr<State> state, Ready ready, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [state = std::move(state), ready = std::move(ready)](auto handler) mutable {
        std::unique_lock lock(state->mu);
        if (ready()) {
          lock.unlock();
          boost::asio::post(boost::asio::append(std::move(handler), boost::system::error_code{}));
          return;
        }
        state->waiters.park(state->mu, state, std::move(handler));
      },
      token);
}

}  // namespace quarn_base
