#include "base/blocking.hpp"

#include <algorithm>
#include <atomic>

#include "base/platform.hpp"

namespace quarn_base {

namespace {

// Sized from the CPUs this process may use, like the runtime: hashing and extraction are
// CPU-bound, and threads beyond those CPUs would only take turns on them.
std::size_t pool_size() { return std::max(4u, usable_cpu_count()); }

std::atomic<boost::asio::thread_pool*> owned_pool{nullptr};

}  // namespace

BlockingPool::BlockingPool() : pool_(pool_size()), previous_(owned_pool.exchange(&pool_)) {}

BlockingPool::~BlockingPool() {
  pool_.stop();
  pool_.join();
  owned_pool.store(previous_);
}

boost::asio::thread_pool& blocking_pool() {
  if (auto* owned = owned_pool.load()) return *owned;
  static boost::asio::thread_pool pool(pool_size());
  return pool;
}

}  // namespace quarn_base
