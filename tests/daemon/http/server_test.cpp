// The HTTP server driven by libcurl over TCP and a Unix socket, HTTP/1.1 and HTTP/2 with prior
// knowledge, plus raw bytes for what no well-behaved client sends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/http/server.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn_daemon::http;
using boost::system::error_code;

// An event stream fed by the test thread, one frame at a time.
class QueueSource : public EventSource {
 public:
  explicit QueueSource(asio::any_io_executor ex) : frames_(ex, 16) {}
  asio::awaitable<std::optional<EventFrame>> next_frame() override {
    auto [ec, frame] = co_await frames_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return EventFrame::of(std::move(frame));
  }
  void send(std::string frame) { ASSERT_TRUE(frames_.try_send(error_code{}, std::move(frame))); }
  void end() { frames_.close(); }

 private:
  asio::experimental::concurrent_channel<void(error_code, std::string)> frames_;
};

// An event stream with a frame always ready; it counts the frames the server has taken.
std::atomic<int> firehose_frames{0};
constexpr size_t kFirehoseFrameSize = 102;

class FirehoseSource : public EventSource {
 public:
  asio::awaitable<std::optional<EventFrame>> next_frame() override {
    ++firehose_frames;
    co_return EventFrame::of("data: " + std::string(kFirehoseFrameSize - 8, 'x') + "\n\n");
  }
};

