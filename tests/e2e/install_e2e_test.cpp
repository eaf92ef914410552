// Installs through POST /binaries/{family}/install against a loopback release server: the
// production path planned from shipped files, and the development host path. Outcomes are
// read where a client reads them: selection events on GET /events, the daemon's warning
// line, and GET /binaries/{family}/status.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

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

// Gives the lowercase-or-upper hex digest exactly as Sha256::hex formats it. The tests compare it
// both with the checksum files and with the daemon's error text.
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
  // The executable sits under build/ with mode 0755, next to a README. The install has to pick the
  // named executable out of the unpacked tree.
  tar.dir("build/").file("build/" + name, executable, 0755).file("build/README.txt", "readme");
  return quarn_test_support::gzip(tar.end().bytes());
}

std::string zip_with(const std::string& name, const std::string& executable) {
  quarn_test_support::ZipWriter zip;
  zip.file("build/" + name, executable).file("build/README.txt", "readme");
  return zip.bytes();
}

// These paths copy the layout of a release download. Their repository, tag and file-name parts are
// the keys that ship writes into binary-checksums.json.
const std::string kLlamaArchive = "/ggml/llama.cpp/releases/download/b4321/llama-b4321-bin-macos-arm64.tar.gz";
const std::string kMlxArchive = "/quarn/plovrix/releases/download/v0.9/plovrix-macos-arm64.zip";

class InstallE2e : public ::testing::Test {
 protected:
  // Requests are matched on their exact target. Any target without a route gets a bare 404.
  InstallE2e()
      : server_([this](const HttpRequest& r) {
          // The server answers from its own thread while tests change routes_, so every access
          // takes mu_.
          std::lock_guard lock(mu_);
          auto found = routes_.find(r.target);
          if (found == routes_.end()) {
            HttpResponse missing;
            missing.status = 404;
            return missing;
          }
          // A route with held headers is returned as it is, so the client never receives a status
          // line.
          if (found->second.hold_headers) return found->second;
          // The pause and hold settings of the stored route are copied onto the answer built from
          // its body.
          auto answer = quarn_test_support::serve_bytes(r, found->second.body);
          answer.hold_after = found->second.hold_after;
          answer.pause_after = found->second.pause_after;
          answer.pause = found->second.pause;
          answer.pauses = found->second.pauses;
          return answer;
        }) {}

