#pragma once
// Keeping web pages out of a server that listens on loopback only.
//
// Two ways lead a web page to such a server through the user's browser:
// - The page makes its own name resolve to 127.0.0.1 and is then same-origin with whatever
//   listens there: it could read every answer and send every request. The Host a browser sends
//   is the page's name, and no page can change it, so serving only requests addressed to a
//   loopback name or address keeps such a page out. Clients that send no host at all are not
//   browsers and are served.
// - A page of any site sends a request to http://127.0.0.1:port. The browser hides the answer,
//   but the request still arrives and would be acted on. The browser names the page's origin in
//   an Origin header, which no page can change, on every POST and every cross-origin read, so
//   serving only requests whose origin is this machine's own keeps those out. Native clients send
//   no Origin and are served.

#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "daemon/http/message.hpp"

namespace quarn_daemon::http {

// The answers to a request addressed to another host, and to one sent by a page of another
// origin. Neither echoes the request's own text.
inline constexpr std::string_view kForeignHostRefusal =
    "Forbidden: this service answers only requests addressed to localhost or a loopback address";
inline constexpr std::string_view kForeignOriginRefusal =
    "Forbidden: this service answers no requests from pages of other web sites";

// 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
bool is_loopback_address(const boost::asio::ip::address& address);

// Whether an authority ("host", "host:port", "[v6]" or "[v6]:port") names this machine:
// "localhost" (in any case), an IPv4 address in 127.0.0.0/8 written as four decimal numbers,
// or, in brackets, any spelling of ::1 or of an IPv4-mapped address in 127.0.0.0/8. One
// trailing dot of the name is ignored. An empty host, another name or address, or an
// authority that is not well formed does not.
bool is_loopback_authority(std::string_view authority);

// Whether an Origin header names a page this machine itself serves, or an application on it:
// - "http://" or "https://" (the scheme in any case) and a loopback authority, and nothing after;
// - any other well-formed scheme, "://" and an authority without a path ("tauri://localhost",
//   "app://main"), or "file://": no web page has such an origin.
// Not "null", which any site can produce, nor other web origins, nor anything not well formed.
bool is_local_origin(std::string_view origin);

// `handler` behind both checks. A request whose host (HTTP/2's ":authority", else every Host
// header) is not a loopback authority is answered 403 with `kForeignHostRefusal`; one that has an
// Origin header that is not a local origin, with `kForeignOriginRefusal`. Either comes before the
// handler sees the request, and is logged at DEBUG only.
Handler loopback_only(Handler handler);

}  // namespace quarn_daemon::http
