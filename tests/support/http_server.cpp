/*
 * A loopback HTTP/1.1 server for tests, optionally over TLS with a freshly made self-signed
 * certificate. An acceptor thread polls the listening socket and a wake pipe, and starts one
 * thread per connection. Each connection thread reads one request head, records it under mu_, asks
 * the handler for a response and writes it with Connection: close, obeying the raw, delay, pause,
 * cut and hold settings. The destructor sets stopping_, wakes the acceptor and joins every thread,
 * so held connections end once stopping_ is seen.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace quarn_test_support {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only the reason phrase depends on this table; any other status is still sent, with the text
// "Status".
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Names are matched case-insensitively, and the first matching header wins.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  auto wanted = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == wanted) return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> HttpRequest::range_start() const {
  auto range = header("Range");
  // Only the open-ended "bytes=N-" form counts. For "bytes=100-", substr(6, size - 7) keeps "100".
  // "bytes=0-99" gives nullopt, and "bytes=-" makes stoull throw.
  if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return std::nullopt;
  return std::stoull(range->substr(6, range->size() - 7));
}

HttpResponse serve_bytes(const HttpRequest& request, std::string_view body, RangeMode mode) {
  HttpResponse response;
  auto start = request.range_start();
  if (!start || mode == RangeMode::Ignore) {
    response.body = std::string(body);
    return response;
  }
  if (*start >= body.size()) {
    response.status = 416;
    response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
    return response;
  }
  // WrongOffset keeps the honest Content-Range and length but takes bytes from offset 0. With a
  // 10-byte body and start 4, the header says 4-9/10 while the body is bytes 0-5.
  std::uint64_t from = mode == RangeMode::WrongOffset ? 0 : *start;
  response.status = 206;
  response.headers.emplace_back("Content-Range", "bytes " + std::to_string(*start) + "-" +
                                                     std::to_string(body.size() - 1) + "/" +
                                                     std::to_string(body.size()));
  response.body = std::string(body.substr(from, body.size() - *start));
  return response;
}

HttpResponse redirect_to(std::string location, int status) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

struct HttpTestServer::TlsState {
  SSL_CTX* ctx = nullptr;
  ~TlsState() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

// A self-signed certificate authority that is also the server's certificate for 127.0.0.1.
std::pair<SSL_CTX*, std::string> make_tls_context() {
  // The certificate is valid from one hour in the past to one day ahead. Issuer and subject are
  // the same name, so it signs itself, and its PEM lets clients trust it as their only CA.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86'400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3{};
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // The IP SAN matches the host that url() builds. CA:TRUE and keyCertSign let the certificate act
  // as its own trust anchor.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  // The context takes its own references to the certificate and key, so the local ones are freed
  // below.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return {ctx, pem};
}

class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  // Under TLS every non-positive SSL_read result, clean close included, becomes -1. Plain recv
  // gives 0 on close, and callers treat n <= 0 alike.
  ssize_t read(char* buf, size_t n) {
    if (ssl_) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    return ::recv(fd_, buf, n, 0);
  }
  bool write_all(const char* data, size_t n) {
    while (n > 0) {
      // TLS writes are capped at 1 MiB because SSL_write takes an int length. MSG_NOSIGNAL keeps a
      // closed peer from raising SIGPIPE.
      ssize_t w = ssl_ ? SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(n, 1 << 20)))
                       : ::send(fd_, data, n, MSG_NOSIGNAL);
      if (w <= 0) {
        if (!ssl_ && w < 0 && errno == EINTR) continue;
        return false;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // Waits until the peer closes the connection (or `stop` says the server is going away).
  template <typename Stop>
  void wait_for_close(Stop stop) {
    char buf[4096];
    while (!stop()) {
      // The 20 ms poll timeout makes stop() get rechecked. Incoming bytes are read from the raw
      // socket and discarded, even under TLS.
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 20);
      if (r < 0 && errno != EINTR) return;
      if (r > 0) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
      }
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_;
};

}  // namespace

HttpTestServer::HttpTestServer(Handler handler, Tls tls) : handler_(std::move(handler)) {
  // A client that goes away mid-body must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls == Tls::On) {
    tls_ = std::make_unique<TlsState>();
    auto [ctx, pem] = make_tls_context();
    tls_->ctx = ctx;
    cert_pem_ = std::move(pem);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The destructor writes one byte here to break the acceptor's untimed poll.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe");
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. stopping_ is set before the wake, so the acceptor closes a just-accepted
// socket instead of starting a thread. The acceptor is joined before the swap, so no thread is
// added afterwards.
HttpTestServer::~HttpTestServer() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard g(mu_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string HttpTestServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

void HttpTestServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe ends the loop, even with a connection waiting.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard g(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpTestServer::serve(int fd) {
  auto stop = [this] {
    std::lock_guard g(mu_);
    return stopping_;
  };
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  // Conn now owns the socket and the SSL object. Before this point the failed handshake path frees
  // both itself.
  Conn conn(fd, ssl);
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = conn.read(buf, sizeof buf);
    // The head is read until the blank line. The server gives up on close or error, or once more
    // than 64 KiB has arrived. Bytes after the head are ignored.
    if (n <= 0 || head.size() > 65'536) return;
    head.append(buf, static_cast<size_t>(n));
  }
  HttpRequest request;
  {
    auto end = head.find("\r\n\r\n");
    std::string_view text(head.data(), end);
    auto line_end = text.find("\r\n");
    auto first = text.substr(0, line_end);
    // The request line is split at its first two spaces, into method and target.
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    request.method = std::string(first.substr(0, sp1));
    request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    // line_end marks the CRLF before each header line. A line is split at its first colon, leading
    // spaces are trimmed from the value, and lines without a colon are dropped.
    while (line_end != std::string_view::npos) {
      auto next = text.find("\r\n", line_end + 2);
      auto line = text.substr(line_end + 2, next == std::string_view::npos ? std::string_view::npos : next - line_end - 2);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      line_end = next;
    }
  }
  {
    // The request is recorded before the handler runs, so requests() shows it even when the
    // response then holds.
    std::lock_guard g(mu_);
    requests_.push_back(request);
  }
  HttpResponse response = handler_(request);
  // The on_hold callback runs first. The connection then stays open until the client closes it or
  // the server stops.
  auto begin_hold = [&] {
    if (response.on_hold) response.on_hold();
    conn.wait_for_close(stop);
  };
  // Raw bytes go out verbatim, with no status line, added headers or delay.
  if (response.raw) {
    conn.write_all(response.raw->data(), response.raw->size());
    return;
  }
  if (response.hold_headers) return begin_hold();
  if (response.header_delay.count() > 0) std::this_thread::sleep_for(response.header_delay);

  std::uint64_t real_length = response.body.size();
  std::ifstream file;
  if (response.body_file) {
    file.open(*response.body_file, std::ios::binary);
    real_length = std::filesystem::file_size(*response.body_file);
  }
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  for (const auto& [k, v] : response.headers) out += k + ": " + v + "\r\n";
  // content_length can advertise a length that differs from the bytes actually sent.
  out += "Content-Length: " + std::to_string(response.content_length.value_or(real_length)) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!conn.write_all(out.data(), out.size())) return;

  // The body in pieces, stopping where a hold, pause or cut asks.
  std::uint64_t sent = 0;
  std::vector<char> piece(64 * 1024);
  // Pauses apply only when pause_after is set. With pause_after 100, pauses 2 and 500 bytes, 100
  // bytes go out, then a sleep, then up to 200, a sleep, then the rest.
  unsigned pauses_left = response.pause_after ? response.pauses : 0;
  std::uint64_t next_pause = response.pause_after.value_or(0);
  while (sent < real_length) {
    std::uint64_t limit = real_length;
    if (response.hold_after) limit = std::min(limit, *response.hold_after);
    if (response.cut_after) limit = std::min(limit, *response.cut_after);
    if (pauses_left > 0) limit = std::min(limit, next_pause);
    // At the limit, a due pause comes first. Otherwise the connection is held if hold_after was
    // reached, or else closed by returning.
    if (sent >= limit) {
      if (pauses_left > 0 && sent >= next_pause) {
        --pauses_left;
        next_pause += *response.pause_after;
        std::this_thread::sleep_for(response.pause);
        continue;
      }
      if (response.hold_after && sent >= *response.hold_after) return begin_hold();
      return;  // cut
    }
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(piece.size(), limit - sent));
    if (response.body_file) {
      // A body_file is streamed in 64 KiB pieces rather than loaded whole.
      file.read(piece.data(), static_cast<std::streamsize>(n));
      if (!conn.write_all(piece.data(), n)) return;
    } else if (!conn.write_all(response.body.data() + sent, n)) {
      return;
    }
    sent += n;
  }
  // A hold_after at or past the length sends the whole body and then holds instead of closing.
  if (response.hold_after && *response.hold_after >= real_length) return begin_hold();
}

}  // namespace quarn_test_support
