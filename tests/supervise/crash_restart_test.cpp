/*
 * Checks the crash restart budget. Each crash uses one of three attempts, with growing backoffs. A
 * user start can refill the attempts a limited number of times, and a long enough stable run
 * restores both counters.
 */
#include "supervise/crash_restart.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quarn_supervise::crash_restart;
using std::chrono::milliseconds;

// All crashes share one time point, so only the count decides: attempts 1, 2 and 3 wait 2000, 8000
// and 30000 ms, and the fourth crash is Exhausted.
TEST(CrashRestartTracker, ThreeRestartsWithGrowingBackoffsThenExhausted) {
  CrashRestartTracker t;
  auto now = Clock::now();
  EXPECT_EQ(t.on_crash(now), (RestartDecision{Restart{1, milliseconds(2000)}}));
  EXPECT_EQ(t.on_crash(now), (RestartDecision{Restart{2, milliseconds(8000)}}));
  EXPECT_EQ(t.on_crash(now), (RestartDecision{Restart{3, milliseconds(30000)}}));
  EXPECT_EQ(t.on_crash(now), (RestartDecision{Exhausted{}}));
}

// reset returns true while a refill is left. With nothing used it spends none; after each of three
// exhausted rounds it spends one and zeroes attempts. The fourth time it returns false and leaves
// attempts at 3, so the next crash is Exhausted.
TEST(CrashRestartTracker, UserStartsRefillAtMostThreeTimes) {
  CrashRestartTracker t;
  auto now = Clock::now();
  EXPECT_TRUE(t.reset(now));  // nothing used: no refill spent
  EXPECT_EQ(t.refills_used, 0u);
  for (uint32_t refill = 1; refill <= 3; ++refill) {
    for (int i = 0; i < 3; ++i) t.on_crash(now);
    EXPECT_TRUE(t.reset(now));
    EXPECT_EQ(t.refills_used, refill);
    EXPECT_EQ(t.attempts_used, 0u);
  }
  for (int i = 0; i < 3; ++i) t.on_crash(now);
  EXPECT_FALSE(t.reset(now));
  EXPECT_EQ(t.attempts_used, 3u);
  EXPECT_EQ(t.on_crash(now), (RestartDecision{Exhausted{}}));
}

TEST(CrashRestartTracker, OnlyAFullStablePeriodRestoresEverything) {
  struct Case {
    milliseconds ready_for;
    bool restored;
  };
  for (auto c : {Case{milliseconds(59900), false}, Case{milliseconds(60000), true}}) {
    CrashRestartTracker t;
    auto start = Clock::now();
    for (int i = 0; i < 3; ++i) t.on_crash(start);
    // Set directly so the tracker starts with every attempt and every refill spent, running since
    // start.
    t.refills_used = 3;
    t.running_since = start;
    // Stopping after 59900 ms of running restores nothing, while exactly 60000 ms resets both
    // counters; running_since is cleared in both cases.
    t.mark_stopped(start + c.ready_for);
    EXPECT_EQ(t.attempts_used == 0 && t.refills_used == 0, c.restored) << c.ready_for.count();
    EXPECT_FALSE(t.running_since);
  }
}

}  // namespace
