/*
 * Launches the daemon executable through the e2e harness and checks what it shows from outside
 * over loopback TCP and a Unix domain socket: the discovery lines on stdout, the daemon.json state
 * file, every HTTP route over HTTP/1.1 and HTTP/2, refusal of foreign Host and Origin headers on
 * loopback, socket reclamation and ownership, and orderly shutdown on signals or launcher death.
 * Running bundles one launched daemon with its temporary home and endpoint; its tcp and uds
 * factories wait for the discovery lines before filling in the endpoint, and its stop pings first
 * so the signal lands after serving has begun. Shared tables of hosts, origins and routes feed
 * check_refused and check_served. Raw POSIX helpers create stale sockets, send non-HTTP bytes and
 * read /proc for descriptors a spawned engine would inherit.
 */
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace {

using e2e::Daemon;
using e2e::Endpoint;
using e2e::request;
using e2e::RequestSpec;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, because the
// stream fails and the iterator starts at its end.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keys in the order ordered_json kept them, so tests check the daemon's field order and not just
// the set of fields.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// YYYY-MM-DDTHH:MM:SS.ffffffZ
bool is_log_stamp(std::string_view s) {
  // 'd' marks a position that must be a digit; every other character must match exactly. Example:
  // a 27-character string with a space where the T stands fails at index 10.
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast to unsigned char keeps isdigit defined for bytes above 127.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  }
  return true;
}

// A started daemon and where to reach it.
struct Running {
  e2e::TempDir home;
  std::unique_ptr<Daemon> daemon;
  Endpoint at;
  // Both lines stay empty when the daemon never printed them; tests assert on listening_line to
  // detect a failed start.
  std::string listening_line;
  std::string json_line;

  // Returns early, with empty lines and no port, when the plain discovery line never appears;
  // otherwise waits for the JSON line too and takes the bound port from it.
  static std::unique_ptr<Running> tcp(std::vector<std::string> extra = {}) {
    auto r = std::make_unique<Running>();
    std::vector<std::string> args{"--home", r->home.path().string(), "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    r->daemon = std::make_unique<Daemon>(e2e::LaunchOptions{args, {}, std::nullopt});
    auto line = r->daemon->out().wait_for("QUARN_DAEMON_LISTENING ");
    if (!line) return r;
    r->listening_line = *line;
    r->json_line = r->daemon->out().wait_for("{\"listening\":true").value_or("");
    r->at.port = static_cast<uint16_t>(nlohmann::json::parse(r->json_line)["port"].get<int>());
    return r;
  }

  // run_as launches the daemon as another uid; home_override replaces the temporary home when that
  // user needs a directory it owns. The endpoint is the socket path, not a port.
  static std::unique_ptr<Running> uds(const std::filesystem::path& socket, std::optional<uid_t> run_as = std::nullopt,
                                      const std::filesystem::path* home_override = nullptr) {
    auto r = std::make_unique<Running>();
    auto home = home_override ? *home_override : r->home.path();
    r->daemon = std::make_unique<Daemon>(
        e2e::LaunchOptions{{"--home", home.string(), "--uds", socket.string()}, {}, run_as});
    auto line = r->daemon->out().wait_for("QUARN_DAEMON_LISTENING_UDS ");
    if (!line) return r;
    r->listening_line = *line;
    r->json_line = r->daemon->out().wait_for("{\"listening\":true").value_or("");
    r->at.uds = socket;
    return r;
  }

  // Returns the daemon's exit status, where 0 is the orderly shutdown.
  int stop() {
    // An answered request shows serving has begun, and with it the signal handlers.
    request(at, RequestSpec{"GET", "/_ping", {}, {}, false});
    daemon->signal(SIGTERM);
    return daemon->wait_exit();
  }
};

TEST(DaemonTcp, DiscoveryStateFileAndStartEvent) {
  // --foreground shows up in the start-up log as foreground=true.
  auto r = Running::tcp({"--foreground"});
  ASSERT_FALSE(r->listening_line.empty()) << r->daemon->err().all() << r->daemon->out().all();
  // Port 0 was requested, so a nonzero port shows that the system picked one.
  uint16_t port = *r->at.port;
  ASSERT_NE(port, 0);
  EXPECT_EQ(r->listening_line, "QUARN_DAEMON_LISTENING 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(r->json_line, "{\"listening\":true,\"port\":" + std::to_string(port) + "}");

  std::string state = slurp(r->home.path() / "daemon.json");
  auto j = nlohmann::ordered_json::parse(state);
  // Order as well as names: a TCP state file has port and bind and no socketPath.
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"port", "bind", "pid", "version", "startedAtMs"}));
  EXPECT_EQ(j["port"], port);
  EXPECT_EQ(j["bind"], "127.0.0.1");
  EXPECT_EQ(j["pid"], r->daemon->pid());
  EXPECT_EQ(j["version"], "0.1.0");
  // Pretty-printed with two-space indentation and no trailing newline, checked on the raw text.
  EXPECT_TRUE(state.starts_with("{\n  \"port\": "));
  EXPECT_TRUE(state.ends_with("\n}"));

  auto lines = r->daemon->out().lines();
  ASSERT_FALSE(lines.empty());
  // The first 27 characters are the microsecond UTC timestamp that starts every log line.
  EXPECT_TRUE(is_log_stamp(lines[0].substr(0, 27))) << lines[0];
  // The start-up line reports the requested port 0, not the bound one, and uds=None for TCP.
  EXPECT_TRUE(lines[0].ends_with(" INFO quarn_daemon: starting quarn-daemon home=\"" + r->home.path().string() +
                                 "\" port=0 uds=None foreground=true version=\"0.1.0\" app_version=\"0.3.13\""))
      << lines[0];
  EXPECT_TRUE(r->daemon->out().wait_for("quarn-daemon listening bound_addr=127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(r->daemon->out().wait_for("wrote daemon state file (WZ-905) path=" +
                                        (r->home.path() / "daemon.json").string()));
  // No colour codes with NO_COLOR set.
  EXPECT_EQ(r->daemon->out().all().find('\x1b'), std::string::npos);

  EXPECT_EQ(r->stop(), 0);
  // The state file is already gone when the process has exited.
  EXPECT_FALSE(std::filesystem::exists(r->home.path() / "daemon.json"));
  EXPECT_TRUE(r->daemon->out().wait_for("removed daemon state file (WZ-905)"));
  EXPECT_TRUE(r->daemon->out().wait_for("quarn-daemon shutting down, stopping managed engines (WZ-904)"));
}

