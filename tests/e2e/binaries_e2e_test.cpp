// The daemon finding engine executables in a resources directory the test builds: shipped
// manifests, a checksum file and embedded executables with their library files.

#include <csignal>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Endpoint;
using e2e::request;
using e2e::RequestSpec;
using quarn_test_support::write_text;
using quarn_test_support::dir_names;
using quarn_test_support::file_mode;
using quarn_test_support::write_file_mode;

// Null when the build has no mock engine; SetUp then skips every test of the fixture, so
// ship_everything never copies from a null path.
const char* const kMockEngine = e2e::mock_engine();

// Pinned in the checksum file for the mac-arm64 executable, whose shipped content does not hash to
// it, so the mlx embedded deploy must fail verification.
constexpr const char* kWrongDigest = "0000000000000000000000000000000000000000000000000000000000000000";

class BinariesE2e : public ::testing::Test {
 protected:
  // Runs before each test, so a build without the mock engine reports each test as skipped rather
  // than failed.
  void SetUp() override {
    if (kMockEngine == nullptr) GTEST_SKIP() << "the mock engine is not part of this build";
  }

  // The shipped resources: both manifests, the checksum file (whose mlx pin matches nothing)
  // and a llama-server (the mock engine) with its library files.
  void ship_everything() {
    const fs::path res = res_.path();
    // The llama manifest lists metal before cpu for darwin-arm64, and the deploy test expects the
    // metal directory under version b4321, so this preference order decides which variant
    // directory is published.
    write_text(res / "config" / "llama-binary-manifest.json", R"({
      "_llama_version": "b4321",
      "binaries": [
        {"id": "cpu", "platform": "darwin", "architecture": "arm64", "acceleration": "cpu"},
        {"id": "metal", "platform": "darwin", "architecture": "arm64", "acceleration": "metal"}
      ],
      "preference_order": {"darwin-arm64": ["metal", "cpu"]}
    })");
    // An mlx manifest with no binaries still sets the pinned version b88, which the mlx status
    // reports even though nothing resolves.
    write_text(res / "config" / "mlx-binary-manifest.json", R"({"_mlx_version": "b88", "binaries": []})");
    write_text(res / "config" / "binary-checksums.json",
               std::string(R"({"github_release_assets": {}, "plovrix_extracted": {"files": {"Plovrix": ")") +
                   kWrongDigest + R"("}}})");
    fs::create_directories(res / "bin" / "mac-arm64");
    // Copied as llama-server at mode 0700, so the 0755 expected after deploy shows that the daemon
    // sets the executable's mode itself instead of keeping the source mode.
    fs::copy_file(kMockEngine, res / "bin" / "llama-server");
    ASSERT_EQ(::chmod((res / "bin" / "llama-server").c_str(), 0700), 0);
    // Each library gets a distinct mode so the deploy test can see every mode kept;
    // default.metallib and README.txt are shipped but must not appear in the deployed variant.
    write_file_mode(res / "bin" / "libggml.so", "so", 0644);
    write_file_mode(res / "bin" / "libggml-metal.dylib", "dylib", 0640);
    write_file_mode(res / "bin" / "ggml-metal.metal", "metal", 0600);
    write_file_mode(res / "bin" / "default.metallib", "metallib", 0644);
    write_file_mode(res / "bin" / "README.txt", "readme", 0644);
    write_file_mode(res / "bin" / "mac-arm64" / "Plovrix", "not the pinned build", 0755);
  }

  // emplace keeps any entry the caller already set, so a test may override either variable; the
  // bound port is read from the JSON discovery line, and the test fails with stderr if that line
  // never comes.
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("QUARN_DAEMON_RESOURCES_DIR", res_.path().native());
    env.emplace("QUARN_DISABLE_SYSTEM_BINARY", "1");
    daemon_ = std::make_unique<e2e::Daemon>(
        e2e::LaunchOptions{{"--home", home_.path().string(), "--port", "0"}, std::move(env), std::nullopt});
    auto json = daemon_->out().wait_for("{\"listening\":true");
    ASSERT_TRUE(json) << daemon_->err().all();
    at_.port = static_cast<uint16_t>(nlohmann::json::parse(*json)["port"].get<int>());
  }

  // Parsed as ordered_json so dump() keeps the daemon's key order and exact string comparisons
  // also check field order.
  nlohmann::ordered_json binary_status(const std::string& family) {
    auto reply = request(at_, RequestSpec{"GET", "/binaries/" + family + "/status", {}, {}, false});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::ordered_json::parse(reply.body);
  }

  // Exit status 0 is the orderly shutdown after SIGTERM; stderr is attached to any failure.
  void stop() {
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->err().all();
  }

  e2e::TempDir home_;
  e2e::TempDir res_;
  std::unique_ptr<e2e::Daemon> daemon_;
  Endpoint at_;
};

// With no resources directory contents, both families answer 200 with every field null, here over
// HTTP/2 (the last RequestSpec field).
TEST_F(BinariesE2e, NothingShippedNothingFound) {
  start();
  for (const std::string family : {"llama-cpp", "mlx"}) {
    auto reply = request(at_, RequestSpec{"GET", "/binaries/" + family + "/status", {}, {}, true});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"resolved":false,"tier":null,"path":null,"pinnedVersion":null,"installedVersion":null})");
  }
  stop();
}

