/*
 * Golden tests pin the exact text that log::format_line produces for the daemon's log events. One
 * test compares plain output for a table of level, target, message and field cases. The other
 * checks a single coloured line byte for byte. The start-event cases go through
 * quarn_daemon::start_event_fields, so they also fix the field order and quoting it yields for a
 * home path and Args. Every case shares one fixed timestamp so the expected strings can be
 * literal.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "daemon/daemon.hpp"

namespace {

namespace log = quarn_base::log;
using log::Level;

// 2026-01-02T03:04:05.123456Z
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::microseconds(1767323045123456));

// Port zero, foreground on, and a socket path holding a space and double quotes, so the expected
// line shows inner quotes escaped with backslashes and the path wrapped as Some("...").
quarn_daemon::Args start_args() {
  quarn_daemon::Args a;
  a.port = 0;
  a.uds = "/tmp/q \"d\".sock";
  a.foreground = true;
  return a;
}

// The level is right-aligned to five characters, so INFO and WARN follow the timestamp after two
// spaces. Display fields are written raw even with spaces, while the start event's string fields
// are quoted. Default Args give port=5415 uds=None foreground=false, and an empty field list
// leaves nothing after the message.
TEST(LogLines, GoldenLinesOfTheDaemonsEvents) {
  struct Case {
    Level level;
    std::string target;
    std::string message;
    std::vector<log::Field> fields;
    std::string line;
  };
  const Case cases[] = {
      {Level::Info, "quarn_daemon", "starting quarn-daemon", quarn_daemon::start_event_fields("rel/home", start_args()),
       "2026-01-02T03:04:05.123456Z  INFO quarn_daemon: starting quarn-daemon home=\"rel/home\" port=0 "
       "uds=Some(\"/tmp/q \\\"d\\\".sock\") foreground=true version=\"0.1.0\" app_version=\"0.3.13\""},
      {Level::Info, "quarn_daemon", "starting quarn-daemon", quarn_daemon::start_event_fields("/h", {}),
       "2026-01-02T03:04:05.123456Z  INFO quarn_daemon: starting quarn-daemon home=\"/h\" port=5415 uds=None "
       "foreground=false version=\"0.1.0\" app_version=\"0.3.13\""},
      {Level::Info, "quarn_daemon", "parent-death watch armed (issue 1014)", {log::number("parent_pid", 4242u)},
       "2026-01-02T03:04:05.123456Z  INFO quarn_daemon: parent-death watch armed (issue 1014) parent_pid=4242"},
      {Level::Info, "quarn_daemon", "quarn-daemon listening", {log::display("bound_addr", "[::1]:5415")},
       "2026-01-02T03:04:05.123456Z  INFO quarn_daemon: quarn-daemon listening bound_addr=[::1]:5415"},
      {Level::Warn, "quarn_daemon", "error stopping engine during shutdown",
       {log::display("role", "Vlm"), log::display("error", "kill failed")},
       "2026-01-02T03:04:05.123456Z  WARN quarn_daemon: error stopping engine during shutdown role=Vlm "
       "error=kill failed"},
      {Level::Warn, "quarn_daemon::uds_serve", "rejecting uds connection from a different uid",
       {log::number("peer_uid", 501u), log::number("self_uid", 502u)},
       "2026-01-02T03:04:05.123456Z  WARN quarn_daemon::uds_serve: rejecting uds connection from a different uid "
       "peer_uid=501 self_uid=502"},
      {Level::Debug, "quarn_daemon::uds_serve", "uds client disconnected",
       {log::display("error", "Transport endpoint is not connected")},
       "2026-01-02T03:04:05.123456Z DEBUG quarn_daemon::uds_serve: uds client disconnected "
       "error=Transport endpoint is not connected"},
      {Level::Error, "quarn_daemon", "accept error", {log::display("error", "Too many open files")},
       "2026-01-02T03:04:05.123456Z ERROR quarn_daemon: accept error error=Too many open files"},
      {Level::Trace, "quarn_daemon", "t", {},
       "2026-01-02T03:04:05.123456Z TRACE quarn_daemon: t"},
  };
  for (const auto& c : cases) {
    // Labels each check with its expected line so a failure names the case.
    SCOPED_TRACE(c.line);
    // The final false turns colour off.
    EXPECT_EQ(log::format_line(kWhen, c.level, c.target, c.message, c.fields, false), c.line);
  }
}

// With colour on, the timestamp, the target with its colon, and the equals sign are dim (2m). The
// level is yellow (33m) with its padding inside the escape, and the field name is italic (3m).
// Each is reset with 0m, while the message and the value stay uncoloured.
TEST(LogLines, ColourWrapsLevelTimeTargetAndFieldNames) {
  std::string line = log::format_line(kWhen, Level::Warn, "quarn_daemon", "m", {log::number("n", 1)}, true);
  EXPECT_EQ(line,
            "\x1b[2m2026-01-02T03:04:05.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mquarn_daemon:\x1b[0m m "
            "\x1b[3mn\x1b[0m\x1b[2m=\x1b[0m1");
}

}  // namespace
