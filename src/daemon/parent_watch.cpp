/*
 * Parses the launcher's process id from text and polls until that process is gone. The id is
 * checked with getppid against our own parent, and by probing it with signal 0.
 * wait_for_parent_death records whether the launcher was our parent when called, then tests at
 * once and again after each interval.
 */
#include "daemon/parent_watch.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/white_space.hpp"

namespace quarn_daemon::parent_watch {

// After trimming and an optional "+", only decimal digits are accepted. Exceeding UINT32_MAX is
// caught after each digit, so the 64-bit accumulator never overflows. For example, " +42 " gives
// 42, "1" is refused as a launcher id, and "4294967296" is rejected.
std::expected<uint32_t, std::string> parse_parent_pid(std::string_view text) {
  std::string_view t = quarn_base::trim_white_space(text);
  std::string_view digits = t;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  bool valid = !digits.empty();
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) {
      valid = false;
      break;
    }
  }
  if (!valid) return std::unexpected("not a process id: " + quarn_base::debug_quote(t));
  if (value < 2) return std::unexpected(fmt::format("pid {} cannot be a launcher process", value));
  return static_cast<uint32_t>(value);
}

std::optional<uint32_t> resolve(const std::optional<std::string>& text) {
  // An absent or blank value quietly disables the watch, while a malformed one is logged.
  if (!text || quarn_base::trim_white_space(*text).empty()) return std::nullopt;
  auto pid = parse_parent_pid(*text);
  if (!pid) {
    quarn_base::log::warn("quarn_daemon::parent_watch",
                          "ignoring --parent-pid / QUARN_DAEMON_PARENT_PID; parent-death watch disabled",
                          {quarn_base::log::display("reason", pid.error())});
    return std::nullopt;
  }
  return *pid;
}

// A launcher that was our parent is gone as soon as we have been reparented, even if its id has
// been reused.
bool parent_is_gone(uint32_t pid, bool was_parent) {
  if (was_parent && static_cast<uint32_t>(::getppid()) != pid) return true;
  // No process can carry an id above the largest pid_t, and kill must never see a zero or
  // negative id (those address process groups).
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return true;
  // kill with signal 0 only tests whether the process exists. EPERM means it exists but cannot be
  // signalled, so it counts as alive; any other failure counts as gone.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return false;
  return errno != EPERM;
}

boost::asio::awaitable<void> wait_for_parent_death(uint32_t pid, std::chrono::milliseconds interval) {
  bool was_parent = static_cast<uint32_t>(::getppid()) == pid;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!parent_is_gone(pid, was_parent)) {
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace quarn_daemon::parent_watch
