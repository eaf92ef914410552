// Which hosts and origins a loopback-only server answers, and what it does with the others.

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

#include "daemon/http/loopback_guard.hpp"
#include "support/async_run.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn_daemon::http;
using namespace std::string_view_literals;

// A text, and whether the check under test lets it through.
struct TextCase {
  // A C string ends at its first NUL, so texts that carry one go through the string_view list of
  // expect_each instead of this table.
  const char* text;
  bool passes;
};

// `check` over a table, then over texts that hide something behind a NUL: the address parsers
// stop at one, the check must not.
void expect_each(bool (*check)(std::string_view), const std::vector<TextCase>& cases,
                 std::initializer_list<std::string_view> hidden_behind_nul) {
  // The text is printed in quotes so that a leading or trailing space in a failing case shows.
  for (const auto& c : cases) EXPECT_EQ(check(c.text), c.passes) << '"' << c.text << '"';
  // Every hidden text must be refused. Its size is printed because output that stops at the NUL
  // would not tell the cases apart.
  for (auto hidden : hidden_behind_nul) EXPECT_FALSE(check(hidden)) << hidden.size();
}

// Loopback names and addresses pass. That covers any 127.x.y.z, ::1 and its IPv4-mapped forms, a
// trailing dot and an empty port. Look-alike names, other addresses, loose IPv4 spellings, zone
// suffixes, brackets around a non-IPv6 host, bad ports, spaces and user info all fail.
TEST(LoopbackGuard, Authorities) {
  // Static, so the table is built once for the test.
  static const std::vector<TextCase> cases = {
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
  // Each hidden text has a loopback-looking part before the NUL. A check that stopped reading
  // there would let it through.
  expect_each(is_loopback_authority, cases, {"127.0.0.1\0.attacker.example"sv, "[::1\0x]"sv, "localhost\0"sv});
}

TEST(LoopbackGuard, Origins) {
  static const std::vector<TextCase> cases = {
      // Pages this machine serves.
      {"http://localhost", true},
      {"http://localhost:5173", true},
      {"https://localhost:5173", true},
      {"HTTP://LocalHost:5173", true},
      {"hTtPs://127.0.0.1", true},
      {"http://127.0.0.1:5415", true},
      {"http://127.3.2.1:80", true},
      {"http://localhost.:5173", true},
      {"http://[::1]:5173", true},
      {"http://[::ffff:127.0.0.1]", true},
      // Application shells: no web page has these.
      {"tauri://localhost", true},
      {"app://main", true},
      {"vscode-webview://1a2b3c", true},
      {"chrome-extension://abcdefghijklmnop", true},
      {"x-app+v1.2://shell", true},
      {"file://", true},
      {"FILE://", true},
      // Other web origins, those that only contain or resemble a loopback name included.
      {"null", false},
      {"http://attacker.example", false},
      {"https://attacker.example:443", false},
      {"http://localhost.attacker.example", false},
      {"http://127.0.0.1.attacker.example", false},
      {"http://attacker.example/localhost", false},
      {"http://localhost@attacker.example", false},
      {"http://attacker.example#http://localhost", false},
      {"http://0.0.0.0:5415", false},
      {"http://192.168.1.10", false},
      {"http://127.1", false},
      {"http://[::]", false},
      {"ws://attacker.example", true},  // no browser gives a page another scheme's origin
      // Not well formed.
      {"", false},
      {"localhost", false},
      {"127.0.0.1:5415", false},
      {"//localhost", false},
      {"://localhost", false},
      {"http:localhost", false},
      {"http:/localhost", false},
      {"http://", false},
      {"https://", false},
      {"app://", false},
      {"http://localhost/", false},
      {"http://localhost:5173/app", false},
      {"http://localhost?x", false},
      {"http://localhost#x", false},
      {"tauri://localhost/", false},
      {"file:///home/user/page.html", false},
      {"1app://main", false},
      {"a pp://main", false},
      {" http://localhost", false},
      {"http://localhost ", false},
  };
  // As with authorities, each text looks local up to its NUL, or starts with one.
  expect_each(is_local_origin, cases,
              {"http://localhost\0.attacker.example"sv, "tauri://x\0"sv, "\0http://localhost"sv});
}

// Puts a counting handler behind loopback_only, so calls shows whether a request reached it or was
// refused first.
struct Guarded {
  std::atomic<int> calls{0};
  // The captured this stays valid because the atomic member makes Guarded neither copyable nor
  // movable.
  Handler handler = loopback_only([this](Request) -> asio::awaitable<Response> {
    ++calls;
    co_return Response::text(200, "served");
  });

  // Drives the guarded handler's coroutine to its result on the calling thread's behalf and hands
  // back the response.
  Response ask(Request req) { return quarn_test_support::run_async(handler(std::move(req))); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// std::nullopt means the request has no authority at all. The cases keep that apart from an empty
// authority, which is refused.
Request with_headers(Headers headers, std::optional<std::string> authority = std::nullopt) {
  Request req;
  req.method = "POST";
  req.target = "/engine/llm/start";
  req.headers = std::move(headers);
  req.authority = std::move(authority);
  return req;
}

// Each refusal is a 403 whose body tells host from origin, and the inner handler never runs for
// it.
TEST(LoopbackGuard, ForeignHostsAndOriginsAreRefusedBeforeTheHandler) {
  const std::string served = "served", host = std::string(kForeignHostRefusal),
                    origin = std::string(kForeignOriginRefusal);
  struct Case {
    const char* name;
    Request request;
    // A reference, because the loop compares its address with served's. A case expects 200 and one
    // call only if it names served itself; naming host or origin expects 403 and no call.
    const std::string& answer;
  };
  // Taken together, the rules are these. A missing Host passes, but an empty one is refused. Any
  // foreign Host among several is refused. An authority, when present, is checked in place of
  // Host. The origin is checked only after the host passes, so "null" with a foreign Host gets the
  // host refusal.
  const std::vector<Case> cases = {
      {"no host at all", with_headers({}), served},
      {"a loopback host", with_headers({{"host", "127.0.0.1:5415"}}), served},
      {"another host", with_headers({{"host", "attacker.example:5415"}}), host},
      {"an empty host", with_headers({{"host", ""}}), host},
      {"a second host that is another", with_headers({{"host", "localhost"}, {"host", "attacker.example"}}), host},
      {"the authority wins over a host", with_headers({{"host", "attacker.example"}}, "localhost:5415"), served},
      {"a foreign authority", with_headers({{"host", "localhost"}}, "attacker.example"), host},
      {"an empty authority", with_headers({}, ""), host},
      {"a local origin", with_headers({{"host", "localhost"}, {"origin", "http://localhost:5173"}}), served},
      {"an application's origin", with_headers({{"origin", "tauri://localhost"}}, "127.0.0.1"), served},
      {"another site's origin", with_headers({{"host", "localhost"}, {"origin", "http://attacker.example"}}), origin},
      {"the null origin", with_headers({{"origin", "null"}}, "127.0.0.1"), origin},
      {"an empty origin", with_headers({{"origin", ""}}), origin},
      {"a second origin that is another",
       with_headers({{"origin", "http://localhost"}, {"origin", "http://attacker.example"}}), origin},
      {"the host is checked first", with_headers({{"host", "attacker.example"}, {"origin", "null"}}), host},
  };
  for (const auto& c : cases) {
    // A fresh Guarded per case, so calls starts at zero each time.
    Guarded g;
    auto res = g.ask(c.request);
    // Refusals of either kind answer 403. The body then tells which check refused.
    EXPECT_EQ(res.status, &c.answer == &served ? 200u : 403u) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
    EXPECT_EQ(g.calls.load(), &c.answer == &served ? 1 : 0) << c.name;
  }
}

// A refusal is logged once, only at debug level, and the offending value appears in quotes with
// its quote and newline escaped.
TEST(LoopbackGuard, ARefusalIsLoggedAtDebugWithWhatItNamedQuoted) {
  struct Case {
    Headers headers;
    const char* message;
    const char* field;
  };
  // Each value holds a quote and a newline. The expected field shows them escaped, so the value
  // cannot end the log line or start a forged one.
  const Case cases[] = {
      {{{"host", "evil\"\n.example"}}, "refused a request addressed to another host", R"(host="evil\"\n.example")"},
      {{{"origin", "http://evil\"\n.example"}}, "refused a request from another origin",
       R"(origin="http://evil\"\n.example")"},
  };
  for (const auto& c : cases) {
    {
      // A capture with default settings must see nothing, as the refusal is below its level.
      quarn_test_support::LogCapture info_only;
      Guarded().ask(with_headers(c.headers));
      EXPECT_TRUE(info_only.lines().empty()) << c.message;
    }
    // A second capture with a debug filter, for a new request, since the first capture has ended.
    quarn_test_support::LogCapture debug({}, *quarn_base::log::Filter::parse("debug"));
    Guarded().ask(with_headers(c.headers));
    auto lines = debug.matching(c.message);
    // Exactly one matching line per refused request.
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_NE(lines[0].find(c.field), std::string::npos) << lines[0];
  }
}

}  // namespace
