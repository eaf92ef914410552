#pragma once
// The crash-restart budget of one role: a few automatic restarts with growing backoffs,
// refilled by a user start a limited number of times, and fully restored by a stable run.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

namespace quarn_supervise::crash_restart {

using Clock = std::chrono::steady_clock;

struct Policy {
  // The backoff before automatic restart n (n = 1, 2, 3); its size is the number of
  // automatic restarts.
  std::array<std::chrono::milliseconds, 3> backoffs{std::chrono::milliseconds(2000),
                                                    std::chrono::milliseconds(8000),
                                                    std::chrono::milliseconds(30000)};
  // How long a run must stay ready to count as stable.
  std::chrono::milliseconds stable_period{60000};
  uint32_t max_refills = 3;
};

struct Restart {
  uint32_t attempt;
  std::chrono::milliseconds backoff;
  bool operator==(const Restart&) const = default;
};
struct Exhausted {
  bool operator==(const Exhausted&) const = default;
};
using RestartDecision = std::variant<Restart, Exhausted>;

class CrashRestartTracker {
 public:
  explicit CrashRestartTracker(Policy policy = {}) : policy_(policy) {}

  std::optional<Clock::time_point> running_since;  // when the current run last became ready
  uint32_t attempts_used = 0;
  uint32_t refills_used = 0;

  void mark_stopped(Clock::time_point now);
  // A user start: true when it may go on with the budget as it now stands.
  bool reset(Clock::time_point now);
  RestartDecision on_crash(Clock::time_point now);

  const Policy& policy() const { return policy_; }

 private:
  void restore_after_stable_run(Clock::time_point now);
  Policy policy_;
};

}  // namespace quarn_supervise::crash_restart
