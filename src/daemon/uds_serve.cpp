/*
 * Serves the control API on a Unix domain socket. run_uds removes a leftover socket file at the
 * path only when a probe connect finds no listener and the path is a socket. It then binds with
 * owner-only permissions, records the file's device, inode and modification time, installs the
 * shutdown watcher, writes the state file and prints the discovery lines. serve_uds_listener
 * accepts connections, drops any whose peer uid differs from the effective uid, and spawns the
 * rest into the shared connection set. When the watcher or the accept loop finishes, the listener
 * closes and the socket file is removed only if its recorded identity still matches, so a socket
 * another daemon has since bound at the path is left in place.
 */
#include "daemon/uds_serve.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/accept.hpp"
#include "base/cloexec.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "base/utf8_lossy.hpp"
#include "daemon/shutdown.hpp"
#include "daemon/state_file.hpp"

namespace quarn_daemon::uds_serve {

namespace asio = boost::asio;
namespace log = quarn_base::log;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "quarn_daemon::uds_serve";

std::string display(const std::filesystem::path& p) { return quarn_base::utf8_lossy(p.string()); }

// Fills a socket address for the path, or fails when it does not fit.
bool socket_address(const std::filesystem::path& path, sockaddr_un& addr) {
  // Zeroing the whole structure leaves sun_path null-terminated after the copy, which is why the
  // size check needs room for one more byte.
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // A path whose length equals or exceeds the buffer is refused; with a 108-byte sun_path, a
  // 107-byte path fits with its terminator and a 108-byte one does not.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

// A connect bounded by the probe time-out: no error when something accepted the connection,
// timed_out when the time-out came first, otherwise the connect error.
asio::awaitable<boost::system::error_code> probe(std::filesystem::path path, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  sockaddr_un addr;
  // A path too long to address is reported as ENAMETOOLONG, so the caller handles it like any
  // other connect error.
  if (!socket_address(path, addr)) co_return boost::system::error_code(ENAMETOOLONG, boost::system::system_category());
  stream_protocol::socket socket(ex);
  boost::system::error_code ec;
  socket.open(stream_protocol(), ec);
  if (ec) co_return ec;
  quarn_base::set_cloexec(socket.native_handle());
  // Built from the null-terminated copy, so the probe dials the same bytes a bind would use.
  stream_protocol::endpoint endpoint(std::string_view(addr.sun_path));
  asio::steady_timer timer(ex, timeout);
  // The || race cancels whichever operation loses; index 0 is the connect and index 1 is the
  // timer.
  auto outcome = co_await (socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // On a time-out the socket is closed by its destructor when the coroutine returns.
  if (outcome.index() == 1) co_return asio::error::timed_out;
  auto [connect_ec] = std::get<0>(outcome);
  // The close error is ignored; only the connect result decides the probe's answer.
  socket.close(ec);
  co_return connect_ec;
}

// A not-connected ending counts as an ordinary client hang-up and is logged at debug level; any
// other error is logged as a warning.
asio::awaitable<void> serve_one(stream_protocol::socket socket, http::Handler router,
                                std::shared_ptr<http::ConnectionSet> connections) {
  auto ec = co_await http::serve_connection(std::move(socket), std::move(router), std::move(connections));
  if (!ec) co_return;
  if (is_benign_disconnect(ec)) {
    log::debug(kTarget, "uds client disconnected", {log::display("error", ec.message())});
  } else {
    log::warn(kTarget, "uds connection error", {log::display("error", ec.message())});
  }
}

// These errnos mean the client left before its credentials were read, so the rejection is logged
// at debug level instead of as a warning.
bool is_disconnect_errno(int err) {
  return err == ECONNRESET || err == ECONNABORTED || err == ENOTCONN || err == EPIPE;
}

// Without a recorded identity this code cannot tell its own socket from a later one, so it leaves
// the file; otherwise it logs one of three outcomes: an error, removed, or left in place.
void clean_up(const std::filesystem::path& path, const std::expected<SocketIdentity, quarn_base::IoError>& identity) {
  constexpr std::string_view target = "quarn_daemon";
  if (!identity) {
    log::warn(target, "could not identify the uds control socket after binding; leaving it in place",
              {log::display("error", identity.error().message()), log::display("path", display(path))});
    return;
  }
  auto removed = remove_socket_if_ours(path, *identity);
  if (!removed) {
    log::warn(target, "could not remove uds control socket",
              {log::display("error", removed.error().message()), log::display("path", display(path))});
  } else if (*removed) {
    log::info(target, "removed uds control socket", {log::display("path", display(path))});
  } else {
    log::info(target, "uds control socket already gone or replaced \u2014 left in place",
              {log::display("path", display(path))});
  }
}

}  // namespace

// The modification time to the nanosecond joins device and inode, so a new socket that reuses the
// same inode number still compares unequal when its time differs.
std::expected<SocketIdentity, quarn_base::IoError> SocketIdentity::of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(quarn_base::io_error_from_errno());
  return SocketIdentity{static_cast<int64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// ENOENT means the file vanished between the stat and the connect, and ECONNREFUSED means the file
// exists but nothing listens; only these two let reclaim_stale_socket remove it.
bool is_stale_socket_error(const boost::system::error_code& ec) {
  return ec == boost::system::errc::no_such_file_or_directory || ec == boost::system::errc::connection_refused;
}

bool is_benign_disconnect(const boost::system::error_code& ec) {
  return ec == boost::system::errc::not_connected;
}

uid_t self_uid() { return ::geteuid(); }

asio::awaitable<std::expected<void, std::string>> reclaim_stale_socket(std::filesystem::path path,
                                                                       std::chrono::milliseconds probe_timeout) {
  struct stat st {};
  // Any stat failure, not only a missing file, is taken as nothing to reclaim, and binding goes
  // ahead.
  if (::stat(path.c_str(), &st) != 0) co_return std::expected<void, std::string>{};
  auto ec = co_await probe(path, probe_timeout);
  // A successful connect means a live listener, so startup fails rather than unlinking another
  // daemon's socket.
  if (!ec) {
    co_return std::unexpected(fmt::format(
        "another process is already listening on {} \u2014 refusing to steal its socket", display(path)));
  }
  // A time-out cannot tell a slow listener from a dead one, so startup fails rather than guessing.
  if (ec == asio::error::timed_out) {
    co_return std::unexpected(fmt::format(
        "timed out probing {} \u2014 could not determine whether another daemon is listening", display(path)));
  }
  // Only a socket file is ever removed; a regular file or a directory is left alone.
  if (!is_stale_socket_error(ec) || !S_ISSOCK(st.st_mode)) co_return std::unexpected(ec.message());
  log::info(kTarget, "removing stale uds socket file",
            {log::display("path", display(path)), log::display("error", ec.message())});
  // ENOENT here means the file is already gone, which is the state this function wants.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) co_return std::unexpected(quarn_base::errno_message(errno));
  co_return std::expected<void, std::string>{};
}

// The socket is created, bound and listening before the executor adopts it; UniqueFd closes it on
// every early return. Failures of socket, bind or listen report the quoted path and its byte
// length.
std::expected<stream_protocol::acceptor, std::string> bind_uds(const asio::any_io_executor& executor,
                                                               const std::filesystem::path& path) {
  auto bind_error = [&](int err) {
    return fmt::format(
        "failed to bind Unix domain socket at {} ({} bytes): {} \u2014 sun_path is limited to roughly 103 usable "
        "bytes on macOS / 107 on Linux; move the socket path somewhere shallower, or use the TCP transport instead",
        quarn_base::debug_quote(path.string()), path.native().size(), quarn_base::errno_message(err));
  };
  sockaddr_un addr;
  if (!socket_address(path, addr)) return std::unexpected(bind_error(ENAMETOOLONG));
  quarn_base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(bind_error(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(bind_error(errno));
  }
  // The socket file exists only after bind, so chmod comes second; mode 0600 leaves read and write
  // to the owner alone, so other users cannot connect, alongside the peer uid check.
  if (::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(quarn_base::errno_message(err));
  }
  stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  // If assign fails, fd still owns the descriptor and closes it on return.
  acceptor.assign(stream_protocol(), fd.get(), ec);
  if (ec) {
    ::unlink(path.c_str());
    return std::unexpected(ec.message());
  }
  // The release comes only after a successful assign, so the descriptor is closed exactly once.
  fd.release();  // the acceptor owns it now
  log::info(kTarget, "quarn-daemon listening (uds)", {log::display("path", display(path))});
  return acceptor;
}

// Returns false without error when the path is missing or now names a different file, and true
// only after unlinking a file whose identity matches.
std::expected<bool, quarn_base::IoError> remove_socket_if_ours(const std::filesystem::path& path,
                                                               const SocketIdentity& identity) {
  auto now = SocketIdentity::of(path);
  if (!now) {
    if (now.error().not_found()) return false;
    return std::unexpected(now.error());
  }
  // For example, when another daemon has reclaimed and rebound the path, its inode or time
  // differs, so this returns false and its socket survives.
  if (*now != identity) return false;
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(quarn_base::io_error_from_errno());
}

asio::awaitable<boost::system::error_code> serve_uds_listener(stream_protocol::acceptor& listener,
                                                              http::Handler router,
                                                              std::shared_ptr<http::ConnectionSet> connections) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Engines are spawned from this process; none may inherit a client's connection.
    auto [ec, socket] = co_await quarn_base::accept_cloexec(listener);
    // would_block is retried at once; any other accept error ends the loop and becomes run_uds's
    // failure.
    if (ec == asio::error::would_block) continue;
    if (ec) co_return ec;
    uid_t self = self_uid();
    // errno is cleared so that the value read after a peer_uid failure comes from that call and
    // not from an earlier one.
    errno = 0;
    auto peer = quarn_base::peer_uid(socket.native_handle());
    if (!peer) {
      int err = errno;
      std::string text = quarn_base::errno_message(err);
      if (is_disconnect_errno(err)) {
        log::debug(kTarget, "uds client disconnected before its peer credentials could be read",
                   {log::display("error", text)});
      } else {
        log::warn(kTarget, "could not read uds peer credentials; rejecting connection", {log::display("error", text)});
      }
      continue;  // the socket closes here, before any byte is written
    }
    if (*peer != self) {
      log::warn(kTarget, "rejecting uds connection from a different uid",
                {log::number("peer_uid", *peer), log::number("self_uid", self)});
      continue;
    }
    // Each connection gets its own copy of the router and shares the connection set, so shutdown
    // can reach every open connection.
    asio::co_spawn(ex, serve_one(std::move(socket), router, connections), asio::detached);
  }
}

asio::awaitable<RunResult> run_uds(std::filesystem::path path, http::Handler router, AppState state,
                                   std::optional<uint32_t> parent_pid) {
  auto ex = co_await asio::this_coro::executor;
  // Reclaiming comes before binding, because bind fails on a path that already holds a file.
  if (auto reclaimed = co_await reclaim_stale_socket(path); !reclaimed) co_return fail(reclaimed.error());
  auto listener = bind_uds(ex, path);
  if (!listener) co_return fail(listener.error());
  // The identity is taken right after binding; if it cannot be read, clean_up later leaves the
  // file rather than risk removing someone else's.
  auto identity = SocketIdentity::of(path);

  // As on TCP: the handlers are in place before a launcher can learn the socket path.
  auto watcher = shutdown_signal(ex, state, parent_pid);
  std::string path_text = quarn_base::utf8_lossy(path.string());
  // Without a state file a launcher cannot find the socket, so the service stops: the listener
  // closes and the socket file is removed before the error is reported.
  if (auto written = write_state_file_uds(state.home, path_text); !written) {
    boost::system::error_code ignored;
    listener->close(ignored);
    clean_up(path, identity);
    co_return fail(written.error().message());
  }

  print_discovery_line("QUARN_DAEMON_LISTENING_UDS " + path_text);
  // ordered_json keeps insertion order, so the line reads with "listening" first and "socketPath"
  // second.
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["listening"] = true;
  line["socketPath"] = path_text;
  print_discovery_line(line.dump());

  auto connections = http::ConnectionSet::create(ex);
  // The socket keeps accepting while the shutdown sequence runs; whichever side finishes
  // first decides, and the other is abandoned where it was.
  auto outcome = co_await (std::move(watcher) || serve_uds_listener(*listener, router, connections));
  // The listener closes and the file is removed before waiting on connections, so no new client
  // arrives during the grace period and a new daemon can take the path.
  boost::system::error_code ignored;
  listener->close(ignored);
  clean_up(path, identity);
  // Index 1 means the accept loop failed while the watcher was still running; open connections are
  // closed at once, with no grace period, and the accept error is reported.
  if (outcome.index() == 1) {
    connections->close_all();
    co_return fail(std::get<1>(outcome).message());
  }
  // As on TCP: event streams end, and other exchanges get a bounded time to finish, so a
  // client holding a connection cannot keep a stopped service alive.
  co_await connections->shutdown(kConnectionGrace);
  co_return RunResult{};
}

}  // namespace quarn_daemon::uds_serve
