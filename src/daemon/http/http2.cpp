// HTTP/2 with prior knowledge: an nghttp2 server session fed by the connection's reads, with
// one writer that sends whatever the session has queued. Request handlers run concurrently on
// the connection's strand; an event stream is a deferred data source resumed per frame.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/text.hpp"
#include "daemon/http/connection.hpp"

namespace quarn_daemon::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The writer gathers session output up to this size before each socket write; the last piece can
// push a batch past it, since the check happens before each append.
constexpr size_t kWriteChunk = 64 * 1024;
// What HTTP/2 forbids in a response: these describe a single HTTP/1.1 connection.
constexpr std::string_view kConnectionHeaders[] = {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                                   "upgrade"};

// A timer used as a wake-up: waiting until cancelled.
asio::awaitable<void> wait_for_wake(asio::steady_timer& timer) {
  // With the deadline at the far end, the wait only ends when the timer is cancelled. That
  // cancellation error is absorbed, so a kick resumes the waiter as a plain return.
  timer.expires_at(asio::steady_timer::time_point::max());
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Per-request state. It is shared by the stream map, the handler coroutine and the event pump.
// `closed` is how those coroutines learn that the peer or the session has ended the stream while
// they were suspended.
struct Stream {
  int32_t id;
  Request request;
  size_t header_bytes = 0;
  bool body_too_large = false;
  bool closed = false;

  // The answer being sent.
  std::string body;
  size_t sent = 0;
  std::shared_ptr<EventSource> events;
  std::string pending;  // the frame waiting for the flow-control window
  bool events_ended = false;
  std::shared_ptr<asio::steady_timer> drained;  // wakes the event pump once `pending` is out
  std::shared_ptr<asio::cancellation_signal> pump_cancel;
};

// Wraps one nghttp2 server session. Its static callbacks receive `this` as user data and fill
// `streams_`. The writer in `run` and the reader in `read_loop` both run on the connection's
// strand, so callbacks, handlers and pumps never touch the session at the same time.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The wake timer uses the connection's strand, so `kick` and the writer's wait run in the same
  // order as everything else.
  explicit Session(std::shared_ptr<Connection> conn) : conn_(std::move(conn)), wake_(conn_->strand) {}
  // Only frees the session when `run` did not already delete it and reset the pointer.
  ~Session() {
    if (session_) nghttp2_session_del(session_);
  }

  bool start();
  asio::awaitable<error_code> run(std::string initial);

 private:
  // nghttp2 callbacks.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void* user);
  static ssize_t read_events(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void* user);

  // The raw pointer stays valid only until `on_stream_close` erases the entry.
  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void dispatch(std::shared_ptr<Stream> stream);
  void respond(Stream& stream, Response response, bool head);
  void start_pump(std::shared_ptr<Stream> stream);
  void stop_gracefully();
  void end_stream_resources(Stream& stream);
  // A kick while the writer is mid-write is not lost. After every write the writer drains the
  // session again before it waits.
  void kick() { wake_.cancel(); }
  bool usable() const { return session_ != nullptr && !dead_; }
  // Hands received bytes to the session; false once the connection is to end.
  bool feed(const uint8_t* data, size_t size);
  asio::awaitable<void> read_loop();

  std::shared_ptr<Connection> conn_;
  // Null before `start` succeeds and again after `run` tears down.
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  asio::steady_timer wake_;  // wakes the writer
  // Set once the socket read or send fails, or the session reports a fatal send error; it ends the
  // writer loop.
  bool dead_ = false;
  // The session refused the peer for good: what is queued (GOAWAY last) goes out, then the
  // connection closes, whatever the session would still read.
  bool closing_ = false;
  // The first socket error not caused by this side closing; `run` returns it.
  error_code error_;
};

// Only request header blocks create a Stream. Trailers arrive on a stream that already exists.
int Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::make_shared<Stream>();
  stream->id = frame->hd.stream_id;
  self->streams_[stream->id] = std::move(stream);
  return 0;
}

