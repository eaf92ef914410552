/*
 * The daemon's HTTP interface: a fixed table of method and path patterns, each dispatched to a
 * coroutine handler that reports status, resolves routes, starts or stops engines, or checks and
 * installs engine binaries. build_app splits every pattern once, and Router::handle matches the
 * request path segment by segment, decodes the parameters and calls the handler. HEAD is served as
 * GET, and a path that matches only under other methods gets 405 with an Allow list. Idle statuses
 * are rewritten from the configuration through IdleConfig, which reads it at most once per
 * instance. status_all keeps its last answer in the shared state, keyed by the per-role store
 * versions and the configuration object.
 */
#include "daemon/app.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8_lossy.hpp"
#include "config/config.hpp"
#include "daemon/engine/route.hpp"
#include "daemon/version.hpp"

namespace quarn_daemon {

namespace asio = boost::asio;
using quarn_status::Role;
using quarn_status::RoleStatus;
using quarn_status::StatusState;

namespace {

// Messages may carry text from a client; JSON output must stay valid whatever it holds.
std::string dump(const auto& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Every error answer has the same shape, a single "error" key holding the message; bad_request is
// this with status 400.
http::Response error_response(unsigned status, std::string_view message) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["error"] = std::string(message);
  return http::Response::json(status, dump(j));
}

// -1 marks a character that is not a hex digit, which percent_decode takes as a sign to leave the
// "%" as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both hex digits must lie inside the input: "%41" gives "A", while a trailing "ab%4" keeps
    // "%4" unchanged.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // The decoded byte may be anything, including part of invalid UTF-8, so each caller checks
        // or repairs the result afterwards.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // Only query decoding turns "+" into a space; path segments keep "+" literally.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// ---- the start route's query ----

struct StartQuery {
  std::optional<std::string> origin;
};

// Form decoding; keys other than "origin" are ignored, "origin" twice is refused.
std::expected<StartQuery, std::string> parse_start_query(std::optional<std::string_view> query) {
  StartQuery q;
  // With no query string, origin stays absent and engine_start treats the start as Auto.
  if (!query) return q;
  std::string_view rest = *query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // Empty pairs, as in "a&&b" or a trailing "&", are skipped.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = quarn_base::utf8_lossy(percent_decode(pair.substr(0, eq), true));
    if (key != "origin") continue;
    // A bare "origin" with no "=" yields an empty value, which engine_start then refuses as an
    // unknown origin, since "" is neither "user" nor "auto".
    std::string value =
        eq == std::string_view::npos ? std::string() : quarn_base::utf8_lossy(percent_decode(pair.substr(eq + 1), true));
    // The check sits after decoding, so "origin=user&origin=user" is refused even though both
    // values agree.
    if (q.origin) return std::unexpected(std::string("duplicate field `origin`"));
    q.origin = std::move(value);
  }
  return q;
}

// ---- the install route's body ----

struct InstallBody {
  std::optional<std::string> variant_id;
  std::optional<Role> role;
};

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Only the part before any ";" counts, so "Application/Vnd.Api+JSON; charset=utf-8" becomes
  // "application/vnd.api+json" after trimming and lowercasing, and is accepted.
  std::string_view essence = content_type->substr(0, content_type->find(';'));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  std::string mime = quarn_base::ascii_lower(essence);
  if (!mime.starts_with("application/")) return false;
  // 12 is the length of "application/".
  std::string_view subtype = std::string_view(mime).substr(12);
  // The length check refuses a bare "+json" subtype with no name before the suffix.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// Any problem makes the whole body absent.
std::optional<InstallBody> read_install_body(const http::Request& req) {
  namespace json = quarn_base::json;
  // With no JSON content type or an empty body, the install goes ahead with neither a variant nor
  // a role.
  if (!is_json_content_type(req.header("content-type")) || req.body.empty()) return std::nullopt;
  auto doc = json::parse(req.body);
  if (!doc) return std::nullopt;
  auto reader = json::ObjectReader::open(*doc, "struct InstallBody", {"variantId", "role"});
  if (!reader) return std::nullopt;
  auto variant = reader->optional_string("variantId");
  auto role = reader->optional_string("role");
  if (!variant || !role) return std::nullopt;
  InstallBody body;
  body.variant_id = std::move(*variant);
  if (*role) {
    // An unknown role name is dropped without an error, while the variant is kept.
    if (auto parsed = quarn_status::role_from_str(**role)) body.role = *parsed;
  }
  return body;
}

// ---- the event stream ----

class StatusEventSource final : public http::EventSource {
 public:
  explicit StatusEventSource(quarn_status::EventReceiver receiver) : receiver_(std::move(receiver)) {}

