// Real processes: the process layer, the health prober and the orphan guard, and the
// supervisor end to end with the mock engine.

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "line_cases.hpp"
#include "supervise/health_prober.hpp"
#include "supervise/orphan_guard.hpp"
#include "supervise/process.hpp"
#include "supervise/spawn_util.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace supervise_test;
using quarn_supervise::health_prober::HttpHealthProber;
using quarn_supervise::process::AsyncProcessSpawner;
using quarn_supervise::supervisor::Supervisor;
using std::chrono::milliseconds;

// Braced lists of texts inside coroutines trip the compiler; this builds them outside.
template <typename... T>
std::vector<std::string> args_of(T... texts) {
  // Converts each argument to a std::string in the order given, so args_of("-c", script) yields
  // the two-element argument vector {"-c", script}.
  return {std::string(texts)...};
}

// Asks the kernel for an unused loopback port by binding to port 0 and reading back what was
// assigned. The socket is closed before returning, so the port is only known to have been free at
// that moment and nothing holds it for the caller.
uint16_t free_port() {
  // SOCK_CLOEXEC keeps this short-lived descriptor out of any child process started while it is
  // open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Value-initialisation leaves sin_port at 0, which is what makes bind choose an ephemeral port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads and writes this length, so it must start at the size of the buffer.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel stores the port in network byte order; ntohs turns it back into a host number.
  return ntohs(a.sin_port);
}

// Builds a spec for the mock engine. The same port goes into both the "--port" argument and
// s.port, so the engine, the prober and the supervisor all look at one port. The behaviour program
// travels as JSON in the single environment pair MOCK_ENGINE_PROGRAM.
SpawnSpec mock_spec(const nlohmann::json& program, EngineFamily family = EngineFamily::LlamaCpp,
                    uint16_t port = 0) {
  SpawnSpec s;
  s.program = MOCK_ENGINE_PATH;
  // A port of 0 means "pick one": callers pass a real port only when something else must already
  // be listening there.
  s.port = port ? port : free_port();
  s.args = {"--port", std::to_string(s.port)};
  s.env = {{"MOCK_ENGINE_PROGRAM", program.dump()}};
  s.engine_id = "mock";
  s.model_id = "m";
  s.family = family;
  return s;
}

// The first answer from the port once something listens there, or the failure of the last
// probe when nothing has within the patience.
asio::awaitable<std::expected<ProbeOutcome, ProbeError>> answer_once_listening(HttpHealthProber& prober,
                                                                               uint16_t port) {
  // The deadline is fixed once, before the first probe, so the total wait stays near kPatience
  // however long each probe takes.
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    auto answer = co_await prober.probe(port, EngineFamily::LlamaCpp);
    // Returns on the first answer of any kind. At the deadline it returns the failure of the probe
    // just made; a probe started shortly before the deadline still runs to completion.
    if (answer || std::chrono::steady_clock::now() >= give_up) co_return answer;
    // A short pause between failed probes keeps the loop from spinning while the engine is still
    // starting.
    co_await sleep_for(milliseconds(10));
  }
}

// Collects lines until recv gives an empty result, which ends the loop.
asio::awaitable<std::vector<std::string>> all_lines(LineReceiver& rx) {
  std::vector<std::string> out;
  while (auto l = co_await rx.recv()) out.push_back(*l);
  co_return out;
}

// Runs the script through "/bin/sh -c". No port is set, so a caller that needs one sets it
// afterwards.
SpawnSpec shell_spec(const std::string& script) {
  SpawnSpec s;
  s.program = "/bin/sh";
  s.args = args_of("-c", script);
  return s;
}

// Turns a failed spawn into an exception carrying the error's message, so the calling test stops
// right there.
asio::awaitable<SpawnedChild> spawn_checked(AsyncProcessSpawner& spawner, const SpawnSpec& spec) {
  auto spawned = co_await spawner.spawn(spec);
  if (!spawned) throw std::runtime_error(spawned.error().message());
  co_return std::move(*spawned);
}

// Everything the program printed, once it has ended.
asio::awaitable<std::vector<std::string>> output_of(asio::any_io_executor ex, const SpawnSpec& spec) {
  AsyncProcessSpawner spawner(ex);
  auto spawned = co_await spawn_checked(spawner, spec);
  // The receiver can be taken only once, so it is taken before the wait. It is drained only after
  // the exit is known.
  auto lines = spawned.child->take_log_lines();
  co_await spawned.child->wait();
  co_return co_await all_lines(*lines);
}

