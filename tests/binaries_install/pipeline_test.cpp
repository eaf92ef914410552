/*
 * Exercises the install pipeline end to end, against a local HTTP server and inside a temporary
 * root. It covers plan validation, failure texts and the version record, and the tree left by a
 * tar.gz or zip install. It also covers reuse of an archive left by an earlier attempt, which
 * failures keep the download directory, cancellation at each wait, the free-space check, and
 * replacement of a tree that is not self-contained. Each install runs execute_with_options to
 * completion through run_async, with Seams hooks acting between stages. The fixture counts
 * requests, which shows when a download was skipped.
 */
#include "binaries_install/pipeline.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binaries/marker.hpp"
#include "binaries_install/version_info.hpp"
#include "download/download.hpp"
#include "install_fixture.hpp"
#include "support/async_run.hpp"
#include "support/gzip.hpp"
#include "support/tar_writer.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quarn_binaries_install;
using install_test::make_release;
using install_test::plan_for;
using install_test::Release;
using quarn_binaries::ArchiveFormat;
using quarn_binaries::CancelFlag;
using quarn_test_support::HttpRequest;
using quarn_test_support::HttpResponse;
using quarn_test_support::HttpTestServer;
using quarn_test_support::read_text;
using quarn_test_support::TempDir;
using quarn_test_support::write_text;
using testing::HasSubstr;
using testing::MatchesRegex;

// Uses lstat, so a symlink's own mode is read and not its target's. Only permission and set-id
// bits are kept; a failed call yields 0 from the zeroed struct.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Sorted so that the exact list comparisons do not depend on directory iteration order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Blocks until the pipeline finishes. By default it passes no hooks, a flag that is never
// cancelled, and the fast test options.
std::expected<Installed, InstallFailure> install(const InstallPlan& plan, const fs::path& root, Seams seams = {},
                                                 CancelFlag cancel = {},
                                                 quarn_download::DownloadOptions options = install_test::test_options()) {
  return quarn_test_support::run_async(execute_with_options(std::move(options), plan, root, cancel, std::move(seams)));
}

TEST(InstallPlanCheck, FirstBadFieldDecidesKindAndText) {
  auto good = plan_for(make_release(ArchiveFormat::TarGz), "http://h/x");
  EXPECT_TRUE(validate_plan(good).has_value());
  // A null text skips the exact message check. For Io cases it marks a digest fault, which is
  // checked against the built digest message inside the loop.
  struct Case {
    void (*edit)(InstallPlan&);
    FailureKind kind;
    const char* text;
  } cases[] = {
      {[](InstallPlan& p) { p.version = "."; }, FailureKind::Network,
       R"(manifest pinnedVersion "." is not a plain path component (empty, ".", "..", or contains / \ : NUL))"},
      {[](InstallPlan& p) { p.variant_id = ".."; }, FailureKind::NoVariant,
       R"(variant id ".." is not a plain path component (empty, ".", "..", or contains / \ : NUL))"},
      {[](InstallPlan& p) { p.archive_name = "a/b"; }, FailureKind::Io,
       R"(archive file name "a/b" is not a plain path component (empty, ".", "..", or contains / \ : NUL))"},
      {[](InstallPlan& p) { p.binary_name = ""; }, FailureKind::Io,
       R"(binary name "" is not a plain path component (empty, ".", "..", or contains / \ : NUL))"},
      {[](InstallPlan& p) { p.sha256.pop_back(); }, FailureKind::Io, nullptr},
      {[](InstallPlan& p) { p.sha256[0] = 'g'; }, FailureKind::Io, nullptr},
      {[](InstallPlan& p) { p.version = ""; p.variant_id = ".."; }, FailureKind::Network, nullptr},
  };
  // The last case breaks both version and variant yet reports Network, the version's kind, so the
  // first bad field in check order decides the result.
  for (const auto& c : cases) {
    auto plan = good;
    c.edit(plan);
    auto checked = validate_plan(plan);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, c.kind);
    if (c.text) {
      EXPECT_EQ(checked.error().message, c.text);
    }
    if (c.kind == FailureKind::Io && !c.text) {
      EXPECT_EQ(checked.error().message, "plan sha256 \"" + plan.sha256 + "\" is not 64 hex digits");
    }
  }
  // Letter case of the digest does not matter: an uppercase copy of a valid pin still passes.
  auto upper = good;
  for (auto& ch : upper.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(validate_plan(upper).has_value());
}

