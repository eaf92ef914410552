// The pure pieces of the two install paths: variant choice on a test host, the stall
// setting, the mock hardware record, the roles an install announces, and the probe thread.

#include "daemon/resolver/install.hpp"

#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "daemon_test_util.hpp"
#include "support/async_run.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using quarn_binaries::HardwareInfo;
using quarn_daemon::resolver::MockVariant;
using quarn_status::EngineFamily;
using quarn_status::Role;
namespace r = quarn_daemon::resolver;

std::map<std::string, MockVariant> variants(std::initializer_list<std::string> ids) {
  std::map<std::string, MockVariant> out;
  for (const auto& id : ids) out[id] = MockVariant{"http://h/" + id, std::string(64, 'a')};
  return out;
}

// A darwin arm64 host with no flags set. The three booleans are nvidia, amd and vulkan, in the
// order the no-fit message prints them.
HardwareInfo darwin() { return HardwareInfo{"darwin", "arm64", std::nullopt, false, false, false}; }

// A linux x64 host with the nvidia flag set and the given CUDA version string, if any.
HardwareInfo nvidia(std::optional<std::string> cuda) {
  return HardwareInfo{"linux", "x64", std::move(cuda), true, false, false};
}

// Ids are read as platform-arch-rest, and the rest names the accelerator. The cases show that
// metal outranks a plain id, which outranks cpu, and that each accelerator needs its hardware
// flag. A CUDA build beats a plain one even when its version does not match. Among CUDA builds, a
// match with the host's major version breaks the tie; otherwise the first id in map order wins.
TEST(SelectMockVariant, ScoresTheRestAndPrefersAMatchingCudaBuild) {
  struct Case {
    std::string name;
    std::map<std::string, MockVariant> offered;
    HardwareInfo hw;
    // An empty chosen means select_mock_variant must return an error rather than an id.
    std::string chosen;  // empty: no variant fits
  } cases[] = {
      {"metal beats plain and cpu; vulkan needs vulkan",
       variants({"darwin-arm64", "darwin-arm64-cpu", "darwin-arm64-metal", "macos-arm64-vulkan"}), darwin(),
       "darwin-arm64-metal"},
      {"macos counts as darwin", variants({"macos-arm64", "darwin-arm64-cpu"}), darwin(), "macos-arm64"},
      {"cuda version match wins a tie", variants({"linux-x64-cuda-11", "linux-x64-cuda-12"}), nvidia("12.4"),
       "linux-x64-cuda-12"},
      {"no cuda version: the first", variants({"linux-x64-cuda-11", "linux-x64-cuda-12"}), nvidia(std::nullopt),
       "linux-x64-cuda-11"},
      {"repeated cuda prefix and dashes stripped", variants({"linux-x64-cuda", "linux-x64-cudacuda--12"}),
       nvidia("12"), "linux-x64-cudacuda--12"},
      {"cuda beats metal-less plain", variants({"linux-x64", "linux-x64-cuda12"}), nvidia("11.8"), "linux-x64-cuda12"},
      {"cuda needs nvidia", variants({"darwin-arm64-cuda12", "darwin-arm64-cpu"}), darwin(), "darwin-arm64-cpu"},
      {"rocm needs amd", variants({"linux-x64-rocm", "linux-x64-cpu"}),
       HardwareInfo{"linux", "x64", std::nullopt, false, true, false}, "linux-x64-rocm"},
      {"case matters", variants({"Darwin-arm64", "darwin-ARM64"}), darwin(), ""},
      {"an id without an arch is skipped", variants({"darwin"}), darwin(), ""},
      {"an empty rest counts as plain", variants({"darwin-arm64-", "darwin-arm64-cpu"}), darwin(), "darwin-arm64-"},
      {"unknown rests are skipped", variants({"darwin-arm64-tpu"}), darwin(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = r::select_mock_variant(c.offered, c.hw);
    if (c.chosen.empty()) {
      EXPECT_FALSE(chosen.has_value());
    } else {
      // The error text is streamed so that a failed fit shows why no variant was chosen.
      ASSERT_TRUE(chosen.has_value()) << chosen.error();
      EXPECT_EQ(*chosen, c.chosen);
    }
  }
}

// The error names the host as platform-arch with the three flags, then every offered id in sorted
// map order, so "b" and "a" print as [a, b, ...].
TEST(SelectMockVariant, NoFitNamesTheHardwareAndEveryOfferedId) {
  EXPECT_EQ(r::select_mock_variant({}, darwin()).error(),
            "no published variant fits this hardware (darwin-arm64, nvidia=false, amd=false, vulkan=false); manifest "
            "offers: []");
  EXPECT_EQ(r::select_mock_variant(variants({"linux-x64-tpu", "b", "a"}), nvidia("12")).error(),
            "no published variant fits this hardware (linux-x64, nvidia=true, amd=false, vulkan=false); manifest "
            "offers: [a, b, linux-x64-tpu]");
}

// Unset or empty keeps the default 30 s stall. Any other value must be decimal digits with an
// optional leading plus, above zero, that fit the parsed width. White space on either side, a bare
// plus, an overflow and a byte that is not valid UTF-8 are all refused.
TEST(MockDownloadOptions, OnlyAPositiveMillisecondCountChangesTheStall) {
  struct Case {
    std::optional<std::string> raw;
    // 18446744073709551616 is 2^64, one past the largest 64-bit unsigned value.
    std::optional<std::chrono::nanoseconds> stall;  // none: refused
  } cases[] = {
      {std::nullopt, 30s}, {"", 30s},        {"250", 250ms},         {"+250", 250ms},
      {"0", std::nullopt}, {"-1", std::nullopt}, {"abc", std::nullopt}, {" 5", std::nullopt},
      {"5 ", std::nullopt}, {"+", std::nullopt}, {"18446744073709551616", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<unset>"));
    auto options = r::mock_download_options(c.raw);
    EXPECT_EQ(options.has_value(), c.stall.has_value());
    // *c.raw is set whenever the options fail, because the unset case always succeeds.
    if (!options) {
      EXPECT_EQ(options.error(), "invalid QUARN_MOCK_DOWNLOAD_STALL_MS: " + quarn_base::debug_quote(*c.raw) +
                                     " is not a positive number of milliseconds");
      continue;
    }
    EXPECT_EQ(options->stall, *c.stall);
    // The retry counts are the same whatever the stall: three download retries and one retry after
    // a hash mismatch, with no cancel set.
    EXPECT_EQ(options->max_retries, 3u);
    EXPECT_EQ(options->hash_mismatch_retries, 1u);
    EXPECT_FALSE(options->cancel.has_value());
    // A stall other than the default marks the mock setting, which also shrinks the backoff:
    // attempt 1 waits 10 ms and attempt 3 waits 30 ms, against 5 s and 15 s by default.
    const bool mocked = c.stall != 30s;
    EXPECT_EQ(options->backoff(1), mocked ? 10ms : 5s);
    EXPECT_EQ(options->backoff(3), mocked ? 30ms : 15s);
  }
}

// The probe JSON needs platform and arch as strings. cudaVersion may be null or missing, the three
// has* flags are false when absent, and unknown keys such as x are ignored.
TEST(MockHardware, RequiredFactsDefaultsAndTheReadersMessage) {
  auto full = r::parse_mock_hardware(
      R"({"platform":"linux","arch":"x64","hasNvidia":true,"cudaVersion":"12.4","hasAmdGpu":true,"hasVulkan":true,"x":1})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(*full, (HardwareInfo{"linux", "x64", "12.4", true, true, true}));
  auto bare = r::parse_mock_hardware(R"({"platform":"darwin","arch":"arm64","cudaVersion":null})");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(*bare, darwin());

  // Every bad input gets the same prefix naming the environment variable: a missing or mistyped
  // field, a non-object, truncated JSON, or a null flag.
  for (const char* text : {R"({"platform":"darwin"})", R"({"platform":"darwin","arch":7})", "[]", "{",
                           R"({"platform":"a","arch":"b","hasVulkan":"yes"})",
                           // The flags may be left out, but when given they are booleans.
                           R"({"platform":"a","arch":"b","hasNvidia":null})", R"({"platform":"a","arch":"b","hasAmdGpu":null})",
                           R"({"platform":"a","arch":"b","hasVulkan":null})"}) {
    SCOPED_TRACE(text);
    auto parsed = r::parse_mock_hardware(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().starts_with("invalid QUARN_MOCK_HARDWARE_PROBE: ")) << parsed.error();
  }
  // The reader's position is kept in the message: column 21 is the end of the 21-character input
  // {"platform":"darwin"}.
  EXPECT_EQ(r::parse_mock_hardware(R"({"platform":"darwin"})").error(),
            "invalid QUARN_MOCK_HARDWARE_PROBE: missing field `arch` at line 1 column 21");
  // A flag given as null is refused with a message that mentions null, while a missing flag falls
  // back to false.
  auto null_flag = r::parse_mock_hardware(R"({"platform":"a","arch":"b","hasNvidia":null})");
  ASSERT_FALSE(null_flag.has_value());
  EXPECT_NE(null_flag.error().find("null"), std::string::npos) << null_flag.error();
}

// pinnedVersion and variants are both required, and each variant needs url and sha256. Extra keys
// at any level are ignored and a repeated key is refused. Variants are kept in id order, so "a"
// comes before "z".
TEST(MockManifest, BothKeysRequiredAndVariantsSortedById) {
  auto manifest = r::parse_mock_manifest(
      R"({"pinnedVersion":"b7","variants":{"z":{"url":"u1","sha256":"s1"},"a":{"url":"u2","sha256":"s2","n":0}},"x":[]})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->pinned_version, "b7");
  ASSERT_EQ(manifest->variants.size(), 2u);
  EXPECT_EQ(manifest->variants.begin()->first, "a");
  EXPECT_EQ(manifest->variants.begin()->second.url, "u2");
  for (const char* text : {R"({"variants":{}})", R"({"pinnedVersion":"b7"})",
                           R"({"pinnedVersion":"b7","variants":{"a":{"url":"u"}}})",
                           R"({"pinnedVersion":"b7","pinnedVersion":"b8","variants":{}})"}) {
    EXPECT_FALSE(r::parse_mock_manifest(text).has_value()) << text;
  }
}

// A version directory name is "b" followed by one or more decimal digits. Leading zeros are
// allowed, as b0042 shows. A capital B or any other character fails.
TEST(InstallChecks, VersionDirectoryNames) {
  for (const char* ok : {"b1", "b0042"}) EXPECT_TRUE(r::ensure_version_directory_name(ok).has_value()) << ok;
  for (const char* bad : {"", "b", "1234", "v1", "b12a", "B12", "b-1"}) {
    auto checked = r::ensure_version_directory_name(bad);
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_EQ(checked.error(), "manifest pinnedVersion " + quarn_base::debug_quote(bad) +
                                   R"( is not a version directory name ("b" followed by decimal digits))");
  }
  // The message lists every form a plain path component may not take, and the caller's label
  // starts it.
  EXPECT_EQ(r::ensure_plain_path_component("variant id", "..").error(),
            R"(variant id ".." is not a plain path component (empty, ".", "..", or contains / \ : NUL))");
}

// An explicit role hint wins outright. With no hint, the roles whose local-engine route uses the
// installing family are chosen. An unreadable config gives both roles, and a config with only
// cloud routes gives none.
TEST(RolesToNotify, HintThenConfiguredRoutesThenBoth) {
  auto config = quarn_config::parse(R"({"llm":{"type":"local-engine","engineId":"mlx","modelId":"m"},)"
                                    R"("vlm":{"type":"local-engine","engineId":"llama-cpp"}})");
  ASSERT_TRUE(config.has_value()) << config.error();
  // resolve_roles_to_notify takes a pointer to an expected config, so both the read config and the
  // failed read are built as named values to point at.
  const std::expected<quarn_config::ActiveInferenceConfig, quarn_config::ConfigError> read = *config;
  const std::expected<quarn_config::ActiveInferenceConfig, quarn_config::ConfigError> failed =
      std::unexpected(quarn_config::ConfigError{quarn_config::ConfigError::Kind::Parse, "/x", "bad"});
  using Roles = std::vector<Role>;
  EXPECT_EQ(r::resolve_roles_to_notify(Role::Vlm, &read, EngineFamily::Mlx), Roles{Role::Vlm});
  EXPECT_EQ(r::resolve_roles_to_notify(std::nullopt, &read, EngineFamily::Mlx), Roles{Role::Llm});
  EXPECT_EQ(r::resolve_roles_to_notify(std::nullopt, &read, EngineFamily::LlamaCpp), Roles{Role::Vlm});
  EXPECT_EQ(r::resolve_roles_to_notify(std::nullopt, &failed, EngineFamily::Mlx), (Roles{Role::Llm, Role::Vlm}));

  auto cloud = quarn_config::parse(R"({"llm":{"type":"cloud"},"vlm":{"type":"cloud"}})");
  ASSERT_TRUE(cloud.has_value()) << cloud.error();
  const std::expected<quarn_config::ActiveInferenceConfig, quarn_config::ConfigError> none = *cloud;
  EXPECT_TRUE(r::resolve_roles_to_notify(std::nullopt, &none, EngineFamily::Mlx).empty());
}

// A config that fails to parse makes publish_install_selections log a warning with the engine and
// the parse error. It then emits one selection event per role, llm then vlm, each with the
// family's engine id, the last argument as modelId, progress 1.0 and source default.
TEST(PublishSelections, UnreadableConfigurationWarnsAndTellsBothRoles) {
  quarn_test_support::TempDir home;
  quarn_test_support::write_text(home.path() / "config" / "active-inference.json", "{broken");
  auto store = quarn_status::StatusStore::make_default();
  auto events = store->subscribe_events();
  daemon_test::LogCapture log("warn");
  r::publish_install_selections(home.path(), *store, EngineFamily::LlamaCpp, std::nullopt, "metal");
  EXPECT_TRUE(log.contains("could not infer role(s) for this install from config; notifying both roles rather than "
                           "guessing one engine=LlamaCpp error=failed to parse "))
      << testing::PrintToString(log.lines());
  // try_recv returns only events already queued, so the loop stops once both published events are
  // read.
  std::vector<std::string> seen;
  while (auto event = events.try_recv()) seen.push_back(quarn_status::to_untyped(*event).dump());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"downloadProgress":1.0,"engineId":"llama-cpp","modelId":"metal","role":"llm","source":"default","type":"selection"})",
                      R"({"downloadProgress":1.0,"engineId":"llama-cpp","modelId":"metal","role":"vlm","source":"default","type":"selection"})"}));
}

