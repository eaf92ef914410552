/*
 * Tests the engine root's building blocks: the shared cancel flag, path component checks, temp
 * names, removal that does not follow links, the cross-process root lock, error mapping, the
 * stale-entry sweep, staging and download directories, and the free-space checks. The lock tests
 * contend with a real second process. LockHolder forks a child that takes the lock and steps
 * through a pipe handshake. start_waiting runs lock_root on a thread and returns only once the
 * LockWait callback has reported the lock busy, so a later release or cancel always lands while
 * the waiter is polling.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "binaries/cancel.hpp"
#include "binaries/fsutil.hpp"
#include "binaries/root.hpp"
#include "root_fixture.hpp"

// Passed to posix_spawn so the sleeper inherits this process's environment.
extern char** environ;

namespace quarn_binaries {
namespace {

using namespace std::chrono_literals;
using testing::exists_nofollow;
using testing::put_file;
using testing::set_mtime;
using testing::TempDir;

// A copy must share its original's state: blocking counts and cancellation set through one copy
// show through the other. check() has a value only while the flag is not cancelled, and a freshly
// made flag starts out uncancelled.
TEST(CancelFlag, CopiesShareOneRecord) {
  CancelFlag a;
  CancelFlag b = a;
  EXPECT_TRUE(a.check().has_value());
  b.enter_blocking();
  EXPECT_EQ(a.active_blocking(), 1u);
  { BlockingScope scope(a); }
  EXPECT_EQ(b.active_blocking(), 0u);
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(a.check().has_value());
  EXPECT_FALSE(CancelFlag().is_cancelled());
}

TEST(PlainComponent, Table) {
  struct Case {
    std::string name;
    bool plain;
  };
  // Empty, "." and "..", either slash, a colon and an embedded NUL are refused. Names made only of
  // dots are still plain once they are neither "." nor "..". std::string("a\0b", 3) keeps the NUL
  // because its length is given.
  const Case cases[] = {
      {"b1234", true},         {"llama-server", true}, {".hidden", true}, {"...", true},
      {"", false},             {".", false},           {"..", false},     {"a/b", false},
      {"a\\b", false},         {"c:", false},          {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_component(c.name), c.plain) << c.name;
}

TEST(TempName, HasTheFormAndDiffersOnEveryCall) {
  // Expected form is ".stage-<pid>-" and then exactly 16 lowercase hex digits, e.g. pid 4242 gives
  // a 12-character prefix and a total length of 28.
  const std::string prefix = ".stage-" + std::to_string(::getpid()) + "-";
  auto well_formed = [&](const std::string& name) {
    return name.size() == prefix.size() + 16 && name.starts_with(prefix) &&
           name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
  };
  std::string a = temp_name("stage");
  std::string b = temp_name("stage");
  EXPECT_TRUE(well_formed(a)) << a;
  EXPECT_TRUE(well_formed(b)) << b;
  // Two calls in a row from one process must differ, so the suffix cannot come from the pid alone.
  EXPECT_NE(a, b);
}

// One link sits inside the tree and one at the top, and both point outside the root. remove_any
// must delete the links, not their targets, and must pass over a missing path without failing.
TEST(RemoveAny, NeverFollowsALink) {
  TempDir outside;
  put_file(outside / "keep/file", "precious");
  TempDir root;
  put_file(root / "tree/sub/file", "x");
  ASSERT_EQ(::symlink(outside.path().c_str(), (root / "tree/sub/link").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "keep").c_str(), (root / "top-link").c_str()), 0);

  remove_any(root / "tree");
  remove_any(root / "top-link");
  remove_any(root / "missing");  // ignored

  EXPECT_FALSE(exists_nofollow(root / "tree"));
  EXPECT_FALSE(exists_nofollow(root / "top-link"));
  // The outside file surviving shows that neither link was followed.
  EXPECT_EQ(testing::slurp(outside / "keep/file"), "precious");
}

// A child process that takes the root lock and holds it until told to drop it, then stays
// alive until told to exit, so the parent can contend with a real second process.
class LockHolder {
 public:
  // to carries orders from parent to child and from carries replies back. The child replies 'L' if
  // it got the lock or 'E' if not, waits for one order, drops the lock and replies 'R', then waits
  // for a second order and exits. The constructor blocks on the first reply, so the lock is held
  // once it returns.
  explicit LockHolder(const std::filesystem::path& root) {
    int to[2], from[2];
    EXPECT_EQ(::pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from, O_CLOEXEC), 0);
    pid_ = ::fork();
    // Each side closes the pipe ends it does not use, so the child's read returns end-of-file if
    // the parent closes its write end.
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      std::optional<RootLock> lock;
      if (auto got = lock_root(root, CancelFlag()); got) lock.emplace(std::move(*got));
      char reply = lock ? 'L' : 'E';
      char order = 0;
      (void)!::write(from[1], &reply, 1);
      (void)!::read(to[0], &order, 1);
      // The lock is dropped before 'R' is sent, so the parent knows it is free as soon as it reads
      // 'R'.
      lock.reset();
      (void)!::write(from[1], "R", 1);
      (void)!::read(to[0], &order, 1);
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
    EXPECT_EQ(receive(), 'L');
  }
  // Sends the first order and waits for 'R', so on return the child no longer holds the lock.
  void release() {
    EXPECT_EQ(::write(to_, "x", 1), 1);
    EXPECT_EQ(receive(), 'R');
    released_ = true;
  }
  ~LockHolder() {
    // The child waits for one order per step it has not taken yet; writing more than
    // that could meet a closed pipe once it has exited.
    for (int pending = released_ ? 1 : 2; pending > 0; --pending) (void)!::write(to_, "x", 1);
    ::close(to_);
    ::close(from_);
    // Reaps the child once it has read its remaining orders and exited.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  // A failed read leaves c at 0, which then fails the caller's comparison with 'L' or 'R'.
  char receive() {
    char c = 0;
    EXPECT_EQ(::read(from_, &c, 1), 1);
    return c;
  }
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  // Tells the destructor how many orders the child still waits for: 1 after release, 2 before.
  bool released_ = false;
};

// Runs lock_root on another thread and returns once it has found the lock held.
std::future<std::expected<RootLock, PublishError>> start_waiting(const std::filesystem::path& root,
                                                                 const CancelFlag& cancel,
                                                                 std::chrono::milliseconds poll) {
  // Both are shared because the callback is copied into LockWait and again into the async task.
  // The exchange lets only the first busy report fulfil the promise, since setting a std::promise
  // twice throws.
  auto busy = std::make_shared<std::promise<void>>();
  auto seen = std::make_shared<std::atomic<bool>>(false);
  LockWait wait{poll, [busy, seen] {
                  if (!seen->exchange(true)) busy->set_value();
                }};
  // Everything is captured by value so the thread does not rely on the caller's stack. CancelFlag
  // copies share one record, so cancelling the caller's flag reaches the waiter.
  auto result = std::async(std::launch::async, [root, cancel, wait] { return lock_root(root, cancel, wait); });
  // Blocks until the callback has fired, meaning the waiter has found the lock held at least once.
  busy->get_future().wait();
  return result;
}

// The waiter polls every 5 ms while the child holds the lock, and must succeed once the child has
// dropped it.
TEST(RootLock, SecondProcessWaitsUntilTheFirstDropsIt) {
  TempDir root;
  LockHolder holder(root.path());
  auto waiter = start_waiting(root.path(), CancelFlag(), 5ms);
  holder.release();
  auto lock = waiter.get();
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
}

TEST(RootLock, CancellingAWaiterEndsItsWait) {
  TempDir root;
  LockHolder holder(root.path());
  CancelFlag cancel;
  auto waiter = start_waiting(root.path(), cancel, 50ms);
  cancel.cancel();
  auto lock = waiter.get();
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, PublishErrorKind::Cancelled);
  EXPECT_EQ(lock.error().message(), "publish cancelled");
}

// If the lock's descriptor were inherited by the spawned sleeper, the lock would stay held after
// lock.reset().
TEST(RootLock, IsNotInheritedByAChildStartedWhileHeld) {
  TempDir root;
  std::optional<RootLock> lock;
  auto got = lock_root(root.path(), CancelFlag());
  ASSERT_TRUE(got.has_value());
  lock.emplace(std::move(*got));

  pid_t sleeper = -1;
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawn(&sleeper, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  lock.reset();

  // Another process must get the lock at once; finding it busy would mean the sleeper holds it.
  pid_t other = ::fork();
  if (other == 0) {
    CancelFlag cancel;
    // The callback cancels on the first busy report, so this child returns at once instead of
    // waiting. It exits 0 only if it got the lock.
    auto taken = lock_root(root.path(), cancel, LockWait{1ms, [&] { cancel.cancel(); }});
    ::_exit(taken ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  // The status is checked only after the sleeper has been killed and reaped, so a failed assertion
  // leaves no process behind.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the lock stayed held by the child";
}

TEST(RootLock, Errors) {
  TempDir root;
  CancelFlag cancelled;
  cancelled.cancel();
  // An already-cancelled flag fails before anything is made on disk, which is why root/fresh must
  // not exist afterwards.
  auto early = lock_root(root / "fresh", cancelled);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind, PublishErrorKind::Cancelled);
  EXPECT_FALSE(exists_nofollow(root / "fresh"));

  put_file(root / "elsewhere", "");
  // A link at the lock name fails the open with the too-many-links error text, showing the lock
  // file is opened without following links.
  ASSERT_EQ(::symlink((root / "elsewhere").c_str(), (root / ".install.lock").c_str()), 0);
  auto linked = lock_root(root.path(), CancelFlag());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().kind, PublishErrorKind::Io);
  EXPECT_EQ(linked.error().message(),
            "cannot open lock file " + (root / ".install.lock").string() + ": Too many levels of symbolic links");

  put_file(root / "file", "");
  // A regular file on the path gives the system's own error messages: not a directory for a path
  // below it, and file exists for the file itself.
  auto blocked = lock_root(root / "file/sub", CancelFlag());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "cannot create " + (root / "file/sub").string() + ": Not a directory");
  // A file where the root should be: the system's own error of creating it, not one made up.
  auto taken = lock_root(root / "file", CancelFlag());
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message(), "cannot create " + (root / "file").string() + ": File exists");
}

TEST(RootLock, SomethingOtherThanAFileAtTheLockNameIsRefusedAtOnce) {
  // Each of these once held the open (and the cancellation the lock wait promises) for good,
  // or got a lock on something that is no lock file.
  struct Case {
    const char* what;
    std::function<UniqueFd(const std::filesystem::path&)> make;  // gives what stays open meanwhile
    std::string error;
  };
  const Case cases[] = {
      {"a FIFO",
       [](const std::filesystem::path& at) {
         EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
         return UniqueFd();
       },
       "not a regular file"},
      {"a FIFO someone reads",
       [](const std::filesystem::path& at) {
         EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
         // O_NONBLOCK lets the reading end open at once although no writer exists, and the
         // returned descriptor keeps a reader present while lock_root runs.
         return UniqueFd(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
       },
       "not a regular file"},
      {"a socket",
       [](const std::filesystem::path& at) {
         testing::put_socket(at);
         return UniqueFd();
       },
       "not a regular file"},
      {"a directory",
       [](const std::filesystem::path& at) {
         // A directory gives the system's "Is a directory" text, while the other kinds get the
         // "not a regular file" text.
         std::filesystem::create_directory(at);
         return UniqueFd();
       },
       "Is a directory"},
  };
  for (const auto& c : cases) {
    // Each case gets its own root. held is declared after root, so it is closed before the
    // directory is removed.
    TempDir root;
    const auto lock_path = root / ".install.lock";
    UniqueFd held = c.make(lock_path);
    CancelFlag cancel;
    // The callback cancels on the first busy report, so a lock_root that waited instead of
    // refusing would come back Cancelled and fail the kind check rather than hang.
    auto got = lock_root(root.path(), cancel, LockWait{1ms, [&] { cancel.cancel(); }});
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().kind, PublishErrorKind::Io) << c.what;
    EXPECT_EQ(got.error().message(), "cannot open lock file " + lock_path.string() + ": " + c.error) << c.what;
  }
}

TEST(RootLock, CreatesTheLockFilePrivate) {
  TempDir root;
  // The missing parents a and b are created, and the lock file must be a regular file with mode
  // exactly 0600.
  auto lock = lock_root(root / "a/b", CancelFlag());
  ASSERT_TRUE(lock.has_value());
  struct stat st {};
  ASSERT_EQ(::lstat((root / "a/b/.install.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(IoErrorMapping, FullDiskAndQuotaAreNoSpace) {
  // ENOSPC and EDQUOT map to NoSpace and anything else to Io. The message is the context, ": ",
  // and the system's text for the error number.
  EXPECT_EQ(io_error("ctx", {ENOSPC, {}}).kind, PublishErrorKind::NoSpace);
  EXPECT_EQ(io_error("ctx", {EDQUOT, {}}).kind, PublishErrorKind::NoSpace);
  EXPECT_EQ(io_error("ctx", {EACCES, {}}).kind, PublishErrorKind::Io);
  EXPECT_EQ(io_error("cannot create /r", {ENOSPC, {}}).message(), "cannot create /r: No space left on device");
}

// ---- sweep -------------------------------------------------------------------------------

TEST(Sweep, RemovesOnlyStaleEntriesOfItsOwn) {
  TempDir root;
  TempDir outside;
  put_file(outside / "keep", "precious");
  const auto now = std::chrono::system_clock::now();
  const std::string live = std::to_string(::getpid());
  const std::string dead = "2147483647";  // above any pid_max, so never a running process

  // The table pins these rules. .stage- and .trash- entries go once idle over an hour if their pid
  // part is not a running process or not a positive number, and go after a week whoever owns them.
  // .dl- entries go only by age, after a week. Any other name is kept.
  struct Case {
    std::string name;
    std::chrono::system_clock::duration age;  // of the entry itself
    bool removed;
  };
  const Case cases[] = {
      {".stage-" + dead + "-a", 2h, true},          // owner gone, idle an hour
      {".stage-" + live + "-b", 2h, false},         // owner alive
      {".stage-" + live + "-c", 8 * 24h, true},     // too old, whatever the owner
      {".stage-" + dead + "-d", 30min, false},      // too young
      {".stage-notapid-e", 2h, true},               // owner text not a number
      {".stage-0-f", 2h, true},                     // owner below 1
      {".stage-+" + dead, 2h, true},                // signed form, no hash part
      {".trash-" + dead + "-g", 2h, true},
      {".trash-" + live + "-h", 2h, false},
      {".stage-" + dead + "-future", -1h, false},   // modified in the future: never idle
      {".dl-0123456789abcdef", 2 * 24h, false},     // downloads age a week, owner unknown
      {".dl-fedcba9876543210", 8 * 24h, true},
      {"b1234", 30 * 24h, false},                   // installed builds are never swept
      {".user-variant-preference.json", 30 * 24h, false},
      {".stage-", 30 * 24h, true},                  // just the prefix is still ours
  };
  for (const auto& c : cases) {
    // The payload and the directory get the same age, so no direct entry keeps a stale entry
    // alive.
    put_file(root / c.name / "payload", "x");
    set_mtime(root / c.name / "payload", now - c.age);
    set_mtime(root / c.name, now - c.age);
  }
  // A recent write inside an old staging directory keeps it.
  put_file(root / (".stage-" + dead + "-busy") / "fresh", "x");
  // The fresh file keeps its current time, which keeps the directory even though its own time is
  // 2h old.
  set_mtime(root / (".stage-" + dead + "-busy"), now - 2h);
  // Only direct entries count: a fresh file two levels down does not.
  put_file(root / (".stage-" + dead + "-deep") / "sub" / "fresh", "x");
  // sub is aged too, yet the new file inside it is two levels down, so the directory is still
  // swept.
  set_mtime(root / (".stage-" + dead + "-deep") / "sub", now - 2h);
  set_mtime(root / (".stage-" + dead + "-deep"), now - 2h);
  // A stale link is unlinked, never followed.
  ASSERT_EQ(::symlink(outside.path().c_str(), (root / (".trash-" + dead + "-link")).c_str()), 0);
  set_mtime(root / (".trash-" + dead + "-link"), now - 2h);

  // now is passed in, so idleness is measured against the same instant the ages were set from.
  sweep_stale(root.path(), now);

  for (const auto& c : cases) EXPECT_EQ(exists_nofollow(root / c.name), !c.removed) << c.name;
  EXPECT_TRUE(exists_nofollow(root / (".stage-" + dead + "-busy")));
  EXPECT_FALSE(exists_nofollow(root / (".stage-" + dead + "-deep")));
  EXPECT_FALSE(exists_nofollow(root / (".trash-" + dead + "-link")));
  EXPECT_EQ(testing::slurp(outside / "keep"), "precious");
}

// A root that does not exist must neither throw nor fail.
TEST(Sweep, MissingRootIsQuiet) { sweep_stale("/nonexistent/quarn-root", std::chrono::system_clock::now()); }

TEST(IdleFor, UnreadablePathIsNeverIdle) {
  // A path that cannot be read counts as not idle, even with a zero threshold.
  EXPECT_FALSE(idle_for("/nonexistent/quarn-path", std::chrono::system_clock::now(), 0s));
}

TEST(IdleFor, TimesBeyondTheClockRangeAreHandled) {
  // Seconds since the epoch that do not fit the clock's nanoseconds: far in the future (the
  // file system may clamp it, but still beyond 2262) and far in the past.
  TempDir root;
  struct Case {
    const char* what;
    time_t seconds;
    bool idle;
  };
  const Case cases[] = {
      {"year 2446", static_cast<time_t>(15'000'000'000), false},
      {"year 1680", static_cast<time_t>(-9'500'000'000), true},
  };
  const auto now = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    for (bool child : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (child ? " (direct entry)" : ""));
      const auto dir = root / ".stage-1-far";
      put_file(dir / "file", "x");
      struct timespec times[2] = {{0, UTIME_OMIT}, {c.seconds, 0}};
      // In one round the directory gets the far time and its file is aged 8 days; in the other the
      // roles swap. The far future must count as not idle and the far past as idle in both.
      const auto target = child ? dir / "file" : dir;
      ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
      set_mtime(child ? dir : dir / "file", now - 8 * 24h);
      struct stat st {};
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      // Where the file system clamps the time into the clock's range there is nothing to show.
      const bool beyond = st.st_mtim.tv_sec > 9'300'000'000 || st.st_mtim.tv_sec < -9'300'000'000;
      if (beyond) {
        EXPECT_EQ(idle_for(dir, now, kStaleAfter), c.idle);
      }
      // The directory is removed each round, and put_file recreates it for the next one.
      remove_any(dir);
    }
  }
}

// ---- staging and download directories ---------------------------------------------------

TEST(StagingGuard, CreatesAPrivateNameAndRemovesTheTreeOnDrop) {
  TempDir root;
  std::filesystem::path path;
  {
    // The parent root/engine does not exist yet and is created. The guard's directory must be mode
    // 0755, and dropping the guard removes it with everything written inside.
    auto guard = StagingGuard::create(root / "engine");
    ASSERT_TRUE(guard.has_value());
    path = guard->path();
    EXPECT_EQ(path.parent_path(), root / "engine");
    EXPECT_TRUE(path.filename().string().starts_with(".stage-" + std::to_string(::getpid()) + "-"));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    put_file(path / "sub/file", "x");
  }
  EXPECT_FALSE(exists_nofollow(path));
}

TEST(DownloadDir, NameComesFromTheFirstSixteenHexDigits) {
  // Only hex digits count, lowercased, and at most 16 of them: "ABCDEF0123456789ffff" gives
  // abcdef0123456789. In "zz-12ab" the z's and dash are skipped, leaving only 12ab.
  EXPECT_EQ(download_dir_for("/r", "ABCDEF0123456789ffff").filename(), ".dl-abcdef0123456789");
  EXPECT_EQ(download_dir_for("/r", "zz-12ab").filename(), ".dl-12ab");
}

TEST(DownloadDir, IsReusedPrivateAndNeverALink) {
  TempDir root;
  const std::string pin = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  auto made = ensure_download_dir(root.path(), pin);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, root / ".dl-0011223344556677");
  // After a chmod to 0755, the second call must set the mode back to 0700 and keep the partial
  // download that was already there.
  ASSERT_EQ(::chmod(made->c_str(), 0755), 0);
  put_file(*made / "archive.tar.gz.partial", "x");
  auto again = ensure_download_dir(root.path(), pin);
  ASSERT_TRUE(again.has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(again->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(exists_nofollow(*again / "archive.tar.gz.partial"));

  TempDir other;
  TempDir outside;
  // A link at the download name is refused with an error instead of being used.
  ASSERT_EQ(::symlink(outside.path().c_str(), (other / ".dl-0011223344556677").c_str()), 0);
  auto linked = ensure_download_dir(other.path(), pin);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), (other / ".dl-0011223344556677").string() + " exists and is not a real directory");
}

// ---- free space --------------------------------------------------------------------------

TEST(FreeSpace, ShortByOneByteRoundsTheNeedUp) {
  constexpr std::uint64_t kMiB = 1'048'576;
  // Arguments are the path, the bytes needed and the bytes free. The need rounds up to whole MiB:
  // 10 MiB + 1 byte becomes 11 MiB, short by 1 against 10 MiB free, and 5 bytes against 0 free
  // becomes 1 MiB. A need equal to the free space passes.
  EXPECT_TRUE(check_free_space("/r", 10 * kMiB, 10 * kMiB).has_value());
  auto shortfall = check_free_space("/r/dl", 10 * kMiB + 1, 10 * kMiB);
  ASSERT_FALSE(shortfall.has_value());
  EXPECT_EQ(shortfall.error().kind, PublishErrorKind::NoSpace);
  EXPECT_EQ(shortfall.error().message(),
            "not enough free disk space under /r/dl: need 11 MiB, 10 MiB free, short by 1 MiB");
  EXPECT_EQ(check_free_space("/r", 5, 0).error().message(),
            "not enough free disk space under /r: need 1 MiB, 0 MiB free, short by 1 MiB");
}

TEST(FreeSpace, MeasuresTheNearestExistingAncestor) {
  TempDir root;
  const auto missing = root / "not/yet/there";
  // Free space is read from the nearest ancestor that exists, yet the message names the missing
  // path itself. A need of the largest uint64 value can never be met.
  EXPECT_TRUE(preflight_free_space(missing, 1).has_value());
  auto huge = preflight_free_space(missing, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind, PublishErrorKind::NoSpace);
  EXPECT_TRUE(huge.error().message().starts_with("not enough free disk space under " + missing.string() + ": need "))
      << huge.error().message();
}

}  // namespace
}  // namespace quarn_binaries
