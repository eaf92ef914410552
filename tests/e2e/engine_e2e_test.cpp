// The daemon driving a real engine process: the mock engine named by a selection's
// "customBinaryPath", so no engine executable needs resolving.

#include <atomic>
#include <csignal>
#include <fstream>
#include <optional>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "support/http_server.hpp"

namespace {

using e2e::Endpoint;
using e2e::request;
using e2e::RequestSpec;

const char* const kMockEngine = e2e::mock_engine();

class EngineE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kMockEngine == nullptr) GTEST_SKIP() << "the mock engine is not part of this build";
    engine_port_ = e2e::free_port();
    std::filesystem::create_directories(home_.path() / "config");
    nlohmann::json config = {
        {"llm",
         {{"type", "local-engine"},
          {"engineId", "llama-cpp"},
          {"modelId", "mock-model"},
          {"port", engine_port_},
          {"parameters", {{"customBinaryPath", kMockEngine}}}}},
        {"vlm", {{"type", "local-engine"}, {"engineId", "llama-cpp"}}}};
    std::ofstream(home_.path() / "config" / "active-inference.json") << config.dump(2);
    daemon_ = std::make_unique<e2e::Daemon>(
        e2e::LaunchOptions{{"--home", home_.path().string(), "--port", "0"}, {}, std::nullopt});
    auto json = daemon_->out().wait_for("{\"listening\":true");
    ASSERT_TRUE(json) << daemon_->err().all();
    at_.port = static_cast<uint16_t>(nlohmann::json::parse(*json)["port"].get<int>());
  }

  e2e::TempDir home_;
  uint16_t engine_port_ = 0;
  std::unique_ptr<e2e::Daemon> daemon_;
  Endpoint at_;
};

TEST_F(EngineE2e, EventStreamFollowsAStartAndAStop) {
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2" : "h1");
    e2e::EventStream events(at_, http2);
    ASSERT_TRUE(events.wait_open());
    EXPECT_EQ(request(at_, RequestSpec{"POST", "/engine/llm/start?origin=user", {}, {}, http2}).status, 202);
    ASSERT_TRUE(events.wait_for("\"kind\":\"ready\"")) << events.body() << daemon_->out().all();
    auto status = nlohmann::json::parse(request(at_, RequestSpec{"GET", "/status/llm", {}, {}, http2}).body);
    EXPECT_EQ(status["state"]["kind"], "ready");
    EXPECT_EQ(status["port"], engine_port_);

    EXPECT_EQ(request(at_, RequestSpec{"POST", "/engine/llm/stop", {}, {}, http2}).status, 202);
    ASSERT_TRUE(events.wait_for("\"idle\":true")) << events.body();
    EXPECT_FALSE(e2e::accepts_connections(engine_port_));

    // Every frame is one data line of a JSON object with sorted keys, then an empty line.
    std::string body = events.body();
    size_t at = 0;
    while (at < body.size()) {
      size_t end = body.find("\n\n", at);
      ASSERT_NE(end, std::string::npos) << body;
      std::string frame = body.substr(at, end - at);
      ASSERT_TRUE(frame.starts_with("data: ")) << frame;
      EXPECT_EQ(frame.find('\n'), std::string::npos) << frame;
      auto ordered = nlohmann::ordered_json::parse(frame.substr(6));
      EXPECT_EQ(ordered.dump(), nlohmann::json::parse(frame.substr(6)).dump()) << frame;
      at = end + 2;
    }
  }
  EXPECT_EQ(request(at_, RequestSpec{"GET", "/_ping", {}, {}, false}).status, 200);
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait_exit(), 0);
}

TEST_F(EngineE2e, SigtermStopsTheEngineWithAStreamOpen) {
  e2e::EventStream events(at_, false);
  ASSERT_TRUE(events.wait_open());
  EXPECT_EQ(request(at_, RequestSpec{"POST", "/engine/llm/start", {}, {}, false}).status, 202);
  ASSERT_TRUE(events.wait_for("\"kind\":\"ready\"")) << events.body() << daemon_->out().all();
  ASSERT_TRUE(e2e::accepts_connections(engine_port_));
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->err().all();
  EXPECT_TRUE(events.wait_ended());
  EXPECT_FALSE(e2e::accepts_connections(engine_port_));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "daemon.json"));
}

