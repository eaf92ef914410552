/*
 * Drives the daemon's HTTP handler from build_app directly, with no network transport in between.
 * It checks routing, status and route answers, engine and binary endpoints, install bodies, the
 * event stream and percent-decoding of path segments. Each AppTest builds an AppState on a
 * temporary home with a FakeEngine and a FakeResolver, builds the handler once, and `call` runs
 * each request coroutine to completion on the fixture's io_context. Tests change the configuration
 * by writing active-inference.json under the home's config directory, and change status through
 * the shared StatusStore, so later calls see both. Install requests answer before their work runs,
 * so those tests run the io_context again to finish the detached task.
 */
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/app.hpp"
#include "daemon_test_util.hpp"

namespace {

using daemon_test::FakeEngine;
using daemon_test::FakeResolver;
using daemon_test::run_sync;
using quarn_daemon::http::Request;
using quarn_daemon::http::Response;
using quarn_status::Role;

// Header names are compared exactly and case-sensitively, so the tests look up the lowercase names
// the handler is expected to write.
std::optional<std::string> header(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

class AppTest : public ::testing::Test {
 protected:
  // The handler is built from this state. That is why
  // WholeStatusFollowsEveryStatusAndConfigurationChange calls build_app again after replacing
  // `config`.
  AppTest() {
    state_.home = home_.path();
    state_.started = std::chrono::steady_clock::now();
    state_.status = quarn_status::StatusStore::make_default();
    state_.engine = engine_;
    state_.resolver = resolver_;
    app_ = quarn_daemon::build_app(state_);
  }

  Response call(std::string method, std::string target, std::string body = {},
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Designated initializers must follow Request's member order: method, target, headers, body.
    Request req{.method = std::move(method), .target = std::move(target), .headers = std::move(headers), .body = std::move(body)};
    // run_sync turns the handler's awaitable into a plain Response and rethrows any exception the
    // handler raised.
    return run_sync(ioc_, app_(std::move(req)));
  }

  void write_config(const std::string& text) {
    std::filesystem::create_directories(home_.path() / "config");
    // The temporary ofstream is destroyed at the end of the statement, which flushes and closes
    // the file before the next request reads it.
    std::ofstream(home_.path() / "config" / "active-inference.json") << text;
  }

  boost::asio::io_context ioc_;
  daemon_test::TempHome home_;
  // Shared with state_, so tests can script errors the handler will see and inspect the calls it
  // made.
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  quarn_daemon::AppState state_;
  quarn_daemon::http::Handler app_;
};

TEST_F(AppTest, RoutingAnswersByPathAndMethod) {
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string body;
    std::optional<std::string> allow;
  };
  // A trailing slash or an extra segment gives 404. A known path with the wrong method gives 405
  // and an allow header. Roles and engine families are matched case-sensitively after
  // percent-decoding, so "/route/x%79z" is reported as "xyz". Query parsing runs before the role
  // check, so a duplicate origin wins over an unknown role. An invalid origin value is only
  // reported once the role is known. Stop ignores origin entirely, so "?origin=bad" still gives
  // 202.
  const Case cases[] = {
      {"GET", "/_ping", 200, "OK", std::nullopt},
      {"HEAD", "/_ping", 200, "OK", std::nullopt},  // the transport leaves the body out
      {"GET", "/status/", 404, "", std::nullopt},
      {"GET", "/status/llm/extra", 404, "", std::nullopt},
      {"GET", "/nowhere", 404, "", std::nullopt},
      {"GET", "/_ping/", 404, "", std::nullopt},
      {"GET", "", 404, "", std::nullopt},
      {"GET", "/engine/llm/start", 405, "", "POST"},
      {"POST", "/status", 405, "", "GET,HEAD"},
      {"DELETE", "/binaries/mlx/install", 405, "", "POST"},
      {"GET", "/status/LLM", 400, R"({"error":"unknown role: LLM"})", std::nullopt},
      {"GET", "/route/x%79z", 400, R"({"error":"unknown role: xyz"})", std::nullopt},
      {"GET", "/status/ll%6D?x=1", 200, "", std::nullopt},
      {"GET", "/status/%FF", 400, "Invalid URL: Cannot parse `%FF` as a path parameter: not valid UTF-8 once decoded",
       std::nullopt},
      {"GET", "/binaries/MLX/status", 400, R"({"error":"unknown engine family: MLX"})", std::nullopt},
      {"GET", "/binaries/a%2Fb/status", 400, R"({"error":"unknown engine family: a/b"})", std::nullopt},
      {"POST", "/binaries/MLX/install", 400, R"({"error":"unknown engine family: MLX"})", std::nullopt},
      {"POST", "/engine/LLM/start", 400, R"({"error":"unknown role: LLM"})", std::nullopt},
      {"POST", "/engine/xyz/start?origin=bad", 400, R"({"error":"unknown role: xyz"})", std::nullopt},
      {"POST", "/engine/llm/start?origin=USER", 400,
       R"j({"error":"unknown start origin: USER (expected user or auto)"})j", std::nullopt},
      {"POST", "/engine/llm/start?origin=", 400, R"j({"error":"unknown start origin:  (expected user or auto)"})j",
       std::nullopt},
      {"POST", "/engine/llm/start?origin=a+b%21", 400,
       R"j({"error":"unknown start origin: a b! (expected user or auto)"})j", std::nullopt},
      {"POST", "/engine/llm/start?origin=user&origin=auto", 400,
       "Failed to deserialize query string: duplicate field `origin`", std::nullopt},
      {"POST", "/engine/xyz/start?origin=user&origin=auto", 400,
       "Failed to deserialize query string: duplicate field `origin`", std::nullopt},
      {"POST", "/engine/vlm/stop?origin=bad", 202, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    // Bodies are compared only for non-200 cases, because the 200 answers here (ping and one
    // status) are checked in detail by other tests.
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body);
    }
    // Only 405 answers carry allow. Only the exact target "/_ping" carries api-version, so
    // "/_ping/" does not.
    EXPECT_EQ(header(r, "allow"), c.allow);
    EXPECT_EQ(header(r, "api-version").has_value(), c.target == "/_ping");
  }
}