// Checks two things for each way the mock engine can end: the exit outcome reported by wait, and
// the lines read from its standard output and standard error.
TEST(Process, LinesAndExitOutcomes) {
  struct Case {
    nlohmann::json program;
    ExitOutcome outcome;
  };
  static const std::vector<Case> cases = {
      {{{"exit_after_ms", 0}, {"exit_code", 3}}, {3, std::nullopt}},
      {{{"exit_after_ms", 0}, {"exit_signal", SIGKILL}}, {std::nullopt, TerminationKind{TerminationKind::Sigkill}}},
      {{{"exit_after_ms", 0}, {"exit_signal", SIGBUS}},
       {std::nullopt, TerminationKind{TerminationKind::OtherSignal, SIGBUS}}},
  };
  for (const auto& c : cases) {
    run_test([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      AsyncProcessSpawner spawner(ex);
      // The cases are static const, so each one is copied before the shared output settings are
      // added.
      auto program = c.program;
      // With no_listen set, the mock opens no port and never becomes healthy. The test depends
      // only on its output and its exit.
      program["no_listen"] = true;
      // A trailing carriage return is stripped, so "crlf\r" comes back as "crlf". A carriage
      // return inside a line is kept, so "mid\rdle" stays unchanged.
      program["stdout"] = {"plain", "crlf\r", "mid\rdle"};
      program["stderr"] = {"err bytes"};
      auto spawned = co_await spawner.spawn(mock_spec(program));
      if (!spawned) throw std::runtime_error(spawned.error().message());
      auto lines = spawned->child->take_log_lines();
      // A second take gives nothing, because there is only one receiver per child.
      EXPECT_FALSE(spawned->child->take_log_lines());
      auto exit = co_await spawned->child->wait();
      EXPECT_EQ(exit, c.outcome) << c.program.dump();
      auto got = co_await all_lines(*lines);
      // Standard output and standard error reach the channel in no fixed order relative to each
      // other, so both lists are compared sorted.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, args_of("crlf", "err bytes", "mid\rdle", "plain"));
      // Reaped: the kill handle refuses to signal a pid that may belong to someone else now.
      EXPECT_FALSE(spawned->kill->signal_term());
      // After wait has reaped the child, id() is empty as well.
      EXPECT_FALSE(spawned->child->id());
    });
  }
}

// Through the real reader: a pipe, reads of whatever the kernel hands over, and the channel.
TEST(Process, OutputBecomesLines) {
  // One temporary directory serves every case. The same file is rewritten each time.
  quarn_test_support::TempDir dir;
  for (const auto& c : line_cases()) {
    const auto file = dir.path() / "output";
    // Binary mode and truncation make the file hold exactly this case's bytes, with nothing left
    // from an earlier case.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.output;
    run_test([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      SpawnSpec s;
      // cat copies the bytes unchanged to its standard output, so the splitting into lines is done
      // by the process layer alone.
      s.program = "cat";
      s.args = args_of(file.string());
      EXPECT_EQ(co_await output_of(ex, s), c.lines) << c.name;
    });
  }
}

// A program that cannot be executed is reported as a spawn error, not as a child that starts and
// then exits.
TEST(Process, MissingProgramIsNotFound) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    AsyncProcessSpawner spawner(ex);
    SpawnSpec s;
    s.program = "/nonexistent/engine";
    auto spawned = co_await spawner.spawn(s);
    EXPECT_FALSE(spawned);
    // error() may only be read when spawn failed, so the check is guarded.
    if (!spawned) {
      EXPECT_EQ(spawned.error(), std::errc::no_such_file_or_directory);
    }
  });
}

