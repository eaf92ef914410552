// The binary status answer and the executable lookup of engine starts over a home directory
// and a resources directory built by each test.

#include <future>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "daemon/app.hpp"
#include "daemon/resolver/real_binary_resolver.hpp"
#include "daemon_test_util.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using daemon_test::run_sync;
using quarn_daemon::BinaryLookupResult;
using quarn_daemon::resolver::RealBinaryResolver;
using quarn_daemon::EngineFamily;
using quarn_test_support::EnvGuard;
using quarn_test_support::TempDir;
using quarn_test_support::write_text;

// Writes the file and sets mode 0755 (rwxr-xr-x), so lookups that need an executable accept it. A
// failed chmod fails the test.
void put_exec(const fs::path& p, const std::string& content = "#!/bin/sh\n") {
  write_text(p, content);
  ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
}

// The fixture holds one io_context, a fresh home and resources directory, and a warn-level log
// capture. Its environment points the resolver at those resources, with the system tier disabled
// and the embedded tier switch unset.
class BinaryStatusTest : public ::testing::Test {
 protected:
  BinaryStatusTest() {
    env_.set("QUARN_DAEMON_RESOURCES_DIR", res_.path().native());
    env_.set("QUARN_DISABLE_SYSTEM_BINARY", "1");
    // Unsetting the variable keeps the embedded tier on, whatever the outer environment held.
    env_.set("QUARN_DISABLE_EMBEDDED_BINARY", std::nullopt);
  }
  ~BinaryStatusTest() override {
    // Work handed to the blocking pool holds the runtime until it has wound down.
    ioc_.restart();
    ioc_.run();
  }

  // Runs one status query to completion and returns its JSON text, or its error after an "error: "
  // prefix, so each expectation compares one string either way.
  std::string status_json(EngineFamily family) {
    auto answer = run_sync(ioc_, resolver_->status(family));
    if (!answer) return "error: " + answer.error();
    return answer->to_json().dump();
  }

  // Shipped manifests go into the config folder of the resources directory, the first place the
  // config lookup searches.
  void ship_manifest(const std::string& file, const std::string& text) {
    write_text(res_.path() / "config" / file, text);
  }

  asio::io_context ioc_;
  TempDir home_;
  TempDir res_;
  EnvGuard env_;
  daemon_test::LogCapture log_{"warn"};
  // Declared after home_ because members are built in declaration order, and the resolver takes
  // home_'s path.
  std::shared_ptr<RealBinaryResolver> resolver_ =
      std::make_shared<RealBinaryResolver>(home_.path(), quarn_status::StatusStore::make_default());
};

// With nothing shipped, the answer is unresolved and every field is null. Shipping a manifest
// pinned at b100 and an embedded llama-server makes the first query deploy that binary under
// llama_binaries/b100/embedded in home and report tier embedded. Later queries find the same file
// as a versioned install.
TEST_F(BinaryStatusTest, TheAnswerFollowsWhatTheTiersFind) {
  EXPECT_EQ(status_json(EngineFamily::LlamaCpp),
            R"({"resolved":false,"tier":null,"path":null,"pinnedVersion":null,"installedVersion":null})");

  ship_manifest("llama-binary-manifest.json", R"({"_llama_version":"b100","binaries":[]})");
  put_exec(res_.path() / "bin" / "llama-server");
  const std::string deployed = (home_.path() / "llama_binaries" / "b100" / "embedded" / "llama-server").native();
  EXPECT_EQ(status_json(EngineFamily::LlamaCpp), R"({"resolved":true,"tier":"embedded","path":")" + deployed +
                                                     R"(","pinnedVersion":"b100","installedVersion":"b100"})");
  // The deployed copy is an installed version from now on.
  EXPECT_EQ(status_json(EngineFamily::LlamaCpp), R"({"resolved":true,"tier":"versioned","path":")" + deployed +
                                                     R"(","pinnedVersion":"b100","installedVersion":"b100"})");

  // A recorded last error adds a lastError field to that family's answer and changes nothing else;
  // clear_last_error removes the field.
  resolver_->set_last_error(EngineFamily::LlamaCpp, "install failed: network: down");
  EXPECT_EQ(status_json(EngineFamily::LlamaCpp), R"({"resolved":true,"tier":"versioned","path":")" + deployed +
                                                     R"(","pinnedVersion":"b100","installedVersion":"b100",)"
                                                     R"("lastError":"install failed: network: down"})");
  EXPECT_EQ(status_json(EngineFamily::Mlx),
            R"({"resolved":false,"tier":null,"path":null,"pinnedVersion":null,"installedVersion":null})")
      << "the last error is per family";
  resolver_->clear_last_error(EngineFamily::LlamaCpp);
  EXPECT_EQ(status_json(EngineFamily::LlamaCpp).find("lastError"), std::string::npos);
}