TEST_F(AppTest, PingCarriesTheApiVersion) {
  auto r = call("GET", "/_ping");
  EXPECT_EQ(header(r, "api-version"), "0.1.0-w7-sync0");
  EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8");
}

TEST_F(AppTest, HealthzKeysAreSorted) {
  auto r = call("GET", "/healthz");
  ASSERT_EQ(r.status, 200);
  // ordered_json keeps keys in the order the body wrote them, whereas plain json would sort them
  // and hide the check.
  auto j = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "status", "uptimeMs", "version"}));
  EXPECT_EQ(j["appVersion"], "0.3.13");
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["version"], "0.1.0");
  EXPECT_TRUE(j["uptimeMs"].is_number_unsigned());
}

TEST_F(AppTest, IdleStatusFollowsTheConfiguration) {
  // The built-in configuration selects a local engine without a model.
  auto one = call("GET", "/status/llm");
  ASSERT_EQ(one.status, 200);
  // A single role's status is written in the declared member order, starting with role.
  EXPECT_EQ(one.body,
            R"({"role":"llm","state":{"kind":"needs-action","action":{"id":"select-model","label":"Choose a LLM model",)"
            R"("route":"model-picker/llm"}},"engineId":"mlx","modelId":null,"port":null})");
  auto all = call("GET", "/status");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(nlohmann::json::parse(all.body)["llm"], nlohmann::json::parse(one.body));
  // The whole-status answer sorts keys alphabetically at every level, so engineId comes first and
  // action comes before kind, unlike the single-role body above.
  EXPECT_EQ(all.body.find(R"({"llm":{"engineId":"mlx","modelId":null,"port":null,"role":"llm","state":{"action")"), 0u)
      << all.body;

  // With a model chosen, a stored select-model state falls back to not started.
  write_config(R"({"llm":{"type":"local-engine","engineId":"llama-cpp","modelId":"m"},"vlm":{"type":"cloud"}})");
  quarn_status::RoleStatus stale;
  stale.role = Role::Llm;
  stale.state = quarn_status::StatusState::select_model(Role::Llm);
  // The stale state is stored so that the calls below start from what the store actually holds.
  state_.status->set_status(stale);
  // effective_idle_status takes the configuration from state_. Once the llm role has a model, an
  // idle select-model status becomes not_started, and an input that is already not_started comes
  // back unchanged.
  EXPECT_EQ(quarn_daemon::effective_idle_status(state_, stale), quarn_status::RoleStatus::not_started(Role::Llm));
  EXPECT_EQ(quarn_daemon::effective_idle_status(state_, quarn_status::RoleStatus::not_started(Role::Llm)),
            quarn_status::RoleStatus::not_started(Role::Llm));

  // A status that is not idle is shown as stored.
  quarn_status::RoleStatus running;
  running.role = Role::Llm;
  running.state = quarn_status::StatusState::ready();
  running.port = 5412;
  // A ready status with a port is not idle, so the configuration does not rewrite it.
  EXPECT_EQ(quarn_daemon::effective_idle_status(state_, running), running);
}

