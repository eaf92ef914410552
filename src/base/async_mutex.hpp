#pragma once
// A mutex for coroutines: waiting for it suspends the coroutine instead of blocking a
// worker thread, and the lock may be held across a co_await and released on another
// thread. Waiters are served in arrival order.

#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn_base {

class AsyncMutex;

// Holds the lock until destroyed (or `unlock` is called).
class AsyncLock {
 public:
  AsyncLock() = default;
  explicit AsyncLock(AsyncMutex* m) : m_(m) {}
  AsyncLock(AsyncLock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& o) noexcept {
    if (this != &o) {
      unlock();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;
  ~AsyncLock() { unlock(); }
  void unlock();
  bool owns_lock() const { return m_ != nullptr; }

 private:
  AsyncMutex* m_ = nullptr;
};

class AsyncMutex {
 public:
  boost::asio::awaitable<AsyncLock> lock() {
    co_await acquire(boost::asio::use_awaitable);
    co_return AsyncLock(this);
  }

  // Hands the lock to the next waiter, or frees it.
  void release() {
    std::function<void()> next;
    {
      std::lock_guard g(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

 private:
  template <typename Token>
  auto acquire(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock g(mu_);
          if (!locked_) {
            locked_ = true;
            g.unlock();
            boost::asio::post(std::move(handler));
            return;
          }
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          waiters_.push_back([shared] { boost::asio::post(std::move(*shared)); });
        },
        token);
  }

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

inline void AsyncLock::unlock() {
  if (m_ != nullptr) std::exchange(m_, nullptr)->release();
}

}  // namespace quarn_base
