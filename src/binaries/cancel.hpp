#pragma once
// Cancellation shared between an install's asynchronous side and the blocking work it runs.
// Copies of a CancelFlag share one record; the record also counts the blocking stretches
// still running, so a caller that cancelled can wait until nothing touches the disk anymore.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

namespace quarn_binaries {

// The error of `CancelFlag::check` once the flag is set.
struct Cancelled {};

class CancelFlag {
 public:
  CancelFlag();

  void cancel() const;
  bool is_cancelled() const;
  // Succeeds while the flag is clear; gives `Cancelled` once it is set.
  std::expected<void, Cancelled> check() const;

  std::uint64_t active_blocking() const;
  // Raised before a blocking stretch is handed to another thread, lowered when it ends.
  void enter_blocking() const;
  void leave_blocking() const;

 private:
  struct Record {
    std::atomic<std::uint64_t> active_blocking{0};
    std::atomic<bool> cancelled{false};
  };
  std::shared_ptr<Record> record_;
};

// Lowers the flag's blocking count when the stretch it guards ends, however it ends.
// Construct it with a flag whose count was already raised for this stretch.
class BlockingScope {
 public:
  explicit BlockingScope(CancelFlag flag) : flag_(std::move(flag)) {}
  ~BlockingScope() { flag_.leave_blocking(); }
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  CancelFlag flag_;
};

}  // namespace quarn_binaries
