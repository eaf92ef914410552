/*
 * Runs one HTTP GET on the client's libcurl multi handle, driving it in a loop that polls, checks
 * the cancellation token and enforces the stall deadlines. Redirects are never followed by
 * libcurl: the header callback spots one, ends the hop, and run_transfer checks refuse_redirect
 * before starting a fresh easy handle on the new URL. A per-hop Hop record is shared by the header
 * and body callbacks and read back by the loop. The header callback applies the status rules and
 * opens the partial file only for a final 2xx response.
 */
#include "download/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/text.hpp"

namespace quarn_download::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Only these statuses are treated as redirects; any other 3xx fails as a plain HTTP status.
bool is_redirect_status(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

quarn_base::IoError not_regular() { return quarn_base::IoError{0, "not a regular file"}; }

// The partial file is never followed through a link, and anything but a regular file there
// is an error rather than something to write into.
std::expected<int, quarn_base::IoError> open_partial(const std::filesystem::path& partial, bool append) {
  std::error_code ec;
  auto parent = partial.parent_path();
  if (!parent.empty()) {
    // Missing parent directories are created, so the first attempt can write its partial file.
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(quarn_base::IoError{ec.value(), {}});
  }
  // O_NOFOLLOW makes a symlink fail with ELOOP; O_NONBLOCK keeps open from blocking on a FIFO with
  // no reader (ENXIO) and is cleared again below; append keeps resumed bytes, otherwise the file
  // starts empty.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(partial.c_str(), flags, 0666);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO) return std::unexpected(not_regular());
    return std::unexpected(quarn_base::io_error_from_errno());
  }
  struct stat st {};
  // Anything that opened but is not a regular file, such as a device, is closed and refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    auto error = S_ISREG(st.st_mode) ? quarn_base::io_error_from_errno() : not_regular();
    ::close(fd);
    return std::unexpected(error);
  }
  int fl = ::fcntl(fd, F_GETFL);
  // Clears O_NONBLOCK so that writes to the file block normally.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (h) curl_easy_cleanup(h);
    if (headers) curl_slist_free_all(headers);
  }
};

// What one hop's callbacks saw; the driving loop reads it after each step.
struct Hop {
  const TransferRequest* request = nullptr;
  CURL* easy = nullptr;
  std::string url;
  // Location of the response being read; cleared at each status line, so an informational
  // response's value is never reused.
  std::optional<std::string> location;
  bool headers_done = false;                 // the final response's headers are in
  std::optional<std::string> redirect_to;    // a redirect to follow by hand
  std::optional<DownloadError> abort;        // a status or file failure that ended the hop
  bool cancelled = false;
  // The partial file, opened by on_header on a final 2xx; closed here unless run_transfer has
  // already taken it for fsync.
  int fd = -1;
  Clock::time_point chunk_deadline{};

  ~Hop() {
    if (fd >= 0) ::close(fd);
  }
};

// The absolute URL a Location value names, relative to the URL that answered with it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  // Setting the base and then the location over it makes libcurl's URL parser resolve a relative
  // value; CURLU_NON_SUPPORT_SCHEME lets any scheme through so that refuse_redirect can judge it.
  // Any parse failure yields nullopt.
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
      out = full;
      curl_free(full);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// Called once per header line. Returning anything but n makes libcurl stop the transfer with a
// write error, which is how a hop is ended early; the loop then reads the reason from the Hop.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    hop.location.reset();  // a new response (after an informational one)
    return n;
  }
  if (line.size() > 9 && quarn_base::ascii_lower(line.substr(0, 9)) == "location:") {
    auto value = line.substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
    hop.location = std::string(value);
    return n;
  }
  // Only the blank line that ends a header block reaches the status rules below.
  if (line != "\r\n" && line != "\n") return n;
  long code = 0;
  curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return n;  // an informational answer; the real one follows
  // A redirect status without a Location header falls through and fails below as an HTTP 3xx.
  if (is_redirect_status(code) && hop.location) {
    auto next = resolve_location(hop.url, *hop.location);
    if (!next) {
      hop.abort = DownloadError::make_network(
          describe_send_error({"error following redirect", {fmt::format("invalid location {}", quarn_base::debug_quote(*hop.location))}}));
      return 0;
    }
    hop.redirect_to = std::move(*next);
    return 0;  // ends this hop; the loop follows the redirect itself
  }
  const auto& request = *hop.request;
  bool append = false;
  // A 206 appends only when a range was asked for, while a 200 to a Range request truncates: with
  // offset 1000 and a full 200 body, the file restarts from byte 0.
  if (code == 206) {
    append = request.offset > 0;
  } else if (code == 416) {
    std::error_code ec;
    // The stored bytes no longer fit the resource, so the partial file is dropped and the next
    // attempt starts from byte 0.
    std::filesystem::remove(request.partial, ec);
    hop.abort = DownloadError::make_network("HTTP 416 range not satisfiable");
    return 0;
  } else if (code < 200 || code > 299) {
    hop.abort = DownloadError::make_network(fmt::format("HTTP {}", code));
    return 0;
  }
  if (request.memory != nullptr) {
    request.memory->clear();
    hop.headers_done = true;
    hop.chunk_deadline = Clock::now() + request.stall;
    return n;
  }
  auto fd = open_partial(request.partial, append);
  if (!fd) {
    hop.abort = DownloadError::make_io(fd.error());
    return 0;
  }
  hop.fd = *fd;
  hop.headers_done = true;
  hop.chunk_deadline = Clock::now() + request.stall;
  return n;
}

