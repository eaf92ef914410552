/*
 * Exercises quarn_download's download and fetch_to_memory against a local HttpTestServer. Its
 * answers can hold headers, pause, stop, cut bodies short, redirect, mishandle Range or use TLS.
 * Every fetch runs its coroutine to completion through run_async. The fixture supplies a fixed
 * payload, its SHA-256, and the destination with its .partial sibling. Assertions inspect the
 * returned path or DownloadError, the bytes left in dest and partial, the Range header of every
 * request the server saw, and the WARN lines captured during the call.
 */
#include "download/download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download/hash.hpp"
#include "download/transfer.hpp"
#include "support/async_run.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn_download::DownloadError;
using quarn_download::DownloadOptions;
using quarn_download::DownloadTarget;
using quarn_test_support::HttpRequest;
using quarn_test_support::HttpResponse;
using quarn_test_support::HttpTestServer;
using quarn_test_support::LogCapture;
using quarn_test_support::RangeMode;
using quarn_test_support::read_text;
using quarn_test_support::TempDir;
using quarn_test_support::write_text;
using testing::ElementsAre;

// Sets only the status; every other HttpResponse field keeps its default.
HttpResponse status_only(int status) {
  HttpResponse response;
  response.status = status;
  return response;
}
// hold_headers keeps the server from sending headers. on_hold is the callback the cancellation
// test uses to cancel its token during that hold.
HttpResponse held_headers(std::function<void()> on_hold = {}) {
  HttpResponse response;
  response.hold_headers = true;
  response.on_hold = std::move(on_hold);
  return response;
}
using testing::HasSubstr;
using Kind = DownloadError::Kind;

// Backoff grows by 1ms per attempt number: attempt 1 waits 1ms and attempt 2 waits 2ms. This is
// why backoff_ms in each retry warning equals its attempt number.
std::chrono::nanoseconds millisecond_backoff(std::uint32_t attempt) { return 1ms * attempt; }
// An hour-long wait that only cancellation can end within the test.
std::chrono::nanoseconds hour_backoff(std::uint32_t) { return 1h; }

