/*
 * Checks that quarn_base::usable_cpu_count follows the calling thread's affinity mask rather than
 * the machine's CPU total. It compares the count with sched_getaffinity, then with a mask narrowed
 * to a single CPU.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

#include "base/platform.hpp"

namespace {

TEST(UsableCpuCount, FollowsTheAffinityNotTheMachine) {
  cpu_set_t original;
  CPU_ZERO(&original);
  // Pid 0 means the calling thread.
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(quarn_base::usable_cpu_count(), static_cast<unsigned>(CPU_COUNT(&original)));

  // Narrowed to one CPU (on this thread only, undone below).
  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  unsigned narrowed = quarn_base::usable_cpu_count();
  // The mask is restored before any check, so a failing assertion cannot leave this thread pinned
  // for later tests.
  ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