  // Each of these setters replaces any earlier route for the same path, which lets a test serve
  // different bytes later in its run.
  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    HttpResponse response;
    response.body = std::move(body);
    routes_[path] = std::move(response);
  }
  void serve_response(const std::string& path, HttpResponse response) {
    std::lock_guard lock(mu_);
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
    // Counts every recorded request for this exact target since the server started.
    for (const auto& r : server_.requests()) n += r.target == path ? 1 : 0;
    return n;
  }

  // Both manifests with one installable darwin-arm64 variant each, and the archive pins.
  void ship(const std::string& llama_sha, const std::string& mlx_sha, bool with_checksums = true,
            const std::string& llama_version = "b4321") {
    // Everything is written under the resources directory that start passes as
    // QUARN_DAEMON_RESOURCES_DIR.
    const fs::path config = res_.path() / "config";
    // The cuda variant is built for linux-x64 and shares the archive URL. It is only there to be
    // refused when a test asks for it by id.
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
      // The checksums are keyed by repository, then tag, then asset file name, mirroring the parts
      // of kLlamaArchive and kMlxArchive.
      write_text(config / "binary-checksums.json", nlohmann::json{
          {"github_release_assets",
           {{"ggml/llama.cpp", {{"b4321", {{"llama-b4321-bin-macos-arm64.tar.gz", llama_sha}}}}},
            {"quarn/plovrix", {{"v0.9", {{"plovrix-macos-arm64.zip", mlx_sha}}}}}}}}.dump());
    }
  }

  // llm runs mlx, vlm runs llama-cpp.
  void configure_roles() {
    // This goes under the home directory, unlike the manifests, which go under the resources
    // directory.
    write_text(home_.path() / "config" / "active-inference.json",
               nlohmann::json{{"llm", {{"type", "local-engine"}, {"engineId", "mlx"}, {"modelId", "m"}}},
                              {"vlm", {{"type", "local-engine"}, {"engineId", "llama-cpp"}, {"modelId", "v"}}}}
                   .dump(2));
  }

  // emplace keeps any value the test already supplied. Disabling the system and embedded binaries
  // leaves only what an install puts in place to be resolved.
  void start(std::map<std::string, std::optional<std::string>> env = {}, std::vector<std::string> more_args = {}) {
    env.emplace("QUARN_DAEMON_RESOURCES_DIR", res_.path().native());
    env.emplace("QUARN_DISABLE_SYSTEM_BINARY", "1");
    env.emplace("QUARN_DISABLE_EMBEDDED_BINARY", "1");
    // Port 0 lets the daemon choose its port, which is then read back from the JSON line it prints
    // on stdout.
    std::vector<std::string> args{"--home", home_.path().string(), "--port", "0"};
    args.insert(args.end(), more_args.begin(), more_args.end());
    daemon_ = std::make_unique<e2e::Daemon>(e2e::LaunchOptions{std::move(args), std::move(env), std::nullopt});
    auto json = daemon_->out().wait_for("{\"listening\":true");
    ASSERT_TRUE(json) << daemon_->err().all();
    at_.port = static_cast<uint16_t>(nlohmann::json::parse(*json)["port"].get<int>());
    // The event stream opens before any install, so no selection event can be missed.
    events_ = std::make_unique<e2e::EventStream>(at_, false);
    ASSERT_TRUE(events_->wait_open());
  }

  void install(const std::string& family, const std::string& body = "") {
    std::vector<std::string> headers;
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    // 202 only says the install was accepted. Its outcome shows up later as events, log lines and
    // status.
    auto reply = request(at_, RequestSpec{"POST", "/binaries/" + family + "/install", body, headers, false});
    ASSERT_EQ(reply.status, 202) << reply.body;
  }

  // Waits for the daemon's warning about a failed install that mentions `needle`.
  void wait_failed(const std::string& needle) {
    auto line = daemon_->out().wait_for(needle);
    ASSERT_TRUE(line) << daemon_->out().all();
    // Every failed install shares this prefix in the warning line, whatever needle found it.
    EXPECT_NE(line->find("binary install failed"), std::string::npos) << *line;
  }

  static std::string selection(const std::string& family, const std::string& variant, const std::string& role) {
    // The text must match the event byte for byte, keys in the same order, because
    // EventStream::wait_for does a plain substring search.
    return R"({"downloadProgress":1.0,"engineId":")" + family + R"(","modelId":")" + variant + R"(","role":")" + role +
           R"(","source":"default","type":"selection"})";
  }

  nlohmann::ordered_json binary_status(const std::string& family) {
    // ordered_json keeps the daemon's key order, so comparisons of dump() also check that order.
    auto reply = request(at_, RequestSpec{"GET", "/binaries/" + family + "/status", {}, {}, false});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::ordered_json::parse(reply.body);
  }

  void TearDown() override {
    // Nothing to stop when start never ran.
    if (!daemon_) return;
    // The stream is stopped and its thread joined before SIGTERM. The daemon must then exit with
    // 0.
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
  // The darwin-arm64 metal variant is chosen although the mock reports linux with an NVIDIA card.
  ASSERT_TRUE(events_->wait_for(selection("llama-cpp", "metal", "vlm"))) << events_->body() << daemon_->out().all();
  // Installs land at home/llama_binaries/<pinned version>/<variant id>/.
  const fs::path llama_dir = home_.path() / "llama_binaries" / "b4321" / "metal";
  EXPECT_EQ(read_text(llama_dir / "llama-server"), llama);
  EXPECT_TRUE(fs::exists(llama_dir / "version-info.json"));
  // Comparing dump() strings checks the exact set of keys, their values and their order.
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
  // Each archive was fetched once over all three installs, so the third one reused what was
  // already on disk.
  EXPECT_EQ(requests_for(kLlamaArchive), 1u);
  EXPECT_EQ(requests_for(kMlxArchive), 1u);
  EXPECT_FALSE(binary_status("llama-cpp").contains("lastError"));
}

