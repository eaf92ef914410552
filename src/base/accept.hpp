#pragma once
// Accepting connections that are close-on-exec from the first instant. The networking
// library accepts without that flag; marking the socket afterwards leaves a window in which
// an engine spawned on another thread inherits the connection for its whole life. Such a
// connection then never closes for its client, and the reactor keeps receiving its events
// after we closed our descriptor, delivered to whichever descriptor reuses its bookkeeping.

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace quarn_base {

// The next connection on `acceptor`, as `async_accept` would give it, but accepted with
// SOCK_CLOEXEC. Cancelling or closing the acceptor ends the wait with operation_aborted.
template <typename Acceptor>
boost::asio::awaitable<std::tuple<boost::system::error_code, typename Acceptor::protocol_type::socket>>
accept_cloexec(Acceptor& acceptor) {
  using Socket = typename Acceptor::protocol_type::socket;
  boost::system::error_code ec;
  Socket socket(acceptor.get_executor());
  acceptor.non_blocking(true, ec);
  if (ec) co_return std::tuple{ec, std::move(socket)};
  for (;;) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      auto local = acceptor.local_endpoint(ec);
      if (!ec) socket.assign(local.protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return std::tuple{ec, std::move(socket)};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return std::tuple{boost::system::error_code(errno, boost::system::system_category()), std::move(socket)};
    }
    std::tie(ec) = co_await acceptor.async_wait(Acceptor::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::tuple{ec, std::move(socket)};
  }
}

}  // namespace quarn_base