TEST_F(BinariesE2e, TheLlamaCopyIsDeployedWithItsLibraries) {
  ship_everything();
  start();
  // The embedded copy is deployed under the home, keyed by the manifest's pinned version and the
  // chosen variant.
  const fs::path variant = home_.path() / "llama_binaries" / "b4321" / "metal";
  auto status = binary_status("llama-cpp");
  EXPECT_EQ(status.dump(), nlohmann::ordered_json({{"resolved", true},
                                                   {"tier", "embedded"},
                                                   {"path", (variant / "llama-server").native()},
                                                   {"pinnedVersion", "b4321"},
                                                   {"installedVersion", "b4321"}})
                               .dump());
  // Only llama-server and the ggml library files are deployed; default.metallib and README.txt are
  // left behind.
  EXPECT_EQ(dir_names(variant), (std::vector<std::string>{"ggml-metal.metal", "libggml-metal.dylib", "libggml.so",
                                                        "llama-server"}));
  EXPECT_EQ(file_mode(variant / "llama-server"), 0755u);
  EXPECT_EQ(file_mode(variant / "libggml.so"), 0644u);
  EXPECT_EQ(file_mode(variant / "libggml-metal.dylib"), 0640u);
  EXPECT_EQ(file_mode(variant / "ggml-metal.metal"), 0600u);
  // The version directory holds nothing but the published variant, so the staging directory used
  // during the deploy was removed.
  EXPECT_EQ(dir_names(variant.parent_path()), (std::vector<std::string>{"metal"})) << "no staging left behind";

  // Once deployed, the copy is an installed version like any other.
  EXPECT_EQ(binary_status("llama-cpp")["tier"], "versioned");
  stop();
}

TEST_F(BinariesE2e, AnMlxCopyFailingItsPinIsRefusedAndLeavesNothing) {
  ship_everything();
  start();
  // The pinned version still comes from the mlx manifest even though the deploy is refused.
  auto reply = request(at_, RequestSpec{"GET", "/binaries/mlx/status", {}, {}, false});
  EXPECT_EQ(reply.body, R"({"resolved":false,"tier":null,"path":null,"pinnedVersion":"b88","installedVersion":null})");
  // The failure is one stderr line; the checks below match its start, middle and end around the
  // staging directory name, whose suffix after ".embedded.deploying." the test does not predict.
  auto line = daemon_->err().wait_for("quarn-binaries: WZ-208");
  ASSERT_TRUE(line) << daemon_->err().all();
  const fs::path version = home_.path() / "mlx_binaries" / "b88";
  EXPECT_TRUE(line->starts_with("quarn-binaries: WZ-208 embedded deploy of version b88 at " + version.native() +
                                "/.embedded.deploying."))
      << *line;
  EXPECT_NE(line->find(" failed pinned-hash verification (SHA-256 mismatch for " + version.native() +
                       "/.embedded.deploying."),
            std::string::npos)
      << *line;
  EXPECT_NE(line->find(std::string("/Plovrix \u2014 expected ") + kWrongDigest + ", got "), std::string::npos) << *line;
  EXPECT_TRUE(line->ends_with(") \u2014 refusing to publish it under the pinned-version directory name; falling "
                              "through so the caller can self-heal via the download tier instead of launching a "
                              "stale/wrong binary"))
      << *line;
  // The refused staging directory is removed, and nothing is published under the version
  // directory.
  EXPECT_TRUE(dir_names(version).empty()) << "nothing published, no staging left";
  stop();
}

TEST_F(BinariesE2e, AStartDeploysInTheBackgroundThenRunsTheEngine) {
  ship_everything();
  // A free port written into the active-inference config, so the test can later check that the
  // engine accepts connections there.
  const uint16_t engine_port = e2e::free_port();
  nlohmann::json config = {
      {"llm", {{"type", "local-engine"}, {"engineId", "llama-cpp"}, {"modelId", "m"}, {"port", engine_port}}},
      {"vlm", {{"type", "local-engine"}, {"engineId", "llama-cpp"}}}};
  // Both roles select llama-cpp, but only llm names a model and a port, and only llm is started
  // below.
  write_text(home_.path() / "config" / "active-inference.json", config.dump(2));
  start();
  // Opened before the start request so the ready event cannot be emitted before the stream is
  // listening.
  e2e::EventStream events(at_, false);
  ASSERT_TRUE(events.wait_open());
  // 202 means the start was accepted, not that the engine is running yet.
  EXPECT_EQ(request(at_, RequestSpec{"POST", "/engine/llm/start", {}, {}, false}).status, 202);
  // The start answers before the copy is deployed; the engine runs once it is.
  ASSERT_TRUE(events.wait_for("\"kind\":\"ready\"")) << events.body() << daemon_->out().all();
  // The same stream must also have carried the spawning phase.
  EXPECT_NE(events.body().find("\"phase\":\"spawning\""), std::string::npos) << events.body();
  EXPECT_TRUE(e2e::accepts_connections(engine_port));
  EXPECT_TRUE(fs::is_regular_file(home_.path() / "llama_binaries" / "b4321" / "metal" / "llama-server"));
  EXPECT_EQ(binary_status("llama-cpp")["tier"], "versioned");
  stop();
  // Stopping the daemon also stops the engine it spawned, so its port no longer accepts
  // connections.
  EXPECT_FALSE(e2e::accepts_connections(engine_port));
}

}  // namespace
