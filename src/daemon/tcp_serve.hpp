#pragma once
// The control API over TCP: the first address of the bind name that binds, the state file
// with the port, the discovery lines, and serving until the shutdown sequence has run.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/app_state.hpp"
#include "daemon/http/message.hpp"
#include "daemon/serving.hpp"

namespace quarn_daemon::tcp_serve {

boost::asio::awaitable<RunResult> run_tcp(std::string bind, uint16_t port, http::Handler router, AppState state,
                                          std::optional<uint32_t> parent_pid);

}  // namespace quarn_daemon::tcp_serve
