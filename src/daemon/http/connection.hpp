#pragma once
// Internal to the HTTP server: the state of one served connection, shared by the HTTP/1.1 and
// HTTP/2 code. Everything here runs on the connection's strand.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "daemon/http/message.hpp"
#include "daemon/http/server.hpp"

namespace quarn_daemon::http::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using Socket = boost::asio::generic::stream_protocol::socket;

class Connection : public ConnectionControl, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, Strand strand, Handler handler, ServerLimits limits)
      : socket(std::move(socket)), strand(std::move(strand)), handler(std::move(handler)), limits(limits) {}

  void stop_gracefully() override;
  void close_now() override;

  // Closes the socket, which ends every pending operation on it.
  void close();

  Socket socket;
  Strand strand;
  Handler handler;
  ServerLimits limits;
  bool stopping = false;
  bool closed = false;
  // What a graceful stop does in the protocol's current state; unset: close at once.
  std::function<void()> on_stop;
};

// The handler's answer; a handler that throws answers 500.
boost::asio::awaitable<Response> call_handler(const Handler& handler, Request request);

// Responses with these statuses carry neither a body nor a content-length.
bool status_without_body(unsigned status);
// Whether a header the handler gave can be sent as it is: a token name and a value without
// line breaks or NUL. Others are dropped rather than let them split the header block.
bool header_is_sendable(std::string_view name, std::string_view value);
bool is_content_length(std::string_view name);
// The origin form (path and query) of an HTTP/1.1 request target in absolute form
// ("http://host:port/path?query"), which every HTTP/1.1 server must accept; other targets
// are given back unchanged.
std::string origin_form(std::string_view target);

// `initial` holds what was read while looking for the HTTP/2 preface.
boost::asio::awaitable<boost::system::error_code> serve_http1(std::shared_ptr<Connection> conn, std::string initial);
boost::asio::awaitable<boost::system::error_code> serve_http2(std::shared_ptr<Connection> conn, std::string initial);

}  // namespace quarn_daemon::http::detail