TEST_F(InstallE2e, ProductionFailuresBecomeTheLastErrorAndASuccessClearsIt) {
  const std::string tgz = tar_gz_with("llama-server", engine_image("llama"));
  // 64 hex characters, a well-formed digest that matches neither archive.
  const std::string wrong(64, 'c');
  serve(kLlamaArchive, tgz);
  ship(wrong, wrong);
  start({{"QUARN_BINARIES_INSTALL_TIMEOUT_SECS", "30"}});

  install("llama-cpp");
  const std::string mismatch = "install failed: hash_mismatch: download failed: SHA-256 mismatch: expected " + wrong +
                               ", got " + sha256_hex(tgz);
  wait_failed("SHA-256 mismatch: expected");
  EXPECT_EQ(binary_status("llama-cpp")["lastError"], mismatch);
  // The first mismatch causes one more download, and that one fails the same way.
  EXPECT_EQ(requests_for(kLlamaArchive), 2u) << "one clean re-download after the first mismatch";
  EXPECT_EQ(binary_status("llama-cpp")["resolved"], false);
  // Only the llama-cpp family records the error.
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
  // Still only the two downloads from the first install.
  EXPECT_EQ(server_.requests().size(), 2u);

  // Only the llama checksum is right. The mlx one stays wrong but is never used here.
  ship(sha256_hex(tgz), wrong);
  // The built-in configuration runs mlx for both roles: only a hint names a role here.
  install("llama-cpp", R"({"role":"llm"})");
  ASSERT_TRUE(events_->wait_for(selection("llama-cpp", "metal", "llm"))) << events_->body() << daemon_->out().all();
  // configure_roles was not called in this test, so no event may name vlm.
  EXPECT_EQ(events_->body().find(R"("role":"vlm")"), std::string::npos) << events_->body();
  EXPECT_FALSE(binary_status("llama-cpp").contains("lastError"));
  EXPECT_EQ(binary_status("llama-cpp")["resolved"], true);
}

TEST_F(InstallE2e, ProductionWithoutTheChecksumFileFailsClosed) {
  // with_checksums is false, so binary-checksums.json is never written.
  ship(std::string(64, 'a'), std::string(64, 'a'), false);
  start();
  install("mlx");
  wait_failed("no manifest source configured");
  EXPECT_EQ(binary_status("mlx")["lastError"],
            "no manifest source configured: QUARN_BINARY_HOST_BASE_URL is unset and the shipped config is missing: "
            "config/binary-checksums.json (searched QUARN_DAEMON_RESOURCES_DIR, then the daemon executable's ancestor "
            "directories; the first miss per file logs every searched path)");
  // The install fails before any request reaches the server.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(InstallE2e, ProductionInstallEndsAtTheConfiguredTimeout) {
  // The archive's response never sends headers, so only the install timeout can end the download.
  serve_held(kMlxArchive);
  ship(std::string(64, 'a'), std::string(64, 'a'));
  // Long enough for the install to reach the server that holds it on a busy machine.
  start({{"QUARN_BINARIES_INSTALL_TIMEOUT_SECS", "5"}});
  install("mlx");
  wait_failed("install timed out");
  // The 5 in the message comes from QUARN_BINARIES_INSTALL_TIMEOUT_SECS.
  EXPECT_EQ(binary_status("mlx")["lastError"], "install failed: network: install timed out after 5s");
  EXPECT_EQ(requests_for(kMlxArchive), 1u);
}

class HostInstallE2e : public InstallE2e {
 protected:
  void start_with_host(std::map<std::string, std::optional<std::string>> env = {}) {
    // The daemon asks for /dev/manifest/<family>.json below this base URL, which host_manifest
    // serves.
    env.emplace("QUARN_BINARY_HOST_BASE_URL", server_.url("/dev"));
    // Retries without the production backoff, and a stall limit no loopback answer comes near.
    env.emplace("QUARN_MOCK_DOWNLOAD_STALL_MS", "30000");
    start(std::move(env));
  }
  // Each variant's bytes are served at /files/<family>/<id>, and the manifest lists that URL with
  // the digest of those same bytes.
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
  // The mock reports linux x64 with NVIDIA and CUDA 12.2, so the CUDA 12 variant is picked over
  // the CPU one.
  start_with_host({{"QUARN_MOCK_HARDWARE_PROBE",
                    R"({"platform":"linux","arch":"x64","hasNvidia":true,"cudaVersion":"12.2"})"}});