TEST_F(AppTest, WholeStatusFollowsEveryStatusAndConfigurationChange) {
  // A configuration cache that keeps even a file written a moment ago.
  state_.config = std::make_shared<quarn_config::ConfigCache>(std::chrono::nanoseconds(0));
  // Rebuilt so the handler reads configuration through the zero-duration cache set just above.
  app_ = quarn_daemon::build_app(state_);
  // Reports the action id for needs-action states and the kind for any other state, so each step
  // below compares one word.
  auto llm_state = [&] {
    auto r = call("GET", "/status");
    EXPECT_EQ(r.status, 200);
    auto state = nlohmann::json::parse(r.body)["llm"]["state"];
    return state.contains("action") ? state["action"]["id"].get<std::string>() : state["kind"].get<std::string>();
  };
  EXPECT_EQ(llm_state(), "select-model");
  // Keeps the cached answer from the first request so it can be compared after an identical second
  // request.
  auto made = state_.last_status_answer->load();
  EXPECT_EQ(llm_state(), "select-model");
  EXPECT_EQ(state_.last_status_answer->load(), made);  // answered again from the same body

  quarn_status::RoleStatus running;
  running.role = Role::Llm;
  running.state = quarn_status::StatusState::ready();
  // A status change alone must produce a new answer, even though the configuration is unchanged.
  state_.status->set_status(running);
  EXPECT_EQ(llm_state(), "ready");
  // With no model configured, an idle not_started status is shown again as select-model.
  state_.status->set_status(quarn_status::RoleStatus::not_started(Role::Llm));
  EXPECT_EQ(llm_state(), "select-model");

  const std::string with_model =
      R"({"llm":{"type":"local-engine","engineId":"llama-cpp","modelId":"m"},"vlm":{"type":"cloud"}})";
  write_config(with_model);
  // Once a model is configured, the same idle status turns into start-engine.
  EXPECT_EQ(llm_state(), "start-engine");
  write_config("{not json");  // an idle status is then shown as stored
  EXPECT_EQ(llm_state(), "start-engine");
  std::filesystem::remove(home_.path() / "config" / "active-inference.json");
  // With the file removed, the built-in configuration applies again, and it has no model.
  EXPECT_EQ(llm_state(), "select-model");
  write_config(with_model);
  EXPECT_EQ(llm_state(), "start-engine");
}

// An unparsable file does not stop /status/vlm from answering 200 with start-engine. /route/vlm
// instead fails with 500 and an error that begins with the file's path.
TEST_F(AppTest, UnreadableConfigurationKeepsStatusButFailsRoute) {
  write_config("{not json");
  auto status = call("GET", "/status/vlm");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(nlohmann::json::parse(status.body)["state"]["action"]["id"], "start-engine");
  auto route = call("GET", "/route/vlm");
  EXPECT_EQ(route.status, 500);
  auto message = nlohmann::json::parse(route.body)["error"].get<std::string>();
  EXPECT_TRUE(message.starts_with("failed to parse " + (home_.path() / "config" / "active-inference.json").string()))
      << message;
}

TEST_F(AppTest, RouteIsWrittenInDeclaredOrder) {
  auto r = call("GET", "/route/vlm");
  ASSERT_EQ(r.status, 200);
  // Unlike /status, route fields follow their declared order, and unset fields appear as null or
  // an empty object.
  EXPECT_EQ(r.body,
            R"({"kind":"local-engine","engineId":"mlx","modelId":null,"port":5414,"baseUrl":null,"params":{},"source":"default"})");
}

// A missing origin means Auto, and unrelated or repeated query keys are ignored. A percent-encoded
// origin value is decoded, so "us%65r" becomes User. A start error becomes a 500 JSON body, while
// a successful start or stop is 202 with an empty body.
TEST_F(AppTest, EngineStartAndStopPassTheOrigin) {
  struct Case {
    std::string target;
    quarn_daemon::StartOrigin origin;
  };
  const Case cases[] = {{"/engine/llm/start", quarn_daemon::StartOrigin::Auto},
                        {"/engine/llm/start?origin=auto", quarn_daemon::StartOrigin::Auto},
                        {"/engine/vlm/start?origin=user", quarn_daemon::StartOrigin::User},
                        {"/engine/llm/start?foo=bar", quarn_daemon::StartOrigin::Auto},
                        {"/engine/llm/start?foo=1&foo=2&origin=us%65r", quarn_daemon::StartOrigin::User}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    engine_->calls.clear();
    auto r = call("POST", c.target);
    EXPECT_EQ(r.status, 202);
    EXPECT_TRUE(r.body.empty());
    ASSERT_EQ(engine_->calls.size(), 1u);
    EXPECT_EQ(engine_->calls[0].origin, c.origin);
  }
  engine_->start_error = "could not start";
  auto failed = call("POST", "/engine/llm/start");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"could not start"})");
  EXPECT_EQ(header(failed, "content-type"), "application/json");
  auto stopped = call("POST", "/engine/vlm/stop");
  EXPECT_EQ(stopped.status, 202);
  EXPECT_EQ(engine_->calls.back().op, "stop");
  EXPECT_EQ(engine_->calls.back().role, Role::Vlm);
}

