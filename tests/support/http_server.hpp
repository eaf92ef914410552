#pragma once
// A loopback HTTP/1.1 server for download tests (port 0, one thread per connection, one
// answer per connection). Each answer is built by the test's handler and can honour or
// ignore a Range, hold its headers or its body until the client goes away, pause, cut the
// body short, or not be HTTP at all. Every request is recorded. The TLS variant makes a
// certificate for 127.0.0.1 when it starts and gives its PEM for the client to trust.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quarn_test_support {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of a header (name compared without case).
  std::optional<std::string> header(std::string_view name) const;
  // N of "Range: bytes=N-", when present.
  std::optional<std::uint64_t> range_start() const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A file sent as the body instead of `body` (large benchmark payloads).
  std::optional<std::filesystem::path> body_file;
  // Content-Length announced; the body's real length when unset.
  std::optional<std::uint64_t> content_length;
  std::chrono::milliseconds header_delay{0};
  bool hold_headers = false;               // send nothing until the client goes away
  std::optional<std::uint64_t> hold_after;  // send this many body bytes, then hold until the client goes away
  // After every `pause_after` body bytes, pause for `pause` and go on, `pauses` times in all.
  std::optional<std::uint64_t> pause_after;
  std::chrono::milliseconds pause{0};
  unsigned pauses = 1;
  std::optional<std::uint64_t> cut_after;  // send this many body bytes, then close the connection
  std::function<void()> on_hold;           // called once a hold has begun (after its bytes went out)
  // Sent as it is in place of an answer, then the connection closes: a server that speaks
  // something other than HTTP (nothing at all when empty).
  std::optional<std::string> raw;
};

enum class RangeMode { Honour, Ignore, WrongOffset };

// `body` served under `mode`: Honour answers a Range with 206 from its start (416 when the
// start is at or past the end); Ignore always answers 200 with everything; WrongOffset
// answers a Range with a 206 that starts at byte 0 while claiming the asked start.
HttpResponse serve_bytes(const HttpRequest& request, std::string_view body, RangeMode mode = RangeMode::Honour);
HttpResponse redirect_to(std::string location, int status = 302);

class HttpTestServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  enum class Tls { Off, On };

  explicit HttpTestServer(Handler handler, Tls tls = Tls::Off);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}" (https for the TLS variant).
  std::string url(std::string_view path) const;
  std::vector<HttpRequest> requests() const;
  // The certificate (PEM) the TLS variant serves; empty without TLS.
  const std::string& certificate_pem() const { return cert_pem_; }

 private:
  struct TlsState;
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  std::unique_ptr<TlsState> tls_;
  std::string cert_pem_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace quarn_test_support