// The base URL is joined to manifest/<family>.json with no slash cleanup, so /x/ asks for
// /x//manifest/mlx.json. The server answers that path with a full manifest, the llama-cpp path
// with a body that lacks variants, and the big path with a body one byte over the cap. Anything
// else gets 404.
TEST(FetchMockManifest, BaseUrlTakenAsGivenBodyCappedAndDecoded) {
  using quarn_test_support::HttpRequest;
  using quarn_test_support::HttpResponse;
  const std::string good = R"({"pinnedVersion":"b1","variants":{"a-b":{"url":"u","sha256":"s"}}})";
  quarn_test_support::HttpTestServer server([&](const HttpRequest& req) {
    HttpResponse response;
    if (req.target == "/x//manifest/mlx.json") {
      response.body = good;
    } else if (req.target == "/x/manifest/llama-cpp.json") {
      response.body = R"({"pinnedVersion":"b1"})";
    } else if (req.target == "/big/manifest/mlx.json") {
      // kMockManifestMaxBytes + 1 spaces is one byte over the cap, which the error below gives as
      // 1048576 bytes.
      response.body = std::string(r::kMockManifestMaxBytes + 1, ' ');
    } else {
      response.status = 404;
    }
    return response;
  });
  auto fetch = [&](const std::string& base, EngineFamily family) {
    return quarn_test_support::run_async(
        r::fetch_mock_manifest(base, family, quarn_download::DownloadOptions::production()));
  };
  auto manifest = fetch(server.url("/x/"), EngineFamily::Mlx);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->variants.at("a-b").url, "u");
  // With no trailing slash the request is /x/manifest/llama-cpp.json. Its body is JSON but lacks
  // variants, and column 22 is just past the end of that 22-character body.
  EXPECT_EQ(fetch(server.url("/x"), EngineFamily::LlamaCpp).error(),
            "error decoding response body: missing field `variants` at line 1 column 22");
  // /x/manifest/mlx.json is not one of the served paths, so the fetch reports the status code.
  EXPECT_EQ(fetch(server.url("/x"), EngineFamily::Mlx).error(), "HTTP 404");
  EXPECT_EQ(fetch(server.url("/big"), EngineFamily::Mlx).error(), "response body is larger than 1048576 bytes");
}

// detect_real_hardware runs the probe on its own named thread: the probe here returns its thread's
// name as the platform. A probe that throws becomes an error value rather than an exception.
TEST(HardwareThread, AnswersFromANamedThreadAndSurvivesAProbeThatDies) {
  boost::asio::io_context ioc;
  auto hw = daemon_test::run_sync(ioc, r::detect_real_hardware([] {
    // 16 bytes is the buffer size pthread_getname_np needs on Linux, where thread names hold at
    // most 15 characters plus the terminator.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return HardwareInfo{name, "arm64", std::nullopt, false, false, false};
  }));
  ASSERT_TRUE(hw.has_value()) << hw.error();
  EXPECT_EQ(hw->platform, "quarn-hw-probe");

  auto died = daemon_test::run_sync(ioc, r::detect_real_hardware([]() -> HardwareInfo { throw std::runtime_error("x"); }));
  ASSERT_FALSE(died.has_value());
  EXPECT_EQ(died.error(), "hardware probe failed: the probe thread panicked");
}

}  // namespace