TEST_F(AppTest, BinaryStatusWrittenDirectlyOrAsError) {
  quarn_daemon::BinaryStatus s;
  s.resolved = true;
  s.tier = quarn_daemon::BinaryTier::SystemPath;
  s.path = "/usr/bin/llama-server";
  resolver_->status_answer = s;
  auto ok = call("GET", "/binaries/llama-cpp/status");
  EXPECT_EQ(ok.status, 200);
  // The resolver's status is written as the body in declared order, with the tier spelled
  // "system-path" and unset versions as null.
  EXPECT_EQ(ok.body,
            R"({"resolved":true,"tier":"system-path","path":"/usr/bin/llama-server","pinnedVersion":null,"installedVersion":null})");
  // A resolver error becomes a 500 with the message in an error field.
  resolver_->status_answer = std::unexpected(std::string("no manifest"));
  auto failed = call("GET", "/binaries/mlx/status");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"no manifest"})");
}

TEST_F(AppTest, InstallBodyRules) {
  using quarn_daemon::EngineFamily;
  const std::pair<std::string, std::string> json_type{"content-type", "application/json"};
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> variant;
    std::optional<Role> role;
  };
  // Every body answers 202 and starts exactly one install. A body is read only when the content
  // type is a JSON type, matched case-insensitively, with a +json suffix and parameters allowed.
  // An unknown role drops only the role, and null counts as absent. A wrong type, a repeated known
  // key, invalid JSON or a non-object discards both values. Repeated unknown keys are tolerated.
  const Case cases[] = {
      {"both keys", R"({"variantId":"cpu","role":"vlm"})", {json_type}, "cpu", Role::Vlm},
      {"json subtype with parameters", R"({"variantId":"cpu"})",
       {{"content-type", "Application/Problem+JSON; charset=utf-8"}}, "cpu", std::nullopt},
      {"not a role", R"({"variantId":"cpu","role":"gpu"})", {json_type}, "cpu", std::nullopt},
      {"null counts as absent", R"({"variantId":null,"role":"llm","extra":[1]})", {json_type}, std::nullopt, Role::Llm},
      {"not json content type", R"({"variantId":"cpu","role":"vlm"})", {{"content-type", "text/plain"}}, std::nullopt,
       std::nullopt},
      {"no content type", R"({"variantId":"cpu"})", {}, std::nullopt, std::nullopt},
      {"empty", "", {json_type}, std::nullopt, std::nullopt},
      {"invalid json", R"({"variantId":)", {json_type}, std::nullopt, std::nullopt},
      {"wrong type", R"({"variantId":5,"role":"vlm"})", {json_type}, std::nullopt, std::nullopt},
      {"key twice", R"({"variantId":"a","variantId":"b","role":"vlm"})", {json_type}, std::nullopt, std::nullopt},
      {"unknown key twice is fine", R"({"x":1,"x":2,"variantId":"a"})", {json_type}, "a", std::nullopt},
      {"not an object", R"(["cpu"])", {json_type}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolver_->installs.clear();
    auto r = call("POST", "/binaries/mlx/install", c.body, c.headers);
    EXPECT_EQ(r.status, 202);
    EXPECT_TRUE(r.body.empty());
    // restart clears any stopped state left by the earlier run, so that run() executes the queued
    // install task.
    ioc_.restart();
    ioc_.run();  // the detached install task
    ASSERT_EQ(resolver_->installs.size(), 1u);
    EXPECT_EQ(resolver_->installs[0].family, EngineFamily::Mlx);
    EXPECT_EQ(resolver_->installs[0].variant_id, c.variant);
    EXPECT_EQ(resolver_->installs[0].role, c.role);
  }
}

