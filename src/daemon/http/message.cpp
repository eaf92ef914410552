/*
 * Splits a request's target into its path and raw query, finds a request's first header of a given
 * name, and builds responses from a status and, for the text and JSON kinds, a content type and
 * body.
 */
#include "daemon/http/message.hpp"

namespace quarn_daemon::http {

std::string_view Request::path() const {
  // Everything before the first "?", or the whole target when there is none: "/a?b=1" gives "/a".
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

// An engaged but empty view for a target ending in "?", as in "/a?", and nullopt only when no "?"
// appears at all.
std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  size_t q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

// Names are compared exactly, so a lookup finds a header only when `name` is written in lower case
// like the stored names. Only the first match is returned, so a repeated header's later values are
// not seen here.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

namespace {
Response typed(unsigned status, std::string_view content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", std::string(content_type));
  r.body = std::move(body);
  return r;
}
}  // namespace

Response Response::text(unsigned status, std::string body) {
  return typed(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::json(unsigned status, std::string body) { return typed(status, "application/json", std::move(body)); }

}  // namespace quarn_daemon::http