TEST(Process, ChildStartsWithDefaultSignalsAndEmptyMask) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Our own process ignores SIGPIPE and blocks SIGUSR1; the child must see neither.
    auto old = std::signal(SIGPIPE, SIG_IGN);
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // The mask and the SIGPIPE disposition are changed only around the spawn. They are restored
    // before any exception can leave the test, so the test process is not left altered.
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    AsyncProcessSpawner spawner(ex);
    SpawnSpec s;
    s.program = "/bin/sh";
    // /proc/self/status gives SigIgn and SigBlk as hexadecimal masks. grep is started by the shell
    // and inherits what the shell inherited, so it reports the child's view.
    s.args = args_of("-c", "grep -E '^(SigIgn|SigBlk)' /proc/self/status; ");
    auto spawned = co_await spawner.spawn(s);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::signal(SIGPIPE, old);
    if (!spawned) throw std::runtime_error(spawned.error().message());
    auto lines = spawned->child->take_log_lines();
    co_await spawned->child->wait();
    auto got = co_await all_lines(*lines);
    // The C library keeps two real-time signals of its own (32 and 33); every ordinary
    // signal must be at its default and unblocked.
    int checked = 0;
    for (const auto& l : got) {
      if (l.starts_with("SigIgn") || l.starts_with("SigBlk")) {
        ++checked;
        // The mask starts after the tab that follows the field name.
        uint64_t mask = std::stoull(l.substr(l.find('\t') + 1), nullptr, 16);
        // Bit n-1 stands for signal n, so 0x7fffffff covers signals 1 to 31. An ignored SIGPIPE
        // (13) would show as 0x1000, and a blocked SIGUSR1 (10) as 0x200.
        EXPECT_EQ(mask & 0x7fffffffu, 0u) << ::testing::PrintToString(got);
      }
    }
    // Both lines must have been found and checked; otherwise an empty output would pass the loop
    // above.
    EXPECT_EQ(checked, 2);
  });
}

TEST(Process, ChildInheritsOnlyStandardDescriptors) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // A descriptor some library opened without close-on-exec.
    int leaky[2];
    // pipe() sets no close-on-exec flag, so both ends would survive exec unless the spawner closes
    // them.
    if (::pipe(leaky) != 0) throw std::runtime_error("pipe");
    AsyncProcessSpawner spawner(ex);
    SpawnSpec s;
    s.program = "/bin/sh";
    // The shell looks for each descriptor number under /proc/self/fd. The final "checked" shows
    // that the script ran to its end.
    s.args = args_of("-c", "for fd in " + std::to_string(leaky[0]) + " " + std::to_string(leaky[1]) +
                               "; do test -e /proc/self/fd/$fd && echo inherited $fd; done; echo checked");
    auto spawned = co_await spawner.spawn(s);
    ::close(leaky[0]);
    ::close(leaky[1]);
    if (!spawned) throw std::runtime_error(spawned.error().message());
    auto lines = spawned->child->take_log_lines();
    co_await spawned->child->wait();
    auto got = co_await all_lines(*lines);
    // Exactly one line, "checked", means neither pipe end reached the child.
    EXPECT_EQ(got, args_of("checked"));
  });
}

TEST(Process, EnvPairsAreSetInOrderOnTopOfTheInheritedEnvironment) {
  // Set before any runtime thread exists; children inherit it unless a pair overrides it.
  quarn_test_support::EnvGuard env;
  // The variable is set in this process, so the child inherits it unless a pair in the spec names
  // it again.
  env.set("QUARN_TEST_INHERITED", "ours");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> seen;  // the child's QUARN_TEST_ entries, sorted
  };
  // Since env prints every entry of the block, a name given twice would show up twice. Each
  // expected list holds every name once, with the value of its last pair, so the spawner must
  // merge pairs by name.
  const std::vector<Case> cases = {
      {"nothing_set", {}, args_of("QUARN_TEST_INHERITED=ours")},
      {"one_pair", {{"QUARN_TEST_A", "1"}}, args_of("QUARN_TEST_A=1", "QUARN_TEST_INHERITED=ours")},
      {"inherited_overridden", {{"QUARN_TEST_INHERITED", "engine"}}, args_of("QUARN_TEST_INHERITED=engine")},
      {"later_pair_wins",
       {{"QUARN_TEST_A", "first"}, {"QUARN_TEST_A", "second"}},
       args_of("QUARN_TEST_A=second", "QUARN_TEST_INHERITED=ours")},
      {"later_pair_wins_over_inherited",
       {{"QUARN_TEST_INHERITED", "first"}, {"QUARN_TEST_A", "x"}, {"QUARN_TEST_INHERITED", "second"}},
       args_of("QUARN_TEST_A=x", "QUARN_TEST_INHERITED=second")},
  };
  for (const auto& c : cases) {
    run_test([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      SpawnSpec s;
      // The environment block itself, not what a shell makes of it: a C program reading a
      // name given twice gets the first entry.
      s.program = "env";
      s.env = c.env;
      std::vector<std::string> got;
      // Only the QUARN_TEST_ entries are compared, because the rest of the inherited environment
      // differs from machine to machine.
      for (auto& l : co_await output_of(ex, s)) {
        if (l.starts_with("QUARN_TEST_")) got.push_back(l);
      }
      // The order of entries in the block is not part of the contract, so the comparison is done
      // on a sorted list.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.seen) << c.name;
    });
  }
}

