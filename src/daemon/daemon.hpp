#pragma once
// The executable's entry point and the daemon's main future: start-up, the choice of
// transport, and the exit status.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/log.hpp"
#include "daemon/app_state.hpp"
#include "daemon/args.hpp"
#include "daemon/serving.hpp"

namespace quarn_daemon {

// Installs the process-wide log writer; ends the process when one is already installed.
void init_stdout_tracing();

// The fields of the "starting quarn-daemon" event, in order.
std::vector<quarn_base::log::Field> start_event_fields(const std::filesystem::path& home, const Args& args);

boost::asio::awaitable<RunResult> run_daemon(Args args);

// Parses the command line, dispatches, and gives the process exit status.
int main(int argc, char** argv);

}  // namespace quarn_daemon
