#pragma once
// The orphan guard: a tiny shell watcher per engine that ends the engine when the service
// disappears without stopping it (a SIGKILL of the service, for instance).

#include <cstdint>
#include <expected>
#include <system_error>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace quarn_supervise::orphan_guard {

// The watcher script run by /bin/sh with $1 the service's pid, $2 the engine's pid and $3
// the engine's start time as "ps" prints it.
extern const std::string_view kWatcherScript;

// Where the trace log lives (only written when QUARN_ORPHAN_GUARD_TRACE is exactly "1").
std::filesystem::path log_path();

// The start time of a process as "ps -o lstart=" prints it, white space collapsed; nothing
// when "ps" prints nothing (the process is gone). Fails only when "ps" cannot be run.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::error_code>> start_time_of(uint32_t pid);

// Arms the guard for one engine; failures are logged and the engine runs unguarded.
boost::asio::awaitable<void> guard_child(uint32_t service_pid, uint32_t child_pid);
boost::asio::awaitable<void> guard_child_to(uint32_t service_pid, uint32_t child_pid,
                                            std::optional<std::filesystem::path> trace_log);

}  // namespace quarn_supervise::orphan_guard