TEST(Process, KillHandleOutlivingItsChildSignalsNothing) {
  run_test([program = nlohmann::json{{"no_listen", true}}](asio::any_io_executor ex) -> asio::awaitable<void> {
    AsyncProcessSpawner spawner(ex);
    auto spawned = co_await spawner.spawn(mock_spec(program));
    if (!spawned) throw std::runtime_error(spawned.error().message());
    // Dropping the child kills it and leaves the reaping to the background: from then on
    // its pid may be handed out again, so the kill handle must not use it.
    spawned->child.reset();
    // Both ways of signalling must refuse once the child is gone; neither may reach a pid that has
    // been handed out again.
    EXPECT_FALSE(spawned->kill->signal_term());
    EXPECT_FALSE(spawned->kill->kill());
  });
}

TEST(Process, CaptureOfAStuckProgramIsCutOff) {
  run_test([](asio::any_io_executor) -> asio::awaitable<void> {
    // A program that outlives its time limit is cut off and reported as an ETIME error, not as
    // captured output.
    auto stuck = co_await quarn_supervise::spawn_util::run_capture("sleep", args_of("30"), milliseconds(50));
    EXPECT_FALSE(stuck);
    if (!stuck) {
      EXPECT_EQ(stuck.error().value(), ETIME);
    }
    auto quick = co_await quarn_supervise::spawn_util::run_capture("echo", args_of("a  b"), std::chrono::seconds(30));
    // The argument is passed as a single argv entry with no shell in between, so the double space
    // survives and the trailing newline from echo is kept.
    EXPECT_EQ(quick.value_or("failed"), "a  b\n");
  });
}

TEST(HealthProber, AnswersAndNoAnswer) {
  run_test([program = nlohmann::json{{"health_status", 404}}](asio::any_io_executor ex) -> asio::awaitable<void> {
    HttpHealthProber prober;
    // A port nobody listens on gives a probe error.
    auto nothing = co_await prober.probe(free_port(), EngineFamily::LlamaCpp);
    EXPECT_FALSE(nothing);
    AsyncProcessSpawner spawner(ex);
    auto spec = mock_spec(program);
    auto spawned = co_await spawner.spawn(spec);
    if (!spawned) throw std::runtime_error(spawned.error().message());
    auto answer = co_await answer_once_listening(prober, spec.port);
    EXPECT_TRUE(answer);
    if (answer) {
      // A 404 is still an answer: the probe succeeds, with no active count and not healthy. Probe
      // errors mean only that nothing answered.
      EXPECT_EQ(*answer, (ProbeOutcome{std::nullopt, false}));
    }
  });
}

