/*
 * These tests cover the config store under a home directory. read_or_migrate reads
 * config_path(home); when that file is absent it migrates the two legacy files llm-config.json and
 * config/agent_config.json and writes the result. parse and render convert between text and
 * ActiveInferenceConfig, and write replaces the file through a temporary and skips an identical
 * rewrite. Most tests snapshot the home tree before and after a call, to show that failing calls
 * change nothing, and compare exact error messages, including their line and column numbers.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quarn_config;
using quarn_test_support::read_text;
using quarn_test_support::TempDir;
using quarn_test_support::write_text;
namespace fs = std::filesystem;

// The exact text that write renders for builtin_default: both roles are local mlx engines with a
// null model, on ports 5412 and 5414.
const std::string kDefaultText = R"({
  "llm": {
    "type": "local-engine",
    "engineId": "mlx",
    "modelId": null,
    "port": 5412,
    "providerKind": "local-engine",
    "source": "default"
  },
  "vlm": {
    "type": "local-engine",
    "engineId": "mlx",
    "modelId": null,
    "port": 5414,
    "providerKind": "local-engine",
    "source": "default"
  }
})";

// Everything under `dir` with its contents, so a test can tell that nothing changed.
std::vector<std::pair<std::string, std::string>> tree(const fs::path& dir) {
  // Lists every entry by its path relative to dir, with "<dir>" standing in for directories. The
  // list is sorted because directory iteration order is unspecified, which lets two snapshots be
  // compared with ==.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.emplace_back(fs::relative(e.path(), dir).string(), e.is_regular_file() ? read_text(e.path()) : "<dir>");
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; on a failed stat
// the zeroed st gives a zero time.
struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

TEST(ConfigRead, BadFilesGetTheirExactErrorAndChangeNothing) {
  // Each document (or llm selection after a fixed prefix of 30 characters) is broken in
  // one way; the error names it and where, and no file is added or changed, not even
  // from the legacy file lying next to it.
  const std::string prefix = R"({"vlm":{"type":"cloud"},"llm":)";
  ASSERT_EQ(prefix.size(), 30u);
  struct Case {
    std::string doc;
    std::string want;  // after "failed to parse {path}: "
  };
  const std::vector<Case> cases = {
      {prefix + R"({"type":"cloud","type":"cloud"}})", "duplicate field `type` at line 1 column 47"},
      {R"({"llm":{"type":"cloud"},"llm":{"type":"cloud"},"vlm":{"type":"cloud"}})",
       "duplicate field `llm` at line 1 column 25"},
      {prefix + R"({"type":"cloud","parameters":{"host":"a","host":"b"}}})",
       "duplicate field `host` at line 1 column 72"},
      {prefix + R"({"type":"cloud","port":"5412"}})", "invalid type: string \"5412\", expected i64 at line 1 column 59"},
      {prefix + R"({"type":"cloud","port":5412.0}})",
       "invalid type: floating point `5412.0`, expected i64 at line 1 column 59"},
      {prefix + R"({"type":"cloud","port":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 72"},
      {prefix + R"({"type":"cloud","modelId":7}})", "invalid type: integer `7`, expected a string at line 1 column 57"},
      {prefix + R"({"type":"cloud","parameters":{"verboseLogs":"true"}}})",
       "invalid type: string \"true\", expected a boolean at line 1 column 80"},
      {prefix + R"({"type":"Cloud"}})",
       "unknown variant `Cloud`, expected one of `local-engine`, `cloud` or `external-api` at line 1 column 45"},
      {prefix + R"({"type":"cloud","engineId":"MLX"}})",
       "unknown variant `MLX`, expected one of `llama-cpp` or `mlx` at line 1 column 62"},
      {prefix + R"({"type":"cloud","source":"migration"}})",
       "unknown variant `migration`, expected one of `user`, `saas-bootstrap`, `migration-v1` or `default` at line 1 "
       "column 66"},
      {prefix + R"({"port":1}})", "missing field `type` at line 1 column 40"},
      {prefix + "null}", "invalid type: null, expected struct Selection at line 1 column 34"},
      {R"({"llm":{"type":"cloud"}})", "missing field `vlm` at line 1 column 24"},
      // Role keys are case-sensitive: "LLM" is an extra, so "llm" is missing.
      {R"({"LLM":{"type":"cloud"},"vlm":{"type":"cloud"}})", "missing field `llm` at line 1 column 47"},
      {"[]", "invalid type: sequence, expected struct ActiveInferenceConfig at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\n  \"llm\": {\"type\": \"cloud\"},\n  \"vlm\": {\"type\": \"cloud\"},\n}",
       "trailing comma at line 4 column 1"},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto path = config_path(home.path());
    write_text(path, c.doc);
    // A legacy file lies next to each broken config, so the test would catch a read that fell back
    // to migrating instead of failing.
    write_text(home.path() / "llm-config.json", R"({"activeProvider":"ollama"})");
    auto before = tree(home.path());
    auto r = read_or_migrate(home.path());
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Parse) << c.doc;
    EXPECT_EQ(r.error().path, path);
    EXPECT_EQ(r.error().message(), "failed to parse " + path.string() + ": " + c.want) << c.doc;
    EXPECT_EQ(tree(home.path()), before) << c.doc;
  }
}

TEST(ConfigRead, UnreadableFilesAreIoErrorsAndChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& home)> setup;
    // Errors from legacy files name the home directory, not the legacy file's own path.
    bool at_home;  // the error names the home directory rather than the file
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"file not UTF-8",
       [](const fs::path& h) { write_text(config_path(h), "{\"llm\":\"\xff\"}"); },
       false,
       "stream did not contain valid UTF-8"},
      {"file is a directory", [](const fs::path& h) { fs::create_directories(config_path(h)); }, false,
       "Is a directory"},
      {"legacy file is a directory", [](const fs::path& h) { fs::create_directories(h / "llm-config.json"); }, true,
       "Is a directory"},
      {"second legacy file is a directory",
       [](const fs::path& h) { fs::create_directories(h / "config" / "agent_config.json"); }, true, "Is a directory"},
      {"legacy file not UTF-8",
       [](const fs::path& h) { write_text(h / "config" / "agent_config.json", "{\"llm\":\"\xc3\"}"); }, true,
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    TempDir home;
    c.setup(home.path());
    auto before = tree(home.path());
    auto r = read_or_migrate(home.path());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Io) << c.name;
    auto where = c.at_home ? home.path() : config_path(home.path());
    EXPECT_EQ(r.error().message(), "io error at " + where.string() + ": " + c.cause) << c.name;
    EXPECT_EQ(tree(home.path()), before) << c.name;
  }
}

TEST(ConfigRead, LegacyFileWithoutReadPermission) {
  TempDir home;
  auto legacy = home.path() / "llm-config.json";
  write_text(legacy, R"({"activeProvider":"ollama"})");
  ::chmod(legacy.c_str(), 0);
  // When running as root, access still succeeds after chmod 0, so the test is skipped there.
  if (::access(legacy.c_str(), R_OK) == 0) GTEST_SKIP() << "permissions do not bind this user (root)";
  auto r = read_or_migrate(home.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "io error at " + home.path().string() + ": Permission denied");
  // A failed read of a legacy file writes no new config.
  EXPECT_FALSE(fs::exists(config_path(home.path())));
}

// A null optional reads the same as a missing one, and ports such as 70000 or -1 are accepted,
// because range checks are not done while parsing.
TEST(ConfigRead, MissingOrNullOptionalsAreAbsentAndRangesAreNotCheckedHere) {
  auto c = parse(R"({"llm":{"type":"local-engine","engineId":null,"port":70000,"parameters":{"gpuLayers":null,
    "host":null}},"vlm":{"type":"external-api","port":-1,"contextWindow":8192,"parameters":null}})");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->llm.engine_id, std::nullopt);
  EXPECT_EQ(c->llm.port, 70000);
  ASSERT_TRUE(c->llm.parameters.has_value());
  EXPECT_EQ(c->llm.parameters->gpu_layers, std::nullopt);
  EXPECT_EQ(c->llm.parameters->host, std::nullopt);
  EXPECT_EQ(c->vlm.type, SelectionType::ExternalApi);
  EXPECT_EQ(c->vlm.port, -1);
  EXPECT_EQ(c->vlm.context_window, 8192);
  EXPECT_EQ(c->vlm.parameters, std::nullopt);
  EXPECT_EQ(c->vlm.source, std::nullopt);
}

// Golden layout. Declared fields come in a fixed order. Undeclared selection keys such as
// "dropped" are gone. Unknown parameters follow the known ones in sorted order, and top-level
// extras follow vlm, also sorted. A cloud selection still writes engineId, modelId and port as
// null, and 1.0 keeps its decimal point.
TEST(ConfigWrite, PrettyLayoutGolden) {
  TempDir home;
  auto c = parse(R"({"zeta":{"b":[],"a":{}},"alpha":1.0,
    "llm":{"source":"user","type":"local-engine","engineId":"llama-cpp","modelId":"m.gguf","port":5411,
      "dropped":true,"contextWindow":4096,"providerKind":"local-engine",
      "parameters":{"zz":"x","mmprojPath":"/p","gpuLayers":[1,"all"],"host":"127.0.0.1","aa":{"y":2,"x":1},
        "verboseLogs":false,"threads":8,"customBinaryPath":"/bin/e"}},
    "vlm":{"type":"cloud","provider":"acme","cloudModelId":"big","providerId":"pid","parameters":{}}})");
  ASSERT_TRUE(c.has_value()) << c.error();
  ASSERT_TRUE(write(home.path(), *c).has_value());
  const std::string want = R"({
  "llm": {
    "type": "local-engine",
    "engineId": "llama-cpp",
    "modelId": "m.gguf",
    "port": 5411,
    "providerKind": "local-engine",
    "parameters": {
      "host": "127.0.0.1",
      "threads": 8,
      "gpuLayers": [
        1,
        "all"
      ],
      "verboseLogs": false,
      "customBinaryPath": "/bin/e",
      "mmprojPath": "/p",
      "aa": {
        "x": 1,
        "y": 2
      },
      "zz": "x"
    },
    "contextWindow": 4096,
    "source": "user"
  },
  "vlm": {
    "type": "cloud",
    "engineId": null,
    "modelId": null,
    "port": null,
    "provider": "acme",
    "cloudModelId": "big",
    "providerId": "pid",
    "parameters": {}
  },
  "alpha": 1.0,
  "zeta": {
    "a": {},
    "b": []
  }
})";
  EXPECT_EQ(read_text(config_path(home.path())), want);
  // What was written reads back as the same configuration.
  auto again = read_or_migrate(home.path());
  ASSERT_TRUE(again.has_value());
  // Reading back gives an equal config, and rendering it again gives the identical text.
  EXPECT_EQ(*again, *c);
  EXPECT_EQ(render(*again), want);
}

TEST(ConfigWrite, GpuLayersOfAnyKindSurvive) {
  // gpuLayers is kept as raw JSON of any type: string, array, integer, object, boolean or negative
  // float. It appears unchanged in the compact untyped dump and survives a render and parse.
  for (std::string layers : {"\"auto\"", "[0,1]", "12", "{\"k\":false}", "true", "-1.5"}) {
    auto c = parse(R"({"llm":{"type":"cloud","parameters":{"gpuLayers":)" + layers +
                   R"(}},"vlm":{"type":"cloud"}})");
    ASSERT_TRUE(c.has_value()) << layers;
    ASSERT_TRUE(c->llm.parameters->gpu_layers.has_value());
    EXPECT_EQ(parameters_untyped(*c->llm.parameters).dump(), "{\"gpuLayers\":" + layers + "}");
    EXPECT_EQ(parse(render(*c)).value(), *c) << layers;
  }
}

TEST(ConfigWrite, UnchangedFileIsNotRewritten) {
  TempDir home;
  auto path = config_path(home.path());
  ASSERT_TRUE(write(home.path(), ActiveInferenceConfig::builtin_default()).has_value());
  EXPECT_EQ(read_text(path), kDefaultText);
  // Move the modification time into the past so a rewrite could not hide within the
  // file system's time granularity.
  struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  // Sets both access and modification time to 1,000,000,000 seconds, far from now, so any rewrite
  // would be visible in the mtime.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
  auto inode = inode_of(path);
  ASSERT_TRUE(write(home.path(), ActiveInferenceConfig::builtin_default()).has_value());
  EXPECT_EQ(mtime_of(path).tv_sec, 1000000000);
  // An identical second write leaves the file alone: the mtime is unchanged and the inode is the
  // same, so no rename took place.
  EXPECT_EQ(inode_of(path), inode);

  auto changed = ActiveInferenceConfig::builtin_default();
  changed.vlm.port = 6000;
  ASSERT_TRUE(write(home.path(), changed).has_value());
  EXPECT_NE(read_text(path), kDefaultText);
  EXPECT_NE(mtime_of(path).tv_sec, 1000000000);
  // After a real change is written, the config directory holds only the target file; the temporary
  // was renamed into place.
  EXPECT_EQ(tree(home.path() / "config").size(), 1u);  // no temporary left behind
}

TEST(ConfigWrite, FailingStepsNameTheirPathAndKeepTheOldFile) {
  // The temporary is named after the process id, so the second case can block that exact name with
  // a directory.
  const auto temp_name = fmt::format(".active-inference.json.tmp.{}", ::getpid());
  struct Case {
    std::string name;
    std::function<void(const fs::path& home)> setup;
    std::function<fs::path(const fs::path& home)> where;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"config directory cannot be made", [](const fs::path& h) { write_text(h / "config", "a file"); },
       [](const fs::path& h) { return h / "config"; }, "Not a directory"},
      {"temporary name taken by a directory",
       [&](const fs::path& h) { fs::create_directories(h / "config" / temp_name); },
       [&](const fs::path& h) { return h / "config" / temp_name; }, "Is a directory"},
      {"target is a non-empty directory",
       [](const fs::path& h) { fs::create_directories(config_path(h) / "inside"); },
       [](const fs::path& h) { return config_path(h); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    TempDir home;
    c.setup(home.path());
    auto r = write(home.path(), ActiveInferenceConfig::builtin_default());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Io);
    // Each failing step reports the path that failed: the config directory, the temporary, or the
    // target.
    EXPECT_EQ(r.error().message(), "io error at " + c.where(home.path()).string() + ": " + c.cause) << c.name;
  }
}

TEST(ConfigWrite, ExtrasKeepTheirValuesSortedAndUndeclaredSelectionKeysAreDropped) {
  TempDir home;
  write_text(config_path(home.path()),
             R"({"vlm":{"type":"cloud","mystery":1},"b-extra":{"z":1,"a":[true,null]},"llm":{"type":"cloud",
             "parameters":{"textOnly":true,"mockEngineProgram":"/x"}},"a-extra":"s"})");
  auto c = read_or_migrate(home.path());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // Top-level and parameter extras keep their values, with keys in sorted order. The undeclared
  // "mystery" key inside the vlm selection does not survive the render.
  EXPECT_EQ(c->extras.dump(), R"({"a-extra":"s","b-extra":{"a":[true,null],"z":1}})");
  EXPECT_EQ(c->llm.parameters->extras.dump(), R"({"mockEngineProgram":"/x","textOnly":true})");
  std::string text = render(*c);
  EXPECT_EQ(text.find("mystery"), std::string::npos);
  EXPECT_LT(text.find("\"a-extra\""), text.find("\"b-extra\""));
  EXPECT_LT(text.find("\"vlm\""), text.find("\"a-extra\""));
  EXPECT_EQ(parameters_untyped(*c->llm.parameters).dump(), R"({"mockEngineProgram":"/x","textOnly":true})");
}

// ---- migration -------------------------------------------------------------------------

Selection local(EngineId engine, std::optional<std::string> model, int64_t port, std::optional<Source> source,
                std::optional<ProviderKind> kind = std::nullopt) {
  // Builds a local-engine selection with the given fields. Any field not set here keeps its
  // default-constructed value, which matters because tests compare whole selections.
  Selection s;
  s.type = SelectionType::LocalEngine;
  s.engine_id = engine;
  s.model_id = std::move(model);
  s.port = port;
  s.provider_kind = kind;
  s.source = source;
  return s;
}

TEST(ConfigMigrate, Table) {
  const auto def = ActiveInferenceConfig::builtin_default();
  auto external = [](std::optional<std::string> model, std::string provider, Source source) {
    Selection s;
    s.type = SelectionType::ExternalApi;
    s.model_id = std::move(model);
    s.provider_id = std::move(provider);
    s.source = source;
    return s;
  };
  auto cloud = [](std::string provider, std::optional<std::string> model, Source source) {
    Selection s;
    s.type = SelectionType::Cloud;
    s.provider = std::move(provider);
    s.cloud_model_id = std::move(model);
    s.source = source;
    return s;
  };
  struct Case {
    std::string name;
    std::optional<std::string> llm_config;    // home/llm-config.json
    std::optional<std::string> agent_config;  // home/config/agent_config.json
    // For llm and vlm, nullopt means the role keeps builtin_default's selection. The cases show
    // the rules: Source::User when a model string is present and Default otherwise, case-sensitive
    // names, port 5411 for a builtin llm and 5405 for a local vlm, agent_config overriding
    // llm-config, and an unparsable llm-config treated as absent.
    std::optional<Selection> llm, vlm;        // the migrated selections; nullopt: the default's
  };
  const std::vector<Case> cases = {
      {"valid JSON without members", "[]", std::nullopt, {}, {}},
      {"ollama with a model", R"({"activeProvider":"ollama","providers":{"ollama":{"defaultModel":"qwen"}}})",
       std::nullopt, external("qwen", "ollama", Source::User), {}},
      {"openai-compatible without a model", R"({"activeProvider":"openai-compatible","providers":{}})", std::nullopt,
       external(std::nullopt, "openai-compatible", Source::Default), {}},
      {"other provider with a model", R"({"activeProvider":"acme","providers":{"acme":{"defaultModel":"big"}}})",
       std::nullopt, cloud("acme", "big", Source::User), {}},
      {"other provider, model not a string",
       R"({"activeProvider":"acme","providers":{"acme":{"defaultModel":5}}})", std::nullopt,
       cloud("acme", std::nullopt, Source::Default), {}},
      {"provider names are case-sensitive", R"({"activeProvider":"Ollama"})", std::nullopt,
       cloud("Ollama", std::nullopt, Source::Default), {}},
      {"builtin provider", R"({"activeProvider":"builtin","providers":{"builtin":{"defaultModel":"x"}}})",
       std::nullopt, {}, {}},
      {"empty provider", R"({"activeProvider":""})", std::nullopt, {}, {}},
      {"provider not a string", R"({"activeProvider":["ollama"]})", std::nullopt, {}, {}},
      {"agent llm builtin overrides the provider",
       R"({"activeProvider":"ollama","providers":{"ollama":{"defaultModel":"qwen"}}})",
       R"({"llm":{"mode":"builtin","localModelId":"a.gguf"}})",
       local(EngineId::LlamaCpp, "a.gguf", 5411, Source::User), {}},
      {"agent vlm local", std::nullopt, R"({"vlm":{"mode":"local","localModelId":"v.gguf"}})", {},
       local(EngineId::LlamaCpp, "v.gguf", 5405, Source::User)},
      {"agent vlm mode in other case", std::nullopt, R"({"vlm":{"mode":"Local","localModelId":"v.gguf"}})", {}, {}},
      {"agent llm builtin without a model", std::nullopt, R"({"llm":{"mode":"builtin"}})", {}, {}},
      {"agent llm mode not builtin", std::nullopt, R"({"llm":{"mode":"cloud","localModelId":"a"}})", {}, {}},
      {"broken first legacy file counts as absent", "{not json",
       R"({"llm":{"mode":"builtin","localModelId":"a.gguf"}})",
       local(EngineId::LlamaCpp, "a.gguf", 5411, Source::User), {}},
  };
  for (const auto& c : cases) {
    TempDir home;
    if (c.llm_config) write_text(home.path() / "llm-config.json", *c.llm_config);
    if (c.agent_config) write_text(home.path() / "config" / "agent_config.json", *c.agent_config);
    ActiveInferenceConfig want = def;
    if (c.llm) want.llm = *c.llm;
    if (c.vlm) want.vlm = *c.vlm;

    // The outer expected carries I/O errors; the inner optional is empty when there is nothing to
    // migrate.
    auto migrated = migrate::migrate_legacy(home.path());
    ASSERT_TRUE(migrated.has_value()) << c.name;
    ASSERT_TRUE(migrated->has_value()) << c.name;
    EXPECT_EQ(**migrated, want) << c.name << "\n" << render(**migrated);
    // migrate_legacy only computes; the config is written by read_or_migrate below.
    EXPECT_FALSE(fs::exists(config_path(home.path()))) << c.name << ": migrate_legacy never writes";

    auto read = read_or_migrate(home.path());
    ASSERT_TRUE(read.has_value()) << c.name;
    EXPECT_EQ(*read, want) << c.name;
    // The migrated config is written in render's form, and the legacy file is left byte for byte
    // as it was.
    EXPECT_EQ(read_text(config_path(home.path())), render(want)) << c.name;
    if (c.llm_config) {
      EXPECT_EQ(read_text(home.path() / "llm-config.json"), *c.llm_config) << "legacy untouched";
    }
  }
}

TEST(ConfigMigrate, WrittenFormOfAMigratedProvider) {
  TempDir home;
  write_text(home.path() / "llm-config.json",
             R"({"activeProvider":"ollama","providers":{"ollama":{"defaultModel":"qwen"}}})");
  ASSERT_TRUE(read_or_migrate(home.path()).has_value());
  std::string text = read_text(config_path(home.path()));
  // A migrated external-api selection writes engineId and port as null, providerId after them, and
  // no providerKind.
  EXPECT_TRUE(text.starts_with(R"({
  "llm": {
    "type": "external-api",
    "engineId": null,
    "modelId": "qwen",
    "port": null,
    "providerId": "ollama",
    "source": "user"
  },)")) << text;
}

TEST(ConfigMigrate, NothingToMigrateGivesTheDefaultAndWritesNothing) {
  for (std::optional<std::string> broken : {std::optional<std::string>{}, std::optional<std::string>{"{oops"}}) {
    TempDir home;
    if (broken) write_text(home.path() / "llm-config.json", *broken);
    auto m = migrate::migrate_legacy(home.path());
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(m->has_value());
    // Reading twice checks that the default is never persisted: the config directory is still
    // absent after each read.
    for (int i = 0; i < 2; ++i) {
      auto r = read_or_migrate(home.path());
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, ActiveInferenceConfig::builtin_default());
      EXPECT_FALSE(fs::exists(home.path() / "config"));
    }
  }
}

TEST(ConfigMigrate, ExistingFileWinsOverLegacyFiles) {
  TempDir home;
  write_text(home.path() / "llm-config.json", R"({"activeProvider":"ollama"})");
  // When the config file exists, the legacy file is ignored even though it names a provider.
  write_text(config_path(home.path()), kDefaultText);
  auto r = read_or_migrate(home.path());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, ActiveInferenceConfig::builtin_default());
}

TEST(ConfigMigrate, ConcurrentFirstReadsLeaveOneCorrectFileAndNoTemporary) {
  for (int round = 0; round < 20; ++round) {
    TempDir home;
    write_text(home.path() / "config" / "agent_config.json", R"({"vlm":{"mode":"local","localModelId":"v"}})");
    std::vector<std::expected<ActiveInferenceConfig, ConfigError>> results(4);
    std::vector<std::thread> threads;
    // Four threads race to do the first read with migration. All must get the same config, and
    // exactly one file with no leftover temporary must remain. The test repeats 20 times to give
    // the race a chance to show.
    for (auto& r : results) threads.emplace_back([&] { r = read_or_migrate(home.path()); });
    for (auto& t : threads) t.join();
    auto want = ActiveInferenceConfig::builtin_default();
    want.vlm = local(EngineId::LlamaCpp, "v", 5405, Source::User);
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, want);
    }
    EXPECT_EQ(read_text(config_path(home.path())), render(want));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home.path() / "config")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"active-inference.json", "agent_config.json"}));
  }
}

// ---- home directory and errors ---------------------------------------------------------

TEST(ConfigHome, Table) {
  using V = std::optional<std::string>;
  struct Case {
    V quarn_ai_home, home, userprofile;
    std::string want;
  };
  // QUARN_AI_HOME is used as given when set, even if empty, relative or ending in a slash.
  // Otherwise HOME/.quarn-ai is used, then USERPROFILE/.quarn-ai, and finally "./.quarn-ai". An
  // empty HOME still counts, giving ".quarn-ai", and a value that is not valid UTF-8 is skipped.
  const std::vector<Case> cases = {
      {"/q", "/h", "/u", "/q"},
      {"", "/h", "/u", ""},
      {"rel/q", {}, {}, "rel/q"},
      {"/q/", {}, {}, "/q/"},
      {{}, "/h", "/u", "/h/.quarn-ai"},
      {{}, "", "/u", ".quarn-ai"},
      {{}, {}, "/u", "/u/.quarn-ai"},
      {{}, {}, "", ".quarn-ai"},
      {{}, {}, {}, "./.quarn-ai"},
      {"\xff", "/h", {}, "/h/.quarn-ai"},
      {"\xff", "\xfe", "/u", "/u/.quarn-ai"},
      {"\xff", "\xfe", "\xfd", "./.quarn-ai"},
  };
  for (const auto& c : cases) {
    quarn_test_support::EnvGuard env;
    env.set("QUARN_AI_HOME", c.quarn_ai_home);
    env.set("HOME", c.home);
    env.set("USERPROFILE", c.userprofile);
    EXPECT_EQ(quarn_ai_home().string(), c.want);
  }
}

TEST(ConfigHome, EmptyHomeFindsTheFileRelativeToTheWorkingDirectory) {
  TempDir dir;
  auto old = fs::current_path();
  fs::current_path(dir.path());
  write_text(dir.path() / "config" / "active-inference.json", R"({"llm":{"type":"cloud"},"vlm":{"type":"cloud"}})");
  auto r = read_or_migrate(fs::path(""));
  // The working directory is restored before the assertions, so a failing ASSERT does not leave
  // the process inside the temporary directory.
  fs::current_path(old);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->llm.type, SelectionType::Cloud);
}

// message() is the human-readable form and debug() is a structured form. NotFound carries no path
// or cause in either one.
TEST(ConfigError, MessagesAndDebugForms) {
  ConfigError io{ConfigError::Kind::Io, "/h/config", "Permission denied"};
  EXPECT_EQ(io.message(), "io error at /h/config: Permission denied");
  EXPECT_EQ(io.debug(), "Io { path: \"/h/config\", source: \"Permission denied\" }");
  ConfigError parse_err{ConfigError::Kind::Parse, "/h/c.json", "missing field `vlm` at line 1 column 2"};
  EXPECT_EQ(parse_err.message(), "failed to parse /h/c.json: missing field `vlm` at line 1 column 2");
  EXPECT_EQ(parse_err.debug(), "Parse { path: \"/h/c.json\", source: \"missing field `vlm` at line 1 column 2\" }");
  ConfigError nf{ConfigError::Kind::NotFound, {}, {}};
  EXPECT_EQ(nf.message(), "no config found and no legacy files to migrate from");
  EXPECT_EQ(nf.debug(), "NotFound");
}

}  // namespace