// Deterministic bytes, so a wrong offset or a lost chunk changes the digest. Byte i is (i*131 +
// i/7) & 0xff; for example i=7 gives 917+1 = 918, and 918 & 0xff = 150.
std::string payload(size_t n = 200'000) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Stall limits. A short one is only ever met by a server that really holds, where it must
// fire; every other limit must not fire, and also bounds how long a busy machine may take to
// connect, answer and hand over a chunk, so it is far beyond any scheduling delay.
constexpr auto kHeldStall = 250ms;
constexpr auto kPatientStall = 5s;

// Hashes through the same sha256_file the download uses, via a temporary file that is removed
// again. The dereference assumes hashing succeeded.
std::string sha256_of(const std::string& bytes, const TempDir& dir) {
  auto path = dir.path() / "hash-input";
  write_text(path, bytes);
  auto digest = quarn_download::hash::sha256_file(path);
  fs::remove(path);
  return *digest;
}

// No stall fires under these options: tests of stalls set their own limit.
DownloadOptions fast_options(std::uint32_t attempts = 3) {
  DownloadOptions options;
  options.stall = 30s;
  options.backoff = &millisecond_backoff;
  // max_retries counts total attempts. Three means three requests, and 0 still makes one request,
  // as RetriesNetworkFailuresWithWarnings shows.
  options.max_retries = attempts;
  // One clean re-download after a digest mismatch, unless a test sets its own count.
  options.hash_mismatch_retries = 1;
  return options;
}

std::expected<fs::path, DownloadError> fetch(DownloadTarget target, DownloadOptions options) {
  return quarn_test_support::run_async(quarn_download::download(std::move(target), std::move(options)));
}

// One entry per request in arrival order, with nullopt where no Range header was sent.
std::vector<std::optional<std::string>> ranges(const HttpTestServer& server) {
  std::vector<std::optional<std::string>> out;
  for (const auto& r : server.requests()) out.push_back(r.header("Range"));
  return out;
}

// Members initialise in declaration order, which matters here: digest needs body and dir, and
// partial needs dest.
struct Fixture : testing::Test {
  TempDir dir;
  std::string body = payload();
  std::string digest = sha256_of(body, dir);
  fs::path dest = dir.path() / "dl" / "engine.tar.gz";
  // partial_path_for appends .partial to the whole file name, giving engine.tar.gz.partial.
  fs::path partial = quarn_download::partial_path_for(dest);
  DownloadTarget target(const HttpTestServer& server, std::string path = "/file") const {
    return {server.url(path), digest, dest};
  }
};

TEST(DownloadText, ErrorsAndDurationsReadAsCallersShowThem) {
  // Each message starts from its kind's prefix. retries_exhausted wraps the last network text
  // together with the attempt count.
  EXPECT_EQ(DownloadError::make_network("HTTP 503").message(), "network error: HTTP 503");
  EXPECT_EQ(DownloadError::hash_mismatch("AB", "ab").message(), "SHA-256 mismatch: expected AB, got ab");
  EXPECT_EQ(DownloadError::cancelled().message(), "download cancelled");
  EXPECT_EQ(DownloadError::retries_exhausted(3, "HTTP 503").message(), "retries exhausted after 3 attempt(s): HTTP 503");
  EXPECT_EQ(DownloadError::make_io({0, "not a regular file"}).message(), "I/O error: not a regular file");

  // compact_duration uses the largest unit that is not above the value and drops trailing zeros.
  // 1500ms prints as 1.5s, 250ms stays in ms, and 1s+1ns keeps all nine fractional digits.
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{30s, "30s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {1s + 1ns, "1.000000001s"},
               {12us, "12µs"}, {7ns, "7ns"},   {0ns, "0ns"}};
  for (const auto& c : cases) EXPECT_EQ(quarn_download::compact_duration(c.d), c.text);

  EXPECT_EQ(quarn_download::partial_path_for("/a/x.tar.gz"), fs::path("/a/x.tar.gz.partial"));
  // describe_send_error joins the message and each cause in the chain with ": ".
  EXPECT_EQ(quarn_download::describe_send_error({"error following redirect", {"a", "b"}}),
            "error following redirect: a: b");
}

TEST(DownloadRedirectPolicy, LimitDowngradeAndSchemes) {
  using quarn_download::detail::refuse_redirect;
  // Ten entries are the start URL plus nine followed redirects, so the next one is the tenth and
  // still allowed. With eleven entries the next is refused.
  std::vector<std::string> visited{"http://a/0"};
  for (int i = 1; i < 10; ++i) visited.push_back("http://a/" + std::to_string(i));
  EXPECT_EQ(refuse_redirect(visited, "http://a/next"), std::nullopt);  // the 10th redirect
  visited.push_back("http://a/10");
  EXPECT_EQ(refuse_redirect(visited, "http://a/next"), "too many redirects");  // the 11th
  // Only https to http is refused. Scheme comparison ignores case, an upgrade passes, and any
  // non-http scheme is refused with its name quoted.
  EXPECT_EQ(refuse_redirect({"https://a/"}, "http://b/"), "refusing https to http redirect downgrade");
  EXPECT_EQ(refuse_redirect({"https://a/"}, "HTTPS://b/"), std::nullopt);
  EXPECT_EQ(refuse_redirect({"http://a/"}, "https://b/"), std::nullopt);
  EXPECT_EQ(refuse_redirect({"http://a/"}, "file:///etc/passwd"), "refusing redirect to a \"file\" URL");
}

TEST(DownloadHash, DigestOfFileAndCaseInsensitiveMatch) {
  TempDir dir;
  write_text(dir.path() / "abc", "abc");
  // The expected value is the SHA-256 of the three bytes "abc". digest_matches ignores letter case
  // but not length, and a missing file yields no value.
  EXPECT_EQ(*quarn_download::hash::sha256_file(dir.path() / "abc"),
            "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  EXPECT_TRUE(quarn_download::hash::digest_matches("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
                                                   "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212"));
  EXPECT_FALSE(quarn_download::hash::digest_matches("ba78", "ba7816"));
  EXPECT_FALSE(quarn_download::hash::sha256_file(dir.path() / "missing").has_value());
}

using DownloadTest = Fixture;