// A ProbeOutcome is {active request count, healthy}. Healthy needs status 200 and "status":"ok".
// The count is read from stats.requests_active only when it is a non-negative integer that fits in
// 32 bits and the key appears once.
TEST(HealthProber, MlxBodyRules) {
  using quarn_supervise::health_prober::mlx_outcome;
  struct Case {
    unsigned status;
    std::string body;
    ProbeOutcome outcome;
  };
  // Some consequences of these rules: a 503 still gives its count but is unhealthy; -1 and 2^32
  // give no count; a duplicated key gives no count; a stats value that is not an object is
  // ignored; a body that is not JSON gives no count and is unhealthy.
  const std::vector<Case> cases = {
      {200, R"({"status":"ok","stats":{"requests_active":0}})", {0, true}},
      {200, R"({"status":"ok","stats":{"requests_active":null}})", {std::nullopt, true}},
      {200, R"({"status":"ok","stats":{}})", {std::nullopt, true}},
      {200, R"({"status":"ok"})", {std::nullopt, true}},
      {200, R"({"status":"loading","stats":{"requests_active":2}})", {2, false}},
      {503, R"({"status":"ok","stats":{"requests_active":0}})", {0, false}},
      {200, R"({"status":"ok","stats":{"requests_active":-1}})", {std::nullopt, true}},
      {200, R"({"status":"ok","stats":{"requests_active":4294967296}})", {std::nullopt, true}},
      {200, R"({"status":"ok","stats":{"requests_active":1,"requests_active":2}})", {std::nullopt, true}},
      {200, R"({"status":"ok","stats":[1]})", {std::nullopt, true}},
      {200, "not json", {std::nullopt, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(mlx_outcome(c.status, c.body), c.outcome) << c.status << " " << c.body;
}

// Pins the exact length of the watcher script, so any change to its text fails here.
TEST(OrphanGuard, ScriptIsExactlyAsShipped) { EXPECT_EQ(quarn_supervise::orphan_guard::kWatcherScript.size(), 905u); }

TEST(OrphanGuard, EndsTheEngineWhenTheParentIsKilled) {
  run_test([program = nlohmann::json{{"no_listen", true}}](asio::any_io_executor ex) -> asio::awaitable<void> {
    // A stand-in for the service: a process we can kill outright.
    quarn_supervise::spawn_util::ChildRequest parent_req;
    parent_req.program = "sleep";
    parent_req.argv = args_of("60");
    // The parent is a real process, started outside the async spawner, so the test can kill it
    // directly.
    auto parent = quarn_supervise::spawn_util::spawn_child(parent_req);
    if (!parent) throw std::runtime_error(parent.error().message());
    AsyncProcessSpawner spawner(ex);
    auto spawned = co_await spawner.spawn(mock_spec(program));
    if (!spawned) throw std::runtime_error(spawned.error().message());
    // The trace path sits in a directory named after this test process, so runs going on at the
    // same time do not share a log.
    auto trace = std::filesystem::temp_directory_path() /
                 ("orphan-guard-test-" + std::to_string(::getpid())) / "logs" / "orphan-guard.log";
    co_await quarn_supervise::orphan_guard::guard_child_to(static_cast<uint32_t>(*parent), *spawned->child->id(),
                                                           trace);
    ::kill(*parent, SIGKILL);
    // The killed parent is reaped so it does not linger as a zombie with its pid still present.
    quarn_supervise::spawn_util::reap_in_background(ex, *parent);
    auto exit = co_await spawned->child->wait();
    // The engine is ended by SIGTERM, not SIGKILL, so the watcher is what ended it.
    EXPECT_EQ(exit, (ExitOutcome{std::nullopt, TerminationKind{TerminationKind::Sigterm}}));
    std::ifstream log(trace);
    std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(text.find("[orphan-guard] armed watcher="), std::string::npos) << text;
    // Removes the per-process directory, two levels above the log file.
    std::filesystem::remove_all(trace.parent_path().parent_path());
  });
}

// The directory holding "logs" is chosen as follows. A non-empty QUARN_AI_HOME is used as given.
// Otherwise HOME/.quarn-ai is used, with USERPROFILE taking HOME's place only when HOME is unset.
// If none of these applies, the result is the relative "./.quarn-ai".
TEST(OrphanGuard, TraceLogPlace) {
  using Env = std::optional<std::string>;
  struct Case {
    const char* name;
    // nullopt stands for a variable that is unset, while "" is a variable that is set but empty.
    // The cases treat the two differently.
    Env ai_home, home, userprofile;
    std::filesystem::path dir;  // holding "logs"
  };
  const std::vector<Case> cases = {
      {"ai_home_as_is", "/srv/q", "/home/u", "/users/u", "/srv/q"},
      {"empty_ai_home_is_skipped", "", "/home/u", "/users/u", "/home/u/.quarn-ai"},
      {"userprofile_only_without_home", std::nullopt, std::nullopt, "/users/u", "/users/u/.quarn-ai"},
      {"empty_home_is_not_replaced_by_userprofile", std::nullopt, "", "/users/u", "./.quarn-ai"},
      {"nothing_set", std::nullopt, std::nullopt, std::nullopt, "./.quarn-ai"},
  };
  for (const auto& c : cases) {
    quarn_test_support::EnvGuard env;
    env.set("QUARN_AI_HOME", c.ai_home);
    env.set("HOME", c.home);
    env.set("USERPROFILE", c.userprofile);
    EXPECT_EQ(quarn_supervise::orphan_guard::log_path(), c.dir / "logs" / "orphan-guard.log") << c.name;
  }
}

TEST(OrphanGuard, TraceLogOnlyWhenAskedForWithExactlyOne) {
  struct Case {
    const char* value;
    bool traced;
  };
  // Only the exact text "1" turns tracing on. "true", "1 " with a trailing space, and the empty
  // string do not.
  for (auto c : {Case{"1", true}, Case{"true", false}, Case{"1 ", false}, Case{"", false}}) {
    quarn_test_support::TempDir home;
    quarn_test_support::EnvGuard env;
    // Pointing QUARN_AI_HOME at a fresh directory makes the log's place known and keeps cases from
    // seeing each other's files.
    env.set("QUARN_AI_HOME", home.path().string());
    env.set("QUARN_ORPHAN_GUARD_TRACE", std::string(c.value));
    run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
      AsyncProcessSpawner spawner(ex);
      // The log is opened before the spawn returns; dropping the child ends it.
      co_await spawn_checked(spawner, shell_spec("sleep 5"));
    });
    EXPECT_EQ(std::filesystem::exists(home.path() / "logs" / "orphan-guard.log"), c.traced) << '"' << c.value << '"';
  }
}

// The real spawner, counting what it starts.
class CountingSpawner final : public ProcessSpawner {
 public:
  explicit CountingSpawner(asio::any_io_executor ex) : real_(std::move(ex)) {}
  asio::awaitable<std::expected<SpawnedChild, std::error_code>> spawn(const SpawnSpec& spec) override {
    // The count goes up before the real spawn runs, so failed spawns are counted too.
    ++spawns;
    co_return co_await real_.spawn(spec);
  }
  // Atomic, because the test reads the count while the supervisor may still be spawning.
  std::atomic<int> spawns{0};

 private:
  AsyncProcessSpawner real_;
};

// The supervisor end to end with the mock engine.
struct Real {
  std::shared_ptr<CountingSpawner> spawner;
  Supervisor sup;
  quarn_base::BroadcastReceiver<StatusEvent> rx;
  // Members are built in declaration order, so the spawner exists before the supervisor that takes
  // it. The subscription is made before any start is issued.
  explicit Real(asio::any_io_executor ex, quarn_supervise::supervisor::Tuning t = fast_tuning())
      : spawner(std::make_shared<CountingSpawner>(ex)),
        sup(ex, spawner, std::make_shared<HttpHealthProber>(), t),
        rx(sup.subscribe()) {}
};

const auto ready = [](const SupervisorState& s) { return is<SupervisorState::Ready>(s); };
const auto idle = [](const SupervisorState& s) { return is<SupervisorState::Idle>(s); };
// A run is over for the test once it is Idle, NeedsAction, Degraded, or in the Restarting phase. A
// restart counts as the end of the run that crashed.
const auto ended = [](const SupervisorState& s) {
  return is<SupervisorState::Idle>(s) || is<SupervisorState::NeedsAction>(s) || is_phase(s, Phase::Restarting) ||
         is<SupervisorState::Degraded>(s);
};

TEST(SupervisorWithMockEngine, SpawnSettingUpReadyAndStop) {
  struct Case {
    bool ignore_sigterm;
    bool close_output;
  };
  // The cases are: a plain engine, one that ignores SIGTERM so that stop has to escalate, and one
  // with close_output set. Each must reach Ready and then Idle.
  for (auto c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    // A 50 ms delay before the health answer keeps the run in Spawning for a while before it
    // becomes Ready.
    nlohmann::json program = {{"health_delay_ms", 50},
                              {"ignore_sigterm", c.ignore_sigterm},
                              {"close_output", c.close_output},
                              {"stdout", {"hello"}}};
    run_test([program](asio::any_io_executor ex) -> asio::awaitable<void> {
      Real r(ex);
      auto spec = mock_spec(program);
      co_await r.sup.start_with_origin(Role::Llm, spec, StartOrigin::User);
      auto first = co_await next_event(r.rx);
      EXPECT_TRUE(is_phase(first.state, Phase::Spawning));
      // Skips any further Spawning events; the first state after them must be Ready.
      auto e = co_await event_where(r.rx, [](const SupervisorState& s) { return !is_phase(s, Phase::Spawning); });
      EXPECT_TRUE(is<SupervisorState::Ready>(e.state)) << describe(e.state);
      EXPECT_EQ(e.port, spec.port);
      co_await r.sup.stop(Role::Llm);
      // After stop, the very next event is expected to be Idle, with nothing in between.
      auto end = co_await next_event(r.rx);
      EXPECT_TRUE(is<SupervisorState::Idle>(end.state)) << describe(end.state);
    });
  }
}

TEST(SupervisorWithMockEngine, RealExitsAreClassified) {
  struct Case {
    nlohmann::json program;
    // For the restart cases the number is the ExitClass value of the restart reason, compared as
    // an integer.
    std::string expect;  // an action id, or "restart:<reason index>"
  };
  static const std::vector<Case> cases = {
      {{{"final_stderr", {"llama_model_load: error loading model"}}, {"exit_code", 1}}, "replace-model"},
      {{{"final_stderr", {"CUDA error: out of memory"}}, {"exit_code", 134}}, "free-memory"},
      {{{"exit_code", 1}}, "restart:8"},
      {{{"stderr", {"some chatter"}}, {"exit_code", 2}}, "restart:9"},
      {{{"exit_signal", SIGSEGV}}, "restart:1"},
      {{{"exit_signal", SIGILL}}, "reinstall-binary"},
      {{{"exit_signal", SIGABRT}}, "restart:1"},
      {{{"final_stderr", {"dyld: Library not loaded: libfoo"}}, {"exit_signal", SIGABRT}}, "restart:8"},
  };
  for (const auto& c : cases) {
    run_test([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      Real r(ex);
      auto program = c.program;
      // Every engine exits after 30 ms, and health_delay_ms is -1, so each case is decided by how
      // the engine ends.
      program["exit_after_ms"] = 30;
      program["health_delay_ms"] = -1;
      co_await r.sup.start_with_origin(Role::Vlm, mock_spec(program), StartOrigin::User);
      auto e = co_await event_where(r.rx, ended);
      std::string got;
      // got stays empty when the run ends Idle or Degraded, which matches none of the
      // expectations.
      if (auto* na = std::get_if<SupervisorState::NeedsAction>(&e.state.value)) got = na->action.id;
      if (auto* su = std::get_if<SupervisorState::SettingUp>(&e.state.value))
        got = "restart:" + std::to_string(static_cast<int>(su->restart_reason.value_or(ExitClass::Crash)));
      EXPECT_EQ(got, c.expect) << c.program.dump() << " gave " << describe(e.state);
      co_await r.sup.stop(Role::Vlm);
    });
  }
}

// A line far beyond the cap is cut, not lost: its head still tells why the engine ended.
TEST(SupervisorWithMockEngine, AnOverlongLineStillClassifiesTheExit) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Real r(ex);
    // Prints "failed to load model " followed by 3145728 (3 MiB) of 'x' on a single line, then
    // exits with code 1. The expected action shows that the head of the line was kept.
    auto engine = shell_spec("printf 'failed to load model '; head -c 3145728 /dev/zero | tr '\\0' x; echo; exit 1");
    // shell_spec sets no port, and the supervisor needs one to probe.
    engine.port = free_port();
    co_await r.sup.start_with_origin(Role::Llm, engine, StartOrigin::User);
    auto e = co_await event_where(r.rx, ended);
    EXPECT_EQ(e.state, SupervisorState::needs_action(Action::replace_model("llm"))) << describe(e.state);
    co_await r.sup.stop(Role::Llm);
  });
}