// Every text is the kind's name, a colon, then the message. Download errors gain a "download
// failed: " prefix and a publish Invalid error a verification prefix, while NoSpace keeps its
// message bare.
TEST(InstallTexts, FailuresShowKindThenMessage) {
  using quarn_download::DownloadError;
  struct Case {
    InstallFailure failure;
    const char* text;
  } cases[] = {
      {download_failure(DownloadError::make_network("HTTP 503")), "network: download failed: network error: HTTP 503"},
      {download_failure(DownloadError::hash_mismatch("A", "b")),
       "hash_mismatch: download failed: SHA-256 mismatch: expected A, got b"},
      {download_failure(DownloadError::cancelled()), "cancelled: download failed: cancelled"},
      {download_failure(DownloadError::retries_exhausted(3, "HTTP 503")),
       "retries_exhausted: download failed: retries exhausted after 3 attempt(s): HTTP 503"},
      {download_failure(DownloadError::make_io({0, "disk"})), "io: download failed: I/O error: disk"},
      {lock_failure(quarn_binaries::PublishError::cancelled()),
       "cancelled: install cancelled while waiting for the engine install lock"},
      {publish_failure(quarn_binaries::PublishError::cancelled()), "cancelled: publish cancelled"},
      {publish_failure({quarn_binaries::PublishErrorKind::Invalid, "bad"}),
       "io: staged install failed verification: bad"},
      {publish_failure({quarn_binaries::PublishErrorKind::NoSpace, "full"}), "io: full"},
      {join_failure_panicked("boom"), "io: install worker panicked: boom"},
      {join_failure_cancelled(), "io: install worker was cancelled before it finished (runtime shutting down)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.failure.text(), c.text);
}

TEST(VersionRecord, ExactTextAndTimes) {
  // render escapes the quote in the variant and the backslash in the URL as JSON does. It writes
  // two-space indented keys in a fixed order, with size_bytes as a bare number.
  EXPECT_EQ(version_info::render("b1", "me\"tal", "1970-01-01T00:00:00.000Z", "http://h/a\\b", 42),
            "{\n  \"version\": \"b1\",\n  \"variant\": \"me\\\"tal\",\n  \"installedAt\": "
            "\"1970-01-01T00:00:00.000Z\",\n  \"source\": \"downloaded\",\n  \"url\": \"http://h/a\\\\b\",\n"
            "  \"size_bytes\": 42\n}");
  using std::chrono::system_clock;
  // Times before the epoch round down to a whole millisecond, so half a millisecond before it
  // prints as the previous millisecond and not as the epoch itself.
  struct Case {
    system_clock::duration since_epoch;
    const char* text;
  } cases[] = {
      {0ms, "1970-01-01T00:00:00.000Z"},
      {-1ms, "1969-12-31T23:59:59.999Z"},
      {-std::chrono::microseconds(500), "1969-12-31T23:59:59.999Z"},
      {std::chrono::milliseconds(951'782'400'123), "2000-02-29T00:00:00.123Z"},
      {std::chrono::milliseconds(1'797'465'600'000), "2026-12-17T00:00:00.000Z"},
      {-std::chrono::milliseconds(2'208'988'800'000), "1900-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(version_info::iso8601_utc(system_clock::time_point(c.since_epoch)), c.text);
}

// Serves the current archive to every request and counts the requests, so a test can tell whether
// the pipeline downloaded or reused what it found.
struct PipelineTest : testing::Test {
  TempDir dir;
  fs::path root = dir.path() / "llama_binaries";
  Release release = make_release(ArchiveFormat::TarGz);
  std::atomic<int> requests{0};
  HttpTestServer server{[this](const HttpRequest& r) {
    ++requests;
    return serve_bytes(r, current());
  }};
  // When non-empty, served replaces the release's archive. The mutex guards it because the server
  // handler reads it while the test body writes it.
  std::string served;
  std::mutex served_mu;

  std::string current() {
    std::lock_guard g(served_mu);
    return served.empty() ? release.archive : served;
  }
  InstallPlan plan() { return plan_for(release, server.url("/llama.tar.gz")); }
  // The download directory is named by the archive digest under the root. Installs land in
  // root/b1/metal because plan_for pins version b1 and variant metal.
  fs::path dl() const { return quarn_binaries::download_dir_for(root, release.sha256); }
  fs::path final_dir() const { return root / "b1" / "metal"; }
};

// Both archive formats end in the same tree: the executable and its library with their
// modes, the marker listing them, the version record; nothing else is left in the root.
TEST_F(PipelineTest, InstallsFromTarGzAndZipThenFindsItPresent) {
  // The root is cleared and the counter reset for each format, so each pass starts empty and
  // counts only its own requests.
  for (auto format : {ArchiveFormat::TarGz, ArchiveFormat::Zip}) {
    SCOPED_TRACE(static_cast<int>(format));
    fs::remove_all(root);
    requests = 0;
    release = make_release(format);
    auto p = plan_for(release, server.url("/archive"), format);
    auto before = std::chrono::system_clock::now();
    auto result = install(p, root);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->binary_path, final_dir() / "llama-server");
    EXPECT_EQ(result->version, "b1");
    EXPECT_EQ(result->variant, "metal");
    EXPECT_FALSE(result->already_present);
    // Besides the two extracted files, the final directory holds the install marker and the
    // version record, and nothing else.
    EXPECT_EQ(entries(final_dir()),
              (std::vector<std::string>{".quarn-install.json", "libggml.dylib", "llama-server", "version-info.json"}));
    EXPECT_TRUE(read_text(final_dir() / "llama-server") == release.executable);
    // Both formats must yield these modes, although the fixture gives a mode explicitly only to
    // the tar entry.
    EXPECT_EQ(mode_of(final_dir() / "llama-server"), 0755u);
    EXPECT_EQ(mode_of(final_dir() / "libggml.dylib"), 0644u);
    // The executable is the marker's second file entry, recorded with its byte size.
    auto marker = quarn_binaries::read_marker(final_dir());
    ASSERT_EQ(marker.state, quarn_binaries::MarkerState::Present);
    EXPECT_EQ(marker.marker->archive_sha256, release.sha256);
    ASSERT_EQ(marker.marker->files.size(), 2u);
    EXPECT_EQ(marker.marker->files[1].name, "llama-server");
    EXPECT_EQ(marker.marker->files[1].size, release.executable.size());

    auto record = read_text(final_dir() / "version-info.json");
    // Only the first ten characters, the date, are pinned, because the clock moves between this
    // reading and the time the install writes. The rest of the time is matched loosely by the
    // pattern.
    auto at = version_info::iso8601_utc(before).substr(0, 10);  // the date; the time moved on
    EXPECT_THAT(record, MatchesRegex("\\{\n  \"version\": \"b1\",\n  \"variant\": \"metal\",\n  \"installedAt\": \"" +
                                     at + "T[0-9:.]+Z\",\n  \"source\": \"downloaded\",\n  \"url\": \"" +
                                     server.url("/archive") + "\",\n  \"size_bytes\": " +
                                     std::to_string(release.archive.size()) + "\n\\}"));
    // After a success the root holds only the lock file and the version directory; the download
    // directory is gone.
    EXPECT_EQ(entries(root), (std::vector<std::string>{".install.lock", "b1"}));
    EXPECT_EQ(requests.load(), 1);

    // A second run answers from what is there: no request, no download directory.
    auto again = install(p, root);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_TRUE(again->already_present);
    EXPECT_EQ(requests.load(), 1);
    EXPECT_FALSE(fs::exists(dl()));
  }
}

// An archive already in the download directory is reused, with no request, only when it is a
// regular file whose digest matches the pin in either letter case. Wrong content, a directory or a
// symlink is replaced by a fresh download.
TEST_F(PipelineTest, ArchiveLeftByEarlierAttemptIsReusedOnlyWhenItMatches) {
  enum class Left { Matching, MatchingUpperPin, Wrong, Directory, Link };
  for (auto left : {Left::Matching, Left::MatchingUpperPin, Left::Wrong, Left::Directory, Left::Link}) {
    SCOPED_TRACE(static_cast<int>(left));
    fs::remove_all(root);
    requests = 0;
    auto p = plan();
    auto archive = dl() / p.archive_name;
    fs::create_directories(dl());
    switch (left) {
      case Left::Matching: write_text(archive, release.archive); break;
      case Left::MatchingUpperPin:
        write_text(archive, release.archive);
        for (auto& ch : p.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        break;
      case Left::Wrong: write_text(archive, "not it"); break;
      case Left::Directory: fs::create_directories(archive / "x"); break;
      case Left::Link:
        write_text(dir.path() / "elsewhere", release.archive);
        fs::create_symlink(dir.path() / "elsewhere", archive);
        break;
    }
    auto result = install(p, root);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    bool reused = left == Left::Matching || left == Left::MatchingUpperPin;
    EXPECT_EQ(requests.load(), reused ? 0 : 1);
    EXPECT_FALSE(fs::exists(dl()));
    // Clearing the download directory removed the link itself; the file it pointed at survives.
    if (left == Left::Link) {
      EXPECT_TRUE(fs::exists(dir.path() / "elsewhere"));  // the link went, not its target
    }
  }
}

// What stays of the download directory after each kind of failure.
TEST_F(PipelineTest, DownloadDirectoryStaysOnlyWhereALaterAttemptCanUseIt) {
  {
    // A digest mismatch (twice) removes it.
    {
      // Every response now carries the wrong bytes. With hash_mismatch_retries at 1 the pipeline
      // downloads once more, fails again and removes the directory.
      std::lock_guard g(served_mu);
      served = "something else entirely";
    }
    auto result = install(plan(), root);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FailureKind::HashMismatch);
    EXPECT_THAT(result.error().text(), HasSubstr("hash_mismatch: download failed: SHA-256 mismatch: expected "));
    EXPECT_FALSE(fs::exists(dl()));
    std::lock_guard g(served_mu);
    served.clear();
  }
  {
    // A server failing every attempt keeps it, with the partial file to resume.
    HttpTestServer failing([&](const HttpRequest& r) {
      auto response = serve_bytes(r, release.archive);
      // Each response stops after 100 bytes. The two attempts leave a 200-byte partial file, so
      // the next install, which is served whole, asks for a Range starting at 200.
      response.cut_after = 100;
      return response;
    });
    auto result = install(plan_for(release, failing.url("/a")), root);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FailureKind::RetriesExhausted);
    EXPECT_TRUE(fs::exists(dl() / "llama.tar.gz.partial"));
    // The next install resumes it.
    auto resumed = install(plan(), root);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().text();
    auto last = server.requests().back();
    EXPECT_EQ(last.header("Range"), "bytes=200-");
  }
}

TEST_F(PipelineTest, StageFailuresDecideWhetherTheArchiveIsKept) {
  {
    // An archive that changes after the download is not trusted again.
    Seams seams;
    // Runs after the download: one appended byte makes the size differ from the length that was
    // downloaded, so the pipeline refuses the file and deletes the directory.
    seams.after_download = [&] { write_text(dl() / "llama.tar.gz", release.archive + "x"); };
    auto result = install(plan(), root, std::move(seams));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "io: downloaded archive " + (dl() / "llama.tar.gz").string() +
                                         " changed after the download (expected a regular file of " +
                                         std::to_string(release.archive.size()) + " bytes, found " +
                                         std::to_string(release.archive.size() + 1) + " bytes)");
    EXPECT_FALSE(fs::exists(dl()));
  }
  {
    // A rejected archive goes.
    release = make_release(ArchiveFormat::TarGz);
    quarn_test_support::TarWriter tar;
    // An entry that climbs out with ".." gets the archive rejected. The digest is recomputed so
    // that the download itself passes.
    release.archive = quarn_test_support::gzip(tar.file("../evil", "x").end().bytes());
    release.sha256 = install_test::sha256_hex(release.archive);
    auto result = install(plan(), root);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FailureKind::Io);
    EXPECT_THAT(result.error().message, HasSubstr("archive rejected: R2"));
    EXPECT_FALSE(fs::exists(dl()));
  }
  {
    // An extraction that fails on an I/O error keeps it: the archive itself was fine.
    release = make_release(ArchiveFormat::TarGz, true, "v3");
    Seams seams;
    // A new tag gave new bytes and a new digest, so this case works in its own download directory.
    // A file planted in the new staging directory makes extraction fail with an I/O error rather
    // than a rejection, so the verified archive stays.
    seams.staging_created = [](const fs::path& staging) { write_text(staging / "intruder", "x"); };
    auto result = install(plan(), root, std::move(seams));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FailureKind::Io);
    EXPECT_THAT(result.error().message, HasSubstr("archive I/O error: "));
    EXPECT_TRUE(fs::exists(dl() / "llama.tar.gz"));
    // Removed by hand so the next case starts without this directory.
    fs::remove_all(dl());
  }
  {
    // A cancellation inside extraction keeps it, and the next attempt reuses it.
    release = make_release(ArchiveFormat::TarGz, true, "v2");
    requests = 0;
    CancelFlag flag;
    Seams seams;
    // The flag is captured by value, yet it still cancels the install, so copies of a CancelFlag
    // share one state.
    seams.staging_created = [flag](const fs::path&) { flag.cancel(); };
    auto result = install(plan(), root, std::move(seams), flag);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "cancelled: extraction cancelled");
    EXPECT_TRUE(fs::exists(dl() / "llama.tar.gz"));
    // Only the digest-named download directory and the lock remain; no version directory was
    // published.
    EXPECT_EQ(entries(root), (std::vector<std::string>{dl().filename().string(), ".install.lock"}));
    // The retry reuses the kept archive, so the request count stays at the one request made before
    // the cancellation.
    auto again = install(plan(), root);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(requests.load(), 1);
  }
}