// A partial file is resumed however the server treats the Range: appended to after a 206,
// replaced after a 200, and a 206 from the wrong place is caught by the digest and fetched
// again from byte 0.
TEST_F(DownloadTest, ResumesFromPartialFileUnderEveryRangeBehaviour) {
  // mismatch_warnings counts digest retries. Only a 206 served from the wrong offset produces
  // bytes that fail the check, which forces one clean request without Range.
  struct Case {
    RangeMode mode;
    std::vector<std::optional<std::string>> ranges;
    size_t mismatch_warnings;
  } cases[] = {
      {RangeMode::Honour, {"bytes=1000-"}, 0},
      {RangeMode::Ignore, {"bytes=1000-"}, 0},
      {RangeMode::WrongOffset, {"bytes=1000-", std::nullopt}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // Each case starts from a fresh directory whose partial holds the first 1000 bytes, hence
    // bytes=1000- on every first request.
    fs::remove_all(dest.parent_path());
    write_text(partial, body.substr(0, 1000));
    HttpTestServer server([&](const HttpRequest& r) { return serve_bytes(r, body, c.mode); });
    LogCapture log;
    auto result = fetch(target(server), fast_options());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, dest);
    EXPECT_TRUE(read_text(dest) == body);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(ranges(server), c.ranges);
    EXPECT_EQ(log.matching("SHA-256 mismatch — retrying once").size(), c.mismatch_warnings);
  }
}

TEST_F(DownloadTest, RangeNotSatisfiableRemovesPartialFile) {
  HttpTestServer server([&](const HttpRequest& r) { return serve_bytes(r, body); });
  // With a second attempt the whole file comes from byte 0.
  write_text(partial, body + "extra");
  auto result = fetch(target(server), fast_options(2));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(read_text(dest) == body);
  EXPECT_THAT(ranges(server), ElementsAre(std::optional<std::string>("bytes=200005-"), std::nullopt));

  // With one attempt the 416 is the last word, and the partial file is gone.
  fs::remove(dest);
  write_text(partial, body + "extra");
  result = fetch(target(server), fast_options(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::RetriesExhausted);
  EXPECT_EQ(result.error().message(), "retries exhausted after 1 attempt(s): HTTP 416 range not satisfiable");
  // The partial is removed even when no attempt is left after the 416.
  EXPECT_FALSE(fs::exists(partial));
}

TEST_F(DownloadTest, RetriesNetworkFailuresWithWarnings) {
  struct Case {
    std::uint32_t max_retries;
    size_t requests;
    const char* text;
  } cases[] = {{3, 3, "retries exhausted after 3 attempt(s): HTTP 503"},
               {0, 1, "retries exhausted after 1 attempt(s): HTTP 503"}};
  for (const auto& c : cases) {
    HttpTestServer server([](const HttpRequest&) { return status_only(503); });
    LogCapture log;
    auto result = fetch(target(server), fast_options(c.max_retries));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::RetriesExhausted);
    EXPECT_EQ(result.error().attempts, c.requests);
    EXPECT_EQ(result.error().message(), c.text);
    EXPECT_EQ(server.requests().size(), c.requests);
    auto warnings = log.matching("transient download failure — retrying");
    ASSERT_EQ(warnings.size(), c.requests - 1);
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_THAT(warnings[i], HasSubstr(" WARN quarn_download::download: "));
      // Attempts in the warning count from 1, and backoff_ms is millisecond_backoff of that
      // attempt, so it equals the attempt number.
      EXPECT_THAT(warnings[i], HasSubstr(fmt::format("attempt={} max_retries={} backoff_ms={} error=HTTP 503", i + 1,
                                                     c.max_retries, i + 1)));
    }
  }
  // A 503 followed by a good answer succeeds on the second attempt.
  std::atomic<int> calls{0};
  HttpTestServer flaky([&](const HttpRequest& r) {
    // The first request gets a 503 and every later one gets the real body.
    return calls++ == 0 ? status_only(503) : serve_bytes(r, body);
  });
  auto result = fetch(target(flaky), fast_options());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(read_text(dest) == body);
}

