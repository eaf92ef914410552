#pragma once
// The executable's entry point and the daemon's main future: start-up, the TCP transport,
// and the exit status.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/log.hpp"
#include "daemon/app_state.hpp"
#include "daemon/args.hpp"
#include "daemon/http.hpp"

namespace quarn_daemon {

// The error that ends a run: its message, then its causes from outermost to innermost.
struct DaemonError {
  std::string message;
  std::vector<std::string> causes;

  // The message and its chain of causes, as the "Error: " line shows it.
  std::string debug() const;
};

using RunResult = std::expected<void, DaemonError>;

// Installs the process-wide log writer; ends the process when one is already installed.
void init_stdout_tracing();

RunResult fail(std::string message);

// Prints one line (with its newline) on standard output in a single write, so a discovery
// line never interleaves with a log line.
void print_discovery_line(std::string_view line);

// Open connections get at most this long to finish once the shutdown sequence has run.
inline constexpr std::chrono::seconds kConnectionGrace{5};

boost::asio::awaitable<RunResult> run_tcp(std::string bind, uint16_t port, http::Handler router, AppState state,
                                          std::optional<uint32_t> parent_pid);

// The fields of the "starting quarn-daemon" event, in order.
std::vector<quarn_base::log::Field> start_event_fields(const std::filesystem::path& home, const Args& args);

boost::asio::awaitable<RunResult> run_daemon(Args args);

// Parses the command line, dispatches, and gives the process exit status.
int main(int argc, char** argv);

}  // namespace quarn_daemon
