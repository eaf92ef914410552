#include "daemon/http/loopback_guard.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quarn_daemon::http {

namespace asio = boost::asio;

namespace {

struct Host {
  std::string_view text;
  bool bracketed = false;  // an IPv6 address, as "[...]"
};

// The host of an authority without its port, or nothing when the authority is not well formed.
std::optional<Host> host_of(std::string_view authority) {
  Host host{authority};
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = {authority.substr(1, close - 1), true};
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    port = rest.substr(std::min<size_t>(1, rest.size()));
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host.text = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!port.empty() && !quarn_base::is_ascii_decimal(port)) return std::nullopt;
  return host;
}

bool is_localhost(std::string_view name) {
  constexpr std::string_view kName = "localhost";
  return std::ranges::equal(name, kName, [](char a, char b) { return (a | 0x20) == b; });
}

// Only the strict form: four decimal parts without leading zeros.
bool is_loopback_v4(const std::string& text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(text, ec);
  return !ec && is_loopback_address(address);
}

// Any spelling, without a zone: the networking library takes a zone ("%lo") and drops it
// unless the address is link-local.
bool is_loopback_v6(const std::string& text) {
  if (text.find('%') != std::string::npos) return false;
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v6(text, ec);
  return !ec && is_loopback_address(address);
}

// The first value of the header `name` that `passes` turns down.
std::optional<std::string_view> first_refused(const Request& req, std::string_view name,
                                              bool (*passes)(std::string_view)) {
  for (const auto& [header, value] : req.headers) {
    if (header == name && !passes(value)) return std::string_view(value);
  }
  return std::nullopt;
}

// The first host the request names that is not this machine.
std::optional<std::string_view> foreign_host(const Request& req) {
  if (req.authority) {
    if (is_loopback_authority(*req.authority)) return std::nullopt;
    return std::string_view(*req.authority);
  }
  return first_refused(req, "host", is_loopback_authority);
}

// The first Origin the request carries that is not this machine's own.
std::optional<std::string_view> foreign_origin(const Request& req) {
  return first_refused(req, "origin", is_local_origin);
}

// A scheme as URLs write it: a letter, then letters, digits, "+", "-" and ".".
bool is_scheme(std::string_view text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto rest = [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
  return !text.empty() && letter(text.front()) && std::all_of(text.begin() + 1, text.end(), rest);
}

asio::awaitable<Response> refuse(std::string_view why) { co_return Response::text(403, std::string(why)); }

}  // namespace

bool is_loopback_address(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  auto v6 = address.to_v6();
  return v6.is_loopback() || (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback());
}

bool is_loopback_authority(std::string_view authority) {
  // The address parsers read up to a NUL; what follows it must not go unseen.
  if (authority.find('\0') != std::string_view::npos) return false;
  auto host = host_of(authority);
  if (!host) return false;
  if (host->bracketed) return is_loopback_v6(std::string(host->text));
  std::string_view name = host->text;
  if (name.ends_with('.')) name.remove_suffix(1);
  return is_localhost(name) || is_loopback_v4(std::string(name));
}

bool is_local_origin(std::string_view origin) {
  if (origin.find('\0') != std::string_view::npos) return false;
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || !is_scheme(origin.substr(0, sep))) return false;
  std::string scheme = quarn_base::ascii_lower(origin.substr(0, sep));
  std::string_view authority = origin.substr(sep + 3);
  if (authority.find_first_of("/?#") != std::string_view::npos) return false;
  if (scheme == "http" || scheme == "https") return is_loopback_authority(authority);
  // A page loaded from a file has no host.
  return !authority.empty() || scheme == "file";
}

Handler loopback_only(Handler handler) {
  // Not a coroutine itself: a request that passes costs no frame of its own, and what it
  // gets is the inner handler's own awaitable, with that handler's lifetime rules.
  return [handler = std::move(handler)](Request req) -> asio::awaitable<Response> {
    namespace log = quarn_base::log;
    if (auto host = foreign_host(req)) {
      log::debug("quarn_daemon", "refused a request addressed to another host", {log::text("host", *host)});
      return refuse(kForeignHostRefusal);
    }
    if (auto origin = foreign_origin(req)) {
      log::debug("quarn_daemon", "refused a request from another origin", {log::text("origin", *origin)});
      return refuse(kForeignOriginRefusal);
    }
    return handler(std::move(req));
  };
}

}  // namespace quarn_daemon::http
