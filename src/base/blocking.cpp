#include "base/blocking.hpp"

#include <algorithm>

#include "base/platform.hpp"

namespace quarn_base {

boost::asio::thread_pool& blocking_pool() {
  // Sized from the CPUs this process may use, like the runtime: hashing and extraction are
  // CPU-bound, and threads beyond those CPUs would only take turns on them.
  static boost::asio::thread_pool pool(std::max(4u, usable_cpu_count()));
  return pool;
}

}  // namespace quarn_base