// Larger than a peer's initial HTTP/2 window, and not the same byte throughout.
std::string big_body() {
  std::string body;
  for (int i = 0; body.size() < 200'000; ++i) body += std::to_string(i) + ",";
  return body;
}

// A few routes that show what the server does with what a handler answers.
std::atomic<int> stuck_requests{0};

asio::awaitable<Response> toy_handler(Request req, std::shared_ptr<QueueSource> source) {
  std::string_view path = req.path();
  bool get = req.method == "GET" || req.method == "HEAD";
  if (get && path == "/hello") {
    Response r = Response::text(200, "hello world");
    r.headers.emplace_back("x-test", "yes");
    r.headers.emplace_back("content-length", "999");  // the server's own length wins
    r.headers.emplace_back("x-split", "a\r\nx-injected: 1");
    co_return r;
  }
  if (get && path.starts_with("/code/")) co_return Response::empty(std::stoi(std::string(path.substr(6))));
  if (req.method == "POST" && path == "/echo") {
    std::string text = "method=" + req.method + " target=" + req.target + " type=" +
                       std::string(req.header("content-type").value_or("-")) + " body=" + req.body;
    co_return Response::text(201, text);
  }
  if (get && path == "/events") {
    Response r;
    r.headers.emplace_back("content-type", "text/event-stream");
    r.headers.emplace_back("cache-control", "no-cache");
    r.events = source;
    co_return r;
  }
  if (get && path == "/firehose") {
    Response r;
    r.events = std::make_shared<FirehoseSource>();
    co_return r;
  }
  if (get && path == "/big") co_return Response::text(200, big_body());
  if (get && path == "/stuck") {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    ++stuck_requests;
    co_await never.async_wait(asio::use_awaitable);
    co_return Response::empty(200);
  }
  if (get && path == "/host") {
    co_return Response::text(200, "authority=" + req.authority.value_or("-") +
                                      " host=" + std::string(req.header("host").value_or("-")));
  }
  if (path == "/throw") throw std::runtime_error("boom");
  co_return Response::empty(404);
}

struct Transport {
  const char* name;
  bool unix_socket;
  bool http2;
};

class Server {
 public:
  Server() : work_(io_.get_executor()), tcp_(io_), local_(io_) {
    dir_ = std::filesystem::temp_directory_path() / ("quarn-http-test-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    socket_path_ = (dir_ / "s").string();
    set_ = ConnectionSet::create(io_.get_executor());
    source_ = std::make_shared<QueueSource>(io_.get_executor());
    tcp_.open(asio::ip::tcp::v4());
    tcp_.bind({asio::ip::make_address("127.0.0.1"), 0});
    tcp_.listen();
    port_ = tcp_.local_endpoint().port();
    local_.open();
    local_.bind(asio::local::stream_protocol::endpoint(socket_path_));
    local_.listen();
    limits_.max_body = 1000;
    limits_.max_header = 2000;
    asio::co_spawn(io_, accept_loop(tcp_), asio::detached);
    asio::co_spawn(io_, accept_loop(local_), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Server() {
    asio::post(io_, [this] {
      tcp_.close();
      local_.close();
      set_->close_all();
    });
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    std::filesystem::remove_all(dir_);
  }

  bool shutdown(std::chrono::milliseconds grace) {
    return asio::co_spawn(io_, set_->shutdown(grace), asio::use_future).get();
  }

  std::string url(const Transport& t, std::string_view path) const {
    return (t.unix_socket ? std::string("http://localhost") : "http://127.0.0.1:" + std::to_string(port_)) +
           std::string(path);
  }
  const std::string& socket_path() const { return socket_path_; }
  unsigned short port() const { return port_; }
  QueueSource& source() { return *source_; }
  ConnectionSet& connections() { return *set_; }

 private:
  template <typename Acceptor>
  asio::awaitable<void> accept_loop(Acceptor& acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      Handler handler = [source = source_](Request r) { return toy_handler(std::move(r), source); };
      asio::co_spawn(io_, serve_connection(std::move(socket), handler, set_, limits_),
                     [this](std::exception_ptr, error_code ec) {
                       std::lock_guard l(ends_mu_);
                       ends_.push_back(ec);
                       ends_cv_.notify_all();
                     });
    }
  }

 public:
  // What the next served connection to end ended with, in the order they end.
  error_code next_connection_end() {
    std::unique_lock l(ends_mu_);
    if (!ends_cv_.wait_for(l, std::chrono::seconds(60), [this] { return !ends_.empty(); }))
      throw std::runtime_error("no connection ended");
    error_code ec = ends_.front();
    ends_.pop_front();
    return ec;
  }

 private:
  std::mutex ends_mu_;
  std::condition_variable ends_cv_;
  std::deque<error_code> ends_;

  static inline std::atomic<int> counter_{0};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::acceptor tcp_;
  asio::local::stream_protocol::acceptor local_;
  std::filesystem::path dir_;
  std::string socket_path_;
  unsigned short port_ = 0;
  ServerLimits limits_;
  std::shared_ptr<ConnectionSet> set_;
  std::shared_ptr<QueueSource> source_;
  std::vector<std::thread> threads_;
};

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;
  std::string headers;
  std::string body;
};

struct FetchOptions {
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  // Called with the body received so far after each piece of it.
  std::function<void(const std::string&)> on_body;
  std::function<void()> on_headers_done;
  // When it gives true the client drops the connection.
  std::function<bool(const std::string&)> hang_up_after_body;
};

FetchOptions head() {
  FetchOptions o;
  o.method = "HEAD";
  return o;
}

FetchOptions post(std::string body, std::vector<std::string> headers = {}) {
  FetchOptions o;
  o.method = "POST";
  o.body = std::move(body);
  o.headers = std::move(headers);
  return o;
}

size_t collect_body(char* data, size_t size, size_t n, void* user) {
  auto* ctx = static_cast<std::pair<Fetched*, FetchOptions*>*>(user);
  ctx->first->body.append(data, size * n);
  if (ctx->second->on_body) ctx->second->on_body(ctx->first->body);
  return ctx->second->hang_up_after_body && ctx->second->hang_up_after_body(ctx->first->body) ? 0 : size * n;
}

size_t collect_header(char* data, size_t size, size_t n, void* user) {
  auto* ctx = static_cast<std::pair<Fetched*, FetchOptions*>*>(user);
  std::string_view line(data, size * n);
  ctx->first->headers.append(line);
  if (line == "\r\n" && ctx->second->on_headers_done) ctx->second->on_headers_done();
  return size * n;
}

Fetched fetch(const Server& server, const Transport& t, std::string_view path, FetchOptions opts = {}) {
  Fetched out;
  std::pair<Fetched*, FetchOptions*> ctx{&out, &opts};
  CURL* curl = curl_easy_init();
  std::string url = server.url(t, path);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (t.unix_socket) curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, server.socket_path().c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   t.http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  if (opts.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (opts.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, opts.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(opts.body.size()));
  } else if (opts.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, opts.method.c_str());
  }
  curl_slist* headers = nullptr;
  for (const auto& h : opts.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ctx);
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &out.version);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

bool has_header(const std::string& headers, std::string_view line) {
  // Header names arrive as sent on HTTP/1.1 and lower-cased on HTTP/2.
  std::string lower_headers;
  for (char c : headers) lower_headers += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string lower_line;
  for (char c : line) lower_line += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower_headers.find("\r\n" + lower_line + "\r\n") != std::string::npos;
}

class HttpServerTest : public ::testing::TestWithParam<Transport> {
 protected:
  Server server;
};

TEST_P(HttpServerTest, AnswersWithStatusHeadersAndBody) {
  Fetched r = fetch(server, GetParam(), "/hello");
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.version, GetParam().http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello world");
  EXPECT_TRUE(has_header(r.headers, "x-test: yes")) << r.headers;
  EXPECT_TRUE(has_header(r.headers, "content-length: 11")) << r.headers;
  EXPECT_TRUE(has_header(r.headers, "content-type: text/plain; charset=utf-8")) << r.headers;
  EXPECT_EQ(r.headers.find("x-injected"), std::string::npos) << r.headers;
  EXPECT_EQ(r.headers.find("x-split"), std::string::npos) << r.headers;

  for (int code : {202, 404, 405, 500}) {
    Fetched c = fetch(server, GetParam(), "/code/" + std::to_string(code));
    ASSERT_EQ(c.code, CURLE_OK) << code;
    EXPECT_EQ(c.status, code);
    EXPECT_EQ(c.body, "");
    EXPECT_TRUE(has_header(c.headers, "content-length: 0")) << c.headers;
  }
}

TEST_P(HttpServerTest, HeadSendsTheGetHeadersWithoutBody) {
  Fetched r = fetch(server, GetParam(), "/hello", head());
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(has_header(r.headers, "content-length: 11")) << r.headers;
  EXPECT_TRUE(has_header(r.headers, "x-test: yes")) << r.headers;

  // An event stream answers HEAD with its headers only, and the connection stays usable.
  Fetched e = fetch(server, GetParam(), "/events", head());
  ASSERT_EQ(e.code, CURLE_OK);
  EXPECT_EQ(e.status, 200);
  EXPECT_TRUE(has_header(e.headers, "content-type: text/event-stream")) << e.headers;
  EXPECT_EQ(e.headers.find("content-length"), std::string::npos) << e.headers;
  EXPECT_EQ(e.body, "");
}

TEST_P(HttpServerTest, PassesRequestBodiesAndHeaders) {
  Fetched r = fetch(server, GetParam(), "/echo?x=1%202",
                    post("{\"a\":1}", {"Content-Type: application/json"}));
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "method=POST target=/echo?x=1%202 type=application/json body={\"a\":1}");

  // A body just within the limit is read whole, also when it needs more than one read.
  std::string big(1000, 'z');
  Fetched b = fetch(server, GetParam(), "/echo", post(big));
  ASSERT_EQ(b.code, CURLE_OK);
  EXPECT_EQ(b.status, 201);
  EXPECT_TRUE(b.body.ends_with(" body=" + big));
}