// A web page cannot start an engine: not by addressing the service by another name, nor by
// sending the request from another site.
TEST_F(EngineE2e, AStartFromAWebPageChangesNothing) {
  const std::string port = std::to_string(*at_.port);
  const std::vector<std::string> refused[] = {
      {"Host: attacker.example:" + port},
      {"Host: localhost.attacker.example:" + port},
      {"Origin: http://evil.test"},
      {"Origin: null"},
      {"Origin: http://localhost:" + port, "Origin: http://evil.test"},
  };
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2" : "h1");
    auto before = request(at_, RequestSpec{"GET", "/status/llm", {}, {}, http2}).body;
    for (const auto& headers : refused) {
      auto reply = request(at_, RequestSpec{"POST", "/engine/llm/start?origin=user", {}, headers, http2});
      EXPECT_EQ(reply.status, 403) << headers.back();
    }
    EXPECT_EQ(request(at_, RequestSpec{"GET", "/status/llm", {}, {}, http2}).body, before);
    EXPECT_FALSE(e2e::accepts_connections(engine_port_));
  }
  // The same start from a page this machine serves, addressed to this machine, is served.
  e2e::EventStream events(at_, false);
  ASSERT_TRUE(events.wait_open());
  auto served = request(at_, RequestSpec{"POST", "/engine/llm/start?origin=user", {},
                                         {"Host: localhost:" + port, "Origin: http://localhost:5173"}, true});
  EXPECT_EQ(served.status, 202);
  EXPECT_TRUE(events.wait_for("\"kind\":\"ready\"")) << events.body();
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait_exit(), 0);
}

// ---- engine churn under load ----