  // An empty frame (see event_frame) also makes the loop go on, so such an event is skipped rather
  // than ending the stream.
  asio::awaitable<std::optional<http::EventFrame>> next_frame() override {
    for (;;) {
      auto got = co_await receiver_.shared().recv();
      if (!got) {
        // A client that fell behind skips what it missed and goes on with the oldest held.
        if (got.error().kind == quarn_base::RecvErrorKind::Lagged) continue;
        // Any receive error other than lagging ends the stream.
        co_return std::nullopt;
      }
      // Written once per event, whatever the number of clients, and shared by all of them.
      if (const auto& frame = (*got)->text(&event_frame)) co_return http::EventFrame{*got, *frame};
    }
  }

 private:
  quarn_status::EventReceiver receiver_;
};

// ---- routing ----

struct Params {
  std::vector<std::string> values;  // percent-decoded, in path order
};

using RouteHandler = std::function<asio::awaitable<http::Response>(const AppState&, Params, http::Request)>;

struct RouteDef {
  std::string_view method;
  std::string_view pattern;
  RouteHandler handler;
};

// "/status/llm" gives ["status", "llm"] and "/status/" gives ["status", ""], which matches neither
// "/status" nor "/status/:role". A path without a leading slash gives no segments and matches no
// route, so it gets 404.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.starts_with('/')) return segments;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Matches on the raw path; a parameter never matches an empty segment.
bool matches(std::span<const std::string_view> pattern, std::span<const std::string_view> path,
             std::vector<std::string_view>& raw_params) {
  // Segment counts must agree, so there is no prefix matching and no wildcard tail.
  if (pattern.size() != path.size()) return false;
  raw_params.clear();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i].starts_with(':')) {
      if (path[i].empty()) return false;
      raw_params.push_back(path[i]);
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  return true;
}

http::Response with_header(http::Response r, std::string name, std::string value) {
  r.headers.emplace_back(std::move(name), std::move(value));
  return r;
}

// ---- handlers ----

asio::awaitable<http::Response> ping(const AppState&, Params, http::Request) {
  co_return with_header(http::Response::text(200, "OK"), "api-version", std::string(kApiVersion));
}

asio::awaitable<http::Response> healthz(const AppState& state, Params, http::Request) {
  // A steady clock keeps uptime unaffected by wall-clock changes; the clamp only guards the
  // unsigned conversion.
  auto elapsed = std::chrono::steady_clock::now() - state.started;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  nlohmann::json j = nlohmann::json::object();
  j["appVersion"] = kAppVersion;
  j["status"] = "ok";
  j["uptimeMs"] = static_cast<uint64_t>(ms < 0 ? 0 : ms);
  j["version"] = kDaemonVersion;
  co_return http::Response::json(200, dump(j));
}