// "pinnedVersion" is the floor the family resolves with: its own manifest key, else the other
// family's. An install at exactly that version is found, and shows as the pinned one.
TEST_F(BinaryStatusTest, PinnedVersionIsTheFamilysFloor) {
  // Each case ships one manifest with the given version keys and installs the family's executable,
  // under a metal folder, at exactly the expected pinned version.
  struct Case {
    EngineFamily family;
    const char* keys;
    std::string pinned;
  };
  const Case cases[] = {
      {EngineFamily::LlamaCpp, R"("_llama_version":"b9")", "b9"},
      {EngineFamily::LlamaCpp, R"("_mlx_version":"b5")", "b5"},
      {EngineFamily::LlamaCpp, R"("_llama_version":"b9","_mlx_version":"b5")", "b9"},
      {EngineFamily::Mlx, R"("_llama_version":"b9")", "b9"},
      {EngineFamily::Mlx, R"("_mlx_version":"b5")", "b5"},
      {EngineFamily::Mlx, R"("_llama_version":"b9","_mlx_version":"b5")", "b5"},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(quarn_status::family_text(c.family)) + " with " + c.keys;
    // Per the cases, llama-cpp prefers _llama_version and mlx prefers _mlx_version, and each falls
    // back to the other family's key.
    const std::string file = c.family == EngineFamily::Mlx ? "mlx-binary-manifest.json" : "llama-binary-manifest.json";
    ship_manifest(file, std::string("{") + c.keys + R"(,"binaries":[]})");
    const fs::path root = quarn_daemon::resolver::binaries_root(home_.path(), c.family);
    // Wiping the family's root keeps one case's install from being found by the next.
    fs::remove_all(root);
    const fs::path installed = root / c.pinned / "metal" / std::string(quarn_status::family_executable(c.family));
    put_exec(installed);

    EXPECT_EQ(status_json(c.family), R"({"resolved":true,"tier":"versioned","path":")" + installed.native() +
                                         R"(","pinnedVersion":")" + c.pinned + R"(","installedVersion":")" +
                                         c.pinned + R"("})")
        << label;
    // resolution_floor on the inputs read from the environment must give the same version, which
    // ties the status field to the floor the resolver uses.
    auto inputs = quarn_daemon::resolver::resolve_inputs(c.family);
    EXPECT_EQ(quarn_binaries::resolution_floor(c.family, quarn_daemon::resolver::resolve_context(inputs)), c.pinned)
        << label;
    // Removing the manifest leaves no version keys behind for the next case.
    fs::remove(res_.path() / "config" / file);
  }
}

// post_install_resolution reports whether a status lookup would now find an executable. On a miss
// its message names the three tiers it tried; on a hit it gives the path and source with an empty
// message.
TEST_F(BinaryStatusTest, TheCheckAfterAnInstallNamesWhatWouldRun) {
  auto nothing = resolver_->post_install_resolution(EngineFamily::Mlx);
  EXPECT_FALSE(nothing.resolved);
  EXPECT_EQ(nothing.message,
            "status() resolves nothing for this engine after the install (no versioned install at or above the pinned "
            "floor, no embedded binary, no system binary)");
  // With no manifest shipped, an install at b3 under a metal folder is enough to resolve.
  put_exec(home_.path() / "mlx_binaries" / "b3" / "metal" / "Plovrix");
  auto found = resolver_->post_install_resolution(EngineFamily::Mlx);
  EXPECT_TRUE(found.resolved);
  EXPECT_EQ(found.message, "");
  EXPECT_EQ(found.path, (home_.path() / "mlx_binaries" / "b3" / "metal" / "Plovrix").native());
  EXPECT_EQ(found.source, "versioned_install");
  // A directory where the preference file should be makes resolution fail with an I/O error, which
  // is reported in the message instead of a path.
  fs::create_directories(home_.path() / "llama_binaries" / ".user-variant-preference.json");
  auto failed = resolver_->post_install_resolution(EngineFamily::LlamaCpp);
  EXPECT_FALSE(failed.resolved);
  EXPECT_TRUE(failed.message.starts_with("resolution failed: Io { path: ")) << failed.message;
}

