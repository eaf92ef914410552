#pragma once
// The HTTP exchange as the control API sees it, independent of the transport and of the
// protocol version: a request in, a response or an event stream out.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quarn_daemon::http {

struct Request {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string target;  // the request target as received: path, then "?" and the query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::optional<std::string> authority = {};  // HTTP/2's ":authority", when sent

  std::string_view path() const;
  // The raw query text after "?", when there is one.
  std::optional<std::string_view> query() const;
  // The first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const;
};

// One whole frame of an event stream ("data: ...\n\n"). Every stream of one event shares the
// same text, made once: `text` stays valid as long as `owner` is held.
struct EventFrame {
  std::shared_ptr<const void> owner;
  std::string_view text;

  // A frame that owns its text alone.
  static EventFrame of(std::string text);
};

// The body of a server-sent event stream, one frame at a time.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // The next frame, or nothing when the stream has ended.
  virtual boost::asio::awaitable<std::optional<EventFrame>> next_frame() = 0;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // content-length is the transport's
  std::string body;
  std::shared_ptr<EventSource> events;  // when set, the body is this stream, flushed frame by frame

  static Response empty(unsigned status);
  static Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
  static Response json(unsigned status, std::string body);  // application/json
};

// The router: every request of every connection goes through one copy of it. It answers
// HEAD as GET would, and the transport leaves the body out.
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

}  // namespace quarn_daemon::http