TEST_P(HttpServerTest, RefusesBodiesOverTheLimit) {
  Fetched r = fetch(server, GetParam(), "/echo", post(std::string(1001, 'z')));
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 413);
  // The server is still there.
  EXPECT_EQ(fetch(server, GetParam(), "/hello").status, 200);
}

TEST_P(HttpServerTest, HandlerFailureAnswers500) {
  Fetched r = fetch(server, GetParam(), "/throw");
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 500);
}

TEST_P(HttpServerTest, EventStreamDeliversEachFrameBeforeTheNextExists) {
  // Only the first frame exists when the stream opens; each later one is produced after the
  // client has received the previous one, so a server that buffers would never finish.
  server.source().send("data: {\"n\":1}\n\n");
  int seen = 1;
  FetchOptions opts;
  opts.on_body = [&](const std::string& body) {
    size_t frames = 0;
    for (size_t pos = 0; (pos = body.find("\n\n", pos)) != std::string::npos; pos += 2) ++frames;
    while (seen <= static_cast<int>(frames)) {
      if (seen == 3) {
        server.source().end();
      } else {
        server.source().send("data: {\"n\":" + std::to_string(seen + 1) + "}\n\n");
      }
      ++seen;
    }
  };
  Fetched r = fetch(server, GetParam(), "/events", opts);
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data: {\"n\":1}\n\ndata: {\"n\":2}\n\ndata: {\"n\":3}\n\n");
  EXPECT_TRUE(has_header(r.headers, "content-type: text/event-stream")) << r.headers;
  EXPECT_TRUE(has_header(r.headers, "cache-control: no-cache")) << r.headers;
  EXPECT_EQ(r.headers.find("content-length"), std::string::npos) << r.headers;
}

TEST_P(HttpServerTest, ShutdownEndsAnOpenEventStream) {
  std::promise<void> opened;
  FetchOptions opts;
  opts.on_headers_done = [&] { opened.set_value(); };
  auto client = std::async(std::launch::async, [&] { return fetch(server, GetParam(), "/events", opts); });
  opened.get_future().wait();
  // The source never ends on its own; only the shutdown can end the stream.
  EXPECT_TRUE(server.shutdown(std::chrono::seconds(60)));
  Fetched r = client.get();
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(server.connections().size(), 0u);
}

TEST_P(HttpServerTest, ClientLeavingEndsItsEventStream) {
  server.source().send("data: 1\n\n");
  FetchOptions opts;
  opts.hang_up_after_body = [](const std::string& body) { return body.ends_with("\n\n"); };
  Fetched r = fetch(server, GetParam(), "/events", opts);
  EXPECT_EQ(r.code, CURLE_WRITE_ERROR);
  EXPECT_EQ(r.body, "data: 1\n\n");
  // The source has nothing more to say, so only noticing the hang-up can end the connection.
  while (server.connections().size() != 0) std::this_thread::yield();
}

