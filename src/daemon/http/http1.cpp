// HTTP/1.1 over Beast: one request at a time, keep-alive, event streams as chunked bodies with
// one chunk per frame.

#include <array>
#include <cstring>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "daemon/http/connection.hpp"

namespace quarn_daemon::http::detail {

namespace asio = boost::asio;
namespace bh = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 1024 * 1024;

bool is_parse_error(const error_code& ec) { return ec.category() == bh::make_error_code(bh::error::bad_method).category(); }

template <typename Body>
void copy_headers(bh::response<Body>& out, const Response& res, bool drop_framing) {
  for (const auto& [name, value] : res.headers) {
    if (!header_is_sendable(name, value)) continue;
    if (drop_framing && (is_content_length(name) || quarn_base::ascii_lower(name) == "transfer-encoding")) continue;
    out.insert(name, value);
  }
}

// Answers a request the server refuses on its own and closes. The rest of what the client sends
// is read and dropped for a short while, so that closing does not reset the connection before
// the client has read the answer.
asio::awaitable<void> refuse(std::shared_ptr<Connection> conn, unsigned status, std::string_view text) {
  bh::response<bh::string_body> out;
  out.result(status);
  out.version(11);
  out.set(bh::field::content_type, "text/plain; charset=utf-8");
  out.keep_alive(false);
  out.body() = std::string(text);
  out.prepare_payload();
  error_code ec;
  co_await bh::async_write(conn->socket, out, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || conn->closed) co_return;
  conn->socket.shutdown(asio::socket_base::shutdown_send, ec);
  asio::steady_timer timer(conn->strand);
  timer.expires_after(kLingerTime);
  timer.async_wait([conn](error_code e) {
    if (!e) conn->close();
  });
  std::array<char, 4096> sink;
  size_t total = 0;
  while (total < kLingerBytes && !conn->closed) {
    size_t n = co_await conn->socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
  timer.cancel();
}

struct Refusal {
  unsigned status;
  std::string_view text;
};

std::optional<Refusal> refusal_for(const error_code& ec) {
  if (ec == bh::error::header_limit) return Refusal{431, "Request Header Fields Too Large"};
  if (ec == bh::error::body_limit) return Refusal{413, "Payload Too Large"};
  if (is_parse_error(ec)) return Refusal{400, "Bad Request"};
  return std::nullopt;
}

using FrameChannel = asio::experimental::channel<void(error_code, std::string)>;

// Sends an event stream. Frames are pulled from the source only as fast as the client takes
// them; a client that stops reading leaves the source to skip ahead instead of piling frames up
// here. The stream ends when the source does, when the client leaves, or at shutdown.
asio::awaitable<error_code> stream_events(std::shared_ptr<Connection> conn, Response res, unsigned version) {
  bool chunked = version >= 11;
  bh::response<bh::empty_body> out;
  out.result(res.status);
  out.version(version);
  copy_headers(out, res, true);
  if (chunked) {
    out.chunked(true);
  } else {
    out.keep_alive(false);  // without chunks only the close ends the body
  }
  bh::response_serializer<bh::empty_body> sr(out);
  error_code ec;
  co_await bh::async_write_header(conn->socket, sr, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return conn->closed ? error_code{} : ec;

  auto frames = std::make_shared<FrameChannel>(conn->strand, 1);
  auto pump_cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      conn->strand,
      [source = res.events, frames]() -> asio::awaitable<void> {
        for (;;) {
          std::optional<std::string> frame;
          try {
            frame = co_await source->next_frame();
          } catch (const std::exception&) {
            frame.reset();
          }
          if (!frame) break;
          error_code ec;
          co_await frames->async_send(error_code{}, std::move(*frame), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
        frames->try_send(asio::error::eof, std::string());
      },
      asio::bind_cancellation_slot(pump_cancel->slot(), [pump_cancel](std::exception_ptr) {}));
  // The client sends nothing more on this connection; reading notices when it goes away.
  asio::co_spawn(
      conn->strand,
      [conn, frames]() -> asio::awaitable<void> {
        std::array<char, 1024> sink;
        error_code ec;
        while (!ec) co_await conn->socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        conn->close();
        frames->cancel();
      },
      asio::detached);
  conn->on_stop = [frames] { frames->cancel(); };
  if (conn->stopping) frames->cancel();

  error_code result;
  while (!conn->closed && !conn->stopping) {
    std::string frame = co_await frames->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string chunk = chunked ? fmt::format("{:x}\r\n{}\r\n", frame.size(), frame) : std::move(frame);
    co_await asio::async_write(conn->socket, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!conn->closed) result = ec;
      break;
    }
  }
  conn->on_stop = [] {};
  pump_cancel->emit(asio::cancellation_type::terminal);
  frames->cancel();
  if (!conn->closed && chunked) {
    co_await asio::async_write(conn->socket, asio::buffer(std::string_view("0\r\n\r\n")),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return result;
}

}  // namespace

asio::awaitable<error_code> serve_http1(std::shared_ptr<Connection> conn, std::string initial) {
  boost::beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(initial.size()), asio::buffer(initial)));

  std::optional<bh::request_parser<bh::string_body>> parser;
  bool awaiting_request = false;
  // The hook reaches into this frame, so it must not outlive it.
  struct ResetHook {
    Connection& conn;
    ~ResetHook() { conn.on_stop = nullptr; }
  } reset_hook{*conn};
  // An idle connection closes at once; one in the middle of an exchange finishes it first.
  conn->on_stop = [&] {
    if (awaiting_request && buffer.size() == 0 && parser && !parser->got_some()) conn->close();
  };

  for (;;) {
    if (conn->stopping || conn->closed) co_return error_code{};
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(conn->limits.max_header));
    parser->body_limit(conn->limits.max_body);
    awaiting_request = true;
    error_code ec;
    co_await bh::async_read_header(conn->socket, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !parser->is_done()) {
      auto expect = parser->get()[bh::field::expect];
      if (quarn_base::ascii_lower(expect) == "100-continue") {
        co_await asio::async_write(conn->socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) co_await bh::async_read(conn->socket, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    awaiting_request = false;
    if (ec) {
      if (conn->closed || ec == bh::error::end_of_stream) co_return error_code{};
      if (auto r = refusal_for(ec)) {
        conn->on_stop = nullptr;
        co_await refuse(conn, r->status, r->text);
        co_return error_code{};
      }
      co_return ec;
    }

    auto& req = parser->get();
    Request request;
    request.method = std::string(req.method_string());
    request.target = origin_form(req.target());
    for (const auto& field : req) request.headers.emplace_back(quarn_base::ascii_lower(field.name_string()), std::string(field.value()));
    request.body = std::move(req.body());
    bool head = request.method == "HEAD";
    bool keep_alive = req.keep_alive();
    unsigned version = req.version();

    Response res = co_await call_handler(conn->handler, std::move(request));
    if (conn->closed) co_return error_code{};
    keep_alive = keep_alive && !conn->stopping;
    // Without chunks an event stream's body ends only with the connection; HEAD says the same.
    if (res.events && version < 11) keep_alive = false;

    if (res.events && !head) {
      conn->on_stop = [] {};  // the stream installs its own once its headers are out
      co_return co_await stream_events(conn, std::move(res), version);
    }

    bh::response<bh::string_body> out;
    out.result(res.status);
    out.version(version);
    copy_headers(out, res, !res.events);
    if (res.events) {
      if (version >= 11) out.chunked(true);  // as the GET answer would be framed
    } else if (!status_without_body(res.status)) {
      out.content_length(res.body.size());
    }
    out.keep_alive(keep_alive);
    if (head || res.events || status_without_body(res.status)) {
      bh::response_serializer<bh::string_body> sr(out);
      co_await bh::async_write_header(conn->socket, sr, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      out.body() = std::move(res.body);
      co_await bh::async_write(conn->socket, out, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return conn->closed ? error_code{} : ec;
    if (!keep_alive) co_return error_code{};
  }
}

}  // namespace quarn_daemon::http::detail