// A failed detached install still answers 202, logs exactly one WARN line naming the engine and
// the error, and lowers installs_running back to zero.
TEST_F(AppTest, FailedInstallIsLogged) {
  daemon_test::LogCapture logs;
  resolver_->install_error = "engine binary resolution is not available in this build";
  auto r = call("POST", "/binaries/llama-cpp/install");
  EXPECT_EQ(r.status, 202);
  ioc_.restart();
  ioc_.run();
  EXPECT_EQ(*state_.installs_running, 0u) << "a shutdown would wait for an install that never ends";
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].ends_with(
      " WARN quarn_daemon: binary install failed engine=LlamaCpp error=engine binary resolution is not available in "
      "this build"))
      << logs.lines()[0];
}

TEST_F(AppTest, EventStreamSendsSortedFramesAfterSubscribing) {
  quarn_status::RoleStatus before;
  before.role = Role::Vlm;
  before.state = quarn_status::StatusState::ready();
  // The stream only carries events published after the subscription, so this ready status must
  // never appear in it.
  state_.status->set_status(before);  // sent before the stream exists: never seen

  auto r = call("GET", "/events");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "content-type"), "text/event-stream");
  EXPECT_EQ(header(r, "cache-control"), "no-cache");
  ASSERT_TRUE(r.events);

  quarn_status::RoleStatus s;
  s.role = Role::Llm;
  s.state = quarn_status::StatusState::setting_up({quarn_status::Phase::Spawning, {}, {}, {}});
  s.idle = true;
  state_.status->set_status(s);
  quarn_status::SelectionEvent sel;
  sel.role = Role::Vlm;
  sel.engine_id = "mlx";
  state_.status->publish_selection(sel);

  auto first = run_sync(ioc_, r.events->next_frame());
  ASSERT_TRUE(first);
  // Frames carry the event's fields in sorted key order, with a type field added. Empty phase
  // details are left out of the state, so only kind and phase remain.
  EXPECT_EQ(first->text,
            "data: {\"engineId\":null,\"idle\":true,\"modelId\":null,\"port\":null,\"role\":\"llm\","
            "\"state\":{\"kind\":\"setting-up\",\"phase\":\"spawning\"},\"type\":\"status\"}\n\n");
  auto second = run_sync(ioc_, r.events->next_frame());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->text.starts_with("data: {\"engineId\":\"mlx\",")) << second->text;
  EXPECT_TRUE(second->text.ends_with("}\n\n"));
  // The only newlines are the final pair, so each JSON event sits on a single data line.
  EXPECT_EQ(second->text.find('\n'), second->text.size() - 2);
}

TEST(EventStream, LaggingClientSkipsAheadAndEndsWhenTheStoreCloses) {
  boost::asio::io_context ioc;
  // With the store built with 2, a subscriber that reads nothing until five statuses are published
  // receives only the last two, ports 4 and 5.
  auto store = std::make_shared<quarn_status::StatusStore>(2);
  auto source = quarn_daemon::make_event_source(store->subscribe_events());
  for (int64_t port = 1; port <= 5; ++port) {
    quarn_status::RoleStatus s = quarn_status::RoleStatus::not_started(Role::Llm);
    s.port = port;
    store->set_status(s);
  }
  auto frame = run_sync(ioc, source->next_frame());
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->text.find("\"port\":4"), std::string::npos) << frame->text;
  frame = run_sync(ioc, source->next_frame());
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->text.find("\"port\":5"), std::string::npos) << frame->text;
  // Destroying the store ends the subscription, and next_frame then yields an empty result instead
  // of blocking.
  store.reset();
  EXPECT_FALSE(run_sync(ioc, source->next_frame()));
}

TEST(EventStream, FrameOfAnEventThatCannotBeWrittenIsSkipped) {
  quarn_status::RoleStatus s = quarn_status::RoleStatus::not_started(Role::Llm);
  s.model_id = std::string("bad \xff utf-8");
  // A model id that is not valid UTF-8 cannot be serialized, so event_frame returns no frame and
  // the stream skips that event.
  EXPECT_FALSE(quarn_daemon::event_frame(quarn_status::Event{s}));
}

// "+" stays literal. Incomplete or non-hex escapes are copied unchanged. The decoded bytes must
// form valid UTF-8, so a lone "%C3" gives nullopt.
TEST(PercentDecode, SegmentsDecodeLeniently) {
  EXPECT_EQ(quarn_daemon::percent_decode_segment("a%20b"), "a b");
  EXPECT_EQ(quarn_daemon::percent_decode_segment("a+b"), "a+b");
  EXPECT_EQ(quarn_daemon::percent_decode_segment("100%"), "100%");
  EXPECT_EQ(quarn_daemon::percent_decode_segment("%zz%4"), "%zz%4");
  EXPECT_EQ(quarn_daemon::percent_decode_segment("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(quarn_daemon::percent_decode_segment("%C3"), std::nullopt);
}

}  // namespace