// localhost may resolve to either loopback family first, so both addresses are accepted; the file
// records the resolved address, not the name.
TEST(DaemonTcp, BindByHostNameWritesTheAddress) {
  auto r = Running::tcp({"--bind", "localhost"});
  ASSERT_FALSE(r->listening_line.empty()) << r->daemon->err().all();
  auto j = nlohmann::json::parse(slurp(r->home.path() / "daemon.json"));
  std::string bind = j["bind"];
  EXPECT_TRUE(bind == "127.0.0.1" || bind == "::1") << bind;
  EXPECT_EQ(r->stop(), 0);
}

// Nothing to listen on ends start-up before any state file or discovery line, with the
// system's own text.
TEST(DaemonTcp, NothingToBindFailsStartUp) {
  // A running daemon holds a port so that the first case collides with it.
  auto first = Running::tcp();
  ASSERT_TRUE(first->at.port);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // Each case must exit 1 with stderr exactly "Error: " plus the system's message and a newline.
  const Case cases[] = {
      {"port in use", {"--port", std::to_string(*first->at.port)}, "Error: Address already in use\n"},
      // An empty name is not the loopback host; the resolver refuses both names without a query.
      {"empty bind", {"--port", "0", "--bind", ""}, "Error: Name or service not known\n"},
      {"name that does not resolve", {"--port", "0", "--bind", "no such host"}, "Error: Name or service not known\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir home;
    std::vector<std::string> args{"--home", home.path().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out;
    std::string err;
    // run_to_exit returns the exit status; neither a discovery line nor a state file may appear.
    EXPECT_EQ(e2e::run_to_exit({args, {}, std::nullopt}, &out, &err), 1);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out.find("QUARN_DAEMON_LISTENING"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(home.path() / "daemon.json"));
  }
  EXPECT_EQ(first->stop(), 0);
}

// Every route's answers, the same whichever transport and HTTP version carries them.
void check_routes(const Endpoint& at, bool http2, Daemon& daemon) {
  // Traces carry transport and HTTP version, since the same cases run four times.
  SCOPED_TRACE(std::string(at.port ? "tcp" : "uds") + (http2 ? " h2" : " h1"));
  // The reply's version is compared to curl's constants, so each request must be carried by
  // exactly the version asked for, on both transports.
  const long version = http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1;
  const std::vector<std::string> json{"Content-Type: application/json"};
  struct Case {
    std::string method;
    std::string path;
    long status;
    std::optional<std::string> body;  // exact, when given
    std::vector<std::string> headers = {};
    std::string send = {};
  };
  // Role names are case-sensitive; a trailing slash with no role is 404 rather than 400; a
  // duplicate origin query gets a plain-text 400; the mlx install is accepted with 202 despite an
  // unknown role and fails only later, which the log check at the end confirms.
  const Case cases[] = {
      {"GET", "/_ping", 200, "OK"},
      {"HEAD", "/_ping", 200, ""},
      {"GET", "/healthz", 200, std::nullopt},
      {"GET", "/status", 200, std::nullopt},
      {"GET", "/status/llm", 200,
       R"({"role":"llm","state":{"kind":"needs-action","action":{"id":"select-model","label":"Choose a LLM model",)"
       R"("route":"model-picker/llm"}},"engineId":"mlx","modelId":null,"port":null})"},
      {"HEAD", "/status/vlm", 200, ""},
      {"GET", "/status/LLM", 400, R"({"error":"unknown role: LLM"})"},
      {"GET", "/status/", 404, ""},
      {"GET", "/nowhere", 404, ""},
      {"GET", "/route/vlm", 200,
       R"({"kind":"local-engine","engineId":"mlx","modelId":null,"port":5414,"baseUrl":null,"params":{},"source":"default"})"},
      {"GET", "/route/gpu", 400, R"({"error":"unknown role: gpu"})"},
      {"GET", "/engine/llm/start", 405, ""},
      {"POST", "/engine/xyz/start?origin=bad", 400, R"({"error":"unknown role: xyz"})"},
      {"POST", "/engine/llm/start?origin=USER", 400,
       R"j({"error":"unknown start origin: USER (expected user or auto)"})j"},
      {"POST", "/engine/llm/start?origin=user&origin=auto", 400,
       "Failed to deserialize query string: duplicate field `origin`"},
      {"POST", "/engine/vlm/stop", 202, ""},
      {"POST", "/engine/VLM/stop", 400, R"({"error":"unknown role: VLM"})"},
      {"GET", "/binaries/llama-cpp/status", 200, std::nullopt},
      {"GET", "/binaries/MLX/status", 400, R"({"error":"unknown engine family: MLX"})"},
      {"POST", "/binaries/MLX/install", 400, R"({"error":"unknown engine family: MLX"})"},
      {"POST", "/binaries/mlx/install", 202, "", json, R"({"variantId":"cpu","role":"nope"})"},
      {"PUT", "/binaries/mlx/install", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto reply = request(at, RequestSpec{c.method, c.path, c.send, c.headers, http2});
    // A transport failure ends this helper, since every later check would fail with it.
    ASSERT_EQ(reply.curl_code, CURLE_OK);
    EXPECT_EQ(reply.http_version, version);
    EXPECT_EQ(reply.status, c.status);
    if (c.body) {
      EXPECT_EQ(reply.body, *c.body);
    }
    // Any 405 must name the methods that are allowed.
    if (c.status == 405) {
      EXPECT_TRUE(reply.headers.contains("allow"));
    }
    if (c.status == 400 || c.status == 500) {
      // plain is true only for an exact expected body not starting with '{'; with no expected body
      // an error reply must be JSON.
      bool plain = c.body && !c.body->starts_with("{");
      EXPECT_EQ(reply.headers["content-type"].starts_with("application/json"), !plain);
    }
    // The api-version header appears on /_ping and nowhere else.
    EXPECT_EQ(reply.headers.contains("api-version"), c.path == "/_ping");
  }
  auto ping = request(at, RequestSpec{"GET", "/_ping", {}, {}, http2});
  EXPECT_EQ(ping.headers["api-version"], "0.1.0-w7-sync0");
  // GET on the start route is refused with POST as the only allowed method.
  EXPECT_EQ(request(at, RequestSpec{"GET", "/engine/llm/start", {}, {}, http2}).headers["allow"], "POST");

  auto health = nlohmann::ordered_json::parse(request(at, RequestSpec{"GET", "/healthz", {}, {}, http2}).body);
  // healthz and status keys come in alphabetical order, unlike the state file and discovery lines.
  EXPECT_EQ(keys_of(health), (std::vector<std::string>{"appVersion", "status", "uptimeMs", "version"}));
  auto all = nlohmann::ordered_json::parse(request(at, RequestSpec{"GET", "/status", {}, {}, http2}).body);
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"llm", "vlm"}));
  EXPECT_EQ(keys_of(all["llm"]), (std::vector<std::string>{"engineId", "modelId", "port", "role", "state"}));

  // HEAD of the event stream sends what GET would send: a body of unknown length, no
  // "Content-Length: 0".
  auto head = request(at, RequestSpec{"HEAD", "/events", {}, {}, http2});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-type"], "text/event-stream");
  EXPECT_EQ(head.headers["cache-control"], "no-cache");
  EXPECT_FALSE(head.headers.contains("content-length"));
  // Chunked transfer encoding exists only in HTTP/1.1; HTTP/2 frames carry the body instead.
  if (!http2) {
    EXPECT_EQ(head.headers["transfer-encoding"], "chunked");
  }

  // Nothing is shipped beside the test build, so the install fails closed.
  EXPECT_TRUE(daemon.out().wait_for(
      "WARN quarn_daemon: binary install failed engine=Mlx error=no manifest source configured: "
      "QUARN_BINARY_HOST_BASE_URL is unset and the shipped config is missing: config/mlx-binary-manifest.json, "
      "config/binary-checksums.json"));
}