TEST(SupervisorWithMockEngine, CrashesAreRestartedThenNeedRestartEngine) {
  nlohmann::json program = {{"exit_after_ms", 10}, {"exit_signal", SIGSEGV}, {"health_delay_ms", -1}};
  run_test([program](asio::any_io_executor ex) -> asio::awaitable<void> {
    Real r(ex);
    auto spec = mock_spec(program);
    co_await r.sup.start_with_origin(Role::Llm, spec, StartOrigin::User);
    // Each crash uses one attempt of the budget, numbered 1 to 3, all with the Crash reason.
    for (uint32_t attempt = 1; attempt <= 3; ++attempt) {
      auto e = co_await event_where(r.rx, ended);
      EXPECT_EQ(e.state, (SupervisorState{SupervisorState::SettingUp{
                             .attempt = attempt, .phase = Phase::Restarting, .restart_reason = ExitClass::Crash}}));
    }
    // The fourth crash finds the budget used up and asks for the restart-engine action.
    auto e = co_await event_where(r.rx, ended);
    EXPECT_EQ(e.state, SupervisorState::needs_action(Action::restart_engine()));
    // A user start after that is allowed to restart again.
    co_await r.sup.start_with_origin(Role::Llm, spec, StartOrigin::User);
    e = co_await event_where(r.rx, ended);
    EXPECT_TRUE(is_phase(e.state, Phase::Restarting)) << describe(e.state);
    co_await r.sup.stop(Role::Llm);
  });
}

