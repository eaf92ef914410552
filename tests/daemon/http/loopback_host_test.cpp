// Which hosts a loopback-only server answers, and what it does with the others.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "daemon/http/loopback_host.hpp"
#include "support/async_run.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn_daemon::http;

// Loopback names, 127.x.y.z, ::1 and its IPv4-mapped forms pass, with a trailing dot or empty port
// allowed. Look-alike names, other addresses, loose IPv4 spellings, zone suffixes, misplaced
// brackets, bad ports and spaces fail.
TEST(LoopbackHost, Authorities) {
  struct Case {
    const char* authority;
    bool here;
  };
  // Static, so the table is built once.
  static const std::vector<Case> cases = {
      {"localhost", true},
      {"localhost:5415", true},
      {"LOCALHOST", true},
      {"LocalHost:80", true},
      {"localhost.", true},
      {"localhost.:5415", true},
      {"localhost:", true},
      {"127.0.0.1", true},
      {"127.0.0.1:5415", true},
      {"127.0.0.2", true},
      {"127.255.255.254:1", true},
      {"127.0.0.1.", true},
      {"[::1]", true},
      {"[::1]:5415", true},
      {"[::1]:", true},
      {"[0:0:0:0:0:0:0:1]:5415", true},
      {"[::ffff:127.0.0.1]:5415", true},
      {"[::ffff:7f00:2]", true},
      {"[::FFFF:7F00:1]", true},
      // Other names, and names that only contain or resemble a loopback name.
      {"attacker.example", false},
      {"attacker.example:5415", false},
      {"localhost.attacker.example", false},
      {"localhost.attacker.example:5415", false},
      {"127.0.0.1.attacker.example", false},
      {"attacker-localhost", false},
      {"localhostx", false},
      {"localhost..", false},
      {"xn--localhost", false},
      // Other addresses, and spellings of loopback that only some parsers accept.
      {"0.0.0.0", false},
      {"0.0.0.0:5415", false},
      {"192.168.1.10", false},
      {"128.0.0.1", false},
      {"[::]", false},
      {"[::2]", false},
      {"[::127.0.0.1]", false},
      {"[::ffff:10.0.0.1]", false},
      {"[::1%lo]", false},
      {"[::1%251]", false},
      {"127.1", false},
      {"2130706433", false},
      {"0x7f.0.0.1", false},
      {"127.000.000.001", false},
      {"[127.0.0.1]", false},
      {"[localhost]", false},
      // Empty or malformed.
      {"", false},
      {":5415", false},
      {".", false},
      {"[]:5415", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]5415", false},
      {"[::1].", false},
      {"localhost:54a", false},
      {"localhost:5415:1", false},
      {"localhost ", false},
      {" localhost", false},
      {"user@localhost", false},
  };
  // The quotes make a leading or trailing space visible when a case fails.
  for (const auto& c : cases) EXPECT_EQ(is_loopback_authority(c.authority), c.here) << '"' << c.authority << '"';
  // A NUL ends the text for the address parsers, not for the check.
  using namespace std::string_view_literals;
  // The sv literals keep the bytes after the NUL, which a const char* would drop. Each text looks
  // loopback up to the NUL and must still be refused.
  for (auto hidden : {"127.0.0.1\0.attacker.example"sv, "[::1\0x]"sv, "localhost\0"sv}) {
    // The size identifies the failing case, as printed text would stop at the NUL.
    EXPECT_FALSE(is_loopback_authority(hidden)) << hidden.size();
  }
}

// Wraps a counting handler in loopback_hosts_only, so calls shows whether a request got past the
// host check.
struct Guarded {
  std::atomic<int> calls{0};
  // The captured this stays valid because the atomic member makes Guarded neither copyable nor
  // movable.
  Handler handler = loopback_hosts_only([this](Request) -> asio::awaitable<Response> {
    ++calls;
    co_return Response::text(200, "served");
  });

  Response ask(Request req) { return quarn_test_support::run_async(handler(std::move(req))); }
};

// Each string becomes its own Host header, in order, so duplicates can be tested. std::nullopt
// means no authority, unlike an empty one.
Request with_hosts(std::vector<std::string> hosts, std::optional<std::string> authority = std::nullopt) {
  Request req;
  req.method = "GET";
  req.target = "/status";
  for (auto& h : hosts) req.headers.emplace_back("host", std::move(h));
  req.authority = std::move(authority);
  return req;
}

// A refused request gets 403 with kForeignHostRefusal as its body and never reaches the handler. A
// served one gets the handler's 200 and exactly one call.
TEST(LoopbackHost, ForeignHostsAreRefusedBeforeTheHandler) {
  struct Case {
    const char* name;
    Request request;
    bool served;
  };
  // A missing Host passes, but an empty or foreign one is refused, as is a foreign second Host. An
  // authority, when present, is checked instead of Host, so a loopback authority outweighs a
  // foreign Host.
  const std::vector<Case> cases = {
      {"no host at all", with_hosts({}), true},
      {"a loopback host", with_hosts({"127.0.0.1:5415"}), true},
      {"another host", with_hosts({"attacker.example:5415"}), false},
      {"an empty host", with_hosts({""}), false},
      {"a second host that is another", with_hosts({"localhost", "attacker.example"}), false},
      {"the authority wins over a host", with_hosts({"attacker.example"}, "localhost:5415"), true},
      {"a foreign authority", with_hosts({"localhost"}, "attacker.example"), false},
      {"an empty authority", with_hosts({}, ""), false},
  };
  for (const auto& c : cases) {
    // A fresh Guarded per case, so calls starts at zero.
    Guarded g;
    auto res = g.ask(c.request);
    EXPECT_EQ(res.status, c.served ? 200u : 403u) << c.name;
    EXPECT_EQ(res.body, c.served ? "served" : std::string(kForeignHostRefusal)) << c.name;
    EXPECT_EQ(g.calls.load(), c.served ? 1 : 0) << c.name;
  }
}

// A refusal is logged only at debug level, with the host quoted and its quote and newline escaped.
TEST(LoopbackHost, ARefusalIsLoggedAtDebugWithTheHostQuoted) {
  // The quote and newline test that the logged value cannot close its field or break the line.
  const std::string host = "evil\"\n.example";
  {
    // A capture with default settings must record nothing for the refusal.
    quarn_test_support::LogCapture info_only;
    Guarded().ask(with_hosts({host}));
    EXPECT_TRUE(info_only.lines().empty());
  }
  // A debug-level capture for a second request, made after the first capture has ended.
  quarn_test_support::LogCapture debug({}, *quarn_base::log::Filter::parse("debug"));
  Guarded().ask(with_hosts({host}));
  auto lines = debug.matching("refused a request addressed to another host");
  // Exactly one matching line for the one refused request.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(host="evil\"\n.example")"), std::string::npos) << lines[0];
}

}  // namespace
