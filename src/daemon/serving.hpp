#pragma once
// What the TCP and the Unix-socket transports share: the error that ends a run, the
// discovery lines, and the grace open connections get once shutdown has run.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_daemon {

// The error that ends a run: its message, then its causes from outermost to innermost.
struct DaemonError {
  std::string message;
  std::vector<std::string> causes;

  // The message and its chain of causes, as the "Error: " line shows it.
  std::string debug() const;
};

using RunResult = std::expected<void, DaemonError>;

RunResult fail(std::string message);

// Prints one line (with its newline) on standard output in a single write, so a discovery
// line never interleaves with a log line.
void print_discovery_line(std::string_view line);

// Open connections get at most this long to finish once the shutdown sequence has run.
inline constexpr std::chrono::seconds kConnectionGrace{5};

}  // namespace quarn_daemon
