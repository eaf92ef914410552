/*
 * Checks the logging module in three parts. format_line is compared with golden strings at a fixed
 * instant, for every level, for each field kind and for coloured output. Filter::parse and
 * Filter::enabled are run against a table of directive strings. The global install path is driven
 * through init_stdout, a test sink set by install_for_tests, and uninstall_for_tests. The install
 * tests share process-wide state, so they uninstall between steps, and init_stdout refuses a
 * second install until uninstall_for_tests runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quarn_base::log;
using std::chrono::system_clock;

// 2026-01-02T03:04:05.000789Z: leading zeros in the fraction must survive.
system_clock::time_point fixed_clock() {
  using namespace std::chrono;
  // Building the instant from sys_days makes it UTC whatever the host's time zone is, so the
  // golden strings hold on any machine.
  return system_clock::time_point(sys_days(year(2026) / January / 2) + hours(3) + minutes(4) + seconds(5) +
                                  microseconds(789));
}

TEST(LogLine, PlainGoldenLines) {
  struct Case {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    std::string want;
  };
  // Level names are padded to five columns, so INFO and WARN get a leading space and the target
  // column lines up. Fields follow the message as space-separated key=value pairs. Text values are
  // debug-quoted with inner quotes escaped, numbers and booleans print bare, display values print
  // unquoted, and optional_text prints None or Some("...").
  const std::vector<Case> cases = {
      {Level::Info, "quarn_daemon", "starting", {}, "2026-01-02T03:04:05.000789Z  INFO quarn_daemon: starting"},
      {Level::Trace, "a", "m", {}, "2026-01-02T03:04:05.000789Z TRACE a: m"},
      {Level::Debug, "a", "m", {}, "2026-01-02T03:04:05.000789Z DEBUG a: m"},
      {Level::Warn, "a", "m", {}, "2026-01-02T03:04:05.000789Z  WARN a: m"},
      {Level::Error, "a", "m", {}, "2026-01-02T03:04:05.000789Z ERROR a: m"},
      {Level::Info,
       "quarn_daemon::uds_serve",
       "starting quarn-daemon",
       {text("home", "/tmp/h \"x\""), number("port", 5415), optional_text("uds", std::nullopt),
        boolean("foreground", false), display("version", "0.1.0")},
       "2026-01-02T03:04:05.000789Z  INFO quarn_daemon::uds_serve: starting quarn-daemon home=\"/tmp/h \\\"x\\\"\" "
       "port=5415 uds=None foreground=false version=0.1.0"},
      {Level::Warn,
       "t",
       "m",
       {optional_text("uds", std::string("/s")), number("n", int64_t{-3}), boolean("b", true)},
       "2026-01-02T03:04:05.000789Z  WARN t: m uds=Some(\"/s\") n=-3 b=true"},
  };
  for (const auto& c : cases) {
    // The final false asks for plain output; the coloured form is pinned in the next test.
    EXPECT_EQ(format_line(fixed_clock(), c.level, c.target, c.message, c.fields, false), c.want);
  }
}

TEST(LogLine, ColouredGoldenLine) {
  std::string line =
      format_line(fixed_clock(), Level::Warn, "quarn_daemon", "hello", {number("port", 1), text("p", "x")}, true);
  // In colour mode the timestamp, the target with its colon, and each '=' are wrapped in one code,
  // and keys in another. Each wrapped piece is closed by its own reset, while the message and the
  // values stay unwrapped.
  EXPECT_EQ(line,
            "\x1b[2m2026-01-02T03:04:05.000789Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mquarn_daemon:\x1b[0m hello "
            "\x1b[3mport\x1b[0m\x1b[2m=\x1b[0m1 \x1b[3mp\x1b[0m\x1b[2m=\x1b[0m\"x\"");
  // Each level has its own colour; the five-column text stays inside the colour codes.
  const std::vector<std::pair<Level, std::string>> colours = {{Level::Trace, "\x1b[35mTRACE"},
                                                              {Level::Debug, "\x1b[34mDEBUG"},
                                                              {Level::Info, "\x1b[32m INFO"},
                                                              {Level::Error, "\x1b[31mERROR"}};
  for (const auto& [level, want] : colours) {
    // Only the level segment is searched for, so this holds however the rest of the line is
    // wrapped. The reset and space after it pin that the colour closes right after the five-column
    // level text.
    EXPECT_NE(format_line(fixed_clock(), level, "t", "m", {}, true).find(want + "\x1b[0m "), std::string::npos);
  }
}

TEST(LogLine, TimeIsUtcWithSixFractionDigits) {
  using namespace std::chrono;
  // Before the epoch the fraction still counts forward from the whole second.
  auto before_epoch = system_clock::time_point(microseconds(-1));
  // One microsecond before the epoch floors to the whole second 23:59:59 of the previous day, and
  // the fraction is printed as 999999, never as a negative value.
  EXPECT_EQ(format_line(before_epoch, Level::Info, "t", "m", {}, false), "1969-12-31T23:59:59.999999Z  INFO t: m");
  auto nanos = fixed_clock() + nanoseconds(999);
  // The 999 extra nanoseconds are truncated, not rounded up to 000790. Only the 27-character
  // timestamp and the separating space after it are compared.
  EXPECT_EQ(format_line(nanos, Level::Info, "t", "m", {}, false).substr(0, 28), "2026-01-02T03:04:05.000789Z ");
}

TEST(LogFilter, EnabledTable) {
  struct Case {
    std::string directives;
    std::string target;
    Level level;
    bool want;
  };
  // Level names are case-insensitive. A bare number sets a threshold: 0 rejects even Error, 1
  // rejects Warn, and 5 admits Trace. The target match is a plain string prefix, so quarn also
  // covers quarn_daemon. Spaces around names, '=' and ',' are ignored.
  const std::vector<Case> cases = {
      {"info", "quarn_daemon", Level::Info, true},
      {"info", "quarn_daemon", Level::Debug, false},
      {"info", "anything", Level::Error, true},
      {"warn", "t", Level::Info, false},
      {"warn", "t", Level::Warn, true},
      {"trace", "t", Level::Trace, true},
      {"ERROR", "t", Level::Warn, false},
      {"ERROR", "t", Level::Error, true},
      {"Debug", "t", Level::Debug, true},
      {"off", "t", Level::Error, false},
      {"5", "t", Level::Trace, true},
      {"1", "t", Level::Warn, false},
      {"0", "t", Level::Error, false},
      // A directive covers its target and every target that starts with it.
      {"quarn_daemon=debug", "quarn_daemon", Level::Debug, true},
      {"quarn_daemon=debug", "quarn_daemon::uds_serve", Level::Debug, true},
      {"quarn_daemon=debug", "quarn_supervise", Level::Error, false},
      {"quarn=trace", "quarn_daemon", Level::Trace, true},
      // The most specific matching directive wins, wherever it stands.
      {"quarn_daemon=debug,quarn_daemon::uds_serve=warn", "quarn_daemon::uds_serve", Level::Info, false},
      {"quarn_daemon::uds_serve=warn,quarn_daemon=debug", "quarn_daemon::uds_serve", Level::Info, false},
      {"quarn_daemon::uds_serve=warn,quarn_daemon=debug", "quarn_daemon::parent_watch", Level::Debug, true},
      {"info,quarn_daemon=off", "quarn_daemon", Level::Error, false},
      {"info,quarn_daemon=off", "other", Level::Info, true},
      {"off,quarn_daemon=trace", "quarn_daemon", Level::Trace, true},
      // A bare target means everything from it.
      {"quarn_daemon", "quarn_daemon", Level::Trace, true},
      {" quarn_daemon = warn , info ", "quarn_daemon", Level::Info, false},
      {" quarn_daemon = warn , info ", "x", Level::Info, true},
      // Of two directives for the same target the later one counts.
      {"t=error,t=debug", "t", Level::Debug, true},
  };
  for (const auto& c : cases) {
    // Every row here must parse, so ASSERT stops the test at the first directive string that
    // doesn't.
    auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f.has_value()) << c.directives;
    EXPECT_EQ(f->enabled(c.target, c.level), c.want) << c.directives << " / " << c.target;
  }
}

TEST(LogFilter, UnparsableDirectivesGiveNothing) {
  // One bad piece rejects the whole list, as info,t=nope shows, rather than being skipped. An
  // empty target or level, a space inside a target, span brackets and a second '=' are all
  // refused.
  for (std::string bad : {"verbose!", "t=loud", "=info", "t=", "a b=info", "t[span]=info", "info,t=nope", "t=info=x"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

TEST(LogFilter, InfoDefault) {
  // Acts like a parsed "info": Info and above pass for every target, and Debug does not.
  auto f = Filter::info();
  EXPECT_TRUE(f.enabled("any::thing", Level::Info));
  EXPECT_TRUE(f.enabled("x", Level::Error));
  EXPECT_FALSE(f.enabled("x", Level::Debug));
}

TEST(LogInstall, InitTakesFilterAndColourFromEnvironment) {
  // init_stdout writes to standard output; only its refusal and its reading of the
  // environment are visible here, through the test sink afterwards.
  quarn_test_support::EnvGuard env;
  env.set("QUARN_LOG", "quarn_daemon=debug,warn");
  env.set("NO_COLOR", "1");
  // Clears any subscriber left by an earlier test in this process, so the init_stdout below can
  // succeed.
  uninstall_for_tests();
  ASSERT_TRUE(init_stdout().has_value());
  // QUARN_LOG was applied: quarn_daemon is open from Debug, and every other target falls to warn,
  // so Info elsewhere is off.
  EXPECT_TRUE(enabled("quarn_daemon", Level::Debug));
  EXPECT_FALSE(enabled("other", Level::Info));
  // A second install while one is active fails with this exact message.
  auto again = init_stdout();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Unable to install global subscriber");
  uninstall_for_tests();

  struct Case {
    std::optional<std::string> quarn_log;
    std::string target;
    Level level;
    bool want;
  };
  // An unset, unparsable or invalid-UTF-8 QUARN_LOG does not fail the install; each is expected to
  // act like the info default. Only a valid value such as debug changes the filter.
  const std::vector<Case> cases = {
      {std::nullopt, "t", Level::Info, true},          {std::nullopt, "t", Level::Debug, false},
      {std::string("nonsense!"), "t", Level::Info, true}, {std::string("nonsense!"), "t", Level::Debug, false},
      {std::string("\xff"), "t", Level::Debug, false},   {std::string("debug"), "t", Level::Debug, true},
  };
  for (const auto& c : cases) {
    quarn_test_support::EnvGuard inner;
    inner.set("QUARN_LOG", c.quarn_log);
    ASSERT_TRUE(init_stdout().has_value());
    EXPECT_EQ(enabled(c.target, c.level), c.want) << c.quarn_log.value_or("<unset>");
    // Uninstalling at the end of each row lets the next row's init_stdout succeed.
    uninstall_for_tests();
  }
}

TEST(LogInstall, EventsReachTheSinkFilteredWithNewline) {
  std::vector<std::string> lines;
  // The sink collects each formatted line, the filter admits warn and above, and colour is off.
  install_for_tests([&](std::string_view l) { lines.emplace_back(l); }, *Filter::parse("warn"), false);
  // Info is below the warn filter, so this is dropped before reaching the sink.
  info("quarn_daemon", "dropped");
  warn("quarn_daemon", "kept", {number("n", 7)});
  uninstall_for_tests();
  // Once uninstalled no sink is set, so this error is not collected even though it would pass the
  // filter.
  error("quarn_daemon", "after uninstall");
  ASSERT_EQ(lines.size(), 1u);
  // Lines given to the sink end in a newline, unlike the string format_line returns.
  EXPECT_TRUE(lines[0].ends_with("  WARN quarn_daemon: kept n=7\n")) << lines[0];
  // The clock is real here, so only the length is compared. The timestamp has a fixed width, so
  // the line is as long as one stamped with the fixed instant.
  EXPECT_EQ(lines[0].size(), std::string("2026-01-02T03:04:05.000789Z  WARN quarn_daemon: kept n=7\n").size());
}

}  // namespace
