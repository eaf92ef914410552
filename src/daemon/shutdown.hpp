#pragma once
// The shutdown watcher: waits for SIGINT, SIGTERM or the launcher's death, then cancels the
// running installs, stops both engines and removes the state file if it is still ours.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/app_state.hpp"

namespace quarn_daemon {

// Stops llm, then vlm; a failure is logged and the other role is still stopped.
boost::asio::awaitable<void> shutdown_all_engines(AppState state);

// Running installs get this long to wind down once cancelled (an extraction stops between
// entries, a publish step that has begun completes).
inline constexpr std::chrono::seconds kInstallGrace{5};

// The sequence after the trigger: installs cancelled, engines stopped, installs waited for
// (a late one is logged), then the state file.
boost::asio::awaitable<void> run_shutdown_sequence(AppState state,
                                                  std::chrono::nanoseconds install_grace = kInstallGrace);

// Installs the SIGINT and SIGTERM handlers at once (they stay installed for the life of the
// runtime, so later signals change nothing) and gives the watcher, which completes after the
// sequence. A signal that arrives before the watcher first runs waits for it. Transports call
// this before they write the state file, so a launcher that stops the service as soon as it
// has found it still gets the orderly shutdown.
boost::asio::awaitable<void> shutdown_signal(const boost::asio::any_io_executor& executor, AppState state,
                                             std::optional<uint32_t> parent_pid,
                                             std::chrono::milliseconds parent_poll = std::chrono::milliseconds(500));

}  // namespace quarn_daemon