// A keep-alive HTTP/1.1 client on a plain socket: the load below wants many requests on
// few connections, faster than a client library would make them. Reads give up after
// `patience`.
class RawClient {
 public:
  explicit RawClient(uint16_t port, std::chrono::milliseconds patience = e2e::kPatience) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(patience).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send_all(std::string_view data) {
    while (fd_ >= 0 && !data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return fd_ >= 0;
  }

  // Reads more into the buffer; false at end of stream, on an error or after the patience.
  bool read_more() {
    char buf[4096];
    for (;;) {
      ssize_t n = fd_ >= 0 ? ::recv(fd_, buf, sizeof buf, 0) : -1;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  // One request answered with a Content-Length body; the status, or 0 when the exchange failed.
  int exchange(std::string_view method, std::string_view path) {
    std::string req = std::string(method) + " " + std::string(path) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    if (!send_all(req)) return 0;
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!read_more()) return 0;
    std::string head = buffer_.substr(0, head_end);
    size_t length = 0;
    if (auto at = head.find("content-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (buffer_.size() < head_end + 4 + length)
      if (!read_more()) return 0;
    buffer_.erase(0, head_end + 4 + length);
    return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  }

  // Waits until the text read so far holds `needle` after `from`; the position after it.
  std::optional<size_t> read_until(std::string_view needle, size_t from) {
    for (;;) {
      if (auto at = buffer_.find(needle, from); at != std::string::npos) return at + needle.size();
      if (!read_more()) return std::nullopt;
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// A home given on the command line is what every later lookup and every engine sees: it is
// exported as QUARN_AI_HOME over whatever the launcher had there, exactly as given, so a
// relative home stays relative.
TEST(EngineEnvironment, HomeGivenOnTheCommandLineIsExportedUnchanged) {
  const char* mock = e2e::mock_engine();
  if (mock == nullptr) GTEST_SKIP() << "the mock engine is not part of this build";
  e2e::TempDir dir;
  const std::string home = std::filesystem::relative(dir.path() / "home").string();
  ASSERT_FALSE(std::filesystem::path(home).is_absolute());
  const uint16_t engine_port = e2e::free_port();
  std::filesystem::create_directories(dir.path() / "home" / "config");
  nlohmann::json config = {{"llm",
                            {{"type", "local-engine"},
                             {"engineId", "llama-cpp"},
                             {"modelId", "mock-model"},
                             {"port", engine_port},
                             {"parameters", {{"customBinaryPath", mock}}}}},
                           {"vlm", {{"type", "local-engine"}, {"engineId", "llama-cpp"}}}};
  std::ofstream(dir.path() / "home" / "config" / "active-inference.json") << config.dump();
  const auto seen = dir.path() / "engine-home.txt";
  nlohmann::json program = {{"env_out", {{"QUARN_AI_HOME", seen.string()}}}};

  e2e::Daemon daemon({{"--home", home, "--port", "0"},
                      {{"QUARN_AI_HOME", "/launcher/home"}, {"MOCK_ENGINE_PROGRAM", program.dump()}},
                      std::nullopt});
  auto json = daemon.out().wait_for("{\"listening\":true");
  ASSERT_TRUE(json) << daemon.err().all();
  EXPECT_TRUE(daemon.out().wait_for("starting quarn-daemon home=\"" + home + "\" "));
  e2e::Endpoint at;
  at.port = static_cast<uint16_t>(nlohmann::json::parse(*json)["port"].get<int>());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "home" / "daemon.json"));

  e2e::EventStream events(at, false);
  ASSERT_TRUE(events.wait_open());
  auto started = e2e::request(at, e2e::RequestSpec{"POST", "/engine/llm/start", {}, {}, false});
  ASSERT_EQ(started.status, 202) << started.body;
  // The engine writes what it saw before it listens, so a ready engine has written it.
  ASSERT_TRUE(events.wait_for("\"kind\":\"ready\"")) << events.body() << daemon.out().all();
  std::ifstream in(seen);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, home);

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0);
}

// Another server on a role's port. One that answers HTTP, whatever it answers, leaves the role
// asking to resolve the conflict: the engine is never started and the role never shows ready.
// One that speaks no HTTP is left to the engine, whose failed bind asks the same.
TEST(EnginePortConflict, SomethingElseOnARolePortIsAConflictForBothFamilies) {
  const char* mock = e2e::mock_engine();
  if (mock == nullptr) GTEST_SKIP() << "the mock engine is not part of this build";
  for (bool speaks_http : {true, false}) {
    SCOPED_TRACE(speaks_http ? "an HTTP server on the ports" : "a listener that speaks no HTTP");
    quarn_test_support::HttpResponse answer;
    if (speaks_http) {
      answer.status = 404;
      answer.body = "not found";
    } else {
      answer.raw = "THIS IS NOT HTTP\r\n\r\n";
    }
    auto stranger = [&answer](const quarn_test_support::HttpRequest&) { return answer; };
    quarn_test_support::HttpTestServer llm_port(stranger), vlm_port(stranger);
    e2e::TempDir home;
    // Each engine writes a file as it starts, before it tries the port.
    auto role = [&](const char* engine, uint16_t port, const char* started) {
      nlohmann::json program = {{"env_out", {{"PATH", (home.path() / started).string()}}}};
      return nlohmann::json{{"type", "local-engine"},
                            {"engineId", engine},
                            {"modelId", "mock-model"},
                            {"port", port},
                            {"parameters", {{"customBinaryPath", mock}, {"mockEngineProgram", program}}}};
    };
    std::filesystem::create_directories(home.path() / "config");
    std::ofstream(home.path() / "config" / "active-inference.json")
        << nlohmann::json{{"llm", role("llama-cpp", llm_port.port(), "llm-started")},
                          {"vlm", role("mlx", vlm_port.port(), "vlm-started")}}
               .dump();
    e2e::Daemon daemon({{"--home", home.path().string(), "--port", "0"}, {}, std::nullopt});
    auto json = daemon.out().wait_for("{\"listening\":true");
    ASSERT_TRUE(json) << daemon.err().all();
    e2e::Endpoint at;
    at.port = static_cast<uint16_t>(nlohmann::json::parse(*json)["port"].get<int>());

    e2e::EventStream events(at, false);
    ASSERT_TRUE(events.wait_open());
    for (const char* r : {"llm", "vlm"}) {
      auto started = e2e::request(at, e2e::RequestSpec{"POST", std::string("/engine/") + r + "/start", {}, {}, false});
      ASSERT_EQ(started.status, 202) << started.body;
    }
    for (const char* r : {"llm", "vlm"}) {
      EXPECT_TRUE(events.wait_for(std::string(R"("role":")") + r + R"(","state":{"action":{"id":"resolve-port-conflict")"))
          << r << "\n" << events.body() << daemon.out().all();
    }
    EXPECT_EQ(events.body().find(R"("kind":"ready")"), std::string::npos) << events.body();
    EXPECT_EQ(std::filesystem::exists(home.path() / "llm-started"), !speaks_http);
    EXPECT_EQ(std::filesystem::exists(home.path() / "vlm-started"), !speaks_http);
    EXPECT_FALSE(llm_port.requests().empty());
    EXPECT_FALSE(vlm_port.requests().empty());
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
  }
}

constexpr std::string_view kEventsRequest = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Many clients reading statuses, event streams coming and going, and one role started and
// stopped over and over: every start must reach ready and every stop must end the engine.
// (Connections accepted while an engine was being spawned used to be inherited by it, and
// their events after we closed them reached other descriptors: once the orphan guard's
// reaper took one for its watcher's end, it blocked a worker and the engine's run with it.)
TEST_F(EngineE2e, StartsAndStopsUnderLoadAlwaysComplete) {
  constexpr int kCycles = 200;
  constexpr int kStatusClients = 16;
  constexpr int kStreamDroppers = 16;
  const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const uint16_t port = *at_.port;

  std::atomic<bool> done{false};
  std::vector<std::thread> load;
  for (int i = 0; i < kStatusClients; ++i) {
    load.emplace_back([&, i] {
      std::optional<RawClient> c;
      while (!done) {
        if (!c) c.emplace(port);
        if (c->exchange("GET", i % 2 ? "/status" : "/status/llm") != 200) c.reset();
      }
    });
  }
  for (int i = 0; i < kStreamDroppers; ++i) {
    load.emplace_back([&, i] {
      for (int n = 0; !done; ++n) {
        // Some leave before the answer, some after its head, some after a frame (or a short wait).
        RawClient c(port, std::chrono::milliseconds(100));
        c.send_all(kEventsRequest);
        if ((n + i) % 3 >= 1) c.read_more();
        if ((n + i) % 3 == 2) c.read_more();
      }
    });
  }

  // A start or a stop takes a probe period or two, even under this load; the patience is for
  // a machine that is busy besides.
  RawClient events(port);
  events.send_all(kEventsRequest);
  RawClient control(port);
  size_t seen = 0;
  auto next_frame_with = [&](std::string_view needle) {
    auto at = events.read_until(needle, seen);
    if (at) seen = *at;
    return at.has_value();
  };
  int cycle = 0;
  std::string failure;
  for (; cycle < kCycles && failure.empty() && std::chrono::steady_clock::now() < budget; ++cycle) {
    if (control.exchange("POST", "/engine/llm/start") != 202) {
      failure = "start refused";
    } else if (!next_frame_with("\"kind\":\"ready\"")) {
      failure = "the start never reached ready";
    } else if (control.exchange("POST", "/engine/llm/stop") != 202) {
      failure = "stop refused";
    } else if (!next_frame_with("\"idle\":true")) {
      failure = "the stop never reached idle";
    } else if (e2e::accepts_connections(engine_port_)) {
      failure = "the engine still serves after its stop";
    }
  }
  done = true;
  for (auto& t : load) t.join();
  ASSERT_EQ(failure, "") << "cycle " << cycle << "\n" << daemon_->out().all();
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait_exit(), 0);
}

}  // namespace