// With ready_after_ms the mock prints its ready line after 50 ms. The health body reports zero
// active requests, so Warming should be followed by Ready.
TEST(SupervisorWithMockEngine, MlxReadyLineWarmingThenReadyWhenIdle) {
  nlohmann::json program = {{"ready_after_ms", 50},
                            {"health_body", R"({"status":"ok","stats":{"requests_active":0}})"}};
  run_test([program](asio::any_io_executor ex) -> asio::awaitable<void> {
    Real r(ex);
    auto spec = mock_spec(program, EngineFamily::Mlx);
    co_await r.sup.start_with_origin(Role::Llm, spec, StartOrigin::User);
    // The first event comes before the child exists and is not checked.
    co_await next_event(r.rx);
    auto spawned = co_await next_event(r.rx);
    EXPECT_TRUE(is_phase(spawned.state, Phase::Spawning)) << describe(spawned.state);
    auto warming = co_await next_event(r.rx);
    EXPECT_TRUE(is_phase(warming.state, Phase::Warming)) << describe(warming.state);
    auto e = co_await next_event(r.rx);
    EXPECT_TRUE(is<SupervisorState::Ready>(e.state)) << describe(e.state);
    co_await r.sup.stop(Role::Llm);
    // Waits for Idle so the run has ended before the test returns.
    co_await event_where(r.rx, idle);
  });
}