int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
  Stream* stream = self->find(frame->hd.stream_id);
  if (!stream) return 0;
  stream->header_bytes += namelen + valuelen + 32;
  // This failure code makes nghttp2 reset just this stream, not the connection.
  if (stream->header_bytes > self->conn_->limits.max_header) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // Other pseudo-headers, such as `:scheme`, are dropped.
  if (n == ":method") {
    stream->request.method = v;
  } else if (n == ":path") {
    stream->request.target = v;
  } else if (n == ":authority") {
    stream->request.authority = v;
  } else if (!n.starts_with(':')) {
    stream->request.headers.emplace_back(n, v);  // nghttp2 has checked that names are lower case
  }
  return 0;
}

int Session::on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user) {
  auto* self = static_cast<Session*>(user);
  Stream* stream = self->find(stream_id);
  // After the limit is crossed, later chunks are ignored, but the stream is still read to its end.
  if (!stream || stream->body_too_large) return 0;
  // The check runs before appending. With a limit of 1000, 900 bytes held and a 200-byte chunk,
  // 1100 > 1000, so the body is discarded.
  if (stream->request.body.size() + len > self->conn_->limits.max_body) {
    // The rest is read and dropped; the answer is 413 once the request is complete.
    stream->body_too_large = true;
    // Swapping with an empty string releases the buffer's capacity, not just its contents.
    std::string().swap(stream->request.body);
    return 0;
  }
  stream->request.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  // A request is complete at END_STREAM, on HEADERS when it has no body, otherwise on its last
  // DATA frame.
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it != self->streams_.end()) self->dispatch(it->second);
  }
  return 0;
}

// The stream is marked closed and its pump stopped before erasing, because the handler and pump
// coroutines still hold their own shared pointers.
int Session::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* self = static_cast<Session*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  self->end_stream_resources(*it->second);
  self->streams_.erase(it);
  return 0;
}

void Session::end_stream_resources(Stream& stream) {
  stream.closed = true;
  // Terminal cancellation interrupts the pump while it awaits `next_frame`.
  if (stream.pump_cancel) stream.pump_cancel->emit(asio::cancellation_type::terminal);
  // Wakes a pump parked in `wait_for_wake`, so it can see `closed` and return.
  if (stream.drained) stream.drained->cancel();
}

ssize_t Session::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
  auto* stream = static_cast<Stream*>(source->ptr);
  // Copies the next slice of the body. With a 100-byte body, 60 already sent and room for 16384, n
  // = 40 and EOF is set.
  size_t n = std::min(length, stream->body.size() - stream->sent);
  std::memcpy(buf, stream->body.data() + stream->sent, n);
  stream->sent += n;
  if (stream->sent == stream->body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    std::string().swap(stream->body);
  }
  return static_cast<ssize_t>(n);
}

