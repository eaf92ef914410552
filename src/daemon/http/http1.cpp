// HTTP/1.1 over Beast: one request at a time, keep-alive, event streams as chunked bodies with
// one chunk per frame. The answers of pipelined requests that are ready together leave in one
// write.

#include <array>
#include <cstring>
#include <iterator>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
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
  // Whether the connection then ends with the read error, for the transport to report: so it
  // does for a request that cannot be parsed; one over a size limit is only refused.
  bool reported;
};

std::optional<Refusal> refusal_for(const error_code& ec) {
  if (ec == bh::error::header_limit) return Refusal{431, "Request Header Fields Too Large", false};
  if (ec == bh::error::body_limit) return Refusal{413, "Payload Too Large", false};
  if (is_parse_error(ec)) return Refusal{400, "Bad Request", true};
  return std::nullopt;
}

// What the answers of pipelined requests may add up to before they are written anyway.
constexpr size_t kMaxPendingAnswers = 64 * 1024;

// Whether the buffered bytes hold a whole request header, so that reading it needs no I/O.
bool holds_header(const boost::beast::flat_buffer& buffer) {
  auto data = buffer.data();
  std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

// Appends the message as it would be written to the socket; with `header_only`, its header.
template <typename Body>
void append_message(std::string& out, bh::response<Body>& message, bool header_only) {
  bh::response_serializer<Body> sr(message);
  sr.split(header_only);
  error_code ec;
  while (!ec && !(header_only ? sr.is_header_done() : sr.is_done())) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
}

// Writes the frames of an event stream as they come, from the client's own task. A frame is
// taken from the source only once the previous one is written, so a client that stops reading
// leaves the source to skip ahead instead of piling frames up here or holding up anyone else.
// Only the wait for the next frame is cancelled (the client left, or shutdown); a write, once
// begun, finishes or fails, so a chunk is never cut.
asio::awaitable<error_code> write_frames(std::shared_ptr<Connection> conn, std::shared_ptr<EventSource> source,
                                         bool chunked, std::shared_ptr<bool> waiting) {
  auto uncancellable = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  std::string chunk;  // kept from frame to frame, so its storage is reused
  while (!conn->closed && !conn->stopping) {
    std::optional<EventFrame> frame;
    *waiting = true;
    try {
      frame = co_await source->next_frame();
    } catch (const std::exception&) {
      frame.reset();
    }
    *waiting = false;
    if (!frame || conn->closed) break;
    chunk.clear();
    if (chunked) fmt::format_to(std::back_inserter(chunk), "{:x}\r\n", frame->text.size());
    chunk += frame->text;
    if (chunked) chunk += "\r\n";
    // A reading client has room for a frame: it leaves at once, from this task, without the
    // round trip through the scheduler an asynchronous write costs (a thousand clients take
    // one each per event). The socket is non-blocking, so a full one only sends what fits and
    // the rest waits for room asynchronously, holding up no other client.
    error_code ec;
    size_t sent = conn->socket.write_some(asio::buffer(chunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
    if (!ec && sent < chunk.size()) {
      co_await asio::async_write(conn->socket, asio::buffer(chunk) + sent, asio::redirect_error(uncancellable, ec));
    }
    if (ec) co_return conn->closed ? error_code{} : ec;
  }
  co_return error_code{};
}

// Sends an event stream until the source ends, the client leaves, or shutdown.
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

  // Frames are written straight from the writer's task; a client without room must not
  // block it (asynchronous operations are unaffected by the mode).
  conn->socket.non_blocking(true, ec);
  if (ec) co_return conn->closed ? error_code{} : ec;

  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto waiting = std::make_shared<bool>(false);
  auto cancel_wait = [cancel, waiting] {
    if (*waiting) cancel->emit(asio::cancellation_type::terminal);
  };
  // The client sends nothing more on this connection; reading notices when it goes away.
  asio::co_spawn(
      conn->strand,
      [conn, cancel_wait]() -> asio::awaitable<void> {
        std::array<char, 1024> sink;
        error_code ec;
        while (!ec) co_await conn->socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        conn->close();
        cancel_wait();
      },
      asio::detached);
  conn->on_stop = cancel_wait;

  auto writing = asio::co_spawn(conn->strand, write_frames(conn, res.events, chunked, waiting),
                                asio::bind_cancellation_slot(cancel->slot(), asio::use_awaitable));
  error_code result = co_await std::move(writing);
  conn->on_stop = [] {};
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
  // Answers not yet written: those of pipelined requests leave together in one write.
  std::string pending;
  // The hook reaches into this frame, so it must not outlive it.
  struct ResetHook {
    Connection& conn;
    ~ResetHook() { conn.on_stop = nullptr; }
  } reset_hook{*conn};
  // An idle connection closes at once; one in the middle of an exchange finishes it first.
  // (Answers are never held back while waiting for bytes, so an idle connection owes none.)
  conn->on_stop = [&] {
    if (awaiting_request && buffer.size() == 0 && parser && !parser->got_some()) conn->close();
  };
  auto flush = [&]() -> asio::awaitable<error_code> {
    error_code ec;
    if (pending.empty() || conn->closed) co_return ec;
    co_await asio::async_write(conn->socket, asio::buffer(pending), asio::redirect_error(asio::use_awaitable, ec));
    pending.clear();
    co_return ec;
  };

  for (;;) {
    // Hold the answers back only while the next request is already here in full: then
    // reading it waits for nothing.
    bool ending = conn->stopping || conn->closed;
    if (ending || pending.size() >= kMaxPendingAnswers || !holds_header(buffer)) {
      if (auto ec = co_await flush(); ec && !ending) co_return conn->closed ? error_code{} : ec;
    }
    // Looked at after the flush: a shutdown that came while it was writing found the
    // connection busy and will not come back to close it once it is idle.
    if (conn->stopping || conn->closed) co_return error_code{};
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(conn->limits.max_header));
    parser->body_limit(conn->limits.max_body);
    awaiting_request = true;
    error_code ec;
    co_await bh::async_read_header(conn->socket, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !parser->is_done()) {
      bool expects_continue = quarn_base::ascii_lower(parser->get()[bh::field::expect]) == "100-continue";
      auto body_left = parser->content_length_remaining();
      bool body_here = body_left && buffer.size() >= *body_left;
      if (expects_continue || !body_here) ec = co_await flush();
      if (!ec && expects_continue) {
        co_await asio::async_write(conn->socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec) co_await bh::async_read(conn->socket, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    awaiting_request = false;
    if (ec) {
      if (conn->closed) co_return error_code{};
      if (auto flushed = co_await flush(); flushed) co_return conn->closed ? error_code{} : flushed;
      if (ec == bh::error::end_of_stream) co_return error_code{};
      if (auto r = refusal_for(ec)) {
        conn->on_stop = nullptr;
        co_await refuse(conn, r->status, r->text);
        co_return r->reported ? ec : error_code{};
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
      if (auto flushed = co_await flush(); flushed) co_return conn->closed ? error_code{} : flushed;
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
    bool header_only = head || res.events || status_without_body(res.status);
    if (!header_only) out.body() = std::move(res.body);
    append_message(pending, out, header_only);
    if (!keep_alive) {
      if (auto flushed = co_await flush(); flushed && !conn->closed) co_return flushed;
      co_return error_code{};
    }
  }
}

}  // namespace quarn_daemon::http::detail