  install("llama-cpp");
  ASSERT_TRUE(events_->wait_for(selection("llama-cpp", "linux-x64-cuda-12", "vlm")))
      << events_->body() << daemon_->out().all();
  const fs::path exe = home_.path() / "llama_binaries" / "b900" / "linux-x64-cuda-12" / "llama-server";
  EXPECT_EQ(read_text(exe), cuda);
  // The executable mode is 0755 even though host files are served as plain bytes with no mode.
  EXPECT_EQ(file_mode(exe), 0755u);
  // The variant directory holds only the executable, with no temporary or partial files left
  // behind.
  EXPECT_EQ(quarn_test_support::dir_names(exe.parent_path()), std::vector<std::string>{"llama-server"});
  // The variants that were not chosen are never fetched.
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

  // An unknown id is refused first, before the pin is even checked.
  install("mlx", R"({"variantId":"nope"})");
  wait_failed("unknown variant id");
  EXPECT_EQ(binary_status("mlx")["lastError"], "unknown variant id: nope");

  // A version no tier would ever look at.
  install("mlx");
  wait_failed("is not a version directory name");
  EXPECT_EQ(binary_status("mlx")["lastError"],
            R"(manifest pinnedVersion "latest" is not a version directory name ("b" followed by decimal digits))");
  EXPECT_EQ(requests_for("/files/mlx/darwin-arm64"), 0u);
  // A refused plan creates no version tree at all.
  EXPECT_FALSE(fs::exists(home_.path() / "mlx_binaries"));

  // Serving the manifest again replaces the routes, so the pin becomes b3.
  host_manifest("mlx", "b3", {{"darwin-arm64", exe}});
  install("mlx");
  ASSERT_TRUE(events_->wait_for(R"("engineId":"mlx")")) << events_->body() << daemon_->out().all();
  EXPECT_FALSE(binary_status("mlx").contains("lastError"));
  EXPECT_EQ(read_text(home_.path() / "mlx_binaries" / "b3" / "darwin-arm64" / "Plovrix"), exe);
}

TEST_F(HostInstallE2e, ABadStallValueIsRefusedBeforeAnyRequest) {
  // -1 overrides the 30000 that start_with_host would otherwise set, because emplace keeps the
  // test's value.
  start_with_host({{"QUARN_MOCK_DOWNLOAD_STALL_MS", "-1"}});
  install("llama-cpp");
  wait_failed("is not a positive number of milliseconds");
  EXPECT_EQ(binary_status("llama-cpp")["lastError"],
            R"(invalid QUARN_MOCK_DOWNLOAD_STALL_MS: "-1" is not a positive number of milliseconds)");
  // The bad value is refused before even the manifest is requested.
  EXPECT_TRUE(server_.requests().empty());
}

// ---- a shutdown while an install runs ----

