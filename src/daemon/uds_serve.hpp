#pragma once
// The control API over a Unix domain socket: safe takeover of the path, mode 0600, a peer
// check on every connection, and removal of the socket file only while it is still ours.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <sys/types.h>

#include "base/fs.hpp"
#include "daemon/app_state.hpp"
#include "daemon/http/message.hpp"
#include "daemon/http/server.hpp"
#include "daemon/serving.hpp"

namespace quarn_daemon::uds_serve {

inline constexpr std::chrono::milliseconds kProbeTimeout{200};

struct SocketIdentity {
  int64_t dev = 0;
  uint64_t ino = 0;
  int64_t mtime = 0;
  int64_t mtime_nsec = 0;

  // From the path's own metadata (a symbolic link is described, not followed).
  static std::expected<SocketIdentity, quarn_base::IoError> of(const std::filesystem::path& path);
  bool operator==(const SocketIdentity&) const = default;
};

// Frees the path when it holds a socket nobody listens on; refuses a live listener and
// anything that is not a socket.
boost::asio::awaitable<std::expected<void, std::string>> reclaim_stale_socket(
    std::filesystem::path path, std::chrono::milliseconds probe_timeout = kProbeTimeout);

std::expected<boost::asio::local::stream_protocol::acceptor, std::string> bind_uds(
    const boost::asio::any_io_executor& executor, const std::filesystem::path& path);

uid_t self_uid();

bool is_stale_socket_error(const boost::system::error_code& ec);
bool is_benign_disconnect(const boost::system::error_code& ec);

std::expected<bool, quarn_base::IoError> remove_socket_if_ours(const std::filesystem::path& path,
                                                               const SocketIdentity& identity);

// Completes only when accepting fails, with that error. Connections are served in the set.
boost::asio::awaitable<boost::system::error_code> serve_uds_listener(
    boost::asio::local::stream_protocol::acceptor& listener, http::Handler router,
    std::shared_ptr<http::ConnectionSet> connections);

boost::asio::awaitable<RunResult> run_uds(std::filesystem::path path, http::Handler router, AppState state,
                                          std::optional<uint32_t> parent_pid);

}  // namespace quarn_daemon::uds_serve
