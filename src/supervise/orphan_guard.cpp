/*
 * Guards each engine with a detached /bin/sh watcher. Once a second it checks whether the service
 * is still alive and whether the engine's pid still has the same "ps" start time. Once the service
 * is gone it sends TERM, waits up to five seconds, and then sends KILL. guard_child decides from
 * the environment whether to trace, then calls guard_child_to. That function fetches the start
 * time first, then sets up the watcher's output, spawns it in its own process group and reaps it
 * in the background. Each failure is logged and leaves the engine running unguarded.
 */
#include "supervise/orphan_guard.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8_lossy.hpp"
#include "supervise/spawn_util.hpp"

namespace asio = boost::asio;

namespace quarn_supervise::orphan_guard {

namespace {
constexpr const char* kTarget = "quarn_supervise::orphan_guard";
namespace log = quarn_base::log;

// "ps" answers in milliseconds; one that hangs (a stuck /proc, say) must not hold up the
// engine's spawn, which waits for the guard: it then counts as "ps" not runnable.
constexpr std::chrono::milliseconds kPsTimeLimit{5000};

// Owns the descriptors the watcher gets as standard output and error.
struct WatcherStdio {
  // A value of -1 means not open. Both descriptors are closed when guard_child_to returns, which
  // is after the spawn.
  int out = -1;
  int err = -1;
  WatcherStdio() = default;
  WatcherStdio(const WatcherStdio&) = delete;
  WatcherStdio& operator=(const WatcherStdio&) = delete;
  ~WatcherStdio() {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }
};

// When tracing is on and the file opens, the watcher's standard output and error both append to
// that one file. In every other case, including when trace_log is absent or the directory or file
// cannot be made, both go to the null device.
void watcher_stdio(const std::optional<std::filesystem::path>& trace_log, WatcherStdio& stdio) {
  if (trace_log) {
    std::error_code ec;
    std::filesystem::create_directories(trace_log->parent_path(), ec);
    if (ec) {
      log::warn(kTarget, "could not create the orphan-guard log directory; arming without a trace (issue 1420)",
                {log::display("path", trace_log->string()), log::display("error", ec.message())});
    } else {
      // Close-on-exec keeps this descriptor out of any engine that is spawned while it is open.
      int fd = ::open(trace_log->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) {
        log::warn(kTarget, "could not open the orphan-guard log; arming without a trace (issue 1420)",
                  {log::display("path", trace_log->string()), log::display("error", quarn_base::errno_message(errno))});
      } else {
        stdio.out = fd;
        // The duplicate gives the two fields separate descriptors, so the destructor closes each
        // exactly once. If the duplicate fails, standard error goes to the null device instead.
        stdio.err = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (stdio.err < 0) stdio.err = spawn_util::open_null_device();
        return;
      }
    }
  }
  stdio.out = spawn_util::open_null_device();
  stdio.err = spawn_util::open_null_device();
}

}  // namespace

// alive() treats a zombie, whose stat starts with Z, as dead, because kill -0 still succeeds on
// one. same() splits the current "ps" output into words and joins them with single spaces, then
// compares that with $3. This matches the way start_time_of collapses white space, so a pid reused
// by another process is never signalled. If the pid is no longer the same process, the script
// exits without sending anything.
const std::string_view kWatcherScript =
    "P=$1; C=$2; L=$3\n"
    "log() { printf '[orphan-guard] %s\\n' \"$*\"; }\n"
    "alive() { kill -0 \"$P\" 2>/dev/null && [ \"$(ps -o stat= -p \"$P\" 2>/dev/null | cut -c1)\" != Z ]; }\n"
    "same() { set -- $(ps -o lstart= -p \"$C\" 2>/dev/null); [ \"$*\" = \"$L\" ]; }\n"
    "log \"armed watcher=$$ launcher=$P child=$C start=[$L]\"\n"
    "while alive && same; do sleep 1; done\n"
    "if alive; then log \"launcher=$P still alive\"; else log \"launcher=$P gone\"; fi\n"
    "if same; then\n"
    "  log \"child=$C same=yes start=[$L]\"\n"
    "else\n"
    "  log \"child=$C same=no start=[$L] found=[$(ps -o lstart= -p \"$C\" 2>/dev/null)] - no signal\"\n"
    "  exit 0\n"
    "fi\n"
    "if kill -TERM \"$C\" 2>/dev/null; then log \"child=$C TERM sent\"; else log \"child=$C TERM failed\"; fi\n"
    "i=0; while [ $i -lt 5 ] && same; do sleep 1; i=$((i+1)); done\n"
    "if same; then\n"
    "  if kill -KILL \"$C\" 2>/dev/null; then log \"child=$C KILL sent after ${i}s\"; else log \"child=$C KILL failed\"; fi\n"
    "else\n"
    "  log \"child=$C gone after TERM ${i}s\"\n"
    "fi\n"
    "exit 0";

// QUARN_AI_HOME is used when it is set and not empty. Otherwise the path is HOME/.quarn-ai,
// falling back to USERPROFILE only when HOME is unset. A HOME that is set but empty gives
// "./.quarn-ai/logs/orphan-guard.log".
std::filesystem::path log_path() {
  std::filesystem::path home;
  auto ai_home = quarn_base::env_raw("QUARN_AI_HOME");
  if (ai_home && !ai_home->empty()) {
    home = *ai_home;
  } else {
    auto user_home = quarn_base::env_raw("HOME");
    if (!user_home) user_home = quarn_base::env_raw("USERPROFILE");
    home = std::filesystem::path(user_home && !user_home->empty() ? *user_home : ".") / ".quarn-ai";
  }
  return home / "logs" / "orphan-guard.log";
}

asio::awaitable<std::expected<std::optional<std::string>, std::error_code>> start_time_of(uint32_t pid) {
  std::vector<std::string> args;
  for (const char* a : {"-o", "lstart=", "-p"}) args.emplace_back(a);
  args.push_back(std::to_string(pid));
  auto out = co_await spawn_util::run_capture("ps", std::move(args), kPsTimeLimit);
  if (!out) co_return std::unexpected(out.error());
  // The bytes are decoded lossily, then runs of white space are collapsed and trimmed. For
  // example, "  a   b\n" becomes "a b", and output made only of white space gives no start time.
  std::string text = quarn_base::utf8_lossy(*out);
  std::string joined;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) {
      if (!joined.empty()) joined += ' ';
      joined.append(text, start, i - start);
    }
  }
  if (joined.empty()) co_return std::nullopt;
  co_return joined;
}