// Both versions run on one daemon, so what the first pass changed (an accepted install, a stopped
// vlm engine) must not alter any answer in the second.
TEST(DaemonTcp, RoutesOverHttp1AndHttp2) {
  auto r = Running::tcp();
  ASSERT_TRUE(r->at.port);
  check_routes(r->at, false, *r->daemon);
  check_routes(r->at, true, *r->daemon);
  EXPECT_EQ(r->stop(), 0);
}

// ---- the host a request is addressed to, and the page that sent it ----

constexpr std::string_view kForeignHostRefusal =
    "Forbidden: this service answers only requests addressed to localhost or a loopback address";
// Exact 403 body for a refused Origin; HEAD replies to either refusal carry no body.
constexpr std::string_view kForeignOriginRefusal =
    "Forbidden: this service answers no requests from pages of other web sites";

// Names a web page could make resolve to this machine, and hosts that are not it.
const std::vector<std::string> kForeignHosts = {
    "attacker.example", "attacker.example:5415", "localhost.attacker.example:5415", "127.0.0.1.attacker.example",
    "0.0.0.0:5415",     "192.168.1.10",          ":5415",
};

// Origins of pages on other sites, the one any site can take, and ones not well formed.
const std::vector<std::string> kForeignOrigins = {
    "http://evil.test", "https://attacker.example:443", "null", "http://localhost.attacker.example:5415",
    "http://0.0.0.0:5415", "http://localhost:5415/", "localhost",
};

// The path includes any query string, as sent.
struct Route {
  std::string method;
  std::string path;
};

// One route of each kind: known and unknown paths, a wrong method, HEAD, the event stream and both
// state-changing POSTs, so a refusal is shown to come before routing, method checks and handlers.
const std::vector<Route> kEveryKindOfRoute = {
    {"GET", "/_ping"},          {"GET", "/healthz"},     {"GET", "/status"},
    {"HEAD", "/status/llm"},    {"GET", "/events"},      {"GET", "/route/llm"},
    {"GET", "/nowhere"},        {"PUT", "/status"},      {"POST", "/engine/llm/start?origin=user"},
    {"POST", "/engine/vlm/stop"}, {"GET", "/binaries/mlx/status"}, {"POST", "/binaries/mlx/install"},
};

// One header line each; curl sends a given Host header in place of the one it would build.
std::vector<std::string> host_header(const std::string& host) { return {"Host: " + host}; }
std::vector<std::string> origin_header(const std::string& origin) { return {"Origin: " + origin}; }

// Every route answers each of `refused` with 403 and `refusal` before it runs, over both HTTP
// versions.
void check_refused(const Running& r, const std::vector<std::vector<std::string>>& refused, std::string_view refusal) {
  // Both versions are tried, since HTTP/2 names its host in a pseudo-header rather than a Host
  // line.
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "h2" : "h1");
    for (const auto& headers : refused) {
      for (const auto& route : kEveryKindOfRoute) {
        SCOPED_TRACE(route.method + " " + route.path + " " + ::testing::PrintToString(headers));
        auto reply = request(r.at, RequestSpec{route.method, route.path, {}, headers, http2});
        ASSERT_EQ(reply.curl_code, CURLE_OK);
        EXPECT_EQ(reply.status, 403);
        // HEAD replies never carry a body, so an empty one is expected for them.
        EXPECT_EQ(reply.body, route.method == "HEAD" ? "" : refusal);
      }
    }
  }
}

