#include "daemon/tcp_serve.hpp"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/accept.hpp"
#include "base/blocking.hpp"
#include "base/cloexec.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "daemon/http/loopback_guard.hpp"
#include "daemon/http/server.hpp"
#include "daemon/shutdown.hpp"
#include "daemon/state_file.hpp"
#include "daemon/version.hpp"

namespace quarn_daemon::tcp_serve {

namespace asio = boost::asio;
namespace log = quarn_base::log;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "quarn_daemon";

std::string endpoint_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// The system resolver, asked directly: the networking library would look an empty name up as
// the loopback host and word failures in its own terms, where the user should see the
// resolver's text ("Name or service not known").
std::expected<std::vector<tcp::endpoint>, std::string> resolve_host(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return std::unexpected(rc == EAI_SYSTEM ? quarn_base::errno_message(errno) : std::string(::gai_strerror(rc)));
  }
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    tcp::endpoint ep;
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    ep.port(port);
    endpoints.push_back(ep);
  }
  ::freeaddrinfo(found);
  return endpoints;
}

// The first candidate that binds wins; without any, the last failure is the error.
asio::awaitable<std::expected<tcp::acceptor, DaemonError>> bind_tcp(std::string bind, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(bind, ec);
  if (!ec) {
    candidates.emplace_back(literal, port);
  } else {
    // Named, not a temporary inside the co_await: g++ 12 may destroy such temporaries twice.
    auto lookup = [bind, port] { return resolve_host(bind, port); };
    auto resolving = quarn_base::run_blocking(std::move(lookup));
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(DaemonError{resolved.error(), {}});
    candidates = std::move(*resolved);
  }
  if (candidates.empty()) co_return std::unexpected(DaemonError{"could not resolve to any address", {}});
  boost::system::error_code last;
  for (const auto& ep : candidates) {
    tcp::acceptor acceptor(ex);
    acceptor.open(ep.protocol(), last);
    // Engines are spawned from this process; none may inherit the listener.
    if (!last) quarn_base::set_cloexec(acceptor.native_handle());
    if (!last) acceptor.set_option(tcp::acceptor::reuse_address(true), last);
    if (!last) acceptor.bind(ep, last);
    if (!last) acceptor.listen(1024, last);
    if (!last) co_return std::move(acceptor);
  }
  co_return std::unexpected(DaemonError{last.message(), {}});
}

bool retry_at_once(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

asio::awaitable<void> accept_tcp(tcp::acceptor& acceptor, http::Handler router,
                                 std::shared_ptr<http::ConnectionSet> connections) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoff(ex);
  for (;;) {
    // Engines are spawned from this process; none may inherit a client's connection.
    auto [ec, socket] = co_await quarn_base::accept_cloexec(acceptor);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      if (retry_at_once(ec)) continue;
      log::error(kTarget, "accept error", {log::display("error", ec.message())});
      backoff.expires_after(std::chrono::seconds(1));
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(ex, http::serve_connection(std::move(socket), router, connections), asio::detached);
  }
}

}  // namespace

asio::awaitable<RunResult> run_tcp(std::string bind, uint16_t port, http::Handler router, AppState state,
                                   std::optional<uint32_t> parent_pid) {
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = co_await bind_tcp(bind, port);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  boost::system::error_code ec;
  auto local = acceptor->local_endpoint(ec);
  if (ec) co_return fail(ec.message());
  // From the state file on, a launcher may stop the service at any moment; the handlers are in
  // place before it can learn where the service is, so that stop is always the orderly one.
  auto watcher = shutdown_signal(ex, state, parent_pid);

  state_file::DaemonStateFile record;
  record.port = local.port();
  record.bind = local.address().to_string();
  record.pid = static_cast<uint32_t>(::getpid());
  record.version = std::string(kDaemonVersion);
  record.started_at_ms = state_file::now_ms();
  if (auto written = state_file::write(state.home, record)) {
    log::info(kTarget, "wrote daemon state file (WZ-905)", {log::display("path", written->string())});
  } else {
    log::warn(kTarget,
              "could not write daemon state file (WZ-905) \u2014 launcher discovery falls back to the fixed port",
              {log::display("error", written.error().message())});
  }

  std::string bound = endpoint_text(local);
  log::info(kTarget, "quarn-daemon listening", {log::display("bound_addr", bound)});
  print_discovery_line("QUARN_DAEMON_LISTENING " + bound);
  print_discovery_line(fmt::format(R"({{"listening":true,"port":{}}})", local.port()));

  // Only the user's own programs reach a loopback listener, but web pages can too, through
  // the browser; bound elsewhere, the user chose to expose the service.
  if (http::is_loopback_address(local.address())) router = http::loopback_only(std::move(router));

  auto connections = http::ConnectionSet::create(ex);
  // Serving goes on while the shutdown sequence runs; accepting stops once it has finished.
  co_await (std::move(watcher) || accept_tcp(*acceptor, router, connections));
  acceptor->close(ec);
  co_await connections->shutdown(kConnectionGrace);
  co_return RunResult{};
}

}  // namespace quarn_daemon::tcp_serve