asio::awaitable<http::Response> status_all(const AppState& state, Params, http::Request) {
  const auto& store = *state.status;
  IdleConfig config(state);  // one read for both roles
  std::array<uint64_t, 2> versions{};
  for (auto role : quarn_status::kRoles) versions[quarn_status::role_index(role)] = store.version(role);
  // The versions read here only decide whether the cache still holds; the versions stored with a
  // new answer come from versioned_snapshot below.
  if (auto last = state.last_status_answer->load(std::memory_order_acquire); last && last->versions == versions) {
    // An answer built without reading the configuration (no role was idle) is reused on matching
    // versions alone. Otherwise the configuration is read now and compared as a shared pointer, so
    // it matches only when it is the very same object.
    if (!last->config || (config.config() && *config.config() == last->config)) {
      co_return http::Response::json(200, last->body);
    }
  }
  auto answer = std::make_shared<StatusAnswer>();
  nlohmann::json j = nlohmann::json::object();
  for (auto role : quarn_status::kRoles) {
    // The version is taken together with its snapshot, so the stored key never claims a newer
    // state than the body shows.
    auto [status, version] = store.versioned_snapshot(role);
    answer->versions[quarn_status::role_index(role)] = version;
    j[std::string(quarn_status::role_text(role))] = quarn_status::to_untyped(config.effective(std::move(status)));
  }
  answer->body = dump(j);
  if (config.was_read()) {
    // When the configuration read failed, the answer is sent but not cached, so the next request
    // reads again.
    if (!config.config()) co_return http::Response::json(200, std::move(answer->body));
    answer->config = *config.config();
  }
  // A plain store: when requests race, the last writer's answer wins.
  state.last_status_answer->store(answer, std::memory_order_release);
  co_return http::Response::json(200, answer->body);
}

asio::awaitable<http::Response> status_one(const AppState& state, Params p, http::Request) {
  auto role = quarn_status::role_from_str(p.values[0]);
  // An unknown role name gives 400 with the parse error as its message.
  if (!role) co_return bad_request(role.error());
  auto s = effective_idle_status(state, state.status->snapshot(*role));
  co_return http::Response::json(200, dump(quarn_status::to_json(s)));
}

asio::awaitable<http::Response> events(const AppState& state, Params, http::Request) {
  http::Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.headers.emplace_back("cache-control", "no-cache");
  r.events = make_event_source(state.status->subscribe_events());
  co_return r;
}

asio::awaitable<http::Response> route_one(const AppState& state, Params p, http::Request) {
  auto role = quarn_status::role_from_str(p.values[0]);
  if (!role) co_return bad_request(role.error());
  // A configuration that cannot be read or parsed gives 500 with that error's message.
  auto config = state.read_config();
  if (!config) co_return error_response(500, config.error().message());
  co_return http::Response::json(200, route_json(resolve_route(**config, *role)));
}

asio::awaitable<http::Response> engine_start(const AppState& state, Params p, http::Request req) {
  auto role = quarn_status::role_from_str(p.values[0]);
  if (!role) co_return bad_request(role.error());
  // The query was decoded by the router before this handler ran.
  auto query = parse_start_query(req.query());
  StartOrigin origin = StartOrigin::Auto;
  // "user" selects User; "auto" or no origin gives Auto; any other value, the empty string
  // included, is refused.
  if (query->origin && *query->origin == "user") {
    origin = StartOrigin::User;
  } else if (query->origin && *query->origin != "auto") {
    co_return bad_request(fmt::format("unknown start origin: {} (expected user or auto)", *query->origin));
  }
  auto started = co_await state.engine->start(*role, origin);
  if (!started) co_return error_response(500, started.error());
  // 202 with an empty body is the answer once the engine accepts the start.
  co_return http::Response::empty(202);
}

asio::awaitable<http::Response> engine_stop(const AppState& state, Params p, http::Request) {
  auto role = quarn_status::role_from_str(p.values[0]);
  if (!role) co_return bad_request(role.error());
  auto stopped = co_await state.engine->stop(*role);
  if (!stopped) co_return error_response(500, stopped.error());
  co_return http::Response::empty(202);
}