// Called once per body chunk; each accepted chunk pushes the stall deadline forward by
// request.stall.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  size_t n = size * count;
  // Checked on every chunk, so a cancellation stops a fast stream without waiting for the loop.
  if (hop.request->cancel && hop.request->cancel->is_cancelled()) {
    hop.cancelled = true;
    return 0;
  }
  if (const auto& request = *hop.request; request.memory != nullptr) {
    // With max_memory_bytes 1000, holding 900 bytes and receiving 200 fails because 1100 exceeds
    // the cap; exactly 1000 is allowed.
    if (request.memory->size() + n > request.max_memory_bytes) {
      hop.abort = DownloadError::make_network(
          fmt::format("response body is larger than {} bytes", request.max_memory_bytes));
      return 0;
    }
    request.memory->append(data, n);
    hop.chunk_deadline = Clock::now() + request.stall;
    return n;
  }
  // No file was opened for this response, so its body is refused.
  if (hop.fd < 0) return 0;
  if (auto written = quarn_base::write_all(hop.fd, data, n); !written) {
    hop.abort = DownloadError::make_io(written.error());
    return 0;
  }
  hop.chunk_deadline = Clock::now() + hop.request->stall;
  return n;
}

DownloadError request_failure(CURLcode code, const char* errbuf) {
  ClientError error{curl_easy_strerror(code), {}};
  // The error buffer's detail becomes a cause only when it is non-empty and differs from the
  // generic code text.
  if (errbuf != nullptr && errbuf[0] != '\0' && error.text != errbuf) error.causes.emplace_back(errbuf);
  return DownloadError::make_network(describe_send_error(error));
}

bool token_cancelled(const TransferRequest& request) { return request.cancel && request.cancel->is_cancelled(); }

}  // namespace

std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  auto scheme = url.substr(0, colon);
  if (scheme.find_first_of("/?#") != std::string_view::npos) return {};
  return quarn_base::ascii_lower(scheme);
}

std::optional<std::string> refuse_redirect(const std::vector<std::string>& visited, const std::string& next,
                                           std::size_t limit) {
  // visited already holds the URL that just answered, so with limit 10, hops one to ten may
  // redirect and the eleventh hop's redirect is refused: at most 10 redirects are followed.
  if (visited.size() > limit) return "too many redirects";
  auto to = scheme_of(next);
  // Compares against the URL that sent the redirect, so http to https and https to https both
  // pass.
  if (!visited.empty() && scheme_of(visited.back()) == "https" && to != "https") {
    return "refusing https to http redirect downgrade";
  }
  // Nothing but http and https ever reaches the client, whatever a server redirects to.
  if (to != "http" && to != "https") return fmt::format("refusing redirect to a {} URL", quarn_base::debug_quote(to));
  return std::nullopt;
}