// Each case cancels at a different point. texts is indexed by the enum's order, so cases and
// messages must stay in the same sequence.
TEST_F(PipelineTest, CancellationAtEachWait) {
  enum class Where { Before, AfterLock, InDownload, InExtraction };
  for (auto where : {Where::Before, Where::AfterLock, Where::InDownload, Where::InExtraction}) {
    SCOPED_TRACE(static_cast<int>(where));
    fs::remove_all(root);
    CancelFlag flag;
    Seams seams;
    std::optional<HttpTestServer> holding;
    auto p = plan();
    switch (where) {
      case Where::Before: flag.cancel(); break;
      case Where::AfterLock: seams.after_lock = [flag] { flag.cancel(); }; break;
      case Where::InDownload:
        holding.emplace([&](const HttpRequest& r) {
          auto response = serve_bytes(r, release.archive);
          // The server pauses after 50 bytes and cancels there, so the cancellation lands
          // mid-download. Unlike after exhausted retries, the partial file is then expected to be
          // gone.
          response.hold_after = 50;
          response.on_hold = [flag] { flag.cancel(); };
          return response;
        });
        p = plan_for(release, holding->url("/a"));
        break;
      case Where::InExtraction: seams.staging_created = [flag](const fs::path&) { flag.cancel(); }; break;
    }
    auto result = install(p, root, std::move(seams), flag);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FailureKind::Cancelled) << result.error().text();
    const char* texts[] = {"install cancelled while waiting for the engine install lock",
                           "install cancelled before the download started", "download failed: cancelled",
                           "extraction cancelled"};
    EXPECT_EQ(result.error().message, texts[static_cast<int>(where)]);
    EXPECT_FALSE(fs::exists(final_dir()));
    if (where == Where::InDownload) {
      EXPECT_FALSE(fs::exists(dl() / "llama.tar.gz.partial"));
    }
  }
}