asio::awaitable<http::Response> binaries_status(const AppState& state, Params p, http::Request) {
  auto family = parse_engine_family(p.values[0]);
  if (!family) co_return bad_request(family.error());
  auto status = co_await state.resolver->status(*family);
  if (!status) co_return error_response(500, status.error());
  co_return http::Response::json(200, dump(status->to_json()));
}

// Counted while it runs, its log line included.
asio::awaitable<void> install_task(AppState state, EngineFamily family, std::optional<std::string> variant_id,
                                   std::optional<Role> role) {
  // The destructor runs when the coroutine frame ends, whether or not the install succeeded, so
  // the count drops only after the warning is logged.
  struct Counted {
    std::shared_ptr<std::atomic<std::size_t>> running;
    ~Counted() { --*running; }
  } counted{state.installs_running};
  auto result = co_await state.resolver->install(family, std::move(variant_id), role);
  if (!result) {
    namespace log = quarn_base::log;
    log::warn("quarn_daemon", "binary install failed",
              {log::display("engine", family_debug(family)), log::display("error", result.error())});
  }
}

asio::awaitable<http::Response> binaries_install(const AppState& state, Params p, http::Request req) {
  // The body is read before the family is checked, but a bad family still gives 400 and ignores
  // the body.
  auto body = read_install_body(req);
  auto family = parse_engine_family(p.values[0]);
  if (!family) co_return bad_request(family.error());
  std::optional<std::string> variant_id;
  std::optional<Role> role;
  if (body) {
    variant_id = std::move(body->variant_id);
    role = body->role;
  }
  // Detached on purpose: the install outlives the request and its client. Counted before it
  // is spawned, so that a shutdown beginning now waits for it.
  ++*state.installs_running;
  asio::co_spawn(co_await asio::this_coro::executor, install_task(state, *family, std::move(variant_id), role),
                 asio::detached);
  co_return http::Response::empty(202);
}

struct Router {
  AppState state;
  std::vector<RouteDef> routes;
  std::vector<std::vector<std::string_view>> patterns;

  // The router arrives by shared_ptr value, so the coroutine frame keeps routes, patterns and
  // state alive for the whole request.
  static asio::awaitable<http::Response> handle(std::shared_ptr<const Router> self, http::Request req) {
    const auto& routes = self->routes;
    const auto& patterns = self->patterns;
    const auto& state = self->state;
    auto segments = split_path(req.path());
    bool is_head = req.method == "HEAD";
    // HEAD is matched as GET, so GET routes answer HEAD and no route lists HEAD itself.
    std::string_view method = is_head ? std::string_view("GET") : std::string_view(req.method);
    std::vector<std::string_view> raw;
    std::vector<std::string_view> allowed;
    for (size_t i = 0; i < routes.size(); ++i) {
      if (!matches(patterns[i], segments, raw)) continue;
      // A path match under another method is noted for the 405 answer, and scanning goes on, since
      // a later route may match with the right method.
      if (routes[i].method != method) {
        allowed.push_back(routes[i].method);
        continue;
      }
      Params params;
      for (auto r : raw) {
        auto decoded = percent_decode_segment(r);
        // "%FF" decodes to a byte that is not valid UTF-8, and the request is refused with this
        // plain-text 400 before any handler runs.
        if (!decoded) {
          co_return http::Response::text(
              400, fmt::format("Invalid URL: Cannot parse `{}` as a path parameter: not valid UTF-8 once decoded", r));
        }
        params.values.push_back(std::move(*decoded));
      }
      // The start query is checked here, so a malformed one gets a plain-text 400 and the handler
      // may rely on parsing it successfully.
      if (routes[i].pattern == "/engine/:role/start") {
        if (auto q = parse_start_query(req.query()); !q) {
          co_return http::Response::text(400, "Failed to deserialize query string: " + q.error());
        }
      }
      // HEAD keeps an event stream's answer as it is, so the transport frames the headers as it
      // would for GET; it sends no body either way.
      co_return co_await routes[i].handler(state, std::move(params), std::move(req));
    }
    // No pattern matched the path at all.
    if (allowed.empty()) co_return http::Response::empty(404);
    std::string allow;
    for (auto m : allowed) {
      if (!allow.empty()) allow += ",";
      allow += m;
      // For example, POST /status gives "allow: GET,HEAD", and GET /engine/llm/start gives "allow:
      // POST".
      if (m == "GET") allow += ",HEAD";
    }
    co_return with_header(http::Response::empty(405), "allow", allow);
  }
};

}  // namespace

