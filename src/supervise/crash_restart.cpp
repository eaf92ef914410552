/*
 * Counts one role's automatic crash restarts. Each crash takes the next backoff until all are
 * used, and a user start may refill the budget a limited number of times. A run that stayed ready
 * for the stable period zeroes both counts before any decision.
 */
#include "supervise/crash_restart.hpp"

namespace quarn_supervise::crash_restart {

void CrashRestartTracker::restore_after_stable_run(Clock::time_point now) {
  if (running_since && now - *running_since >= policy_.stable_period) {
    attempts_used = 0;
    refills_used = 0;
  }
}

void CrashRestartTracker::mark_stopped(Clock::time_point now) {
  restore_after_stable_run(now);
  running_since.reset();
}

bool CrashRestartTracker::reset(Clock::time_point now) {
  restore_after_stable_run(now);
  if (attempts_used == 0) {
    running_since.reset();
    return true;
  }
  if (refills_used >= policy_.max_refills) return false;
  attempts_used = 0;
  ++refills_used;
  running_since.reset();
  return true;
}

RestartDecision CrashRestartTracker::on_crash(Clock::time_point now) {
  restore_after_stable_run(now);
  running_since.reset();
  // With the default policy, crashes give attempts 1, 2 and 3 after 2, 8 and 30 seconds, and a
  // fourth crash gives Exhausted.
  if (attempts_used >= policy_.backoffs.size()) return Exhausted{};
  auto backoff = policy_.backoffs[attempts_used];
  ++attempts_used;
  return Restart{attempts_used, backoff};
}

}  // namespace quarn_supervise::crash_restart
