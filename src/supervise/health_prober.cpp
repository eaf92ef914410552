/*
 * Probes an engine over loopback with one GET /health, under a single deadline that covers
 * connect, send and receive together. A failure on the way becomes a ProbeError that names the
 * step ("connect", "send" or "receive") and the system message. For families other than MLX only
 * the status line is read, and a 2xx answer means healthy. For MLX the body, up to 1 MiB, is also
 * read and handed to mlx_outcome, which needs the JSON "status" to be "ok" and picks up
 * "requests_active" from "stats".
 */
#include "supervise/health_prober.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/json.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace quarn_supervise::health_prober {

using interfaces::ProbeError;
using types::ProbeOutcome;

namespace {

// The in-progress request count an MLX engine reports under "stats"; absent when the
// member has any other shape (not an object, a repeated key, a count that is not a u32).
std::optional<uint32_t> requests_active_of(const quarn_base::json::Value& stats) {
  if (!stats.is_object()) return std::nullopt;
  const quarn_base::json::Value* count = nullptr;
  for (const auto& m : stats.members) {
    if (m.key != "requests_active") continue;
    // If a second "requests_active" key appears, the count is ambiguous, so the whole value is
    // dropped rather than taking either copy.
    if (count) return std::nullopt;
    count = &m.value;
  }
  if (!count || count->is_null()) return std::nullopt;
  // Only an Unsigned JSON number that fits in 32 bits is accepted. For example, 5000000000 is
  // larger than UINT32_MAX and gives no count.
  if (count->kind != quarn_base::json::Value::Kind::Unsigned || count->unsigned_ > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(count->unsigned_);
}

// Produces text such as "connect: Connection refused", which is the step name followed by the
// error's message.
ProbeError probe_error(std::string_view step, const boost::system::error_code& ec) {
  return ProbeError{std::string(step) + ": " + ec.message()};
}

}  // namespace

ProbeOutcome mlx_outcome(unsigned status_code, std::string_view body) {
  ProbeOutcome outcome;
  auto parsed = quarn_base::json::parse(body);
  // A body that does not parse becomes a default Value, which is not an object. The status check
  // then fails, and the answer is unhealthy whatever its HTTP status.
  quarn_base::json::Value doc = parsed ? std::move(*parsed) : quarn_base::json::Value{};
  bool status_ok = false;
  if (doc.is_object()) {
    const auto* status = doc.find("status");
    status_ok = status && status->kind == quarn_base::json::Value::Kind::String && status->text == "ok";
    if (const auto* stats = doc.find("stats")) outcome.requests_active = requests_active_of(*stats);
  }
  // Both parts must hold. 200 with {"status":"ok"} is healthy. 200 with {"status":"OK"} is not,
  // and neither is 503 with {"status":"ok"}.
  outcome.healthy = status_code >= 200 && status_code <= 299 && status_ok;
  return outcome;
}

asio::awaitable<std::expected<ProbeOutcome, ProbeError>> HttpHealthProber::probe(uint16_t port,
                                                                                 types::EngineFamily family) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Opened close-on-exec at once: an engine spawned meanwhile must not inherit the probe.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A failed socket() call is reported under the "connect" step, with the errno captured right
  // away.
  if (fd < 0) co_return std::unexpected(probe_error("connect", {errno, boost::system::system_category()}));
  boost::system::error_code assigned;
  stream.socket().assign(asio::ip::tcp::v4(), fd, assigned);
  // When the assign fails, the stream does not own the descriptor, so it is closed here to avoid
  // leaking it.
  if (assigned) {
    ::close(fd);
    co_return std::unexpected(probe_error("connect", assigned));
  }
  // One limit for the whole exchange, as a client-wide request time-out would be.
  stream.expires_after(timeout_);
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  if (auto [ec] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)); ec)
    co_return std::unexpected(probe_error("connect", ec));

  http::request<http::empty_body> req(http::verb::get, "/health", 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::accept, "*/*");
  if (auto [ec, n] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable)); ec)
    co_return std::unexpected(probe_error("send", ec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body over 1 MiB makes the later async_read fail. That answer is then judged as if no JSON
  // had come.
  parser.body_limit(1024 * 1024);
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable)); ec)
    co_return std::unexpected(probe_error("receive", ec));
  unsigned status = parser.get().result_int();
  if (family != types::EngineFamily::Mlx) {
    // Non-MLX answers are judged by the header alone: the body is never read and requests_active
    // stays absent.
    co_return ProbeOutcome{std::nullopt, status >= 200 && status <= 299};
  }
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  // A body that cannot be read counts as no JSON at all.
  co_return mlx_outcome(status, ec ? std::string_view() : std::string_view(parser.get().body()));
}

}  // namespace quarn_supervise::health_prober
