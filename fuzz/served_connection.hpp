#pragma once
// One served connection fed arbitrary client bytes over a socket pair, with whatever comes back
// read and dropped: the server must neither crash nor hang, and must end the connection once
// the client has said everything (it shuts its sending side down after the input).

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "daemon/http/server.hpp"

namespace fuzz_served {

namespace asio = boost::asio;
namespace http = quarn_daemon::http;

class TwoFrames : public http::EventSource {
 public:
  asio::awaitable<std::optional<std::string>> next_frame() override {
    if (left_ == 0) co_return std::nullopt;
    --left_;
    co_return std::string("data: {}\n\n");
  }

 private:
  int left_ = 2;
};

inline asio::awaitable<http::Response> handler(http::Request req) {
  if (req.path() == "/events") {
    http::Response r;
    r.headers.emplace_back("content-type", "text/event-stream");
    r.events = std::make_shared<TwoFrames>();
    co_return r;
  }
  co_return http::Response::text(200, req.method + " " + req.target + " " + std::to_string(req.body.size()));
}

inline asio::awaitable<void> client(asio::local::stream_protocol::socket& socket, std::string input) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(input), asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(asio::socket_base::shutdown_send, ec);
}

inline asio::awaitable<void> drain(asio::local::stream_protocol::socket& socket) {
  char buf[4096];
  boost::system::error_code ec;
  while (!ec) co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
}

inline void serve_bytes(std::string input) {
  asio::io_context io;
  asio::local::stream_protocol::socket server_side(io), client_side(io);
  asio::local::connect_pair(server_side, client_side);
  http::ServerLimits limits;
  limits.max_body = 4096;
  limits.max_header = 4096;
  auto set = http::ConnectionSet::create(io.get_executor());
  asio::co_spawn(io, http::serve_connection(std::move(server_side), handler, set, limits), asio::detached);
  asio::co_spawn(io, client(client_side, std::move(input)), asio::detached);
  asio::co_spawn(io, drain(client_side), asio::detached);
  io.run_for(std::chrono::seconds(20));
  if (!io.stopped()) std::abort();  // the connection never ended
}

}  // namespace fuzz_served
