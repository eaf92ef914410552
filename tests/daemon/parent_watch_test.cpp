/*
 * Tests the parent-death watch: reading a launcher pid from text, turning an optional setting into
 * a pid to watch, the liveness check, and the coroutine that ends once the watched process is
 * gone. resolve logs a warning only when a value is refused. The last test forks a child that
 * sleeps in pause and drives an io_context a few turns to show the wait is still pending. It then
 * kills and reaps the child so the next poll ends the wait.
 */
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/parent_watch.hpp"
#include "daemon_test_util.hpp"

namespace {

namespace pw = quarn_daemon::parent_watch;

TEST(ParentWatch, ParsesLauncherIds) {
  struct Case {
    std::string text;
    std::expected<uint32_t, std::string> want;
  };
  // Accepted values run from 2 up to 4294967295, the largest uint32_t. 4294967296 overflows and is
  // refused as text. 0 and 1 parse as numbers but get their own launcher error.
  const Case cases[] = {
      {" 4242 \t", 4242u},
      {"+4242", 4242u},
      // Launchers may pad the value with any Unicode white space, not only ASCII.
      {"\u00a04242\u3000", 4242u},
      {"4294967295", 4294967295u},
      {"2", 2u},
      {"-4242", std::unexpected(std::string("not a process id: \"-4242\""))},
      {"4294967296", std::unexpected(std::string("not a process id: \"4294967296\""))},
      {"+", std::unexpected(std::string("not a process id: \"+\""))},
      {"42a", std::unexpected(std::string("not a process id: \"42a\""))},
      {"4 2", std::unexpected(std::string("not a process id: \"4 2\""))},
      {"\"x\\", std::unexpected(std::string("not a process id: \"\\\"x\\\\\""))},
      {"0", std::unexpected(std::string("pid 0 cannot be a launcher process"))},
      {"+1", std::unexpected(std::string("pid 1 cannot be a launcher process"))},
  };
  for (const auto& c : cases) {
    // All cases share one EXPECT line, so the trace tags any failure with the case's input text.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pw::parse_parent_pid(c.text), c.want);
  }
}

// Unset, empty and white-space-only values all give no pid and log nothing. A valid value gives
// its pid silently. Only a refused value such as 1 logs one WARN line, with the parse error as its
// reason.
TEST(ParentWatch, ResolveLogsOnlyRefusedValues) {
  daemon_test::LogCapture logs;
  EXPECT_EQ(pw::resolve(std::nullopt), std::nullopt);
  EXPECT_EQ(pw::resolve(std::string("  ")), std::nullopt);
  EXPECT_EQ(pw::resolve(std::string("")), std::nullopt);
  EXPECT_EQ(pw::resolve(std::string("\u2003\n")), std::nullopt);
  // The four calls above must leave the capture empty, so the single line checked below can only
  // come from the "1" case.
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(pw::resolve(std::string("77")), 77u);
  EXPECT_EQ(pw::resolve(std::string("1")), std::nullopt);
  ASSERT_EQ(logs.lines().size(), 1u);
  // ends_with skips whatever the captured line carries before the level and target.
  EXPECT_TRUE(logs.lines()[0].ends_with(
      " WARN quarn_daemon::parent_watch: ignoring --parent-pid / QUARN_DAEMON_PARENT_PID; parent-death watch "
      "disabled reason=pid 1 cannot be a launcher process"))
      << logs.lines()[0];
}

// The second argument says whether the id was our parent. With false only the id's liveness
// counts; with true the id must also still match getppid.
TEST(ParentWatch, GoneOrAlive) {
  EXPECT_FALSE(pw::parent_is_gone(static_cast<uint32_t>(::getpid()), false));
  // Ids that no process can carry count as gone rather than reaching kill as a group id.
  EXPECT_TRUE(pw::parent_is_gone(4294967295u, false));
  // 2147483648 is 2^31, which wraps to the most negative 32-bit pid_t, just as 4294967295 wraps to
  // -1.
  EXPECT_TRUE(pw::parent_is_gone(2147483648u, false));
  // Our parent has not changed.
  EXPECT_FALSE(pw::parent_is_gone(static_cast<uint32_t>(::getppid()), true));
  // Was our parent, but getppid now names someone else: gone even though the id is alive.
  EXPECT_TRUE(pw::parent_is_gone(static_cast<uint32_t>(::getpid()), true));
}

TEST(ParentWatch, WaitEndsOnceTheProcessIsGone) {
  // The child blocks in pause until a signal arrives and leaves through _exit, so it never returns
  // into the test body.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  boost::asio::io_context ioc;
  bool done = false;
  boost::asio::co_spawn(ioc, pw::wait_for_parent_death(static_cast<uint32_t>(child), std::chrono::milliseconds(1)),
                        [&](std::exception_ptr) { done = true; });
  // Five handler runs let the 1 ms poll fire several times while the child is alive, and done must
  // still be false.
  for (int i = 0; i < 5; ++i) ioc.run_one();
  EXPECT_FALSE(done);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ioc.run();
  EXPECT_TRUE(done);

  // Already gone: finishes without waiting for a poll.
  done = false;
  // The hour-long interval shows that the check comes before the first sleep; if the wait slept
  // first, ioc.run would block for the hour.
  boost::asio::co_spawn(ioc, pw::wait_for_parent_death(static_cast<uint32_t>(child), std::chrono::hours(1)),
                        [&](std::exception_ptr) { done = true; });
  // restart is needed because the earlier run returned when it ran out of work, which leaves the
  // context stopped.
  ioc.restart();
  ioc.run();
  EXPECT_TRUE(done);
}

}  // namespace