// Bytes no compressor shrinks, so that the archive is as large as what it unpacks to.
std::string noise(std::size_t size) {
  // A fixed seed, so every run produces the same bytes. Each byte is the low 8 bits of a 64-bit
  // state that is shifted and xored three times.
  std::string out(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// An engine build with a large data file beside the executable.
std::string bulky_tar_gz(std::size_t data_bytes) {
  quarn_test_support::TarWriter tar;
  // The data file of noise keeps the gzip archive about as large as the tree it unpacks to.
  tar.dir("build/").file("build/llama-server", engine_image("llama"), 0755).file("build/weights.bin", noise(data_bytes));
  return quarn_test_support::gzip(tar.end().bytes(), 1);
}

// True once some entry below `root` satisfies `pred`; entries may vanish while we look.
template <typename Pred>
bool any_entry(const fs::path& root, Pred pred) {
  std::error_code ec;
  // The error_code overloads make a vanished entry end the walk instead of throwing. An error
  // before any match gives false.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (pred(it->path())) return true;
  }
  return false;
}

template <typename Pred>
bool wait_for_entry(const fs::path& root, Pred pred) {
  // Polls every 5 ms for up to kPatience.
  const auto until = std::chrono::steady_clock::now() + e2e::kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (any_entry(root, pred)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool is_partial(const fs::path& p) { return p.native().ends_with(".partial"); }
bool is_partial_with_bytes(const fs::path& p) {
  std::error_code ec;
  // file_size reports errors through ec, for example when the file disappeared. Any error, or a
  // size of 0, gives false.
  return is_partial(p) && fs::file_size(p, ec) > 0 && !ec;
}
bool is_staging(const fs::path& p) { return p.filename().native().starts_with(".stage-"); }

// Whether this process can take the engine root's install lock without waiting.
bool install_lock_is_free(const fs::path& root) {
  // The directory must already exist, or open fails and the result is false. O_CREAT means a
  // missing lock file is not mistaken for a held lock. Closing fd releases any lock this process
  // took.
  int fd = ::open((root / ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

enum class Stage { SlowBody, StalledBody, Extraction };
enum class Trigger { Signal, LauncherGone };
struct ShutdownCase {
  const char* name;
  Stage stage;
  Trigger trigger;
};

class InstallShutdownE2e : public InstallE2e, public ::testing::WithParamInterface<ShutdownCase> {};

// The install is cancelled the way a time-out cancels it: the service exits in order, the
// download ends as a cancelled one does (no partial file), no staging directory is left, the
// root lock is free at once, and the next service installs the same build. The launcher watch
// looks every 500 ms, longer than an extraction takes here, so extraction is met by a signal;
// both triggers run the same sequence.
TEST_P(InstallShutdownE2e, ShutdownCancelsTheInstallAndLeavesTheRootReady) {
  const auto& c = GetParam();
  const fs::path root = home_.path() / "llama_binaries";
  // The extraction case uses 48 MiB, so the staging directory lives long enough to be seen. The
  // download cases use 2 MiB.
  const std::string archive = bulky_tar_gz(c.stage == Stage::Extraction ? 48 << 20 : 2 << 20);
  HttpResponse slow;
  slow.body = archive;
  if (c.stage == Stage::SlowBody) {
    // Every 16 KiB the body pauses for 100 ms, with up to 1000 pauses, so the download is still
    // running when the shutdown arrives.
    slow.pause_after = 16 * 1024;
    slow.pause = std::chrono::milliseconds(100);
    slow.pauses = 1000;
  } else if (c.stage == Stage::StalledBody) {
    // After 256 KiB the body stops sending.
    slow.hold_after = 256 * 1024;
  }
  serve_response(kLlamaArchive, slow);
  // The mlx digest is never used in this test.
  ship(sha256_hex(archive), std::string(64, 'a'));
  std::optional<e2e::Launcher> launcher;
  std::vector<std::string> args;
  if (c.trigger == Trigger::LauncherGone) {
    // The daemon is told to watch this child's pid. Ending the child is the trigger.
    launcher.emplace();
    args = {"--parent-pid", std::to_string(launcher->pid())};
  }
  start({}, args);

  install("llama-cpp");
  if (c.stage == Stage::Extraction) {
    // A staging directory shows that extraction has begun. A partial file with bytes shows that
    // the download is underway.
    ASSERT_TRUE(wait_for_entry(root, is_staging)) << daemon_->out().all();
  } else {
    ASSERT_TRUE(wait_for_entry(root, is_partial_with_bytes)) << daemon_->out().all();
  }
  if (launcher) {
    // end kills and reaps the child, so it is truly gone and not a zombie.
    launcher->end();
  } else {
    daemon_->signal(SIGTERM);
  }
  events_.reset();
  // A cancelled install must still leave the daemon to exit with status 0.
  ASSERT_EQ(daemon_->wait_exit(), 0) << daemon_->err().all() << daemon_->out().all();
  // Any sanitizer report in stderr fails the test, even when the exit status was 0.
  for (const char* report : {"Sanitizer", "runtime error"}) {
    EXPECT_EQ(daemon_->err().all().find(report), std::string::npos) << daemon_->err().all();
  }
  if (c.stage != Stage::Extraction) {
    // An extraction may just have ended when the signal lands; a download cannot have.
    EXPECT_NE(daemon_->out().all().find("binary install failed engine=LlamaCpp error=install failed: cancelled: "
                                        "download failed: cancelled"),
              std::string::npos)
        << daemon_->out().all();
  }
  // The daemon is already reaped, so destroying it only joins its readers. The checks below then
  // see the tree as the daemon left it.
  daemon_.reset();

  EXPECT_TRUE(install_lock_is_free(root));
  EXPECT_FALSE(any_entry(root, is_staging));
  EXPECT_FALSE(any_entry(root, is_partial));

  // A plain route replaces the slow or stalled one, and a new daemon starts on the same home and
  // resources.
  serve(kLlamaArchive, archive);
  start();
  // The role is given as a hint because configure_roles was not called in this test.
  install("llama-cpp", R"({"role":"vlm"})");
  ASSERT_TRUE(events_->wait_for(selection("llama-cpp", "metal", "vlm"))) << events_->body() << daemon_->out().all();
  auto status = binary_status("llama-cpp");
  EXPECT_EQ(status["tier"], "versioned") << status.dump();
  EXPECT_EQ(status["installedVersion"], "b4321") << status.dump();
  EXPECT_FALSE(status.contains("lastError")) << status.dump();
}

// Each instance is named from the case's name field.
INSTANTIATE_TEST_SUITE_P(
    Stages, InstallShutdownE2e,
    ::testing::Values(ShutdownCase{"SignalDuringASlowBody", Stage::SlowBody, Trigger::Signal},
                      ShutdownCase{"SignalDuringAStalledBody", Stage::StalledBody, Trigger::Signal},
                      ShutdownCase{"SignalDuringExtraction", Stage::Extraction, Trigger::Signal},
                      ShutdownCase{"LauncherGoneDuringASlowBody", Stage::SlowBody, Trigger::LauncherGone},
                      ShutdownCase{"LauncherGoneDuringAStalledBody", Stage::StalledBody, Trigger::LauncherGone}),
    [](const ::testing::TestParamInfo<ShutdownCase>& info) { return std::string(info.param.name); });

TEST_F(HostInstallE2e, ASignalCancelsADownloadFromTheHost) {
  // The added 1 MiB of noise makes the file much larger than the 64 KiB hold point.
  const std::string exe = engine_image("cpu") + noise(1 << 20);
  host_manifest("llama-cpp", "b900", {{"linux-x64-cpu", exe}});
  HttpResponse stalled;
  stalled.body = exe;
  stalled.hold_after = 64 * 1024;
  // This replaces the route that host_manifest served with the same bytes, so the digest in the
  // manifest still matches.
  serve_response("/files/llama-cpp/linux-x64-cpu", stalled);
  // The stall limit far beyond the test: only the shutdown can end this download.
  start_with_host({{"QUARN_MOCK_DOWNLOAD_STALL_MS", "600000"}});
  install("llama-cpp", R"({"variantId":"linux-x64-cpu"})");
  const fs::path root = home_.path() / "llama_binaries";
  ASSERT_TRUE(wait_for_entry(root, is_partial_with_bytes)) << daemon_->out().all();

  daemon_->signal(SIGTERM);
  events_.reset();
  ASSERT_EQ(daemon_->wait_exit(), 0) << daemon_->err().all();
  // The host path writes its cancellation differently from the production path, which says
  // "cancelled: download failed: cancelled".
  EXPECT_NE(daemon_->out().all().find("binary install failed engine=LlamaCpp error=download failed: download cancelled"),
            std::string::npos)
      << daemon_->out().all();
  daemon_.reset();
  EXPECT_FALSE(any_entry(root, is_partial));
  // Neither a partial file nor an executable is left after the cancelled download.
  EXPECT_FALSE(fs::exists(root / "b900" / "linux-x64-cpu" / "llama-server"));
}

}  // namespace