ssize_t Session::read_events(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void*) {
  auto* stream = static_cast<Stream*>(source->ptr);
  if (stream->pending.empty()) {
    if (stream->events_ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // Deferring parks the stream until the pump calls `nghttp2_session_resume_data`.
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(length, stream->pending.size());
  std::memcpy(buf, stream->pending.data(), n);
  stream->pending.erase(0, n);
  if (stream->pending.empty()) {
    if (stream->events_ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
    // Emptying `pending` wakes the pump to fetch the next frame.
    if (stream->drained) stream->drained->cancel();
  }
  return static_cast<ssize_t>(n);
}

bool Session::start() {
  nghttp2_session_callbacks* callbacks;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  // `this` becomes the user data that every callback casts back to Session.
  int rv = nghttp2_session_server_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  // These settings are only queued here; they reach the peer on the writer's first `mem_send`.
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<uint32_t>(conn_->limits.max_h2_streams)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(conn_->limits.max_header)},
  };
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

void Session::dispatch(std::shared_ptr<Stream> stream) {
  // An oversized request is answered with 413 and never reaches the handler.
  if (stream->body_too_large) {
    respond(*stream, Response::text(413, "Payload Too Large"), false);
    return;
  }
  // The coroutine captures both shared pointers, so the session and stream outlive their map
  // entries while the handler runs.
  auto run = [self = shared_from_this(), stream]() -> asio::awaitable<void> {
    // Read before the request is moved into the handler.
    bool head = stream->request.method == "HEAD";
    Response response = co_await call_handler(self->conn_->handler, std::move(stream->request));
    // If the peer reset the stream or the connection ended while the handler ran, nothing is sent.
    if (!self->usable() || stream->closed) co_return;
    self->respond(*stream, std::move(response), head);
    self->kick();
  };
  asio::co_spawn(conn_->strand, std::move(run), asio::detached);
}

void Session::respond(Stream& stream, Response response, bool head) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(response.status));
  for (auto& [name, value] : response.headers) {
    if (!header_is_sendable(name, value)) continue;
    std::string n = quarn_base::ascii_lower(name);
    // Names are lowercased before comparing, as HTTP/2 requires. Content-Length is dropped here
    // and recomputed below.
    if (is_content_length(n) || std::ranges::find(kConnectionHeaders, n) != std::end(kConnectionHeaders)) continue;
    fields.emplace_back(std::move(n), std::move(value));
  }
  bool no_body = status_without_body(response.status);
  // HEAD still receives the length of the body it would have carried.
  if (!response.events && !no_body) fields.emplace_back("content-length", std::to_string(response.body.size()));
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }

  nghttp2_data_provider provider{};
  // The provider points at the stream itself. The map entry keeps it alive until
  // `on_stream_close`.
  provider.source.ptr = &stream;
  const nghttp2_data_provider* body = nullptr;
  // HEAD and statuses without a body get no provider, so the HEADERS frame ends the stream.
  if (response.events && !head && !no_body) {
    stream.events = std::move(response.events);
    provider.read_callback = read_events;
    body = &provider;
  } else if (!head && !no_body && !response.body.empty()) {
    stream.body = std::move(response.body);
    provider.read_callback = read_body;
    body = &provider;
  }
  // nghttp2 copies the header fields; the stream outlives its data provider.
  if (nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), body) != 0) {
    // If the response cannot be queued, the stream is reset.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  if (stream.events) {
    // When the connection is already stopping, the event stream ends at once: the pump loop never
    // runs, and the first `read_events` call returns EOF.
    if (conn_->stopping) stream.events_ended = true;
    // The pump needs an owning pointer, which only the map holds here.
    start_pump(streams_.at(stream.id));
  }
}

// Pulls the next frame only once the previous one has gone out, so a client that does not
// read makes its source skip ahead rather than frames pile up here.
void Session::start_pump(std::shared_ptr<Stream> stream) {
  // Both objects are shared so the pump, `read_events` and `end_stream_resources` can each reach
  // them.
  stream->drained = std::make_shared<asio::steady_timer>(conn_->strand);
  stream->pump_cancel = std::make_shared<asio::cancellation_signal>();
  auto pump = [self = shared_from_this(), stream]() -> asio::awaitable<void> {
    while (!stream->events_ended) {
      std::optional<EventFrame> frame;
      try {
        // A failing source is treated like an exhausted one: the stream ends normally.
        frame = co_await stream->events->next_frame();
      } catch (const std::exception&) {
        frame.reset();
      }
      // The stream or session may have ended while `next_frame` was pending.
      if (stream->closed || !self->usable()) co_return;
      if (!frame) {
        stream->events_ended = true;
      } else {
        stream->pending.append(frame->text);
      }
      // Undoes the deferral, so the session calls `read_events` again on the next send.
      nghttp2_session_resume_data(self->session_, stream->id);
      self->kick();
      while (!stream->pending.empty() && !stream->closed && self->usable()) co_await wait_for_wake(*stream->drained);
      if (stream->closed || !self->usable()) co_return;
    }
  };
  // The completion handler captures the signal, so the signal stays alive as long as the coroutine
  // bound to its slot.
  asio::co_spawn(conn_->strand, std::move(pump),
                 asio::bind_cancellation_slot(stream->pump_cancel->slot(), [cancel = stream->pump_cancel](std::exception_ptr) {}));
}

void Session::stop_gracefully() {
  if (!usable()) return;
  // GOAWAY names the last stream already processed, so streams in flight may still finish while
  // new ones are refused.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  for (auto& [id, stream] : streams_) {
    if (!stream->events) continue;
    stream->events_ended = true;
    if (stream->pump_cancel) stream->pump_cancel->emit(asio::cancellation_type::terminal);
    // Resuming lets a deferred event stream reach `read_events`, which then sends EOF once its
    // pending bytes are out.
    nghttp2_session_resume_data(session_, id);
  }
  kick();
}

