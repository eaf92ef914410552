#include "daemon/daemon.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "daemon/app.hpp"
#include "daemon/engine/factory.hpp"
#include "daemon/parent_watch.hpp"
#include "daemon/resolver/factory.hpp"
#include "daemon/shutdown.hpp"
#include "daemon/tcp_serve.hpp"
#include "daemon/uds_serve.hpp"
#include "daemon/version.hpp"

namespace quarn_daemon {

namespace asio = boost::asio;
namespace log = quarn_base::log;

namespace {

constexpr std::string_view kTarget = "quarn_daemon";
constexpr std::string_view kServiceName = "QuarnInferenceDaemon";

[[noreturn]] void fatal(std::string_view message) {
  log::stderr_line(message);
  std::abort();
}

}  // namespace

void init_stdout_tracing() {
  if (auto installed = log::init_stdout(); !installed) fatal(installed.error());
}

std::vector<log::Field> start_event_fields(const std::filesystem::path& home, const Args& args) {
  std::optional<std::string> uds_text;
  if (args.uds) uds_text = args.uds->string();
  return {log::text("home", home.string()),         log::number("port", args.port),
          log::optional_text("uds", uds_text),       log::boolean("foreground", args.foreground),
          log::text("version", kDaemonVersion),      log::text("app_version", kAppVersion)};
}

asio::awaitable<RunResult> run_daemon(Args args) {
  std::filesystem::path home;
  if (args.home) {
    // Every later lookup in this process and every child must see the same home.
    if (::setenv("QUARN_AI_HOME", args.home->c_str(), 1) != 0) {
      fatal(fmt::format("failed to set QUARN_AI_HOME: {}", quarn_base::errno_message(errno)));
    }
    home = *args.home;
  } else {
    home = quarn_config::quarn_ai_home();
  }

  log::info(kTarget, "starting quarn-daemon", start_event_fields(home, args));

  auto parent_pid = parent_watch::resolve(args.parent_pid);
  if (parent_pid) log::info(kTarget, "parent-death watch armed (issue 1014)", {log::number("parent_pid", *parent_pid)});

  auto status = quarn_status::StatusStore::make_default();
  auto executor = co_await boost::asio::this_coro::executor;
  auto engine = make_engine_supervisor(executor, home, status);
  auto resolver = make_binary_resolver(home, status);
  AppState state{home, std::chrono::steady_clock::now(), status, engine, resolver};
  auto router = build_app(state);

  if (args.uds) co_return co_await uds_serve::run_uds(*args.uds, router, state, parent_pid);
  co_return co_await tcp_serve::run_tcp(args.bind, args.port, router, state, parent_pid);
}

namespace {

int report(const RunResult& result) {
  if (result) return 0;
  log::stderr_line("Error: " + result.error().debug());
  return 1;
}

std::string service_error(std::string_view option, std::string_view what) {
  return fmt::format("{} is only supported on Windows builds (this binary was built for {}; the Windows Service it "
                     "would {} is {})",
                     option, quarn_base::platform_os_word(), what, kServiceName);
}

// A few workers: the daemon's own work is light, and engines run as separate processes. More
// workers than the CPUs the process may use only make them take turns.
unsigned worker_count() { return std::clamp(quarn_base::usable_cpu_count(), 2u, 4u); }

int run_runtime(Args args) {
  asio::io_context ioc(static_cast<int>(worker_count()));
  // After the runtime, so it is torn down first (see BlockingPool).
  quarn_base::BlockingPool blocking;
  std::promise<RunResult> done;
  auto finished = done.get_future();
  asio::co_spawn(ioc, run_daemon(std::move(args)), [&done](std::exception_ptr e, RunResult r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        r = fail(ex.what());
      } catch (...) {
        r = fail("unknown failure");
      }
    }
    done.set_value(std::move(r));
  });
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < worker_count(); ++i) {
    workers.emplace_back([&ioc] {
      quarn_base::set_thread_name("quarn-worker");
      ioc.run();
    });
  }
  RunResult result = finished.get();
  // Installs were stopped by the shutdown sequence; what is left (open connections) is
  // dropped with the runtime, after the blocking pool.
  ioc.stop();
  for (auto& w : workers) w.join();
  return report(result);
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output is usually a pipe read by the launcher; once nobody reads it, a log line
  // must fail quietly instead of killing the daemon before it has stopped its engines.
  // Engines are spawned with every signal reset to its default.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> argv_text(argv, argv + argc);
  auto args = parse_args(argv_text, [](const char* name) { return quarn_base::env_raw(name); });
  if (!args) {
    const auto& exit = args.error();
    std::string_view text = exit.text;
    if (text.ends_with('\n')) text.remove_suffix(1);
    // Help goes to standard output, usage errors to standard error.
    if (exit.status == 0) {
      print_discovery_line(text);
    } else {
      log::stderr_line(text);
    }
    return exit.status;
  }
  if (args->install_service) {
    init_stdout_tracing();
    return report(fail(service_error("--install-service", "register")));
  }
  if (args->uninstall_service) {
    init_stdout_tracing();
    return report(fail(service_error("--uninstall-service", "remove")));
  }
  if (args->run_service) return report(fail(service_error("--run-service", "run as")));
  init_stdout_tracing();
  return run_runtime(std::move(*args));
}

}  // namespace quarn_daemon