// Only /_ping is asked: its 200 with body OK shows the header set was served.
void check_served(const Running& r, const std::vector<std::vector<std::string>>& served) {
  for (bool http2 : {false, true}) {
    for (const auto& headers : served) {
      auto reply = request(r.at, RequestSpec{"GET", "/_ping", {}, headers, http2});
      EXPECT_EQ(reply.status, 200) << (http2 ? "h2 " : "h1 ") << ::testing::PrintToString(headers);
      EXPECT_EQ(reply.body, "OK");
    }
  }
}

// On loopback TCP, a request addressed to another host is refused; requests addressed to this
// machine, or to no host at all, are served.
TEST(DaemonTcp, OnlyRequestsAddressedToThisMachineAreServed) {
  auto r = Running::tcp();
  ASSERT_TRUE(r->at.port) << r->daemon->err().all();
  // Port as text, to append to host names below.
  const std::string port = std::to_string(*r->at.port);
  std::vector<std::vector<std::string>> refused, served;
  for (const std::string& host : kForeignHosts) refused.push_back(host_header(host));
  for (std::string name : {"localhost", "LOCALHOST", "127.0.0.1", "127.0.0.2", "[::1]"}) {
    served.push_back(host_header(name));
    served.push_back(host_header(name + ":" + port));
  }
  check_refused(*r, refused, kForeignHostRefusal);
  check_served(*r, served);
  // Without a Host header (an HTTP/2 request always names its host).
  auto unnamed = request(r->at, RequestSpec{"GET", "/_ping", {}, {"Host:"}, false});
  EXPECT_EQ(unnamed.status, 200);
  EXPECT_EQ(unnamed.body, "OK");
  // None of the refused routes ran: the install they asked for would have failed and said so.
  EXPECT_EQ(r->stop(), 0);
  // Checked after stop, so every log line the daemon wrote is already in.
  EXPECT_EQ(r->daemon->out().all().find("binary install"), std::string::npos);
}

// On loopback TCP, a request that a page of another site sent is refused; one from a page this
// machine serves, from an application shell, or with no Origin at all is served.
TEST(DaemonTcp, OnlyRequestsFromThisMachinesOwnPagesAreServed) {
  auto r = Running::tcp();
  ASSERT_TRUE(r->at.port) << r->daemon->err().all();
  const std::string port = std::to_string(*r->at.port);
  // served starts with one empty header set: a request carrying no Origin at all.
  std::vector<std::vector<std::string>> refused, served = {{}};
  for (const std::string& origin : kForeignOrigins) refused.push_back(origin_header(origin));
  // Every Origin header must pass.
  refused.push_back({"Origin: http://localhost:" + port, "Origin: http://evil.test"});
  for (const std::string& origin : std::vector<std::string>{"http://localhost:" + port, "http://127.0.0.1:5173",
                                                             "https://[::1]:5173", "tauri://localhost", "file://"}) {
    served.push_back(origin_header(origin));
  }
  check_refused(*r, refused, kForeignOriginRefusal);
  check_served(*r, served);
  EXPECT_EQ(r->stop(), 0);
  EXPECT_EQ(r->daemon->out().all().find("binary install"), std::string::npos);
}

// Bound to another address, or on the Unix socket, the service answers whatever host a request
// names and whatever page sent it: the user chose to expose it, or only the user's own programs
// can reach it.
TEST(DaemonTcp, NeitherHostNorOriginIsCheckedOffLoopback) {
  // Holds the Unix socket for the second daemon.
  e2e::TempDir dir;
  // Every address, for the second or so this test runs: only that shows the check follows
  // the bound address, not the connection's (the requests themselves go over loopback).
  auto exposed = Running::tcp({"--bind", "0.0.0.0"});
  auto uds = Running::uds(dir.path() / "s.sock");
  std::vector<std::vector<std::string>> foreign;
  for (const std::string& host : kForeignHosts) foreign.push_back(host_header(host));
  for (const std::string& origin : kForeignOrigins) foreign.push_back(origin_header(origin));
  // Each daemon must answer every foreign Host and Origin with 200, then stop cleanly.
  for (auto* r : {exposed.get(), uds.get()}) {
    ASSERT_FALSE(r->listening_line.empty()) << r->daemon->err().all();
    SCOPED_TRACE(r->listening_line);
    check_served(*r, foreign);
    EXPECT_EQ(r->stop(), 0);
  }
}

TEST(DaemonUds, RoutesDiscoveryAndCleanUp) {
  e2e::TempDir dir;
  // A double quote and a backslash in the path must survive the JSON discovery line.
  auto socket = dir.path() / "q\"u\\ote.sock";
  // Default home from Running, so the state file is read from r->home below.
  auto r = Running::uds(socket);
  ASSERT_FALSE(r->listening_line.empty()) << r->daemon->err().all();
  EXPECT_EQ(r->listening_line, "QUARN_DAEMON_LISTENING_UDS " + socket.string());
  auto discovery = nlohmann::ordered_json::parse(r->json_line);
  // UDS discovery carries socketPath in place of a port.
  EXPECT_EQ(keys_of(discovery), (std::vector<std::string>{"listening", "socketPath"}));
  EXPECT_EQ(discovery["socketPath"], socket.string());

  std::string state = slurp(r->home.path() / "daemon.json");
  auto j = nlohmann::ordered_json::parse(state);
  // No port or bind fields in a UDS state file.
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"socketPath", "pid", "version", "startedAtMs"}));
  EXPECT_EQ(j["socketPath"], discovery["socketPath"]);
  // Unlike any trailing newline a writer might add, the file ends right after the JSON.
  EXPECT_FALSE(state.ends_with("\n"));

  struct stat st {};
  // lstat, so the socket itself is checked rather than anything a link points to.
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Owner-only permissions on the socket file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(r->daemon->out().wait_for(" INFO quarn_daemon::uds_serve: quarn-daemon listening (uds) path="));
  // The start-up log debug-prints the path, so the quote and the backslash appear escaped.
  EXPECT_TRUE(r->daemon->out().wait_for("uds=Some(\"" + dir.path().string() + "/q\\\"u\\\\ote.sock\")"));

  check_routes(r->at, false, *r->daemon);
  check_routes(r->at, true, *r->daemon);

  EXPECT_EQ(r->stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(std::filesystem::exists(r->home.path() / "daemon.json"));
  EXPECT_TRUE(r->daemon->out().wait_for(" INFO quarn_daemon: removed uds control socket path="));
  // A fresh path must never be treated as a stale socket.
  EXPECT_FALSE(r->daemon->out().all().find("removing stale uds socket file") != std::string::npos);
}

