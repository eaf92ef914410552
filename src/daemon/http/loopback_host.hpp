#pragma once
// Refusing requests addressed to another host, for a server that listens on loopback only.
//
// A web page can make its own name resolve to 127.0.0.1 and is then, in the user's browser,
// same-origin with whatever listens there: it could read every answer and send every request.
// The Host a browser sends is the page's name, and no page can change it, so a loopback-only
// server that serves only requests addressed to a loopback name or address is out of such a
// page's reach. Clients that send no host at all are not browsers and are served.

#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "daemon/http/message.hpp"

namespace quarn_daemon::http {

// The answer to a request addressed to another host. It names no host: the request's own text
// is not echoed back.
inline constexpr std::string_view kForeignHostRefusal =
    "Forbidden: this service answers only requests addressed to localhost or a loopback address";

// 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
bool is_loopback_address(const boost::asio::ip::address& address);

// Whether an authority ("host", "host:port", "[v6]" or "[v6]:port") names this machine:
// "localhost" (in any case), an IPv4 address in 127.0.0.0/8 written as four decimal numbers,
// or, in brackets, any spelling of ::1 or of an IPv4-mapped address in 127.0.0.0/8. One
// trailing dot of the name is ignored. An empty host, another name or address, or an
// authority that is not well formed does not.
bool is_loopback_authority(std::string_view authority);

// `handler` behind the host check: a request whose host (HTTP/2's ":authority", else every Host
// header) is not a loopback authority is answered 403 with `kForeignHostRefusal` before the
// handler sees it, and logged at DEBUG only.
Handler loopback_hosts_only(Handler handler);

}  // namespace quarn_daemon::http