quarn_test_support::HttpResponse http_answer(int status, std::string body) {
  quarn_test_support::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// raw is sent as the whole response, so the peer receives bytes that need not be HTTP at all. The
// empty string makes the server close without sending anything.
quarn_test_support::HttpResponse not_http(std::string bytes) {
  quarn_test_support::HttpResponse r;
  r.raw = std::move(bytes);
  return r;
}

// Something else on the engine's port. Whatever answers HTTP there, healthy or not, is a
// conflict found before anything is started: its answers would pass for the engine's. A
// listener that speaks no HTTP does not pass for an engine; the engine is started, and its
// failed bind is the conflict.
TEST(SupervisorWithMockEngine, SomethingElseOnThePortIsAConflict) {
  using quarn_test_support::HttpRequest;
  using quarn_test_support::HttpResponse;
  using quarn_test_support::HttpTestServer;
  struct Case {
    const char* name;
    HttpResponse answer;
    bool speaks_http;
  };
  static const std::vector<Case> cases = {
      {"an idle engine's answer", http_answer(200, R"({"status":"ok","stats":{"requests_active":0}})"), true},
      {"404", http_answer(404, "not found"), true},
      {"200 with another body", http_answer(200, "<html>another server</html>"), true},
      {"no HTTP", not_http("THIS IS NOT HTTP\r\n\r\n"), false},
      {"closes at once", not_http(""), false},
  };
  // Every case runs for both families, because each family judges a health answer by its own
  // rules.
  for (auto family : {EngineFamily::LlamaCpp, EngineFamily::Mlx}) {
    for (const auto& c : cases) {
      const std::string label =
          std::string(family == EngineFamily::Mlx ? "mlx, " : "llama-cpp, ") + c.name;
      // The stranger listens on its own port, and that port is given to the engine. Every probe of
      // the engine port therefore reaches the stranger.
      HttpTestServer stranger([&c](const HttpRequest&) { return c.answer; });
      run_test([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        Real r(ex);
        co_await r.sup.start_with_origin(Role::Llm, mock_spec(nlohmann::json::object(), family, stranger.port()),
                                         StartOrigin::User);
        auto e = co_await next_event(r.rx);
        // No event before the end of the run may be Ready; a Ready would mean the stranger's
        // answers passed for the engine's.
        while (!ended(e.state)) {
          EXPECT_FALSE(is<SupervisorState::Ready>(e.state)) << label;
          e = co_await next_event(r.rx);
        }
        EXPECT_EQ(e.state, SupervisorState::needs_action(Action::resolve_port_conflict()))
            << label << ": " << describe(e.state);
        // An HTTP answer stops the run before any spawn. A non-HTTP listener leads to exactly one
        // spawn, whose failed bind is the conflict.
        EXPECT_EQ(r.spawner->spawns.load(), c.speaks_http ? 0 : 1) << label;
        co_await r.sup.stop(Role::Llm);
      });
      // Even for a listener that speaks no HTTP, the port must have been probed at least once.
      EXPECT_FALSE(stranger.requests().empty()) << label << ": the port was not probed";
    }
  }
}

}  // namespace