TEST(DaemonUds, ReplacedSocketIsLeftInPlace) {
  e2e::TempDir dir;
  auto socket = dir.path() / "d.sock";
  auto r = Running::uds(socket);
  ASSERT_FALSE(r->listening_line.empty()) << r->daemon->err().all();
  // The ping shows serving has begun before the socket is swapped out.
  ASSERT_EQ(request(r->at, RequestSpec{"GET", "/_ping", {}, {}, false}).status, 200);
  // A regular file now sits at the socket's path, as if another program had replaced it.
  std::filesystem::remove(socket);
  std::ofstream(socket) << "someone else's";
  EXPECT_EQ(r->stop(), 0);
  // Shutdown leaves the replacement untouched instead of removing whatever is at the path.
  EXPECT_EQ(slurp(socket), "someone else's");
  EXPECT_TRUE(r->daemon->out().wait_for("uds control socket already gone or replaced \u2014 left in place"));
}

// Leaves a socket file with nothing listening behind it, as a crashed daemon would.
void make_stale_socket(const std::filesystem::path& path) {
  // Bound but never listening, then closed: the socket file remains while every connect to it is
  // refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr{} zeroed sun_path, so copying at most its size minus one keeps the path terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // On failure the ASSERT returns from this helper, leaving the descriptor open.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// The launcher learns a socket path only from the state file, so failing to write it ends a
// Unix socket start; on TCP launchers can fall back to the fixed port, so it only warns.
TEST(DaemonStartUp, StateFileWriteFailure) {
  e2e::TempDir dir;
  // The home path is a regular file, so no daemon.json can be created under it.
  auto home = dir.path() / "home-is-a-file";
  std::ofstream(home) << "x";
  auto socket = dir.path() / "s.sock";
  std::string out;
  std::string err;
  // The UDS start exits 1 and removes the socket it had already bound.
  EXPECT_EQ(e2e::run_to_exit({{"--home", home.string(), "--uds", socket.string()}, {}, std::nullopt}, &out, &err), 1);
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
  EXPECT_EQ(out.find("QUARN_DAEMON_LISTENING"), std::string::npos) << out;
  EXPECT_NE(out.find("could not write daemon state file (WZ-905) \u2014 launcher discovery has no fallback for uds"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" INFO quarn_daemon: removed uds control socket path=" + socket.string()), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(socket));

  // The same unwritable home over TCP only warns, and the daemon goes on serving.
  Daemon tcp({{"--home", home.string(), "--port", "0"}, {}, std::nullopt});
  EXPECT_TRUE(tcp.out().wait_for(
      " WARN quarn_daemon: could not write daemon state file (WZ-905) \u2014 launcher discovery falls back to the "
      "fixed port error="));
  auto json = tcp.out().wait_for("{\"listening\":true");
  ASSERT_TRUE(json);
  Endpoint at;
  at.port = static_cast<uint16_t>(nlohmann::json::parse(*json)["port"].get<int>());
  EXPECT_EQ(request(at, RequestSpec{"GET", "/_ping", {}, {}, false}).status, 200);
  tcp.signal(SIGTERM);
  EXPECT_EQ(tcp.wait_exit(), 0);
  // The file at the home path is unchanged after the TCP run.
  EXPECT_EQ(slurp(home), "x");
}

TEST(DaemonUds, StaleSocketIsReclaimed) {
  e2e::TempDir dir;
  auto socket = dir.path() / "stale.sock";
  // Must exist before start so the daemon finds the leftover file at its path.
  make_stale_socket(socket);
  auto r = Running::uds(socket);
  ASSERT_FALSE(r->listening_line.empty()) << r->daemon->err().all();
  // The daemon probes the existing file by connecting; a refused connection marks it stale, and
  // the daemon removes it before binding.
  EXPECT_TRUE(r->daemon->out().wait_for(
      " INFO quarn_daemon::uds_serve: removing stale uds socket file path=" + socket.string() +
      " error=Connection refused"));
  EXPECT_EQ(request(r->at, RequestSpec{"GET", "/_ping", {}, {}, false}).status, 200);
  EXPECT_EQ(r->stop(), 0);
}

TEST(DaemonUds, RefusesALiveSocketAndLeavesOtherFilesAlone) {
  e2e::TempDir dir;
  auto socket = dir.path() / "live.sock";
  auto live = Running::uds(socket);
  ASSERT_FALSE(live->listening_line.empty()) << live->daemon->err().all();

  e2e::TempDir home;
  std::string err;
  // A second daemon on a path where one is listening exits 1; the first keeps its socket and goes
  // on serving.
  EXPECT_EQ(e2e::run_to_exit({{"--home", home.path().string(), "--uds", socket.string()}, {}, std::nullopt}, nullptr,
                             &err),
            1);
  EXPECT_EQ(err, "Error: another process is already listening on " + socket.string() +
                     " \u2014 refusing to steal its socket\n");
  EXPECT_TRUE(std::filesystem::exists(socket));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "daemon.json"));
  EXPECT_EQ(request(live->at, RequestSpec{"GET", "/_ping", {}, {}, false}).status, 200);
  EXPECT_EQ(live->stop(), 0);

  // A regular file at the path: the probe connection is refused, yet the file is kept and start-up
  // fails with that error.
  auto file = dir.path() / "regular";
  std::ofstream(file) << "keep me";
  EXPECT_EQ(e2e::run_to_exit({{"--home", home.path().string(), "--uds", file.string()}, {}, std::nullopt}, nullptr,
                             &err),
            1);
  EXPECT_EQ(err, "Error: Connection refused\n");
  EXPECT_EQ(slurp(file), "keep me");

  // More than 120 characters is past the 108-byte sun_path on Linux, so binding fails; the message
  // gives the path and its length in bytes.
  std::string long_path = (dir.path() / std::string(120, 'x')).string();
  EXPECT_EQ(e2e::run_to_exit({{"--home", home.path().string(), "--uds", long_path}, {}, std::nullopt}, nullptr, &err),
            1);
  EXPECT_TRUE(err.starts_with("Error: failed to bind Unix domain socket at \"" + long_path + "\" (" +
                              std::to_string(long_path.size()) + " bytes): "))
      << err;
}

