// Installs through POST /binaries/{family}/install against a loopback release server: the
// production path planned from shipped files, and the development host path. Outcomes are
// read where a client reads them: selection events on GET /events, the daemon's warning
// line, and GET /binaries/{family}/status.

#include <csignal>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sha256.hpp"
#include "harness.hpp"
#include "support/gzip.hpp"
#include "support/http_server.hpp"
#include "support/macho_builder.hpp"
#include "support/tar_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Endpoint;
using e2e::request;
using e2e::RequestSpec;
using quarn_test_support::file_mode;
using quarn_test_support::HttpRequest;
using quarn_test_support::HttpResponse;
using quarn_test_support::HttpTestServer;
using quarn_test_support::read_text;
using quarn_test_support::write_text;

std::string sha256_hex(const std::string& bytes) {
  quarn_base::Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

// A self-contained Mach-O engine executable; `tag` makes each build's bytes its own.
std::string engine_image(const std::string& tag) {
  quarn_test_support::MachOBuilder builder;
  builder.dylib("/usr/lib/libSystem.B.dylib");
  builder.data(4096, "engine " + tag);
  return builder.build();
}

std::string tar_gz_with(const std::string& name, const std::string& executable) {
  quarn_test_support::TarWriter tar;
  tar.dir("build/").file("build/" + name, executable, 0755).file("build/README.txt", "readme");
  return quarn_test_support::gzip(tar.end().bytes());
}

std::string zip_with(const std::string& name, const std::string& executable) {
  quarn_test_support::ZipWriter zip;
  zip.file("build/" + name, executable).file("build/README.txt", "readme");
  return zip.bytes();
}

const std::string kLlamaArchive = "/ggml/llama.cpp/releases/download/b4321/llama-b4321-bin-macos-arm64.tar.gz";
const std::string kMlxArchive = "/quarn/plovrix/releases/download/v0.9/plovrix-macos-arm64.zip";

class InstallE2e : public ::testing::Test {
 protected:
  InstallE2e()
      : server_([this](const HttpRequest& r) {
          std::lock_guard lock(mu_);
          auto found = routes_.find(r.target);
          if (found == routes_.end()) {
            HttpResponse missing;
            missing.status = 404;
            return missing;
          }
          if (found->second.hold_headers) return found->second;
          return quarn_test_support::serve_bytes(r, found->second.body);
        }) {}

  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    HttpResponse response;
    response.body = std::move(body);
    routes_[path] = std::move(response);
  }
  void serve_held(const std::string& path) {
    std::lock_guard lock(mu_);
    HttpResponse held;
    held.hold_headers = true;
    routes_[path] = held;
  }
  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == path ? 1 : 0;
    return n;
  }

  // Both manifests with one installable darwin-arm64 variant each, and the archive pins.
  void ship(const std::string& llama_sha, const std::string& mlx_sha, bool with_checksums = true,
            const std::string& llama_version = "b4321") {
    const fs::path config = res_.path() / "config";
    write_text(config / "llama-binary-manifest.json", nlohmann::json{
        {"_llama_version", llama_version},
        {"binaries",
         {{{"id", "metal"}, {"platform", "darwin"}, {"architecture", "arm64"}, {"acceleration", "metal"},
           {"format", "tar.gz"}, {"url_template", server_.url(kLlamaArchive)}},
          {{"id", "cuda"}, {"platform", "linux"}, {"architecture", "x64"}, {"acceleration", "cuda"},
           {"format", "tar.gz"}, {"url_template", server_.url(kLlamaArchive)}}}}}.dump());
    write_text(config / "mlx-binary-manifest.json", nlohmann::json{
        {"_mlx_version", "b88"},
        {"binaries",
         {{{"id", "mlx-metal"}, {"platform", "darwin"}, {"architecture", "arm64"}, {"acceleration", "metal"},
           {"format", "zip"}, {"binary_name", "Plovrix"}, {"url_template", server_.url(kMlxArchive)}}}}}.dump());
    if (with_checksums) {
      write_text(config / "binary-checksums.json", nlohmann::json{
          {"github_release_assets",
           {{"ggml/llama.cpp", {{"b4321", {{"llama-b4321-bin-macos-arm64.tar.gz", llama_sha}}}}},
            {"quarn/plovrix", {{"v0.9", {{"plovrix-macos-arm64.zip", mlx_sha}}}}}}}}.dump());
    }
  }

  // llm runs mlx, vlm runs llama-cpp.
  void configure_roles() {
    write_text(home_.path() / "config" / "active-inference.json",
               nlohmann::json{{"llm", {{"type", "local-engine"}, {"engineId", "mlx"}, {"modelId", "m"}}},
                              {"vlm", {{"type", "local-engine"}, {"engineId", "llama-cpp"}, {"modelId", "v"}}}}
                   .dump(2));
  }

  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("QUARN_DAEMON_RESOURCES_DIR", res_.path().native());
    env.emplace("QUARN_DISABLE_SYSTEM_BINARY", "1");
    env.emplace("QUARN_DISABLE_EMBEDDED_BINARY", "1");
    daemon_ = std::make_unique<e2e::Daemon>(
        e2e::LaunchOptions{{"--home", home_.path().string(), "--port", "0"}, std::move(env), std::nullopt});
    auto json = daemon_->out().wait_for("{\"listening\":true");
    ASSERT_TRUE(json) << daemon_->err().all();
    at_.port = static_cast<uint16_t>(nlohmann::json::parse(*json)["port"].get<int>());
    events_ = std::make_unique<e2e::EventStream>(at_, false);
    ASSERT_TRUE(events_->wait_open());
  }

  void install(const std::string& family, const std::string& body = "") {
    std::vector<std::string> headers;
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    auto reply = request(at_, RequestSpec{"POST", "/binaries/" + family + "/install", body, headers, false});
    ASSERT_EQ(reply.status, 202) << reply.body;
  }

  // Waits for the daemon's warning about a failed install that mentions `needle`.
  void wait_failed(const std::string& needle) {
    auto line = daemon_->out().wait_for(needle);
    ASSERT_TRUE(line) << daemon_->out().all();
    EXPECT_NE(line->find("binary install failed"), std::string::npos) << *line;
  }

  static std::string selection(const std::string& family, const std::string& variant, const std::string& role) {
    return R"({"downloadProgress":1.0,"engineId":")" + family + R"(","modelId":")" + variant + R"(","role":")" + role +
           R"(","source":"default","type":"selection"})";
  }

  nlohmann::ordered_json binary_status(const std::string& family) {
    auto reply = request(at_, RequestSpec{"GET", "/binaries/" + family + "/status", {}, {}, false});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::ordered_json::parse(reply.body);
  }

  void TearDown() override {
    if (!daemon_) return;
    events_.reset();
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->err().all();
  }

  std::mutex mu_;
  std::map<std::string, HttpResponse> routes_;
  HttpTestServer server_;
  e2e::TempDir home_;
  e2e::TempDir res_;
  std::unique_ptr<e2e::Daemon> daemon_;
  std::unique_ptr<e2e::EventStream> events_;
  Endpoint at_;
};