TEST_F(DownloadTest, StallsAndCutBodiesKeepWhatArrived) {
  auto options = fast_options(1);
  {
    // The short limit: a server that never sends headers must hit it and report the header-phase
    // stall text.
    options.stall = kHeldStall;
    HttpTestServer server([](const HttpRequest&) { return held_headers(); });
    auto result = fetch(target(server), options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "retries exhausted after 1 attempt(s): stall: no response headers received within 250ms");
  }
  // From here on the headers must come in time: the stall is only for the body.
  options.stall = kPatientStall;
  {
    HttpTestServer server([&](const HttpRequest& r) {
      auto response = serve_bytes(r, body);
      // The server sends 5000 body bytes and then holds. The body stall fires, and those bytes
      // stay in the partial file.
      response.hold_after = 5000;
      return response;
    });
    auto result = fetch(target(server), options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().network, "stall: no data received for 5s");
    EXPECT_TRUE(read_text(partial) == body.substr(0, 5000));
  }
  {
    // Waits shorter than the stall, before the headers and between chunks, are no stall
    // however long the whole transfer takes: here it takes longer than the stall.
    HttpTestServer server([&](const HttpRequest& r) {
      auto response = serve_bytes(r, body);
      // One 1s wait before the headers plus six 1s pauses after byte 30000 come to about 7s in
      // all, above the 5s limit. No single wait exceeds 1s.
      response.header_delay = 1s;
      response.pause_after = 30'000;
      response.pause = 1s;
      response.pauses = 6;
      return response;
    });
    fs::remove(partial);
    auto result = fetch(target(server), options);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(read_text(dest) == body);
  }
  {
    // A body cut short keeps its bytes, and the next download resumes after them.
    fs::remove(partial);
    std::atomic<int> calls{0};
    HttpTestServer server([&](const HttpRequest& r) {
      auto response = serve_bytes(r, body);
      // Only the first request is cut, at 7000 bytes. The second fetch asks for bytes=7000- and
      // completes the file.
      if (calls++ == 0) response.cut_after = 7000;
      return response;
    });
    auto result = fetch(target(server), options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::RetriesExhausted);
    EXPECT_FALSE(result.error().network.empty());
    EXPECT_TRUE(read_text(partial) == body.substr(0, 7000));
    result = fetch(target(server), options);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(read_text(dest) == body);
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=7000-");
  }
}