// Only the exact text 1 disables a tier: true and yes leave the system and embedded tiers active.
TEST_F(BinaryStatusTest, OnlyTheValueOneDisablesATier) {
  TempDir path_dir;
  put_exec(path_dir.path() / "llama-server");
  env_.set("PATH", path_dir.path().native());
  // Because true does not disable the tier, the executable on PATH is found as system-path, with
  // no versions.
  env_.set("QUARN_DISABLE_SYSTEM_BINARY", "true");
  EXPECT_EQ(status_json(EngineFamily::LlamaCpp), R"({"resolved":true,"tier":"system-path","path":")" +
                                                     (path_dir.path() / "llama-server").native() +
                                                     R"(","pinnedVersion":null,"installedVersion":null})");
  env_.set("QUARN_DISABLE_SYSTEM_BINARY", "1");
  // An index of 1 means the JSON opens with "resolved":false straight after its brace.
  EXPECT_EQ(status_json(EngineFamily::LlamaCpp).find(R"("resolved":false)"), 1u);

  put_exec(res_.path() / "bin" / "mac-arm64" / "Plovrix");
  env_.set("QUARN_DISABLE_EMBEDDED_BINARY", "1");
  EXPECT_EQ(status_json(EngineFamily::Mlx).find(R"("resolved":false)"), 1u);
  // A disabled embedded tier also deploys nothing. b0 is the folder a deploy uses when no manifest
  // is shipped, as the deploy test below shows.
  EXPECT_FALSE(fs::exists(home_.path() / "mlx_binaries" / "b0"));
  env_.set("QUARN_DISABLE_EMBEDDED_BINARY", "yes");
  const std::string deployed = status_json(EngineFamily::Mlx);
  EXPECT_NE(deployed.find(R"("tier":"embedded")"), std::string::npos) << deployed;
}

// The error text is the debug form of the I/O error, with code 21 and kind IsADirectory, from
// reading a directory as a file.
TEST_F(BinaryStatusTest, AResolutionErrorFailsTheAnswerWithItsDebugText) {
  // A preference file that cannot be read as a file.
  fs::create_directories(home_.path() / "llama_binaries" / ".user-variant-preference.json");
  EXPECT_EQ(status_json(EngineFamily::LlamaCpp),
            "error: binary resolution failed: Io { path: \"" +
                (home_.path() / "llama_binaries" / ".user-variant-preference.json").native() +
                "\", source: Os { code: 21, kind: IsADirectory, message: \"Is a directory\" } }");
}

