/*
 * Keeps every copy's flag, parked coroutine waiters and callbacks in one shared State guarded by
 * one mutex. cancel sets the flag once, runs and drops the callbacks, and takes the parked waiters
 * under the lock. It wakes those waiters only after the lock is released. subscribe either runs
 * the callback at once or files it under a fresh id, and a Subscription's destructor erases its
 * own entry by that id.
 */
#include "base/cancel_token.hpp"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

namespace quarn_base {

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::vector<ParkedWaiters::Wake> wakes;
  {
    std::lock_guard g(state_->mu);
    // A second cancel returns here, so callbacks and wake-ups happen once only.
    if (state_->cancelled) return;
    state_->cancelled = true;
    wakes = state_->waiters.take();
    for (auto& [id, fn] : state_->callbacks) fn();
    state_->callbacks.clear();
  }
  // Waking outside the lock means no resumed waiter runs while the token's mutex is held.
  wake_all(std::move(wakes));
}

bool CancelToken::is_cancelled() const {
  std::lock_guard g(state_->mu);
  return state_->cancelled;
}

boost::asio::awaitable<void> CancelToken::cancelled() const {
  auto state = state_;
  auto op = async_wait_ready(state, [s = state.get()] { return s->cancelled; }, boost::asio::use_awaitable);
  co_await std::move(op);
}

CancelToken::Subscription CancelToken::subscribe(std::function<void()> fn) const {
  std::lock_guard g(state_->mu);
  if (state_->cancelled) {
    fn();
    // The empty subscription returned here has no state, so its destructor does nothing.
    return {};
  }
  auto id = state_->next_id++;
  state_->callbacks.emplace_back(id, std::move(fn));
  return Subscription(state_, id);
}

CancelToken::Subscription::~Subscription() {
  if (!state_) return;
  // The state travels as shared_ptr<void>; only subscribe creates a non-empty one, always from a
  // State, so this cast is exact.
  auto* s = static_cast<CancelToken::State*>(state_.get());
  std::lock_guard g(s->mu);
  std::erase_if(s->callbacks, [this](const auto& entry) { return entry.first == id_; });
}

}  // namespace quarn_base