std::expected<void, DownloadError> run_transfer(Client& client, const TransferRequest& request) {
  CURLM* multi = client.multi();
  // The token's cancellation interrupts a poll at once instead of at its time-out.
  std::optional<quarn_base::CancelToken::Subscription> wake;
  // The subscription lives until run_transfer returns, so it covers every hop.
  if (request.cancel) wake.emplace(request.cancel->subscribe([multi] { curl_multi_wakeup(multi); }));

  // Set once, so all hops of a redirect chain share a single header budget.
  const auto header_deadline = Clock::now() + request.stall;
  std::vector<std::string> visited;
  std::string url = request.url;
  {
    auto scheme = scheme_of(url);
    if (scheme != "http" && scheme != "https") {
      return std::unexpected(DownloadError::make_network(describe_send_error(
          {"builder error", {fmt::format("URL {} is not an http or https URL", quarn_base::debug_quote(url))}})));
    }
  }
  // Rounded up and at least 1 ms, because 0 would leave libcurl's default connect timeout; for
  // example, 1500 µs gives 2 ms.
  const auto connect_ms = std::max<long>(
      1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(request.stall).count()));

  for (;;) {
    visited.push_back(url);
    Easy easy;
    if (easy.h == nullptr) return std::unexpected(DownloadError::make_network("failed to create a transfer handle"));
    Hop hop;
    hop.request = &request;
    hop.easy = easy.h;
    hop.url = url;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy.h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    // The pinned digest is of the bytes as served: never let the client decode them.
    curl_easy_setopt(easy.h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy.h, CURLOPT_USERAGENT, "quarn-daemon");
    curl_easy_setopt(easy.h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy.h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy.h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &hop);
    if (request.offset > 0) {
      auto range = fmt::format("Range: bytes={}-", request.offset);
      easy.headers = curl_slist_append(nullptr, range.c_str());
      curl_easy_setopt(easy.h, CURLOPT_HTTPHEADER, easy.headers);
    }
    // With CURL_BLOB_NOCOPY, libcurl reads the client's PEM string in place, so the Client must
    // outlive the handle.
    curl_blob ca_blob{};
    if (client.ca_pem()) {
      ca_blob.data = const_cast<char*>(client.ca_pem()->data());
      ca_blob.len = client.ca_pem()->size();
      ca_blob.flags = CURL_BLOB_NOCOPY;
      curl_easy_setopt(easy.h, CURLOPT_CAINFO_BLOB, &ca_blob);
    }
    if (curl_multi_add_handle(multi, easy.h) != CURLM_OK) {
      return std::unexpected(DownloadError::make_network("failed to start a transfer"));
    }
    // Declared after Easy and Hop, so it is destroyed first: the handle leaves the multi handle
    // before the Hop closes its file and Easy frees the handle.
    struct Detach {
      CURLM* m;
      CURL* e;
      ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi, easy.h};

    std::optional<CURLcode> result;
    for (;;) {
      if (token_cancelled(request)) return std::unexpected(DownloadError::cancelled());
      int running = 0;
      curl_multi_perform(multi, &running);
      // A cancellation wins over data that was ready at the same time.
      if (hop.cancelled || token_cancelled(request)) return std::unexpected(DownloadError::cancelled());
      int queued = 0;
      // Drains every queued message; only the one about this hop's handle sets result.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.h) result = msg->data.result;
      }
      if (result) break;
      auto now = Clock::now();
      // Before headers arrive, the fixed header deadline applies; after them, the deadline that
      // each chunk renews applies.
      auto deadline = hop.headers_done ? hop.chunk_deadline : header_deadline;
      if (now >= deadline) {
        if (!hop.headers_done) {
          return std::unexpected(DownloadError::make_network(
              fmt::format("stall: no response headers received within {}", compact_duration(request.stall))));
        }
        // Whole seconds rounded down, so a 1.5 s stall reads "1s".
        return std::unexpected(DownloadError::make_network(fmt::format(
            "stall: no data received for {}s", std::chrono::floor<std::chrono::seconds>(request.stall).count())));
      }
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      // Each poll lasts at most 1 s, so the deadline is rechecked, and at least 1 ms: with 2.4 s
      // left it polls 1000 ms, and with 0.3 ms left it polls 1 ms. The token's wakeup ends a poll
      // early.
      int wait_ms = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 1, 1000));
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }

    if (hop.cancelled) return std::unexpected(DownloadError::cancelled());
    // Checked before abort, because on_header ends a redirect hop by returning 0, which libcurl
    // reports as a failed result.
    if (hop.redirect_to) {
      if (auto refused = refuse_redirect(visited, *hop.redirect_to)) {
        return std::unexpected(
            DownloadError::make_network(describe_send_error({"error following redirect", {*refused}})));
      }
      url = *hop.redirect_to;
      continue;
    }
    // A status, size or file failure recorded by a callback outranks libcurl's generic write
    // error.
    if (hop.abort) return std::unexpected(*hop.abort);
    if (*result != CURLE_OK) {
      // No response arrived, so libcurl's code and error buffer describe the failure.
      if (!hop.headers_done) return std::unexpected(request_failure(*result, errbuf));
      // A failed body keeps what was written; the next attempt resumes from there.
      return std::unexpected(DownloadError::make_network(curl_easy_strerror(*result)));
    }
    if (!hop.headers_done) {
      return std::unexpected(DownloadError::make_network("the response ended before its headers"));
    }
    if (request.memory != nullptr) return {};
    // Flushed before the digest pass and the rename, so a crash after the rename never
    // leaves a destination whose bytes are not on storage.
    int fd = std::exchange(hop.fd, -1);
    // The descriptor was moved out of the Hop just above, so the Hop's destructor will not close
    // it again; each failure path here closes it itself.
    if (::fsync(fd) != 0) {
      auto error = quarn_base::io_error_from_errno();
      ::close(fd);
      return std::unexpected(DownloadError::make_io(error));
    }
    if (::close(fd) != 0) return std::unexpected(DownloadError::make_io(quarn_base::io_error_from_errno()));
    return {};
  }
}

}  // namespace quarn_download::detail
