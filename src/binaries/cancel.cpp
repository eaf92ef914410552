/*
 * Every call goes through the one shared Record, so a copy of the flag taken before or after
 * cancel() sees the same state. All loads and stores use sequentially consistent order.
 */
#include "binaries/cancel.hpp"

namespace quarn_binaries {

CancelFlag::CancelFlag() : record_(std::make_shared<Record>()) {}

void CancelFlag::cancel() const { record_->cancelled.store(true, std::memory_order_seq_cst); }

bool CancelFlag::is_cancelled() const { return record_->cancelled.load(std::memory_order_seq_cst); }

// A convenience for code that propagates errors: callers can bail out with the `Cancelled` error
// instead of testing is_cancelled themselves.
std::expected<void, Cancelled> CancelFlag::check() const {
  if (is_cancelled()) return std::unexpected(Cancelled{});
  return {};
}

std::uint64_t CancelFlag::active_blocking() const {
  return record_->active_blocking.load(std::memory_order_seq_cst);
}

void CancelFlag::enter_blocking() const { record_->active_blocking.fetch_add(1, std::memory_order_seq_cst); }

void CancelFlag::leave_blocking() const { record_->active_blocking.fetch_sub(1, std::memory_order_seq_cst); }

}  // namespace quarn_binaries