TEST_P(HttpServerTest, ShutdownGivesUpOnAnExchangeThatOutlastsTheGrace) {
  int before = stuck_requests;
  auto client = std::async(std::launch::async, [&] { return fetch(server, GetParam(), "/stuck"); });
  while (stuck_requests == before) std::this_thread::yield();
  EXPECT_FALSE(server.shutdown(std::chrono::milliseconds(20)));
  Fetched r = client.get();
  EXPECT_NE(r.code, CURLE_OK);
}

const Transport kTransports[] = {
    {"tcp_http1", false, false},
    {"unix_http1", true, false},
    {"tcp_http2", false, true},
    {"unix_http2", true, true},
};

INSTANTIATE_TEST_SUITE_P(Transports, HttpServerTest, ::testing::ValuesIn(kTransports),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- raw bytes over TCP ----

int connect_tcp(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Sends `request`, then reads until the server closes the connection.
std::string exchange_until_close(unsigned short port, std::string_view request) {
  int fd = connect_tcp(port);
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close before taking everything
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The connection ends with the parse error of a request that cannot be parsed, for the
// transport to report; a request over a size limit ends it without an error.
TEST(HttpServerRawTest, MalformedHttp1GetsAnErrorAndTheConnectionCloses) {
  Server server;
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
    const char* ends_with;  // the error the connection ends with; empty: none
  };
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 ", "bad method"},
      {"not HTTP", "THIS IS NOT HTTP\r\n\r\n", "HTTP/1.1 400 ", "bad version"},
      {"bad version", "GET / HTTP/9.Z\r\n\r\n", "HTTP/1.1 400 ", "bad version"},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 ",
       "bad Content-Length"},
      {"two content lengths", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 ", "multiple Content-Length"},
      {"bad chunk", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 ",
       "bad chunk"},
      {"header too large", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(3000, 'a') + "\r\n\r\n", "HTTP/1.1 431 ",
       ""},
      {"declared body too large", "POST /echo HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", "HTTP/1.1 413 ", ""},
      {"chunked body too large",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("600\r\n") + std::string(0x600, 'x') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 ", ""},
  };
  for (const auto& c : cases) {
    std::string answer = exchange_until_close(server.port(), c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.name << ": " << answer;
    error_code ended = server.next_connection_end();
    EXPECT_EQ(ended ? ended.message() : "", c.ends_with) << c.name;
  }
  EXPECT_EQ(fetch(server, {"tcp", false, false}, "/hello").status, 200);
}

TEST(HttpServerRawTest, MalformedHttp2EndsTheConnection) {
  Server server;
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // A frame header claiming a 16 MiB SETTINGS frame on stream 7, then junk.
  std::string bad_frame = std::string("\xff\xff\xff\x04\x00\x00\x00\x00\x07", 9) + std::string(100, 'j');
  for (const std::string& request : {preface + bad_frame, preface + std::string(200, '\0')}) {
    std::string answer = exchange_until_close(server.port(), request);
    // The server speaks HTTP/2 back: its first frame is SETTINGS (type 4 at offset 3).
    ASSERT_GE(answer.size(), 9u);
    EXPECT_EQ(answer[3], '\x04');
  }
  EXPECT_EQ(fetch(server, {"tcp", false, true}, "/hello").status, 200);
}

// HTTP/1.1 servers must accept a target in absolute form; the handler sees its path and query.
TEST(HttpServerRawTest, AbsoluteFormTargetIsAnsweredByItsPath) {
  Server server;
  struct Case {
    std::string target;
    std::string method;
    std::string answer;  // found in the answer
  };
  const Case cases[] = {
      {"http://localhost/hello", "GET", "hello world"},
      {"HTTP://127.0.0.1:5415/hello", "GET", "hello world"},
      {"https://user@host/echo?x=1", "POST", "target=/echo?x=1 "},
      {"http://host?y=2", "POST", "HTTP/1.1 404 "},  // the path is "/"
      {"http://host", "POST", "HTTP/1.1 404 "},
      {"/echo?z=3", "POST", "target=/echo?z=3 "},
      {"ftp://host/echo", "POST", "HTTP/1.1 404 "},  // not a target of this server
  };
  for (const auto& c : cases) {
    std::string answer = exchange_until_close(
        server.port(), c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_NE(answer.find(c.answer), std::string::npos) << c.target << ": " << answer;
  }
}

TEST(HttpServerRawTest, KeepsConnectionsAliveAndClosesWhenAsked) {
  Server server;
  std::string two = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string answer = exchange_until_close(server.port(), two);
  size_t first = answer.find("hello world");
  ASSERT_NE(first, std::string::npos) << answer;
  EXPECT_NE(answer.find("hello world", first + 1), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;

  // HTTP/1.0 without keep-alive closes after one answer.
  std::string old = exchange_until_close(server.port(), "GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.starts_with("HTTP/1.0 200 ")) << old;
  EXPECT_TRUE(old.ends_with("hello world")) << old;
}

// Reads until `answer` ends with `end`.
void read_until_end(int fd, std::string& answer, std::string_view end) {
  char buf[4096];
  while (!answer.ends_with(end)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << answer;
    answer.append(buf, static_cast<size_t>(n));
  }
}

TEST(HttpServerRawTest, PipelinedRequestsAreAnsweredInOrder) {
  Server server;
  int fd = connect_tcp(server.port());
  std::string_view requests =
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /code/204 HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
  std::string answer;
  read_until_end(fd, answer, "body=hi");
  size_t hello = answer.find("HTTP/1.1 200 OK\r\n");
  size_t empty = answer.find("HTTP/1.1 204 No Content\r\n");
  size_t head = answer.find("HTTP/1.1 200 OK\r\n", hello + 1);
  size_t echo = answer.find("HTTP/1.1 201 Created\r\n");
  EXPECT_EQ(hello, 0u) << answer;
  EXPECT_TRUE(hello < empty && empty < head && head < echo && echo != std::string::npos) << answer;
  EXPECT_NE(answer.find("hello world"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("hello world", answer.find("hello world") + 1), std::string::npos) << answer;  // HEAD
  EXPECT_TRUE(answer.ends_with("method=POST target=/echo type=- body=hi")) << answer;
  ::close(fd);
}

TEST(HttpServerRawTest, EventStreamsNobodyReadsHoldUpNoOneAndResumeWithWholeChunks) {
  Server server;
  firehose_frames = 0;
  // One stalled stream per server thread: a write that waited for room on its task's thread
  // would leave none to answer anyone else.
  std::vector<int> stalled;
  for (int i = 0; i < 2; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string_view request = "GET /firehose HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    stalled.push_back(fd);
  }
  // The source always has a frame, so the streams stop taking frames only once their sockets
  // are full; others are answered all along, and still once both streams wait for room.
  for (int taken = -1; taken != firehose_frames;) {
    taken = firehose_frames;
    EXPECT_EQ(fetch(server, kTransports[0], "/hello").body, "hello world");
  }

  // Once read, the stream goes on where it stopped: nothing of a frame is lost or cut.
  std::string chunk = "66\r\ndata: " + std::string(kFirehoseFrameSize - 8, 'x') + "\n\n\r\n";
  std::string answer;
  char buf[4096];
  while (answer.size() < 400'000) {
    ssize_t n = ::recv(stalled[0], buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    answer.append(buf, static_cast<size_t>(n));
  }
  size_t body = answer.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, body);
  for (size_t pos = body + 4; pos + chunk.size() <= answer.size(); pos += chunk.size()) {
    ASSERT_EQ(answer.compare(pos, chunk.size(), chunk), 0) << "at byte " << pos;
  }
  for (int fd : stalled) ::close(fd);
}

TEST(HttpServerRawTest, AnswersAreNotHeldBackForARequestStillArriving) {
  Server server;
  struct Case {
    const char* name;
    std::string first_part;  // a whole request, then the start of the next
    std::string rest;
    std::string second_answer_end;
  };
  const Case cases[] = {
      {"header", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hel", "lo HTTP/1.1\r\nHost: x\r\n\r\n", "hello world"},
      {"body", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab",
       "cd", "body=abcd"},
  };
  for (const auto& c : cases) {
    int fd = connect_tcp(server.port());
    ASSERT_EQ(::send(fd, c.first_part.data(), c.first_part.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.first_part.size()));
    std::string answer;
    read_until_end(fd, answer, "hello world");
    ASSERT_EQ(::send(fd, c.rest.data(), c.rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.rest.size()));
    answer.clear();
    read_until_end(fd, answer, c.second_answer_end);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 20")) << c.name << ": " << answer;
    ::close(fd);
  }
}

TEST(HttpServerRawTest, ShutdownClosesIdleConnectionsAtOnce) {
  Server server;
  int idle = connect_tcp(server.port());
  // A kept-alive connection that has finished its exchange is idle too.
  int used = connect_tcp(server.port());
  std::string_view req = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(used, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  while (!got.ends_with("hello world")) {
    ssize_t n = ::recv(used, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  while (server.connections().size() < 2) std::this_thread::yield();
  EXPECT_TRUE(server.shutdown(std::chrono::seconds(60)));
  for (int fd : {idle, used}) {
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
  }
  // Later connections are not served.
  EXPECT_EQ(exchange_until_close(server.port(), req), "");
}

// ---- many streams on one HTTP/2 connection ----

int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// A bare HTTP/2 client on a blocking socket: it keeps many streams open on one connection
// (libcurl 7.88 fails every further stream on a prior-knowledge connection before sending it)
// and, when asked, reopens its receive windows only when the test says so.
class H2Client {
 public:
  struct Stream {
    std::string status;
    std::string body;
    bool closed = false;
    uint32_t error = 0;
  };

  H2Client(int fd, uint32_t window, bool manual_window) : fd_(fd) {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_option* option;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, manual_window ? 1 : 0);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  }
  ~H2Client() {
    nghttp2_session_del(session_);
    ::close(fd_);
  }

  int32_t get(std::string path, std::optional<std::string> authority = "localhost",
              std::optional<std::string> host = std::nullopt) {
    auto nv = [](std::string_view n, std::string_view v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    std::vector<nghttp2_nv> nva = {nv(":method", "GET"), nv(":scheme", "http"), nv(":path", path)};
    if (authority) nva.push_back(nv(":authority", *authority));
    if (host) nva.push_back(nv("host", *host));
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    EXPECT_GT(id, 0);
    streams_[id];
    return id;
  }
  Stream& stream(int32_t id) { return streams_[id]; }

  // Exchanges frames until `done` holds. False when the connection ends, a frame breaks the
  // protocol (the server overrunning a window among others) or nothing arrives for a minute.
  bool run_until(const std::function<bool()>& done) {
    for (;;) {
      bool finished = done();  // it may queue frames (window updates), sent before waiting
      const uint8_t* data;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
        if (::send(fd_, data, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return false;
      }
      if (finished) return true;
      if (n < 0 || !nghttp2_session_want_read(session_)) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60'000) != 1) return false;
      uint8_t buf[16 * 1024];
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0 || nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(got)) != got) return false;
    }
  }

  // Once the server answers a PING it has read everything sent before it, and whatever it
  // would send by then without a larger window is here.
  bool ping() {
    int before = ping_acks_;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    return run_until([&] { return ping_acks_ > before; });
  }

  // Hands `n` received bytes of a stream back, which reopens the stream and connection windows.
  void consume(int32_t id, size_t n) { ASSERT_EQ(nghttp2_session_consume(session_, id, n), 0); }

 private:
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Client*>(user);
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      self->streams_[frame->hd.stream_id].status.assign(reinterpret_cast<const char*>(value), valuelen);
    }
    return 0;
  }
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    static_cast<H2Client*>(user)->streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) ++static_cast<H2Client*>(user)->ping_acks_;
    return 0;
  }
  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t error, void* user) {
    auto& stream = static_cast<H2Client*>(user)->streams_[id];
    stream.closed = true;
    stream.error = error;
    return 0;
  }

  int fd_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  int ping_acks_ = 0;
};

class Http2StreamsTest : public ::testing::TestWithParam<Transport> {
 protected:
  std::unique_ptr<H2Client> client(uint32_t window = NGHTTP2_INITIAL_WINDOW_SIZE, bool manual_window = false) {
    // The client session sends the connection preface itself.
    int fd = GetParam().unix_socket ? connect_unix(server.socket_path()) : connect_tcp(server.port());
    return std::make_unique<H2Client>(fd, window, manual_window);
  }
  Server server;
};

TEST_P(Http2StreamsTest, RequestsCompleteWhileOtherStreamsStayOpen) {
  auto c = client();
  int32_t events = c->get("/events");
  ASSERT_TRUE(c->run_until([&] { return !c->stream(events).status.empty(); }));
  int stuck_before = stuck_requests;
  int32_t stuck = c->get("/stuck");
  std::vector<int32_t> others;
  for (int i = 0; i < 5; ++i) others.push_back(c->get("/hello"));
  others.push_back(c->get("/code/404"));
  others.push_back(c->get("/big"));
  ASSERT_TRUE(c->run_until([&] {
    return std::ranges::all_of(others, [&](int32_t id) { return c->stream(id).closed; });
  }));
  for (int i = 0; i < 5; ++i) {
    const auto& s = c->stream(others[i]);
    EXPECT_EQ(s.status, "200");
    EXPECT_EQ(s.body, "hello world");
    EXPECT_EQ(s.error, NGHTTP2_NO_ERROR);
  }
  EXPECT_EQ(c->stream(others[5]).status, "404");
  EXPECT_EQ(c->stream(others[6]).body, big_body());
  EXPECT_EQ(stuck_requests, stuck_before + 1);

  // The long-lived streams are still open, and the event stream still delivers.
  EXPECT_FALSE(c->stream(stuck).closed);
  EXPECT_FALSE(c->stream(events).closed);
  server.source().send("data: 1\n\n");
  ASSERT_TRUE(c->run_until([&] { return c->stream(events).body == "data: 1\n\n"; }));
  EXPECT_EQ(fetch(server, GetParam(), "/hello").status, 200);  // and another connection meanwhile
  server.source().end();
  ASSERT_TRUE(c->run_until([&] { return c->stream(events).closed; }));
  EXPECT_EQ(c->stream(events).status, "200");
  EXPECT_EQ(c->stream(events).error, NGHTTP2_NO_ERROR);
  EXPECT_EQ(c->stream(events).body, "data: 1\n\n");
  EXPECT_FALSE(c->stream(stuck).closed);
}

// The host a request names reaches the handler as sent: HTTP/2's ":authority" apart from any
// "host" header, and HTTP/1.1's Host among the headers. (An HTTP/2 request that names no host
// at all breaks the protocol's rules, and its stream is reset before any handler runs.)
TEST_P(Http2StreamsTest, TheRequestsHostReachesTheHandler) {
  auto c = client();
  int32_t authority = c->get("/host", "attacker.example:5415");
  int32_t both = c->get("/host", "localhost", "attacker.example");
  int32_t host = c->get("/host", std::nullopt, "attacker.example:5415");
  ASSERT_TRUE(c->run_until([&] { return c->stream(authority).closed && c->stream(both).closed && c->stream(host).closed; }));
  EXPECT_EQ(c->stream(authority).body, "authority=attacker.example:5415 host=-");
  EXPECT_EQ(c->stream(both).body, "authority=localhost host=attacker.example");
  EXPECT_EQ(c->stream(host).body, "authority=- host=attacker.example:5415");
  Transport h1{"http1", GetParam().unix_socket, false};
  FetchOptions named;
  named.headers = {"Host: attacker.example:5415"};
  EXPECT_EQ(fetch(server, h1, "/host", named).body, "authority=- host=attacker.example:5415");
}

TEST_P(Http2StreamsTest, LargeBodyWaitsForTheClientsWindow) {
  auto c = client(NGHTTP2_INITIAL_WINDOW_SIZE, true);
  int32_t id = c->get("/big");
  ASSERT_TRUE(c->run_until([&] { return c->stream(id).body.size() >= NGHTTP2_INITIAL_WINDOW_SIZE; }));
  ASSERT_TRUE(c->ping());
  EXPECT_EQ(c->stream(id).body.size(), size_t{NGHTTP2_INITIAL_WINDOW_SIZE});
  EXPECT_FALSE(c->stream(id).closed);

  // Reopening the window as the client reads lets the rest come, to the last byte.
  size_t consumed = 0;
  ASSERT_TRUE(c->run_until([&] {
    size_t have = c->stream(id).body.size();
    if (have > consumed) c->consume(id, have - consumed);
    consumed = have;
    return c->stream(id).closed;
  }));
  EXPECT_EQ(c->stream(id).error, NGHTTP2_NO_ERROR);
  EXPECT_EQ(c->stream(id).body, big_body());
}

TEST_P(Http2StreamsTest, EventStreamTakesNoMoreFramesThanTheClientReads) {
  constexpr uint32_t kWindow = 1024;
  firehose_frames = 0;
  auto c = client(kWindow, true);
  int32_t id = c->get("/firehose");
  ASSERT_TRUE(c->run_until([&] { return c->stream(id).body.size() >= kWindow; }));
  ASSERT_TRUE(c->ping());
  EXPECT_EQ(c->stream(id).body.size(), kWindow);
  // What fits the window, plus the one frame waiting for more of it.
  EXPECT_LE(firehose_frames, static_cast<int>(kWindow / kFirehoseFrameSize) + 2);

  c->consume(id, kWindow);
  ASSERT_TRUE(c->run_until([&] { return c->stream(id).body.size() >= 2 * kWindow; }));
  ASSERT_TRUE(c->ping());
  EXPECT_EQ(c->stream(id).body.size(), 2 * kWindow);
  EXPECT_LE(firehose_frames, static_cast<int>(2 * kWindow / kFirehoseFrameSize) + 2);
  EXPECT_FALSE(c->stream(id).closed);
}

// ---- hostile HTTP/2 peers ----

std::string h2_frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload = {}) {
  std::string f;
  f += static_cast<char>((payload.size() >> 16) & 0xff);
  f += static_cast<char>((payload.size() >> 8) & 0xff);
  f += static_cast<char>(payload.size() & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
  f += payload;
  return f;
}

// The client preface and its empty SETTINGS.
std::string h2_opening() { return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(NGHTTP2_SETTINGS, 0, 0); }

// GET /stuck (or another path of the static table: "/" is index 4) as one header block:
// :method GET, :scheme http, :path, :authority localhost.
std::string h2_get_block(std::string_view path) {
  std::string block = "\x82\x86";
  if (path == "/") {
    block += '\x84';
  } else {
    block += '\x04';  // :path, literal value, not indexed
    block += static_cast<char>(path.size());
    block += path;
  }
  block += "\x01\x09localhost";
  return block;
}

// A HEADERS frame that leaves its header block open, then `count` CONTINUATION frames that
// never close it.
std::string continuation_run(int count) {
  std::string out = h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, h2_get_block("/"));
  for (int i = 0; i < count; ++i) out += h2_frame(NGHTTP2_CONTINUATION, 0, 1);
  return out;
}

std::string settings_burst(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += h2_frame(NGHTTP2_SETTINGS, 0, 0);
  return out;
}

void send_all(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close before taking everything
    sent += static_cast<size_t>(n);
  }
}

// Reads until the server closes the connection; nullopt when it has not after a minute.
std::optional<std::string> read_until_closed(int fd) {
  std::string got;
  char buf[16 * 1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;  // end of stream or reset: closed either way
    got.append(buf, static_cast<size_t>(n));
  }
}

// Reads until a frame of that type has arrived (or the connection ends).
std::string read_until_frame(int fd, uint8_t type);

// The complete frames among what the server sent: type and payload.
std::vector<std::pair<uint8_t, std::string_view>> h2_frames(std::string_view bytes) {
  std::vector<std::pair<uint8_t, std::string_view>> frames;
  auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(bytes[i])); };
  while (bytes.size() >= 9) {
    size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    if (bytes.size() < 9 + length) break;
    frames.emplace_back(static_cast<uint8_t>(byte(3)), bytes.substr(9, length));
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

bool has_frame_of_type(std::string_view bytes, uint8_t type) {
  return std::ranges::any_of(h2_frames(bytes), [&](const auto& f) { return f.first == type; });
}

std::string read_until_frame(int fd, uint8_t type) {
  std::string got;
  char buf[4096];
  while (!has_frame_of_type(got, type)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The error code of the first GOAWAY the server sent.
std::optional<uint32_t> goaway_error(std::string_view bytes) {
  for (const auto& [type, payload] : h2_frames(bytes)) {
    if (type != NGHTTP2_GOAWAY || payload.size() < 8) continue;
    uint32_t code = 0;
    for (size_t i = 4; i < 8; ++i) code = (code << 8) | static_cast<unsigned char>(payload[i]);
    return code;
  }
  return std::nullopt;
}

class Http2AbuseTest : public ::testing::TestWithParam<Transport> {
 protected:
  // A connection past the handshake: the preface is sent and the server's SETTINGS has
  // arrived, so what is sent next meets a session in its steady state.
  int open_session() {
    int fd = GetParam().unix_socket ? connect_unix(server.socket_path()) : connect_tcp(server.port());
    send_all(fd, h2_opening());
    read_until_frame(fd, NGHTTP2_SETTINGS);
    return fd;
  }
  // Patience, not timing: a connection that is never released fails here instead of hanging.
  bool all_released() {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.connections().size() != 0) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  }
  Server server;
};

// Floods that make the server queue work without bound: the server ends the connection with
// GOAWAY and ENHANCE_YOUR_CALM, closes it, and holds nothing of it afterwards.
TEST_P(Http2AbuseTest, FloodsAreClosedWithGoaway) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"continuation run", continuation_run(200)},
      {"settings burst", settings_burst(1800)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open_session();
    send_all(fd, c.bytes);
    auto answer = read_until_closed(fd);
    ::close(fd);
    ASSERT_TRUE(answer) << "the server kept the connection open";
    EXPECT_EQ(goaway_error(*answer), NGHTTP2_ENHANCE_YOUR_CALM);
    ASSERT_TRUE(all_released());
  }
  EXPECT_EQ(fetch(server, GetParam(), "/hello").status, 200);
}

// However a client leaves, its connection is released: in the middle of a header block, with
// a request still being handled, with an event stream open, or right after a flood it never
// waited to see answered.
TEST_P(Http2AbuseTest, EverythingIsReleasedOnceThePeerIsGone) {
  struct Case {
    const char* name;
    std::string bytes;
    std::function<void(int fd)> wait;  // until the server has taken the bytes in
  };
  int stuck_before = stuck_requests;
  const Case cases[] = {
      {"open header block", continuation_run(3), [](int) {}},
      {"request being handled",
       h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, 1, h2_get_block("/stuck")),
       [&](int) {
         while (stuck_requests == stuck_before) std::this_thread::yield();
       }},
      {"open event stream",
       h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, 1, h2_get_block("/events")),
       // The answer's HEADERS frame shows the stream is open.
       [](int fd) { read_until_frame(fd, NGHTTP2_HEADERS); }},
      // Whatever the server still has to send when the client goes.
      {"continuation run", continuation_run(200), [](int) {}},
      {"settings burst", settings_burst(1800), [](int) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open_session();
    send_all(fd, c.bytes);
    c.wait(fd);
    ::close(fd);
    ASSERT_TRUE(all_released());
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, Http2AbuseTest,
                         ::testing::Values(Transport{"tcp", false, true}, Transport{"unix", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

const Transport kHttp2Transports[] = {
    {"tcp", false, true},
    {"unix", true, true},
};

INSTANTIATE_TEST_SUITE_P(Transports, Http2StreamsTest, ::testing::ValuesIn(kHttp2Transports),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
