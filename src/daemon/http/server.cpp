/*
 * Serves one accepted connection and tracks every live connection for shutdown. Each connection is
 * registered in a ConnectionSet, which holds only weak references under a mutex. It reads just
 * enough of the client's first bytes to tell the HTTP/2 preface from anything else, then hands the
 * connection and those bytes to the HTTP/2 or HTTP/1.1 code, all on the connection's own strand.
 * Shutdown first asks every connection to stop gracefully and waits on the set's strand until the
 * last one deregisters or the grace runs out; a timeout, or close_all, closes what remains.
 */
#include "daemon/http/server.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "daemon/http/connection.hpp"

namespace quarn_daemon::http {

namespace asio = boost::asio;
using boost::system::error_code;

// ---- ConnectionSet ----

std::shared_ptr<ConnectionSet> ConnectionSet::create(asio::any_io_executor executor) {
  // Made through make_shared because wake_waiter and shutdown call shared_from_this, which needs
  // an owning shared_ptr to exist.
  return std::make_shared<ConnectionSet>(std::move(executor));
}

ConnectionSet::ConnectionSet(asio::any_io_executor executor) : strand_(asio::make_strand(std::move(executor))) {}

size_t ConnectionSet::size() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

// True while draining as well as once closed.
bool ConnectionSet::stopping() const {
  std::lock_guard lock(mu_);
  return mode_ != Mode::Open;
}

// Returns 0 when the set is no longer open; real ids start at 1, so 0 never names a registered
// connection. Only a weak reference is kept, so the set never keeps a connection alive.
uint64_t ConnectionSet::add(std::weak_ptr<detail::ConnectionControl> connection) {
  std::lock_guard lock(mu_);
  if (mode_ != Mode::Open) return 0;
  uint64_t id = next_id_++;
  connections_.emplace(id, std::move(connection));
  return id;
}

// An unknown id, such as one already removed, changes nothing. The waiter is woken only when the
// last connection leaves during a drain or close, and outside the lock.
void ConnectionSet::remove(uint64_t id) {
  bool now_empty;
  {
    std::lock_guard lock(mu_);
    if (connections_.erase(id) == 0) return;
    now_empty = connections_.empty() && mode_ != Mode::Open;
  }
  if (now_empty) wake_waiter();
}

// Posted to the strand because waiters_ is touched only there. Cancelling a timer ends its wait
// early; the waiting loop ignores the resulting error and checks the count again.
void ConnectionSet::wake_waiter() {
  asio::post(strand_, [self = shared_from_this()] {
    for (auto& w : self->waiters_) w->cancel();
  });
}

namespace {

// Connections whose weak reference has expired are skipped, so the result holds only connections
// that still exist.
std::vector<std::shared_ptr<detail::ConnectionControl>> live_connections(
    const std::unordered_map<uint64_t, std::weak_ptr<detail::ConnectionControl>>& connections) {
  std::vector<std::shared_ptr<detail::ConnectionControl>> live;
  live.reserve(connections.size());
  for (const auto& [id, weak] : connections) {
    if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  return live;
}

}  // namespace

// The mode changes first, so any connection added after this point gets id 0 and is closed at
// once. close_now is called outside the lock.
void ConnectionSet::close_all() {
  std::vector<std::shared_ptr<detail::ConnectionControl>> live;
  {
    std::lock_guard lock(mu_);
    mode_ = Mode::Closed;
    live = live_connections(connections_);
  }
  for (auto& c : live) c->close_now();
}

// The deadline is fixed on entry, so repeated wake-ups never extend the grace. A set already
// Closed stays Closed and is not downgraded to Draining.
asio::awaitable<bool> ConnectionSet::shutdown(std::chrono::steady_clock::duration grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<std::shared_ptr<detail::ConnectionControl>> live;
  {
    std::lock_guard lock(mu_);
    if (mode_ == Mode::Open) mode_ = Mode::Draining;
    live = live_connections(connections_);
  }
  for (auto& c : live) c->stop_gracefully();

  auto self = shared_from_this();
  // The waiting runs on the set's strand so that a connection leaving can wake it without a race.
  // (Named rather than temporaries inside the co_await: g++ 12 may destroy such temporaries twice.)
  auto wait_until_empty = [self, deadline]() -> asio::awaitable<bool> {
    auto timer = std::make_shared<asio::steady_timer>(self->strand_);
    for (;;) {
      // A removal erases its id under the mutex before posting the wake-up, so the count read here
      // after waking already reflects it.
      if (self->size() == 0) co_return true;
      // Once the timer fires on its own at the deadline, this check ends the loop with false.
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      timer->expires_at(deadline);
      self->waiters_.push_back(timer);
      error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::erase(self->waiters_, timer);
    }
  };
  auto waiting = asio::co_spawn(strand_, std::move(wait_until_empty), asio::use_awaitable);
  bool drained = co_await std::move(waiting);
  // Whatever is left after the grace is closed at once, and false reports that not every
  // connection finished in time.
  if (!drained) close_all();
  co_return drained;
}

// ---- one connection ----

namespace detail {

// Runs on the connection's strand. A connection already closed is left alone. The on_stop hook,
// when set, decides how the exchange in progress ends; without one, the connection closes straight
// away.
void Connection::stop_gracefully() {
  asio::post(strand, [self = shared_from_this()] {
    if (self->closed) return;
    self->stopping = true;
    if (self->on_stop) {
      self->on_stop();
    } else {
      self->close();
    }
  });
}

void Connection::close_now() {
  asio::post(strand, [self = shared_from_this()] {
    self->stopping = true;
    self->close();
  });
}

// The closed flag makes repeated calls harmless, and errors from shutdown and close are dropped
// through `ec`.
void Connection::close() {
  if (closed) return;
  closed = true;
  error_code ec;
  socket.shutdown(asio::socket_base::shutdown_both, ec);
  socket.close(ec);
}

// Any exception from the handler is logged and turned into a plain 500, so one failing request
// does not end the connection's coroutine. The logging and the reply happen after the catch
// blocks, from the saved message.
asio::awaitable<Response> call_handler(const Handler& handler, Request request) {
  std::string error;
  try {
    co_return co_await handler(std::move(request));
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown exception";
  }
  quarn_base::log::error("quarn_daemon", "request handler failed", {quarn_base::log::display("error", error)});
  co_return Response::text(500, "Internal Server Error");
}

bool status_without_body(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

namespace {
// OR-ing with 0x20 folds ASCII upper case onto lower case: 'A' (0x41) becomes 'a' (0x61).
// Non-letters folded this way, such as '@' becoming '`', fall outside a-z.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

// The name must be a non-empty run of token characters, and the value may hold no CR, LF or NUL.
// The explicit length of 3 keeps the NUL in the searched set.
bool header_is_sendable(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); })) return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_content_length(std::string_view name) { return quarn_base::ascii_lower(name) == "content-length"; }

std::string origin_form(std::string_view target) {
  size_t sep = target.find("://");
  if (target.starts_with('/') || sep == std::string_view::npos) return std::string(target);
  std::string scheme = quarn_base::ascii_lower(target.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::string(target);
  std::string_view rest = target.substr(sep + 3);
  size_t path = rest.find_first_of("/?#");
  if (path == std::string_view::npos || rest[path] == '#') return "/";
  if (rest[path] == '?') return "/" + std::string(rest.substr(path));
  return std::string(rest.substr(path));
}

}  // namespace detail

namespace {

// The 24-byte client connection preface that opens an HTTP/2 connection made with prior knowledge.
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A connection arriving after shutdown has begun gets id 0 and is closed without being served.
asio::awaitable<error_code> serve_registered(std::shared_ptr<detail::Connection> conn,
                                              std::shared_ptr<ConnectionSet> set) {
  uint64_t id = set->add(conn);
  if (id == 0) {
    conn->close();
    co_return error_code{};
  }
  // Runs on every way out, including exceptions. It clears the stop hook, closes the socket and
  // deregisters, and that removal can wake a waiting shutdown.
  struct Leave {
    std::shared_ptr<detail::Connection> conn;
    std::shared_ptr<ConnectionSet> set;
    uint64_t id;
    ~Leave() {
      conn->on_stop = nullptr;
      conn->close();
      set->remove(id);
    }
  } leave{conn, set, id};

  // Read until the bytes either are the HTTP/2 preface or cannot become it.
  std::string initial;
  std::array<char, 1024> chunk;
  // Reading stops once the bytes hold the full preface or stop matching it. A client sending "GET
  // / ..." diverges at its first byte, 'G' against 'P', so one read is usually enough for
  // HTTP/1.1.
  while (initial.size() < kH2Preface.size() && kH2Preface.starts_with(initial)) {
    error_code ec;
    size_t n = co_await conn->socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // End of stream, or a failure caused by our own close, counts as an orderly end rather than
      // an error.
      if (ec == asio::error::eof || conn->closed) co_return error_code{};
      co_return ec;
    }
    initial.append(chunk.data(), n);
  }
  // The bytes already read are passed on, so the protocol code parses them before reading more.
  if (initial.starts_with(kH2Preface)) co_return co_await detail::serve_http2(conn, std::move(initial));
  co_return co_await detail::serve_http1(conn, std::move(initial));
}

// Shared by the TCP and local-socket overloads. The socket is wrapped in detail::Socket and given
// a fresh strand of its executor.
template <typename Socket>
asio::awaitable<error_code> serve_any(Socket socket, Handler handler, std::shared_ptr<ConnectionSet> set,
                                      ServerLimits limits) {
  auto strand = asio::make_strand(socket.get_executor());
  auto conn = std::make_shared<detail::Connection>(detail::Socket(std::move(socket)), strand, std::move(handler), limits);
  // Everything of one connection (reads, writes, handlers, HTTP/2 streams) runs on its strand.
  auto served = asio::co_spawn(strand, serve_registered(conn, std::move(set)), asio::use_awaitable);
  co_return co_await std::move(served);
}

}  // namespace

asio::awaitable<error_code> serve_connection(asio::ip::tcp::socket socket, Handler handler,
                                             std::shared_ptr<ConnectionSet> connections, ServerLimits limits) {
  return serve_any(std::move(socket), std::move(handler), std::move(connections), limits);
}

asio::awaitable<error_code> serve_connection(asio::local::stream_protocol::socket socket, Handler handler,
                                             std::shared_ptr<ConnectionSet> connections, ServerLimits limits) {
  return serve_any(std::move(socket), std::move(handler), std::move(connections), limits);
}

}  // namespace quarn_daemon::http
