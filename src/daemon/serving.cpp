/*
 * Formats a run-ending error with its numbered causes and writes discovery lines to standard
 * output.
 */
#include "daemon/serving.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace quarn_daemon {

std::string DaemonError::debug() const {
  std::string out = message;
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  // One cause is printed without an index. Several causes are numbered from 0, for example "0: a"
  // and "1: b".
  if (causes.size() == 1) {
    out += "\n    " + causes[0];
  } else {
    for (size_t i = 0; i < causes.size(); ++i) out += fmt::format("\n    {}: {}", i, causes[i]);
  }
  return out;
}

RunResult fail(std::string message) { return std::unexpected(DaemonError{std::move(message), {}}); }

void print_discovery_line(std::string_view line) { quarn_base::log::stdout_line(line); }

}  // namespace quarn_daemon