// A broken mlx manifest and a checksum file that is a JSON array leave the mlx family unresolved
// and warn on every query, so two queries give two warnings of each kind.
TEST_F(BinaryStatusTest, BrokenShippedFilesDegradeWithAWarningEachTime) {
  ship_manifest("mlx-binary-manifest.json", "{not json");
  // A top-level array is valid JSON, but the checksum reader refuses it because it is not the
  // expected object.
  write_text(res_.path() / "config" / "binary-checksums.json", "[]");
  put_exec(res_.path() / "bin" / "llama-server");
  // The llama family never reads the checksum file.
  EXPECT_NE(status_json(EngineFamily::LlamaCpp).find(R"("tier":"embedded")"), std::string::npos);
  EXPECT_FALSE(log_.contains("quarn_daemon::checksums"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(status_json(EngineFamily::Mlx),
              R"({"resolved":false,"tier":null,"path":null,"pinnedVersion":null,"installedVersion":null})");
  }
  size_t manifest_warnings = 0, checksum_warnings = 0;
  for (const auto& line : log_.lines()) {
    manifest_warnings += line.find("binary manifest was found but could not be loaded") != std::string::npos;
    checksum_warnings += line.find("binary-checksums.json was found but could not be loaded") != std::string::npos;
  }
  EXPECT_EQ(manifest_warnings, 2u);
  EXPECT_EQ(checksum_warnings, 2u);
}

// With its third argument true, a lookup reports DeployNeeded and writes nothing. With false, it
// deploys the embedded binary into b0/embedded. After that, even a deferred lookup finds the
// deployed path, and I/O errors come back as errors rather than NotFound.
TEST_F(BinaryStatusTest, StartsDeferTheDeployAndTheBackgroundRunDoesIt) {
  auto lookup = quarn_daemon::resolver::resolving_binary_lookup();
  const fs::path root = home_.path() / "llama_binaries";
  // With no embedded binary, the lookup is NotFound even when it defers.
  EXPECT_EQ(lookup->lookup(EngineFamily::LlamaCpp, root, true)->kind, BinaryLookupResult::Kind::NotFound);

  put_exec(res_.path() / "bin" / "llama-server");
  auto deferred = lookup->lookup(EngineFamily::LlamaCpp, root, true);
  ASSERT_TRUE(deferred);
  EXPECT_EQ(deferred->kind, BinaryLookupResult::Kind::DeployNeeded);
  EXPECT_FALSE(fs::exists(root)) << "a deferred lookup writes nothing";

  auto deployed = lookup->lookup(EngineFamily::LlamaCpp, root, false);
  ASSERT_TRUE(deployed);
  EXPECT_EQ(deployed->kind, BinaryLookupResult::Kind::Found);
  EXPECT_EQ(deployed->path, root / "b0" / "embedded" / "llama-server");
  EXPECT_EQ(lookup->lookup(EngineFamily::LlamaCpp, root, true)->path, deployed->path);

  // A directory standing where the preference file should be turns the lookup into an error, whose
  // text is the debug form of the I/O error.
  fs::create_directories(root / ".user-variant-preference.json");
  auto failed = lookup->lookup(EngineFamily::LlamaCpp, root, true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Io { path: \"")) << failed.error();
}

// Once the shutdown has begun, an install of either path ends before it touches anything.
TEST_F(BinaryStatusTest, InstallsAskedForAfterTheShutdownBeganEndAtOnce) {
  // Cancelling before any install is requested: each host value is tried in turn, both end with
  // the same cancelled error, and no mlx_binaries folder is created.
  resolver_->cancel_installs();
  for (const char* host : {"", "http://127.0.0.1:9"}) {
    env_.set("QUARN_BINARY_HOST_BASE_URL", host);
    auto result = run_sync(ioc_, resolver_->install(EngineFamily::Mlx, std::nullopt, std::nullopt));
    ASSERT_FALSE(result) << host;
    EXPECT_EQ(result.error(), "install failed: cancelled: install cancelled before it started") << host;
  }
  EXPECT_FALSE(fs::exists(home_.path() / "mlx_binaries"));
}

// The resolve step is swapped for one that signals entry and then blocks until it is released. A
// ping sent while it is blocked still completes, which shows the status route does its resolving
// off the io_context thread.
TEST(BinaryStatusRoute, PingIsAnsweredWhileAStatusDeployRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::future<void> entered_future = entered.get_future();
  auto slow = [&](const fs::path& home, EngineFamily family, const quarn_daemon::resolver::ResolveInputs& inputs) {
    entered.set_value();
    // The wait is bounded, so a test that never releases ends after 60 s instead of hanging.
    released.wait_for(std::chrono::seconds(60));
    return quarn_daemon::resolver::resolve_with(home, family, inputs);
  };
  TempDir home;
  EnvGuard env;
  env.set("QUARN_DAEMON_RESOURCES_DIR", home.path().native());
  env.set("QUARN_DISABLE_SYSTEM_BINARY", "1");
  quarn_daemon::AppState state;
  state.home = home.path();
  state.started = std::chrono::steady_clock::now();
  state.status = quarn_status::StatusStore::make_default();
  state.engine = std::make_shared<daemon_test::FakeEngine>();
  // The third constructor argument replaces the resolver's resolve step with slow.
  state.resolver = std::make_shared<RealBinaryResolver>(home.path(), state.status, slow);
  auto app = quarn_daemon::build_app(state);

  // One runtime thread: if the status answer resolved on it, the ping could not be served.
  asio::io_context ioc;
  std::optional<quarn_daemon::http::Response> status_reply, ping_reply;
  asio::co_spawn(ioc, app({"GET", "/binaries/llama-cpp/status", {}, {}}),
                 [&](std::exception_ptr, quarn_daemon::http::Response r) { status_reply = std::move(r); });
  // Each turn handles at most one ready handler and waits up to 10 ms for one, so the loops below
  // keep checking their conditions between turns.
  auto turn = [&] { ioc.run_one_for(std::chrono::milliseconds(10)); };
  while (entered_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) turn();
  asio::co_spawn(ioc, app({"GET", "/_ping", {}, {}}),
                 [&](std::exception_ptr, quarn_daemon::http::Response r) { ping_reply = std::move(r); });
  while (!ping_reply) turn();
  EXPECT_FALSE(status_reply) << "the status answer is still resolving";
  EXPECT_EQ(ping_reply->body, "OK");
  release.set_value();
  while (!status_reply) turn();
  // Once released, the status answer completes with HTTP 200.
  EXPECT_EQ(status_reply->status, 200u);
  // The pool's side of the answer still holds the runtime until it has wound down.
  ioc.run();
}

}  // namespace