TEST_F(DownloadTest, RefusedConnectionCarriesTheClientsCause) {
  int port;
  {
    // The server is destroyed at the end of this block, so nothing listens on its port when the
    // fetch connects.
    HttpTestServer closed([](const HttpRequest&) { return status_only(200); });
    port = closed.port();
  }
  auto result = fetch({"http://127.0.0.1:" + std::to_string(port) + "/x", digest, dest}, fast_options(1));
  ASSERT_FALSE(result.has_value());
  // "onnect" matches the client's connect error in either capitalisation, and ": " shows a cause
  // was appended to it.
  EXPECT_THAT(result.error().network, HasSubstr("onnect"));
  EXPECT_THAT(result.error().network, HasSubstr(": "));

  // A non-http scheme fails with its reason in the network field.
  result = fetch({"ftp://127.0.0.1/x", digest, dest}, fast_options(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().network, HasSubstr("is not an http or https URL"));
}

TEST_F(DownloadTest, RedirectChainsCarryTheRangeAndStopAtTheLimit) {
  HttpTestServer server([&](const HttpRequest& r) {
    if (r.target.starts_with("/hop/")) {
      // /hop/N redirects to /hop/N-1, using 302 for odd N and 307 for even N, until /hop/0 serves
      // the body. /hop/10 is therefore ten redirects, the most allowed.
      int left = std::stoi(r.target.substr(5));
      return left == 0 ? serve_bytes(r, body) : quarn_test_support::redirect_to("/hop/" + std::to_string(left - 1),
                                                                               left % 2 ? 302 : 307);
    }
    return status_only(404);
  });
  write_text(partial, body.substr(0, 10));
  auto result = fetch(target(server, "/hop/10"), fast_options(1));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(read_text(dest) == body);
  ASSERT_EQ(server.requests().size(), 11u);
  // Every request, redirects included, carries bytes=10- from the 10-byte partial.
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("Range"), "bytes=10-") << r.target;

  result = fetch(target(server, "/hop/11"), fast_options(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().network, "error following redirect: too many redirects");
  // /hop/11 makes eleven requests, hop 11 down to hop 1. The redirect to /hop/0 is then refused,
  // giving 11 + 11 = 22.
  EXPECT_EQ(server.requests().size(), 22u);  // the 11th redirect is never requested
}

TEST_F(DownloadTest, HttpsWorksWithTrustedCertificateAndRefusesDowngrade) {
  HttpTestServer plain([&](const HttpRequest& r) { return serve_bytes(r, body); });
  HttpTestServer tls(
      [&](const HttpRequest& r) {
        if (r.target == "/down") return quarn_test_support::redirect_to(plain.url("/file"));
        return serve_bytes(r, body);
      },
      HttpTestServer::Tls::On);
  auto options = fast_options(1);
  // Trusting the test server's own certificate lets the client verify it. plain.url is http, so
  // /down is an https-to-http redirect.
  options.trusted_ca_pem = tls.certificate_pem();

  auto result = fetch(target(tls, "/file"), options);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(read_text(dest) == body);

  fs::remove(dest);
  result = fetch(target(tls, "/down"), options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().network, "error following redirect: refusing https to http redirect downgrade");
  // The downgrade is refused before the plain server is contacted.
  EXPECT_TRUE(plain.requests().empty());

  // Without the certificate the system's roots do not know the server.
  result = fetch(target(tls, "/file"), fast_options(1));
  ASSERT_FALSE(result.has_value());
  // The failed verification ends in RetriesExhausted after the single attempt.
  EXPECT_EQ(result.error().kind, Kind::RetriesExhausted);
}

TEST_F(DownloadTest, DigestMismatchRedownloadsOnceFromScratch) {
  std::string wrong = payload(1000);
  struct Case {
    int bad_answers;
    std::uint8_t retries;
    bool ok;
    size_t requests;
    size_t warnings;
  } cases[] = {{1, 1, true, 2, 1}, {2, 1, false, 2, 1}, {1, 0, false, 1, 0}};
  for (const auto& c : cases) {
    write_text(dest, "old");
    std::atomic<int> calls{0};
    HttpTestServer server([&](const HttpRequest& r) {
      return calls++ < c.bad_answers ? serve_bytes(r, wrong) : serve_bytes(r, body);
    });
    LogCapture log;
    auto options = fast_options();
    options.hash_mismatch_retries = c.retries;
    auto upper = target(server);
    // Upper-casing the expected digest checks that the comparison ignores case.
    std::transform(upper.sha256.begin(), upper.sha256.end(), upper.sha256.begin(), ::toupper);
    auto result = fetch(upper, options);
    EXPECT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(server.requests().size(), c.requests);
    auto warnings = log.matching("SHA-256 mismatch — retrying once from a clean full re-download (may be transient "
                                 "corruption in transit rather than a bad source)");
    ASSERT_EQ(warnings.size(), c.warnings);
    if (c.warnings) {
      EXPECT_THAT(warnings[0], HasSubstr("expected=" + upper.sha256 + " actual=" + sha256_of(wrong, dir)));
    }
    // A re-download after a mismatch starts from byte 0, so no request carries Range, and the
    // partial is gone either way.
    for (const auto& r : server.requests()) EXPECT_EQ(r.header("Range"), std::nullopt);
    EXPECT_FALSE(fs::exists(partial));
    if (c.ok) {
      EXPECT_TRUE(read_text(dest) == body);
    } else {
      EXPECT_EQ(result.error().kind, Kind::HashMismatch);
      EXPECT_EQ(result.error().expected, upper.sha256);
      EXPECT_EQ(read_text(dest), "old");  // replaced only by a file that matched
    }
  }
}

TEST_F(DownloadTest, CancellationAtEveryWaitRemovesThePartialFile) {
  // The four places a download can wait: before any request, while headers are held, between body
  // chunks, and in the backoff sleep.
  enum class Where { BeforeCall, Headers, BetweenChunks, Backoff };
  for (auto where : {Where::BeforeCall, Where::Headers, Where::BetweenChunks, Where::Backoff}) {
    SCOPED_TRACE(static_cast<int>(where));
    quarn_base::CancelToken token;
    // Every case starts with a partial file, so its removal on cancel can be checked.
    write_text(partial, body.substr(0, 100));
    HttpTestServer server([&](const HttpRequest& r) {
      switch (where) {
        case Where::Headers:
          return held_headers([&] { token.cancel(); });
        case Where::BetweenChunks: {
          auto response = serve_bytes(r, body);
          response.hold_after = 3000;
          response.on_hold = [&] { token.cancel(); };
          return response;
        }
        default:
          // BeforeCall and Backoff both answer 503. BeforeCall never reaches the server, while
          // Backoff gets one failure and then waits.
          return status_only(503);
      }
    });
    if (where == Where::BeforeCall) token.cancel();
    // The backoff of an hour ends at once when the retry warning cancels the token.
    LogCapture log([&](std::string_view line) {
      if (where == Where::Backoff && line.find("transient download failure") != std::string_view::npos) token.cancel();
    });
    auto options = fast_options();
    // With an hour's stall and backoff, only cancellation can end these waits within the test.
    options.stall = 1h;
    options.backoff = &hour_backoff;
    options.cancel = token;
    auto result = fetch(target(server), options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::Cancelled);
    EXPECT_FALSE(fs::exists(partial));
    // A token cancelled before the call stops it before any request; every other case sends
    // exactly one request.
    EXPECT_EQ(server.requests().size(), where == Where::BeforeCall ? 0u : 1u);
  }
}

TEST_F(DownloadTest, PartialFileIsNeverFollowedThroughALink) {
  HttpTestServer server([&](const HttpRequest& r) { return serve_bytes(r, body); });
  auto victim = dir.path() / "victim";
  write_text(victim, "keep");
  fs::create_directories(partial.parent_path());
  // partial is a symlink to a file outside the download. It must be refused as not a regular file,
  // with the target's text left intact.
  fs::create_symlink(victim, partial);
  auto result = fetch(target(server), fast_options(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "I/O error: not a regular file");
  EXPECT_EQ(read_text(victim), "keep");
  // The link was not taken for resume data either.
  EXPECT_EQ(server.requests().front().header("Range"), std::nullopt);
}

}  // namespace

namespace {

// Runs fetch_to_memory to completion. cap is the largest body size, in bytes, that is accepted.
std::expected<std::string, DownloadError> fetch_small(std::string url, DownloadOptions options, std::uint64_t cap) {
  return quarn_test_support::run_async(quarn_download::fetch_to_memory(std::move(url), std::move(options), cap));
}

TEST(FetchToMemory, SmallDocumentsUnderTheDownloadRules) {
  const std::string doc = R"({"pinnedVersion":"b1"})";
  HttpTestServer plain([&](const HttpRequest& r) {
    if (r.target == "/doc") return serve_bytes(r, doc);
    if (r.target == "/moved") return quarn_test_support::redirect_to("/doc", 301);
    if (r.target == "/elsewhere") return quarn_test_support::redirect_to("file:///etc/passwd");
    if (r.target == "/silent") return held_headers();
    if (r.target == "/gap") {
      HttpResponse response = serve_bytes(r, doc);
      // Three bytes and then silence, to reach the body stall.
      response.hold_after = 3;
      return response;
    }
    return status_only(404);
  });
  HttpTestServer tls(
      [&](const HttpRequest&) { return quarn_test_support::redirect_to(plain.url("/doc")); },
      HttpTestServer::Tls::On);
  // Three attempts are allowed, yet each failing case makes one request and reports Kind::Network,
  // as the final request count confirms.
  auto options = fast_options(3);
  // Only the two servers that hold meet it: every other answer comes well within it.
  options.stall = kPatientStall;
  options.trusted_ca_pem = tls.certificate_pem();

  EXPECT_EQ(fetch_small(plain.url("/doc"), options, 1024), doc);
  EXPECT_EQ(fetch_small(plain.url("/moved"), options, 1024), doc);
  EXPECT_EQ(fetch_small(plain.url("/doc"), options, doc.size()), doc) << "a body of exactly the cap fits";
  struct Case {
    std::string url;
    std::uint64_t cap;
    std::string network;
  } cases[] = {
      {plain.url("/missing"), 1024, "HTTP 404"},
      {plain.url("/doc"), doc.size() - 1, fmt::format("response body is larger than {} bytes", doc.size() - 1)},
      {plain.url("/elsewhere"), 1024, R"(error following redirect: refusing redirect to a "file" URL)"},
      {tls.url("/down"), 1024, "error following redirect: refusing https to http redirect downgrade"},
      {plain.url("/silent"), 1024, "stall: no response headers received within 5s"},
      {plain.url("/gap"), 1024, "stall: no data received for 5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = fetch_small(c.url, options, c.cap);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::Network);
    EXPECT_EQ(result.error().network, c.network);
  }
  // Nine requests: /doc, /moved and its /doc, the exact-cap /doc, then one each for /missing, the
  // short cap, /elsewhere, /silent and /gap.
  EXPECT_EQ(plain.requests().size(), 9u) << "one attempt each, the downgrade never reaches the plain server";
}

}  // namespace