// The errors nghttp2 gives up on a session with. It queues no GOAWAY for them: the peer gets
// one here, with the code that names what it did.
uint32_t goaway_code(ssize_t fatal) {
  switch (fatal) {
    case NGHTTP2_ERR_FLOODED:                 // acknowledgements asked for faster than they are read
    case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:  // a header block that never ends
      return NGHTTP2_ENHANCE_YOUR_CALM;
    case NGHTTP2_ERR_BAD_CLIENT_MAGIC:
      return NGHTTP2_PROTOCOL_ERROR;
    default:
      return NGHTTP2_INTERNAL_ERROR;
  }
}

bool Session::feed(const uint8_t* data, size_t size) {
  // Callbacks run synchronously inside this call, so streams may be created, dispatched or closed
  // before it returns.
  ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
  if (rv < 0) {
    // Without this the session would wait for input it will never read again, and nothing
    // would notice the peer leaving: the connection would be held for good.
    nghttp2_session_terminate_session(session_, goaway_code(rv));
    // The writer still flushes what is queued, GOAWAY included, then exits instead of waiting.
    closing_ = true;
  }
  // The kick happens even on success, because the input may have queued acknowledgements, window
  // updates or a 413.
  kick();
  return !closing_;
}

asio::awaitable<void> Session::read_loop() {
  std::array<uint8_t, 16 * 1024> buf;
  for (;;) {
    error_code ec;
    size_t n = co_await conn_->socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // The writer may have ended the session while this read was pending; the socket close in `run`
    // causes exactly that.
    if (!usable() || closing_) co_return;
    if (ec) {
      // A clean end of input is not an error, and neither is a failure caused by this side's own
      // close.
      if (ec != asio::error::eof && !conn_->closed) error_ = ec;
      dead_ = true;
      kick();
      co_return;
    }
    if (!feed(buf.data(), n)) co_return;
  }
}

asio::awaitable<error_code> Session::run(std::string initial) {
  auto self = shared_from_this();
  // The bytes read before this protocol was chosen go first. If they are already fatal, no reader
  // starts, and the writer only flushes the GOAWAY.
  if (feed(reinterpret_cast<const uint8_t*>(initial.data()), initial.size())) {
    conn_->on_stop = [self] { self->stop_gracefully(); };
    // Covers a stop requested before the hook was installed.
    if (conn_->stopping) stop_gracefully();
    asio::co_spawn(conn_->strand, [self]() { return self->read_loop(); }, asio::detached);
  }

  std::string out;
  while (!dead_ && !conn_->closed) {
    out.clear();
    while (out.size() < kWriteChunk) {
      const uint8_t* data;
      // The returned pointer is only valid until the next call, so the bytes are copied into
      // `out`.
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        dead_ = true;
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!out.empty()) {
      error_code ec;
      co_await asio::async_write(conn_->socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!conn_->closed) error_ = ec;
        break;
      }
      // After a write the session is drained again before any wait, so output queued meanwhile
      // goes out without a kick.
      continue;
    }
    // Ends once nothing is queued and the session wants neither to read nor to write, or once the
    // connection is dead or closing.
    if (dead_ || closing_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) break;
    co_await wait_for_wake(wake_);
  }

  dead_ = true;
  // Cleared first, so a later stop cannot reach a session that is about to be deleted.
  conn_->on_stop = nullptr;
  for (auto& [id, stream] : streams_) end_stream_resources(*stream);
  streams_.clear();
  // Closing the socket fails the reader's pending read; it then sees `!usable()` and returns
  // without touching the session.
  conn_->close();
  nghttp2_session_del(session_);
  session_ = nullptr;
  co_return error_;
}

}  // namespace

asio::awaitable<error_code> serve_http2(std::shared_ptr<Connection> conn, std::string initial) {
  auto session = std::make_shared<Session>(conn);
  // `start` fails only on allocation or session setup, reported as out of memory.
  if (!session->start()) co_return asio::error::no_memory;
  auto running = session->run(std::move(initial));
  co_return co_await std::move(running);
}

}  // namespace quarn_daemon::http::detail