TEST_F(InstallE2e, ProductionInstallsFromTarGzAndZipThenFindsThemPresent) {
  const std::string llama = engine_image("llama"), plovrix = engine_image("plovrix");
  const std::string tgz = tar_gz_with("llama-server", llama), zip = zip_with("Plovrix", plovrix);
  serve(kLlamaArchive, tgz);
  serve(kMlxArchive, zip);
  ship(sha256_hex(tgz), sha256_hex(zip));
  configure_roles();
  // Production plans with the real host's facts whatever the mock says.
  start({{"QUARN_MOCK_HARDWARE_PROBE", R"({"platform":"linux","arch":"x64","hasNvidia":true})"}});

  // No hint: the role whose configured engine is llama-cpp (vlm) is told.
  install("llama-cpp");
  ASSERT_TRUE(events_->wait_for(selection("llama-cpp", "metal", "vlm"))) << events_->body() << daemon_->out().all();
  const fs::path llama_dir = home_.path() / "llama_binaries" / "b4321" / "metal";
  EXPECT_EQ(read_text(llama_dir / "llama-server"), llama);
  EXPECT_TRUE(fs::exists(llama_dir / "version-info.json"));
  EXPECT_EQ(binary_status("llama-cpp").dump(),
            nlohmann::ordered_json({{"resolved", true},
                                    {"tier", "versioned"},
                                    {"path", (llama_dir / "llama-server").native()},
                                    {"pinnedVersion", "b4321"},
                                    {"installedVersion", "b4321"}})
                .dump());

  // The role hint alone decides, whatever the configuration says.
  install("mlx", R"({"role":"vlm"})");
  ASSERT_TRUE(events_->wait_for(selection("mlx", "mlx-metal", "vlm"))) << events_->body() << daemon_->out().all();
  EXPECT_EQ(read_text(home_.path() / "mlx_binaries" / "b88" / "mlx-metal" / "Plovrix"), plovrix);
  EXPECT_EQ(binary_status("mlx")["tier"], "versioned");

  // Present already: nothing is requested, the selection is announced all the same.
  install("llama-cpp", R"({"role":"llm"})");
  ASSERT_TRUE(events_->wait_for(selection("llama-cpp", "metal", "llm"))) << events_->body();
  EXPECT_EQ(requests_for(kLlamaArchive), 1u);
  EXPECT_EQ(requests_for(kMlxArchive), 1u);
  EXPECT_FALSE(binary_status("llama-cpp").contains("lastError"));
}

