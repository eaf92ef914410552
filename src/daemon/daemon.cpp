#include "daemon/daemon.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/accept.hpp"
#include "base/cloexec.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "daemon/app.hpp"
#include "daemon/binary_resolver_factory.hpp"
#include "daemon/engine_factory.hpp"
#include "daemon/http_server.hpp"
#include "daemon/parent_watch.hpp"
#include "daemon/shutdown.hpp"
#include "daemon/state_file.hpp"
#include "daemon/uds_serve.hpp"
#include "daemon/version.hpp"

namespace quarn_daemon {

namespace asio = boost::asio;
namespace log = quarn_base::log;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "quarn_daemon";
constexpr std::string_view kServiceName = "QuarnInferenceDaemon";

[[noreturn]] void fatal(std::string_view message) {
  log::stderr_line(message);
  std::abort();
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// The first candidate that binds wins; without any, the last failure is the error.
asio::awaitable<std::expected<tcp::acceptor, DaemonError>> bind_tcp(std::string bind, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(bind, ec);
  if (!ec) {
    candidates.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] =
        co_await resolver.async_resolve(bind, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return std::unexpected(DaemonError{rec.message(), {}});
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
  }
  if (candidates.empty()) co_return std::unexpected(DaemonError{"could not resolve to any address", {}});
  boost::system::error_code last;
  for (const auto& ep : candidates) {
    tcp::acceptor acceptor(ex);
    acceptor.open(ep.protocol(), last);
    // Engines are spawned from this process; none may inherit the listener.
    if (!last) quarn_base::set_cloexec(acceptor.native_handle());
    if (!last) acceptor.set_option(tcp::acceptor::reuse_address(true), last);
    if (!last) acceptor.bind(ep, last);
    if (!last) acceptor.listen(1024, last);
    if (!last) co_return std::move(acceptor);
  }
  co_return std::unexpected(DaemonError{last.message(), {}});
}

bool retry_at_once(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

asio::awaitable<void> accept_tcp(tcp::acceptor& acceptor, http::Handler router,
                                 std::shared_ptr<http::ConnectionSet> connections) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoff(ex);
  for (;;) {
    auto [ec, socket] = co_await quarn_base::accept_cloexec(acceptor);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      if (retry_at_once(ec)) continue;
      log::error(kTarget, "accept error", {log::display("error", ec.message())});
      backoff.expires_after(std::chrono::seconds(1));
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(ex, http::serve_connection(std::move(socket), router, connections), asio::detached);
  }
}

}  // namespace

std::string DaemonError::debug() const {
  std::string out = message;
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    " + causes[0];
  } else {
    for (size_t i = 0; i < causes.size(); ++i) out += fmt::format("\n    {}: {}", i, causes[i]);
  }
  return out;
}

RunResult fail(std::string message) { return std::unexpected(DaemonError{std::move(message), {}}); }

void init_stdout_tracing() {
  if (auto installed = log::init_stdout(); !installed) fatal(installed.error());
}

void print_discovery_line(std::string_view line) { log::stdout_line(line); }

asio::awaitable<RunResult> run_tcp(std::string bind, uint16_t port, http::Handler router, AppState state,
                                   std::optional<uint32_t> parent_pid) {
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = co_await bind_tcp(bind, port);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  boost::system::error_code ec;
  auto local = acceptor->local_endpoint(ec);
  if (ec) co_return fail(ec.message());

  state_file::DaemonStateFile record;
  record.port = local.port();
  record.bind = local.address().to_string();
  record.pid = static_cast<uint32_t>(::getpid());
  record.version = std::string(kDaemonVersion);
  record.started_at_ms = state_file::now_ms();
  if (auto written = state_file::write(state.home, record)) {
    log::info(kTarget, "wrote daemon state file (WZ-905)", {log::display("path", written->string())});
  } else {
    log::warn(kTarget,
              "could not write daemon state file (WZ-905) \u2014 launcher discovery falls back to the fixed port",
              {log::display("error", written.error().message())});
  }

  std::string bound = endpoint_text(local);
  log::info(kTarget, "quarn-daemon listening", {log::display("bound_addr", bound)});
  print_discovery_line("QUARN_DAEMON_LISTENING " + bound);
  print_discovery_line(fmt::format(R"({{"listening":true,"port":{}}})", local.port()));

  auto connections = http::ConnectionSet::create(ex);
  auto watcher = shutdown_signal(ex, state, parent_pid);
  // Serving goes on while the shutdown sequence runs; accepting stops once it has finished.
  co_await (std::move(watcher) || accept_tcp(*acceptor, router, connections));
  acceptor->close(ec);
  co_await connections->shutdown(kConnectionGrace);
  co_return RunResult{};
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
  co_return co_await run_tcp(args.bind, args.port, router, state, parent_pid);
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

// A few workers: the daemon's own work is light, and engines run as separate processes.
unsigned worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 2u, 4u);
}

int run_runtime(Args args) {
  asio::io_context ioc(static_cast<int>(worker_count()));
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
  // Whatever is still running (connections, detached installs) is dropped with the runtime.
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