asio::awaitable<void> guard_child(uint32_t service_pid, uint32_t child_pid) {
  std::optional<std::filesystem::path> trace;
  // Tracing starts only for the exact value "1"; values such as "true" or "01" leave it off.
  if (quarn_base::env_raw("QUARN_ORPHAN_GUARD_TRACE") == std::optional<std::string>("1")) trace = log_path();
  co_await guard_child_to(service_pid, child_pid, std::move(trace));
}

asio::awaitable<void> guard_child_to(uint32_t service_pid, uint32_t child_pid,
                                     std::optional<std::filesystem::path> trace_log) {
  // Pids 0 and 1 are never guarded, because a kill on pid 0 would signal the whole process group.
  if (child_pid <= 1) co_return;
  auto start = co_await start_time_of(child_pid);
  if (!start) {
    log::warn(kTarget, "could not run ps for the orphan guard's start-time check, so the guard is NOT armed (issue 1420)",
              {log::number("child_pid", child_pid), log::display("error", start.error().message())});
    co_return;
  }
  if (!*start) {
    log::debug(kTarget, "orphan guard not armed: no start time for the engine (already gone?)",
               {log::number("child_pid", child_pid)});
    co_return;
  }
  WatcherStdio stdio;
  watcher_stdio(trace_log, stdio);
  // The null device serves as the watcher's standard input, and it is closed right after the spawn
  // attempt, whether or not that succeeded.
  int null_fd = spawn_util::open_null_device();
  spawn_util::ChildRequest request;
  request.program = "/bin/sh";
  request.argv.emplace_back("-c");
  request.argv.emplace_back(kWatcherScript);
  // This argument becomes the script's $0, so the three values after it arrive as $1, $2 and $3.
  request.argv.emplace_back("orphan-guard");
  request.argv.push_back(std::to_string(service_pid));
  request.argv.push_back(std::to_string(child_pid));
  request.argv.push_back(**start);
  request.stdin_fd = null_fd;
  request.stdout_fd = stdio.out;
  request.stderr_fd = stdio.err;
  request.own_process_group = true;
  auto pid = spawn_util::spawn_child(request);
  if (null_fd >= 0) ::close(null_fd);
  if (!pid) {
    log::warn(kTarget, "could not arm the orphan guard; a kill -9 of the daemon will leave this engine running (issues 1014, 1420)",
              {log::number("launcher_pid", service_pid), log::number("child_pid", child_pid),
               log::display("error", pid.error().message())});
    co_return;
  }
  // The watcher ends about a second after its engine; reaping it leaves no zombie behind.
  spawn_util::reap_in_background(co_await asio::this_coro::executor, *pid);
}

}  // namespace quarn_supervise::orphan_guard