TEST_F(InstallE2e, ProductionFailuresBecomeTheLastErrorAndASuccessClearsIt) {
  const std::string tgz = tar_gz_with("llama-server", engine_image("llama"));
  const std::string wrong(64, 'c');
  serve(kLlamaArchive, tgz);
  ship(wrong, wrong);
  start({{"QUARN_BINARIES_INSTALL_TIMEOUT_SECS", "30"}});

  install("llama-cpp");
  const std::string mismatch = "install failed: hash_mismatch: download failed: SHA-256 mismatch: expected " + wrong +
                               ", got " + sha256_hex(tgz);
  wait_failed("SHA-256 mismatch: expected");
  EXPECT_EQ(binary_status("llama-cpp")["lastError"], mismatch);
  EXPECT_EQ(requests_for(kLlamaArchive), 2u) << "one clean re-download after the first mismatch";
  EXPECT_EQ(binary_status("llama-cpp")["resolved"], false);
  EXPECT_FALSE(binary_status("mlx").contains("lastError")) << "the last error is per family";

  // An explicit variant built for another host.
  install("llama-cpp", R"({"variantId":"cuda"})");
  wait_failed("cannot plan an install");
  EXPECT_EQ(binary_status("llama-cpp")["lastError"],
            R"(cannot plan an install: variant "cuda" cannot be installed: it is built for linux-x64, not darwin-arm64)");

  // A pinned version no tier would ever look at is refused before anything is fetched.
  ship(wrong, wrong, true, "latest");
  install("llama-cpp");
  wait_failed("is not a version directory name");
  EXPECT_EQ(binary_status("llama-cpp")["lastError"],
            R"(cannot plan an install: manifest pinnedVersion "latest" is not a version directory name ("b" followed )"
            R"(by decimal digits))");
  EXPECT_EQ(server_.requests().size(), 2u);

  ship(sha256_hex(tgz), wrong);
  // The built-in configuration runs mlx for both roles: only a hint names a role here.
  install("llama-cpp", R"({"role":"llm"})");
  ASSERT_TRUE(events_->wait_for(selection("llama-cpp", "metal", "llm"))) << events_->body() << daemon_->out().all();
  EXPECT_EQ(events_->body().find(R"("role":"vlm")"), std::string::npos) << events_->body();
  EXPECT_FALSE(binary_status("llama-cpp").contains("lastError"));
  EXPECT_EQ(binary_status("llama-cpp")["resolved"], true);
}