// Sends `bytes` on the Unix socket and reads until the daemon closes the connection.
std::string exchange_on_socket(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::string answer;
  // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test; if connect
  // or the full send fails, the answer stays empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    // Reads until recv returns 0 when the daemon closes, or an error.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A client that does not speak HTTP is answered 400, and its connection is logged as one that
// ended with an error.
TEST(DaemonUds, NotHttpIsAnswered400AndLoggedAsAConnectionError) {
  e2e::TempDir dir;
  auto socket = dir.path() / "x.sock";
  auto r = Running::uds(socket);
  ASSERT_FALSE(r->listening_line.empty()) << r->daemon->err().all();
  // The blank line ends the request head, so the daemon parses it at once and rejects it.
  std::string answer = exchange_on_socket(socket, "THIS IS NOT HTTP\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  auto line = r->daemon->out().wait_for(" WARN quarn_daemon::uds_serve: uds connection error ");
  ASSERT_TRUE(line) << r->daemon->out().all();
  // The logged error names the check that failed on the request line.
  EXPECT_TRUE(line->ends_with(" uds connection error error=bad version")) << *line;
  EXPECT_EQ(r->stop(), 0);
}

TEST(DaemonUds, ClientOfAnotherUserIsClosedWithoutAByte) {
  // Running the daemon as nobody needs root; the test itself stays root, so its connection comes
  // from another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as nobody";
  passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody on this machine";
  e2e::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  auto home = dir.path() / "home";
  std::filesystem::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  auto socket = dir.path() / "n.sock";
  // The home owned by nobody replaces Running's own temporary home.
  auto r = Running::uds(socket, nobody->pw_uid, &home);
  ASSERT_FALSE(r->listening_line.empty()) << r->daemon->err().all() << r->daemon->out().all();

  auto reply = request(r->at, RequestSpec{"GET", "/_ping", {}, {}, false});
  // Closed unanswered: curl sees an empty reply or a reset, never a status line. When the
  // daemon's close wins the race with curl's own connection check or its send, curl names
  // the reset as a failed connect or send instead.
  EXPECT_TRUE(reply.curl_code == CURLE_GOT_NOTHING || reply.curl_code == CURLE_RECV_ERROR ||
              reply.curl_code == CURLE_COULDNT_CONNECT || reply.curl_code == CURLE_SEND_ERROR)
      << reply.curl_code;
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.body, "");
  // The log gives the peer's uid 0, the root test, and the daemon's own uid.
  EXPECT_TRUE(r->daemon->out().wait_for(" WARN quarn_daemon::uds_serve: rejecting uds connection from a different uid "
                                        "peer_uid=0 self_uid=" +
                                        std::to_string(nobody->pw_uid)));
  EXPECT_EQ(r->stop(), 0);
  // The socket is removed on shutdown even though its only client was rejected.
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(DaemonShutdown, SigtermEndsOpenEventStreams) {
  for (bool uds : {false, true}) {
    for (bool http2 : {false, true}) {
      SCOPED_TRACE(std::string(uds ? "uds" : "tcp") + (http2 ? " h2" : " h1"));
      e2e::TempDir dir;
      // Each combination gets a fresh daemon so earlier streams cannot affect it.
      auto r = uds ? Running::uds(dir.path() / "e.sock") : Running::tcp();
      ASSERT_FALSE(r->listening_line.empty()) << r->daemon->err().all();
      // Opened over each transport and version; stop must end it without sending any event.
      e2e::EventStream stream(r->at, http2);
      ASSERT_TRUE(stream.wait_open());
      EXPECT_EQ(r->stop(), 0) << r->daemon->err().all();
      EXPECT_TRUE(stream.wait_ended());
      EXPECT_EQ(stream.body(), "");
      EXPECT_FALSE(std::filesystem::exists(r->home.path() / "daemon.json"));
    }
  }
}

TEST(DaemonShutdown, LauncherDeathStartsTheSameShutdown) {
  // A separate process whose pid the daemon watches; ending it is the only trigger for the
  // shutdown.
  e2e::Launcher launcher_process;
  const pid_t launcher = launcher_process.pid();
  auto r = Running::tcp({"--parent-pid", std::to_string(launcher)});
  ASSERT_FALSE(r->listening_line.empty()) << r->daemon->err().all();
  // Waited on before ending the launcher, so the watch is armed when it dies.
  EXPECT_TRUE(r->daemon->out().wait_for("parent-death watch armed (issue 1014) parent_pid=" + std::to_string(launcher)));
  launcher_process.end();
  // No signal comes from the test: the daemon notices the launcher's end itself and exits with 0.
  EXPECT_EQ(r->daemon->wait_exit(), 0);
  EXPECT_TRUE(r->daemon->out().wait_for(
      " WARN quarn_daemon: launcher process is gone \u2014 exiting so the daemon is not orphaned (issue 1014) "
      "parent_pid=Some(" +
      std::to_string(launcher) + ")"));
  EXPECT_FALSE(std::filesystem::exists(r->home.path() / "daemon.json"));
}

// What one start stopped right after its discovery line came to.
struct StopAfterDiscovery {
  bool listened = false;
  // status stays -1 and both flags stay false when no discovery line appeared.
  int status = -1;
  bool state_file_left = false;
  bool socket_left = false;
  std::string out;
  std::string err;
};

// The socket lives in the temporary home, so the same directory is checked after exit.
StopAfterDiscovery signal_right_after_discovery(bool uds, int sig) {
  e2e::TempDir home;
  std::vector<std::string> args{"--home", home.path().string()};
  if (uds) {
    args.insert(args.end(), {"--uds", (home.path() / "s.sock").string()});
  } else {
    args.insert(args.end(), {"--port", "0"});
  }
  StopAfterDiscovery got;
  Daemon daemon(e2e::LaunchOptions{args, {}, std::nullopt});
  // Signals as soon as the plain discovery line appears, without the ping that Running::stop sends
  // first.
  got.listened = daemon.out().wait_for(uds ? "QUARN_DAEMON_LISTENING_UDS " : "QUARN_DAEMON_LISTENING ").has_value();
  if (got.listened) {
    daemon.signal(sig);
    got.status = daemon.wait_exit();
    got.state_file_left = std::filesystem::exists(home.path() / "daemon.json");
    got.socket_left = std::filesystem::exists(home.path() / "s.sock");
  }
  // Output is kept for failure messages, since the Daemon ends with this function.
  got.out = daemon.out().all();
  got.err = daemon.err().all();
  return got;
}

// A launcher may stop the service the moment it has found it. The handlers must already be in
// place then: the stop is the orderly one (exit 0, state file removed), never the default
// action. The window is well under a millisecond, so each case is tried many times; a few
// starts run at once, which also makes a start more likely to be held up right after its line.
TEST(DaemonShutdown, SignalRightAfterTheDiscoveryLineIsOrderly) {
  // 12 tries for each of 2 transports and 2 signals makes 48 starts, run 4 at a time.
  constexpr int kTries = 12;
  constexpr size_t kAtOnce = 4;
  struct Try {
    bool uds;
    int sig;
    int n;
  };
  std::vector<Try> tries;
  for (bool uds : {false, true}) {
    for (int sig : {SIGTERM, SIGINT}) {
      for (int i = 0; i < kTries; ++i) tries.push_back({uds, sig, i});
    }
  }
  std::vector<StopAfterDiscovery> outcomes(tries.size());
  // Each starter takes the next index atomically, so every try runs once and each outcome slot is
  // written by one thread only, without a lock.
  std::atomic<size_t> next{0};
  std::vector<std::thread> starters;
  for (size_t k = 0; k < kAtOnce; ++k) {
    starters.emplace_back([&] {
      for (size_t i; (i = next++) < tries.size();) {
        outcomes[i] = signal_right_after_discovery(tries[i].uds, tries[i].sig);
      }
    });
  }
  // All threads are joined before any outcome is read.
  for (auto& t : starters) t.join();

  for (size_t i = 0; i < tries.size(); ++i) {
    const auto& t = tries[i];
    const auto& got = outcomes[i];
    SCOPED_TRACE(std::string(t.uds ? "uds" : "tcp") + " signal " + std::to_string(t.sig) + " try " +
                 std::to_string(t.n));
    EXPECT_TRUE(got.listened) << got.err;
    // A start that never listened is reported once, without the checks that would then fail.
    if (!got.listened) continue;
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_FALSE(got.state_file_left);
    if (t.uds) {
      EXPECT_FALSE(got.socket_left);
    }
  }
}

// The daemon's socket descriptors (listener and accepted connections) that an engine it
// spawns would inherit: those without close-on-exec.
std::vector<std::string> inheritable_sockets(pid_t pid) {
  std::vector<std::string> found;
  auto dir = std::filesystem::path("/proc") / std::to_string(pid);
  // Links in /proc/<pid>/fd read "socket:[inode]" for sockets; other descriptors are skipped.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    std::ifstream info(dir / "fdinfo" / entry.path().filename());
    std::string key;
    std::string value;
    // fdinfo holds key and value pairs; flags is octal, so it is parsed in base 8 before testing
    // O_CLOEXEC.
    while (info >> key >> value) {
      if (key == "flags:" && (std::stoul(value, nullptr, 8) & O_CLOEXEC) == 0) {
        // Each entry reads "fd target", to show in the failure message.
        found.push_back(entry.path().filename().string() + " " + target.string());
      }
    }
  }
  return found;
}

TEST(DaemonStartUp, EnginesInheritNoSocket) {
  for (bool uds : {false, true}) {
    SCOPED_TRACE(uds ? "uds" : "tcp");
    e2e::TempDir dir;
    auto r = uds ? Running::uds(dir.path() / "c.sock") : Running::tcp();
    ASSERT_FALSE(r->listening_line.empty()) << r->daemon->err().all();
    e2e::EventStream stream(r->at, false);  // holds an accepted connection open
    ASSERT_TRUE(stream.wait_open());
    // Both the listener and the accepted connection must carry close-on-exec.
    EXPECT_EQ(inheritable_sockets(r->daemon->pid()), std::vector<std::string>{});
    EXPECT_EQ(r->stop(), 0);
  }
}

// A launcher reads the discovery lines from a pipe; once it has gone, that pipe has no
// reader, and logging the shutdown must not kill the daemon before it has cleaned up.
TEST(DaemonShutdown, StdoutWithoutAReaderDoesNotCutTheShutdownShort) {
  e2e::TempDir home;
  int out[2];
  // O_CLOEXEC on both ends, so the daemon inherits only the copy dup2 places on its stdout, which
  // has the flag cleared.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::string exe = QUARN_DAEMON_EXE;
  std::string home_text = home.path().string();
  std::vector<std::string> args{exe, "--home", home_text, "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string no_color = "NO_COLOR=1";
  // NO_COLOR is the only variable in the daemon's environment.
  char* envp[] = {no_color.data(), nullptr};
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child wires the pipe to stdout and execs; 127 marks an exec that failed.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  ::close(out[1]);
  // Ends the daemon if an assertion returns early.
  struct Reaper {
    // Kills and reaps the daemon on scope exit unless the normal path has already reaped it.
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (!reaped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  std::string seen;
  char buf[4096];
  // Reads until the JSON discovery line is fully in: the text contains it and ends with a newline.
  while (seen.find("{\"listening\":true") == std::string::npos || !seen.ends_with("\n")) {
    pollfd readable{out[0], POLLIN, 0};
    // Waits at most kPatience for data; a timeout or poll error fails the test with what was read.
    ASSERT_EQ(::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(e2e::kPatience).count())), 1) << seen;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<size_t>(n));
  }
  size_t json_at = seen.find("{\"listening\":true");
  Endpoint at;
  at.port = static_cast<uint16_t>(
      nlohmann::json::parse(seen.substr(json_at, seen.find('\n', json_at) - json_at))["port"].get<int>());
  // A served ping shows the signal handlers are in place before the pipe loses its reader.
  ASSERT_EQ(request(at, RequestSpec{"GET", "/_ping", {}, {}, false}).status, 200);
  ::close(out[0]);
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(e2e::ended_within(pid)) << "still running after SIGTERM";
  int st = 0;
  // Retries waitpid when a signal interrupts it.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Marks the child reaped so the Reaper does not kill a pid it no longer owns.
  reaper.reaped = true;
  // Exit by SIGPIPE or another signal would show here as a signal number.
  EXPECT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "daemon.json"));
}