http::Response bad_request(std::string_view message) { return error_response(400, message); }

// Unlike query decoding, "+" stays as it is; any result that is not valid UTF-8 is refused rather
// than repaired.
std::optional<std::string> percent_decode_segment(std::string_view segment) {
  std::string decoded = percent_decode(segment, false);
  if (!quarn_base::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

const std::expected<quarn_config::SharedConfig, quarn_config::ConfigError>& IdleConfig::config() {
  // The result is kept even when it is an error, so one IdleConfig never reads twice, failed or
  // not.
  if (!config_) config_ = state_.read_config();
  return *config_;
}

RoleStatus IdleConfig::effective(RoleStatus status) {
  // Only idle roles are rewritten; any other state is reported exactly as the store holds it.
  if (!status.state.is_idle(status.role)) return status;
  const auto& read = config();
  if (!read) return status;
  Route route = resolve_route(**read, status.role);
  // A local engine with no model chosen becomes a fresh select-model status carrying the engine
  // id, and every other field of the stored status is dropped.
  if (route.kind == RouteKind::LocalEngine && !route.model_id) {
    RoleStatus s;
    s.role = status.role;
    s.state = StatusState::select_model(status.role);
    s.engine_id = route.engine_id;
    return s;
  }
  // A status that is already not-started is returned unchanged with its own fields; any other idle
  // state is replaced by a plain not-started one.
  if (status.state == StatusState::not_started(status.role)) return status;
  return RoleStatus::not_started(status.role);
}

RoleStatus effective_idle_status(const AppState& state, RoleStatus status) {
  return IdleConfig(state).effective(std::move(status));
}

std::optional<std::string> event_frame(const quarn_status::Event& event) {
  nlohmann::json value;
  try {
    value = quarn_status::to_untyped(event);
  } catch (const std::exception&) {
    // An event that cannot be converted is sent as "data: null".
    value = nullptr;
  }
  try {
    return "data: " + value.dump() + "\n\n";
  } catch (const std::exception&) {
    // dump uses the strict UTF-8 handler and throws on invalid text; the nullopt then makes
    // next_frame skip the event.
    return std::nullopt;
  }
}

std::shared_ptr<http::EventSource> make_event_source(quarn_status::EventReceiver receiver) {
  return std::make_shared<StatusEventSource>(std::move(receiver));
}

http::Handler build_app(AppState state) {
  auto router = std::make_shared<Router>();
  router->state = std::move(state);
  router->routes = {
      {"GET", "/_ping", ping},
      {"GET", "/healthz", healthz},
      {"GET", "/status", status_all},
      {"GET", "/status/:role", status_one},
      {"GET", "/events", events},
      {"GET", "/route/:role", route_one},
      {"POST", "/engine/:role/start", engine_start},
      {"POST", "/engine/:role/stop", engine_stop},
      {"GET", "/binaries/:engine/status", binaries_status},
      {"POST", "/binaries/:engine/install", binaries_install},
  };
  // Pattern segments view string literals, so they stay valid for as long as the router exists.
  for (const auto& r : router->routes) router->patterns.push_back(split_path(r.pattern));
  // Not a coroutine itself: the frame must own the router, not borrow the closure.
  return [router = std::shared_ptr<const Router>(std::move(router))](http::Request req) {
    return Router::handle(router, std::move(req));
  };
}

}  // namespace quarn_daemon