TEST_F(InstallE2e, ProductionWithoutTheChecksumFileFailsClosed) {
  ship(std::string(64, 'a'), std::string(64, 'a'), false);
  start();
  install("mlx");
  wait_failed("no manifest source configured");
  EXPECT_EQ(binary_status("mlx")["lastError"],
            "no manifest source configured: QUARN_BINARY_HOST_BASE_URL is unset and the shipped config is missing: "
            "config/binary-checksums.json (searched QUARN_DAEMON_RESOURCES_DIR, then the daemon executable's ancestor "
            "directories; the first miss per file logs every searched path)");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(InstallE2e, ProductionInstallEndsAtTheConfiguredTimeout) {
  serve_held(kMlxArchive);
  ship(std::string(64, 'a'), std::string(64, 'a'));
  // Long enough for the install to reach the server that holds it on a busy machine.
  start({{"QUARN_BINARIES_INSTALL_TIMEOUT_SECS", "5"}});
  install("mlx");
  wait_failed("install timed out");
  EXPECT_EQ(binary_status("mlx")["lastError"], "install failed: network: install timed out after 5s");
  EXPECT_EQ(requests_for(kMlxArchive), 1u);
}

class HostInstallE2e : public InstallE2e {
 protected:
  void start_with_host(std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("QUARN_BINARY_HOST_BASE_URL", server_.url("/dev"));
    // Retries without the production backoff, and a stall limit no loopback answer comes near.
    env.emplace("QUARN_MOCK_DOWNLOAD_STALL_MS", "30000");
    start(std::move(env));
  }
  void host_manifest(const std::string& family, const std::string& pinned,
                     const std::map<std::string, std::string>& files) {
    nlohmann::json variants = nlohmann::json::object();
    for (const auto& [id, bytes] : files) {
      const std::string path = "/files/" + family + "/" + id;
      serve(path, bytes);
      variants[id] = {{"url", server_.url(path)}, {"sha256", sha256_hex(bytes)}};
    }
    serve("/dev/manifest/" + family + ".json",
          nlohmann::json{{"pinnedVersion", pinned}, {"variants", variants}}.dump());
  }
};

TEST_F(HostInstallE2e, MockHardwareChoosesTheVariantDownloadedIntoPlace) {
  const std::string cpu = engine_image("cpu"), cuda = engine_image("cuda12"), metal = engine_image("metal");
  host_manifest("llama-cpp", "b900",
                {{"linux-x64-cpu", cpu}, {"linux-x64-cuda-12", cuda}, {"darwin-arm64-metal", metal}});
  configure_roles();
  start_with_host({{"QUARN_MOCK_HARDWARE_PROBE",
                    R"({"platform":"linux","arch":"x64","hasNvidia":true,"cudaVersion":"12.2"})"}});

  install("llama-cpp");
  ASSERT_TRUE(events_->wait_for(selection("llama-cpp", "linux-x64-cuda-12", "vlm")))
      << events_->body() << daemon_->out().all();
  const fs::path exe = home_.path() / "llama_binaries" / "b900" / "linux-x64-cuda-12" / "llama-server";
  EXPECT_EQ(read_text(exe), cuda);
  EXPECT_EQ(file_mode(exe), 0755u);
  EXPECT_EQ(quarn_test_support::dir_names(exe.parent_path()), std::vector<std::string>{"llama-server"});
  EXPECT_EQ(requests_for("/files/llama-cpp/linux-x64-cpu"), 0u);

  // A requested id needs no fitting hardware.
  install("llama-cpp", R"({"variantId":"darwin-arm64-metal","role":"llm"})");
  ASSERT_TRUE(events_->wait_for(selection("llama-cpp", "darwin-arm64-metal", "llm"))) << events_->body();
  EXPECT_EQ(read_text(home_.path() / "llama_binaries" / "b900" / "darwin-arm64-metal" / "llama-server"), metal);
}

TEST_F(HostInstallE2e, RefusalsComeBeforeTheDownloadAndALaterSuccessClearsThem) {
  const std::string exe = engine_image("mlx");
  host_manifest("mlx", "latest", {{"darwin-arm64", exe}});
  start_with_host();

  install("mlx", R"({"variantId":"nope"})");
  wait_failed("unknown variant id");
  EXPECT_EQ(binary_status("mlx")["lastError"], "unknown variant id: nope");

  // A version no tier would ever look at.
  install("mlx");
  wait_failed("is not a version directory name");
  EXPECT_EQ(binary_status("mlx")["lastError"],
            R"(manifest pinnedVersion "latest" is not a version directory name ("b" followed by decimal digits))");
  EXPECT_EQ(requests_for("/files/mlx/darwin-arm64"), 0u);
  EXPECT_FALSE(fs::exists(home_.path() / "mlx_binaries"));

  host_manifest("mlx", "b3", {{"darwin-arm64", exe}});
  install("mlx");
  ASSERT_TRUE(events_->wait_for(R"("engineId":"mlx")")) << events_->body() << daemon_->out().all();
  EXPECT_FALSE(binary_status("mlx").contains("lastError"));
  EXPECT_EQ(read_text(home_.path() / "mlx_binaries" / "b3" / "darwin-arm64" / "Plovrix"), exe);
}

TEST_F(HostInstallE2e, ABadStallValueIsRefusedBeforeAnyRequest) {
  start_with_host({{"QUARN_MOCK_DOWNLOAD_STALL_MS", "-1"}});
  install("llama-cpp");
  wait_failed("is not a positive number of milliseconds");
  EXPECT_EQ(binary_status("llama-cpp")["lastError"],
            R"(invalid QUARN_MOCK_DOWNLOAD_STALL_MS: "-1" is not a positive number of milliseconds)");
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
