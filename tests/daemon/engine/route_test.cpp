/*
 * Tests route resolution and spawn-spec building. resolve_route is checked through route_json on
 * configs parsed from text. build_spawn_spec is checked on routes built directly and on a
 * FakeLookup that records the defer flag and search root, for refusals, resolution results,
 * command lines and environment. SpawnSpecTest clears the library-path variables before each test
 * and restores them afterwards, so the env expectations depend only on what a test sets.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "daemon/engine/route.hpp"
#include "daemon/engine/spawn_spec.hpp"

namespace {

using quarn_config::ActiveInferenceConfig;
using quarn_daemon::BinaryLookup;
using quarn_daemon::BinaryLookupResult;
using quarn_daemon::Route;
using quarn_status::Role;

// A parse failure is recorded as a failed expectation, and the builtin default is returned so the
// test keeps running.
ActiveInferenceConfig config_from(const std::string& text) {
  auto c = quarn_config::parse(text);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return c.value_or(ActiveInferenceConfig::builtin_default());
}

// Wraps one llm selection in a full config; vlm is a bare local-engine entry.
std::string llm_only(const std::string& llm) {
  return R"({"llm":)" + llm + R"(,"vlm":{"type":"local-engine"}})";
}

// The cloud cases show that cloudModelId wins over modelId and that source defaults to "default".
// The external case keeps port 70000 unchecked, lifts baseUrl out of the parameters, and prints
// params with sorted keys.
TEST(ResolveRoute, ReadsEachSelectionKind) {
  struct Case {
    const char* name;
    std::string selection;
    std::string json;
  };
  const Case cases[] = {
      {"local engine", R"({"type":"local-engine","engineId":"mlx","modelId":"m","port":5412,"source":"user"})",
       R"({"kind":"local-engine","engineId":"mlx","modelId":"m","port":5412,"baseUrl":null,"params":{},"source":"user"})"},
      {"cloud prefers the cloud model", R"({"type":"cloud","modelId":"plain","cloudModelId":"cloud-1"})",
       R"({"kind":"gateway-managed-cloud","engineId":null,"modelId":"cloud-1","port":null,"baseUrl":null,"params":{},"source":"default"})"},
      {"cloud falls back to the model", R"({"type":"cloud","modelId":"plain"})",
       R"({"kind":"gateway-managed-cloud","engineId":null,"modelId":"plain","port":null,"baseUrl":null,"params":{},"source":"default"})"},
      {"external endpoint with parameters",
       R"({"type":"external-api","modelId":"m","port":70000,"parameters":{"zeta":1,"baseUrl":"http://h:1","threads":4}})",
       R"({"kind":"self-hosted-endpoint","engineId":null,"modelId":"m","port":70000,"baseUrl":"http://h:1","params":{"baseUrl":"http://h:1","threads":4,"zeta":1},"source":"default"})"},
  };
  for (const auto& c : cases) {
    auto route = quarn_daemon::resolve_route(config_from(llm_only(c.selection)), Role::Llm);
    EXPECT_EQ(quarn_daemon::route_json(route), c.json) << c.name;
  }
}

class FakeLookup : public BinaryLookup {
 public:
  // By default every lookup finds a binary.
  BinaryLookupResult result{BinaryLookupResult::Kind::Found, "/opt/engines/b1/cpu/llama-server"};
  std::optional<std::string> error;
  mutable int calls = 0;
  mutable bool last_defer = false;
  mutable std::filesystem::path last_root;

  // Records the last call's defer flag and root; a set error takes precedence over result.
  std::expected<BinaryLookupResult, std::string> lookup(quarn_daemon::EngineFamily, const std::filesystem::path& root,
                                                        bool defer) const override {
    ++calls;
    last_defer = defer;
    last_root = root;
    if (error) return std::unexpected(*error);
    return result;
  }
};

// Builds a LocalEngine route directly, skipping config parsing, so values such as port 65536 or -1
// reach build_spawn_spec.
Route local_route(std::string engine, std::optional<std::string> model, std::optional<int64_t> port,
                  nlohmann::json params = nlohmann::json::object()) {
  Route r;
  r.kind = quarn_daemon::RouteKind::LocalEngine;
  r.engine_id = std::move(engine);
  r.model_id = std::move(model);
  r.port = port;
  r.params = std::move(params);
  return r;
}

// Keeps the library-path variables of the test process out of the expectations.
class SpawnSpecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"DYLD_LIBRARY_PATH", "DYLD_FALLBACK_LIBRARY_PATH", "LD_LIBRARY_PATH"}) {
      // Only variables that were set are saved.
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    for (const char* v : {"DYLD_LIBRARY_PATH", "DYLD_FALLBACK_LIBRARY_PATH", "LD_LIBRARY_PATH"}) ::unsetenv(v);
    // Variables absent before the test are unset again, not restored as empty.
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
  FakeLookup lookup_;
};

// The checks run in a fixed order: engine family first, then the port (missing, above 65535, below
// 0), then the model. Engine ids match as written, so "LlamaCpp" is refused while "llama-cpp" is
// accepted.
TEST_F(SpawnSpecTest, RefusesRoutesItCannotStartInCheckOrder) {
  struct Case {
    Route route;
    Role role;
    std::string message;
  };
  lookup_.result = {BinaryLookupResult::Kind::Found, "/x/llama-server"};
  const Case cases[] = {
      {local_route("", "m", 1), Role::Llm, "unknown engine family: "},
      {local_route("LlamaCpp", "m", 1), Role::Llm, "unknown engine family: LlamaCpp"},
      {local_route("mlx", "m", std::nullopt), Role::Vlm, "no port configured for Vlm (local-engine route requires one)"},
      {local_route("mlx", "m", 65536), Role::Llm, "configured port 65536 for Llm is out of range (must be 0-65535)"},
      {local_route("mlx", "m", -1), Role::Vlm, "configured port -1 for Vlm is out of range (must be 0-65535)"},
      {local_route("llama-cpp", std::nullopt, 5411), Role::Llm, "no modelId configured for Llm"},
  };
  for (const auto& c : cases) {
    auto r = quarn_daemon::build_spawn_spec("/home/q", c.role, c.route, false, lookup_);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // A missing engine id gives its own message, unlike the empty string above.
  Route no_engine = local_route("mlx", "m", 1);
  no_engine.engine_id.reset();
  auto r = quarn_daemon::build_spawn_spec("/home/q", Role::Llm, no_engine, false, lookup_);
  EXPECT_EQ(r.error(), "route has no engineId \u2014 cannot spawn");
}

TEST_F(SpawnSpecTest, ResolutionOutcomes) {
  // A lookup error is passed through behind a prefix, along with the defer flag and the family's
  // search root, home/mlx_binaries.
  lookup_.error = "Io(\"denied\")";
  auto r = quarn_daemon::build_spawn_spec("/home/q", Role::Llm, local_route("mlx", "m", 1), true, lookup_);
  EXPECT_EQ(r.error(), "binary resolution failed: Io(\"denied\")");
  EXPECT_TRUE(lookup_.last_defer);
  EXPECT_EQ(lookup_.last_root, std::filesystem::path("/home/q/mlx_binaries"));

  lookup_.error.reset();
  lookup_.result = {BinaryLookupResult::Kind::NotFound, {}};
  // Shows the NotFound message quoting the root as JSON, escaping the quotes inside the home path.
  r = quarn_daemon::build_spawn_spec("/home/\"q\"", Role::Llm, local_route("llama-cpp", "m", 1), false, lookup_);
  EXPECT_EQ(r.error(), R"(no llama-cpp binary resolved under "/home/\"q\"/llama_binaries")");

  lookup_.result = {BinaryLookupResult::Kind::DeployNeeded, {}};
  // DeployNeeded is a success holding no spec: the outer expected has a value and the inner
  // optional is empty.
  r = quarn_daemon::build_spawn_spec("/home/q", Role::Llm, local_route("mlx", "m", 1), true, lookup_);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());

  // The build without executable resolution finds nothing.
  r = quarn_daemon::build_spawn_spec("/home/q", Role::Llm, local_route("mlx", "m", 1), true,
                                     *quarn_daemon::unavailable_binary_lookup());
  EXPECT_EQ(r.error(), R"(no mlx binary resolved under "/home/q/mlx_binaries")");
}

// Every command line starts with --model M --port P and adds a tail chosen by family and role.
TEST_F(SpawnSpecTest, CommandLinesByFamilyAndRole) {
  using Args = std::vector<std::string>;
  const std::string base = "/opt/e";
  struct Case {
    const char* name;
    std::string engine;
    Role role;
    std::string model;
    nlohmann::json params;
    Args tail;  // after --model M --port P
  };
  const std::string effort = R"({"reasoning_effort":"none"})";
  const std::string thinking = R"({"enable_thinking":false})";
  // mlx llm adds --no-vision unless textOnly is the boolean false; the string "false" still adds
  // it. mlx vlm always adds --vision and ignores both parameters.
  const Case cases[] = {
      {"mlx llm", "mlx", Role::Llm, "m", {}, {"--host", "127.0.0.1", "--no-vision"}},
      {"mlx llm text-only false", "mlx", Role::Llm, "m", {{"textOnly", false}}, {"--host", "127.0.0.1"}},
      {"mlx llm text-only true", "mlx", Role::Llm, "m", {{"textOnly", true}}, {"--host", "127.0.0.1", "--no-vision"}},
      {"mlx llm text-only as text", "mlx", Role::Llm, "m", {{"textOnly", "false"}},
       {"--host", "127.0.0.1", "--no-vision"}},
      {"mlx vlm ignores text-only and projector", "mlx", Role::Vlm, "m", {{"textOnly", false}, {"mmprojPath", "/p"}},
       {"--host", "127.0.0.1", "--vision"}},
      {"llama llm mixtral", "llama-cpp", Role::Llm, "Org/MiXtRaL-8x7b", {}, {"--chat-template-kwargs", effort}},
      {"llama llm magistral", "llama-cpp", Role::Llm, "magistral-small", {}, {"--chat-template-kwargs", effort}},
      {"llama llm other", "llama-cpp", Role::Llm, "qwen3", {{"mmprojPath", "/p"}}, {"--chat-template-kwargs", thinking}},
      {"llama vlm mistral", "llama-cpp", Role::Vlm, "Mistral", {}, {"--chat-template-kwargs", thinking}},
      {"llama vlm projector", "llama-cpp", Role::Vlm, "v", {{"mmprojPath", ""}},
       {"--chat-template-kwargs", thinking, "--mmproj", ""}},
  };
  for (const auto& c : cases) {
    lookup_.result = {BinaryLookupResult::Kind::Found, base + "/" + c.engine};
    auto r = quarn_daemon::build_spawn_spec("/h", c.role, local_route(c.engine, c.model, 0, c.params), false, lookup_);
    ASSERT_TRUE(r.has_value() && r->has_value()) << c.name;
    const auto& spec = **r;
    Args expected = {"--model", c.model, "--port", "0"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(spec.args, expected) << c.name;
    EXPECT_EQ(spec.program, base + "/" + c.engine) << c.name;
    EXPECT_EQ(spec.port, 0) << c.name;
    EXPECT_EQ(spec.engine_id, c.engine) << c.name;
    EXPECT_EQ(spec.model_id, c.model) << c.name;
  }
}

// Each library variable gets the executable's directory in front of its old value; an empty old
// value gives just the directory, with no trailing colon.
TEST_F(SpawnSpecTest, LibraryPathsPointAtTheExecutablesDirectory) {
  lookup_.result = {BinaryLookupResult::Kind::Found, "/opt/e/b1/cpu/llama-server"};
  ::setenv("DYLD_LIBRARY_PATH", "", 1);
  ::setenv("DYLD_FALLBACK_LIBRARY_PATH", "/usr/lib", 1);
  ::setenv("LD_LIBRARY_PATH", "/a:/b", 1);
  auto r = quarn_daemon::build_spawn_spec("/h", Role::Llm, local_route("llama-cpp", "m", 1), false, lookup_);
  ASSERT_TRUE(r && *r);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"DYLD_LIBRARY_PATH", "/opt/e/b1/cpu"},
      {"DYLD_FALLBACK_LIBRARY_PATH", "/opt/e/b1/cpu:/usr/lib"},
      {"LD_LIBRARY_PATH", "/opt/e/b1/cpu:/a:/b"},
  };
  EXPECT_EQ((*r)->env, expected);

  // A program with no directory part adds no library variables.
  lookup_.result = {BinaryLookupResult::Kind::Found, "llama-server"};
  r = quarn_daemon::build_spawn_spec("/h", Role::Llm, local_route("llama-cpp", "m", 1), false, lookup_);
  EXPECT_TRUE((*r)->env.empty());
}

// With customBinaryPath, lookup is never called, no model is required, and the args are only
// --port.
TEST_F(SpawnSpecTest, CustomProgramSkipsResolutionAndTheModel) {
  ::setenv("DYLD_LIBRARY_PATH", "/x", 1);
  nlohmann::json params = {{"customBinaryPath", "/tmp/mock engine"},
                           {"mockEngineProgram", {{"stdout", {"a", "b"}}, {"healthDelayMs", 5}}}};
  auto r = quarn_daemon::build_spawn_spec("/h", Role::Vlm, local_route("mlx", std::nullopt, 6000, params), true, lookup_);
  ASSERT_TRUE(r && *r);
  const auto& spec = **r;
  EXPECT_EQ(lookup_.calls, 0);
  EXPECT_EQ(spec.program, "/tmp/mock engine");
  EXPECT_EQ(spec.args, (std::vector<std::string>{"--port", "6000"}));
  ASSERT_EQ(spec.env.size(), 1u);
  EXPECT_EQ(spec.env[0].first, "MOCK_ENGINE_PROGRAM");
  // The object is passed as compact JSON with its keys sorted.
  EXPECT_EQ(spec.env[0].second, R"({"healthDelayMs":5,"stdout":["a","b"]})");
  EXPECT_EQ(spec.family, quarn_supervise::types::EngineFamily::Mlx);
  EXPECT_EQ(spec.role, quarn_supervise::types::Role::Vlm);
  EXPECT_FALSE(spec.model_id.has_value());

  // A string program is passed as a JSON string; null or missing gives no variable.
  params["mockEngineProgram"] = "text";
  r = quarn_daemon::build_spawn_spec("/h", Role::Llm, local_route("mlx", "m", 1, params), false, lookup_);
  EXPECT_EQ((*r)->env.at(0).second, "\"text\"");
  params["mockEngineProgram"] = nullptr;
  r = quarn_daemon::build_spawn_spec("/h", Role::Llm, local_route("mlx", "m", 1, params), false, lookup_);
  EXPECT_TRUE((*r)->env.empty());

  // The engine id is still checked first.
  r = quarn_daemon::build_spawn_spec("/h", Role::Llm, local_route("other", "m", 1, params), false, lookup_);
  EXPECT_EQ(r.error(), "unknown engine family: other");
}

}  // namespace
