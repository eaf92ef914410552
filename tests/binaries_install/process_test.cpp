// Installs in processes of their own: two at once into one root, and processes killed in
// the middle of a download or of publishing, followed by the next install.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binaries/marker.hpp"
#include "binaries_install/pipeline.hpp"
#include "install_fixture.hpp"
#include "support/async_run.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

// Handed to posix_spawn as the child's environment, so each install_runner sees the same variables
// as the test process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quarn_binaries_install;
using quarn_binaries::ArchiveFormat;
using quarn_test_support::HttpRequest;
using quarn_test_support::HttpTestServer;
using quarn_test_support::TempDir;

// One install_runner process with its standard output on a pipe.
class Runner {
 public:
  // Starts install_runner with the arguments root, url, sha, the format "tar.gz" and a hold stage
  // ("none" by default), with the child's standard output moved onto the write end of a new pipe.
  // Both pipe ends are close-on-exec, so the child keeps only the copy made by dup2 as its fd 1.
  Runner(const fs::path& root, const std::string& url, const std::string& sha, const std::string& hold = "none") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string root_text = root.string();
    const char* argv[] = {INSTALL_RUNNER_PATH, root_text.c_str(), url.c_str(), sha.c_str(), "tar.gz", hold.c_str(),
                          nullptr};
    int rc = ::posix_spawn(&pid_, INSTALL_RUNNER_PATH, &actions, nullptr, const_cast<char**>(argv), environ);
    // The parent closes its own write end right after spawning, so once the child exits, read
    // returns 0 and line() stops instead of waiting out the poll timeout.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) throw std::runtime_error("spawn");
  }
  // A child still running when a test ends, for example after a failed assertion, is killed and
  // reaped so it cannot keep writing into the root.
  ~Runner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
  }
  // The next line of its output ("" at the end, or after a minute of silence).
  std::string line() {
    std::string s;
    char c;
    // Reads one byte per poll, with 60 seconds allowed for each byte. The loop stops at a newline,
    // at end of file, on a read error or on a timeout, so a child that dies without printing gives
    // "".
    pollfd readable{out_, POLLIN, 0};
    while (::poll(&readable, 1, 60'000) == 1 && ::read(out_, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }
  // Returns the raw waitpid status for WIFSIGNALED and friends, or 0 if no child is left. Setting
  // pid_ to -1 makes a later wait, kill or destructor skip the waitpid.
  int wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Each test gets its own temporary root and a fresh tar.gz release. A successful install of that
// release lands in b1/metal under the root.
struct ProcessTest : testing::Test {
  TempDir dir;
  fs::path root = dir.path() / "llama_binaries";
  install_test::Release release = install_test::make_release(ArchiveFormat::TarGz);
  fs::path final_dir() const { return root / "b1" / "metal"; }

  // Runs the same install pipeline in this process rather than in a Runner, so the result and
  // error text can be inspected directly.
  std::expected<Installed, InstallFailure> install_here(const std::string& url) {
    return quarn_test_support::run_async(execute_with_options(install_test::test_options(),
                                                              install_test::plan_for(release, url), root, {}, {}));
  }
};

TEST_F(ProcessTest, TwoProcessesIntoOneRootInstallOnce) {
  HttpTestServer server([&](const HttpRequest& r) { return serve_bytes(r, release.archive); });
  Runner a(root, server.url("/a"), release.sha256);
  Runner b(root, server.url("/a"), release.sha256);
  // The two finish in an unknown order, so their lines are sorted before they are compared.
  std::vector<std::string> outcomes{a.line(), b.line()};
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"OK already=0", "OK already=1"}));
  // A single request shows that the second process waited for the first one's install instead of
  // downloading the archive as well.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(quarn_binaries::is_valid_install(final_dir(), "llama-server", quarn_binaries::ImageKind::MachO));
}

TEST_F(ProcessTest, DownloadKilledMidwayIsResumedByTheNextRun) {
  // Integer division: a 1001-byte archive gives 500.
  const std::uint64_t half = release.archive.size() / 2;
  std::atomic<pid_t> victim{-1};
  std::atomic<int> calls{0};
  HttpTestServer server([&](const HttpRequest& r) {
    auto response = serve_bytes(r, release.archive);
    // calls++ yields the old count, so only the first request is held and the resumed request is
    // served in full.
    if (calls++ == 0) {
      response.hold_after = half;
      // Killed once the bytes sent so far are on disk (another process: no event to wait on).
      response.on_hold = [&] {
        auto partial = quarn_binaries::download_dir_for(root, release.sha256) / "llama.tar.gz.partial";
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every millisecond, for up to a minute, until the partial file holds exactly the
        // bytes sent. file_size with an error_code does not throw while the file is still missing,
        // so the loop simply continues.
        for (std::error_code ec; fs::file_size(partial, ec) != half && std::chrono::steady_clock::now() < give_up;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(victim.load(), SIGKILL);
      };
    }
    return response;
  });
  {
    Runner runner(root, server.url("/a"), release.sha256);
    victim = runner.pid();
    EXPECT_EQ(runner.line(), "");  // killed before it could say anything
    EXPECT_TRUE(WIFSIGNALED(runner.wait()));
  }
  auto result = install_here(server.url("/a"));
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_EQ(server.requests().size(), 2u);
  // The resumed request must ask for the rest from the split point, for example "bytes=500-" for a
  // 1001-byte archive.
  EXPECT_EQ(server.requests()[1].header("Range"), "bytes=" + std::to_string(half) + "-");
  EXPECT_TRUE(quarn_test_support::read_text(final_dir() / "llama-server") == release.executable);
}

// Killed before its tree is in place, a publisher leaves the old tree; killed after, the new
// one. Either way the next install ends with the new tree.
TEST_F(ProcessTest, PublisherKilledLeavesTheOldOrTheNewTree) {
  auto old = install_test::make_release(ArchiveFormat::TarGz, false, "old");
  HttpTestServer old_server([&](const HttpRequest& r) { return serve_bytes(r, old.archive); });
  HttpTestServer server([&](const HttpRequest& r) { return serve_bytes(r, release.archive); });
  // Each hold name makes the runner print HOLD and stop at that stage: "staging" comes before the
  // new tree is in place, "publish" after it.
  for (std::string hold : {"staging", "publish"}) {
    SCOPED_TRACE(hold);
    fs::remove_all(root);
    {
      // An install of the old release comes first, so there is an old tree that the killed
      // publisher might replace.
      auto first = quarn_test_support::run_async(execute_with_options(
          install_test::test_options(), install_test::plan_for(old, old_server.url("/old")), root, {}, {}));
      ASSERT_TRUE(first.has_value()) << first.error().text();
    }
    {
      Runner runner(root, server.url("/a"), release.sha256, hold);
      ASSERT_EQ(runner.line(), "HOLD");
      runner.kill();
    }
    auto marker = quarn_binaries::read_marker(final_dir());
    ASSERT_EQ(marker.state, quarn_binaries::MarkerState::Present);
    EXPECT_EQ(marker.marker->archive_sha256, hold == "staging" ? old.sha256 : release.sha256);

    auto next = install_here(server.url("/a"));
    ASSERT_TRUE(next.has_value()) << next.error().text();
    // already_present is true only in the "publish" round, where the killed runner had already put
    // the new tree in place.
    EXPECT_EQ(next->already_present, hold == "publish");
    EXPECT_EQ(quarn_binaries::read_marker(final_dir()).marker->archive_sha256, release.sha256);
  }
}

}  // namespace