TEST(DaemonStartUp, BadLauncherIdIsIgnored) {
  // A negative launcher id is logged and ignored; start-up continues without a watch.
  auto r = Running::tcp({"--parent-pid", "-4242"});
  ASSERT_FALSE(r->listening_line.empty()) << r->daemon->err().all();
  EXPECT_TRUE(r->daemon->out().wait_for(
      " WARN quarn_daemon::parent_watch: ignoring --parent-pid / QUARN_DAEMON_PARENT_PID; parent-death watch "
      "disabled reason=not a process id: \"-4242\""));
  EXPECT_EQ(r->stop(), 0);
}

TEST(DaemonStartUp, CommandLineErrorsAndServiceOptions) {
  e2e::TempDir home;
  const std::string h = home.path().string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string err_prefix;
  };
  // Usage errors exit 2 with text on stderr; --help exits 0 and lists options on stdout; each
  // service option exits 1 with an exact message, and with --run-service combined with install or
  // uninstall the message names the install or uninstall option.
  const Case cases[] = {
      {"unknown option", {"--bogus"}, {}, 2, ""},
      {"positional", {"serve"}, {}, 2, ""},
      {"bad port", {"--port", "x"}, {}, 2, ""},
      {"port too large from env", {}, {{"PORT", "65536"}}, 2, ""},
      {"empty home from env", {}, {{"QUARN_AI_HOME", ""}}, 2, ""},
      {"empty uds", {"--uds="}, {}, 2, ""},
      {"option twice", {"--bind", "a", "--bind", "b"}, {}, 2, ""},
      {"help", {"--help"}, {}, 0, ""},
      {"install and run service",
       {"--home", h, "--run-service", "--install-service"},
       {},
       1,
       "Error: --install-service is only supported on Windows builds (this binary was built for linux; the Windows "
       "Service it would register is QuarnInferenceDaemon)\n"},
      {"uninstall service",
       {"--uninstall-service", "--run-service"},
       {},
       1,
       "Error: --uninstall-service is only supported on Windows builds (this binary was built for linux; the Windows "
       "Service it would remove is QuarnInferenceDaemon)\n"},
      {"run service",
       {"--run-service"},
       {},
       1,
       "Error: --run-service is only supported on Windows builds (this binary was built for linux; the Windows "
       "Service it would run as is QuarnInferenceDaemon)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    std::string err;
    EXPECT_EQ(e2e::run_to_exit({c.args, c.env, std::nullopt}, &out, &err), c.status);
    // Only that stderr is not empty is checked for usage errors.
    if (c.status == 2) {
      EXPECT_FALSE(err.empty());
    }
    if (c.status == 0) {
      EXPECT_NE(out.find("--parent-pid"), std::string::npos);
    }
    if (!c.err_prefix.empty()) {
      EXPECT_EQ(err, c.err_prefix);
    }
  }
}

TEST(DaemonStartUp, PortFromEnvironmentAndHomeExported) {
  e2e::TempDir home;
  // No arguments: the port and home come only from PORT and QUARN_AI_HOME.
  auto r = std::make_unique<Daemon>(e2e::LaunchOptions{{}, {{"PORT", "0"}, {"QUARN_AI_HOME", home.path().string()}}, {}});
  auto json = r->out().wait_for("{\"listening\":true");
  ASSERT_TRUE(json) << r->err().all();
  // PORT=0 gives a port chosen by the system, as --port 0 does.
  EXPECT_NE(nlohmann::json::parse(*json)["port"], 0);
  EXPECT_TRUE(std::filesystem::exists(home.path() / "daemon.json"));
  Endpoint at;
  at.port = static_cast<uint16_t>(nlohmann::json::parse(*json)["port"].get<int>());
  EXPECT_EQ(request(at, RequestSpec{"GET", "/_ping", {}, {}, false}).status, 200);
  // SIGINT must give the same orderly exit 0 as SIGTERM.
  r->signal(SIGINT);
  EXPECT_EQ(r->wait_exit(), 0);
}

}  // namespace