TEST_F(PipelineTest, FreeSpaceIsCheckedBeforeTheDownload) {
  auto p = plan();
  p.size_mb = std::uint64_t{1} << 42;  // saturates rather than wrapping to a small need
  // The huge declared size fails the free-space check as an Io error before any request is made. A
  // size of one megabyte passes, and the install then succeeds.
  auto result = install(p, root);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, FailureKind::Io);
  EXPECT_EQ(requests.load(), 0);
  p.size_mb = 1;
  EXPECT_TRUE(install(p, root).has_value());
}

// A llama-cpp tree whose executable needs libraries from outside its tree is replaced; a
// self-contained one counts as present.
TEST_F(PipelineTest, NonSelfContainedLlamaTreeIsRepaired) {
  // The old release loads libggml through @rpath and comes from its own server, so the fixture's
  // counter never sees that download.
  auto old = make_release(ArchiveFormat::TarGz, false, "old");
  {
    HttpTestServer old_server([&](const HttpRequest& r) { return serve_bytes(r, old.archive); });
    auto installed = install(plan_for(old, old_server.url("/a")), root);
    ASSERT_TRUE(installed.has_value()) << installed.error().text();
    ASSERT_FALSE(installed->already_present);
  }
  // The fixture's release goes over the old tree, which counts as not present. One download
  // replaces it, and the marker takes the new digest.
  auto result = install(plan(), root);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_FALSE(result->already_present);
  EXPECT_EQ(requests.load(), 1);
  EXPECT_TRUE(read_text(final_dir() / "llama-server") == release.executable);
  EXPECT_EQ(quarn_binaries::read_marker(final_dir()).marker->archive_sha256, release.sha256);
  EXPECT_EQ(entries(root), (std::vector<std::string>{".install.lock", "b1"}));  // nothing moved aside remains

  // The self-contained tree now counts as present.
  auto again = install(plan(), root);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->already_present);
}

}  // namespace
