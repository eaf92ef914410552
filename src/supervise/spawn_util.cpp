#include "supervise/spawn_util.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace asio = boost::asio;

namespace quarn_supervise::spawn_util {

namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  auto set_in = [&overrides](auto from, std::string_view name) {
    return std::any_of(from, overrides.end(), [name](const auto& pair) { return pair.first == name; });
  };
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!set_in(overrides.begin(), entry.substr(0, entry.find('=')))) out.emplace_back(entry);
  }
  // Pairs are set one after another, so a name given twice keeps its later value; two
  // entries of one name would leave the child reading the first.
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    if (!set_in(it + 1, it->first)) out.push_back(it->first + "=" + it->second);
  }
  return out;
}

struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::expected<pid_t, std::error_code> spawn_child(const ChildRequest& request) {
  SpawnAttrs s;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  posix_spawnattr_setflags(&s.attr, flags);
  posix_spawnattr_setsigmask(&s.attr, &empty);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  const int targets[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (targets[target] >= 0) posix_spawn_file_actions_adddup2(&s.actions, targets[target], target);
  }
  // Our own descriptors are close-on-exec, but libraries open some that are not (libcurl's
  // wake-up pair, for one). A child that keeps a connection of ours alive confuses the
  // reactor's bookkeeping once we close it, so children get standard I/O and nothing else.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  std::vector<std::string> env = merged_environment(request.env);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = request.program;
  std::vector<std::string> args = request.argv;
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(errno_code(rc));
  return pid;
}

std::expected<int, std::error_code> open_exit_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);  // pidfds are close-on-exec from birth
  if (fd < 0) return std::unexpected(errno_code(errno));
  return static_cast<int>(fd);
#else
  (void)pid;
  return std::unexpected(errno_code(ENOSYS));
#endif
}

namespace {

// Waits for the descriptor to turn readable and reaps without blocking. Readiness can be
// spurious (the reactor may hand us an event meant for a descriptor that was closed while a
// freshly spawned child still held it), so a process that has not ended yet is waited for
// again instead of blocking a worker, and with it whatever strand the wait completes on.
void reap_when_ended(std::shared_ptr<asio::posix::stream_descriptor> desc, pid_t pid) {
  desc->async_wait(asio::posix::stream_descriptor::wait_read, [desc, pid](boost::system::error_code ec) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    // Still running: wait again, unless the wait itself failed (the runtime shutting down).
    if (r == 0 && !ec) reap_when_ended(desc, pid);
  });
}

}  // namespace

void reap_in_background(asio::any_io_executor executor, pid_t pid) {
  auto fd = open_exit_descriptor(pid);
  if (!fd) {
    // Without a descriptor to wait on, the process may still be reaped if it is gone already.
    int status = 0;
    (void)::waitpid(pid, &status, WNOHANG);
    return;
  }
  reap_when_ended(std::make_shared<asio::posix::stream_descriptor>(executor, *fd), pid);
}

int open_null_device() { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }

namespace {

// Reads the pipe to its end unless `limit` passes first (then nothing). Runs on a strand
// of its own, so the read and the timer never finish on two threads at once.
asio::awaitable<std::optional<std::string>> read_to_end(int fd, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor reader(ex, fd);
  asio::steady_timer timer(ex, limit);
  std::string out;
  auto r = co_await (asio::async_read(reader, asio::dynamic_buffer(out), asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  co_return out;  // end of stream is the normal end
}

}  // namespace

asio::awaitable<std::expected<std::string, std::error_code>> run_capture(std::string program,
                                                                        std::vector<std::string> argv,
                                                                        std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) co_return std::unexpected(errno_code(errno));
  int null_fd = open_null_device();
  ChildRequest request{.program = std::move(program), .argv = std::move(argv), .env = {},
                       .stdin_fd = null_fd, .stdout_fd = fds[1], .stderr_fd = null_fd};
  auto pid = spawn_child(request);
  ::close(fds[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (!pid) {
    ::close(fds[0]);
    co_return std::unexpected(pid.error());
  }
  auto read = read_to_end(fds[0], limit);
  auto op = asio::co_spawn(asio::make_strand(ex), std::move(read), asio::use_awaitable);
  auto out = co_await std::move(op);
  // Not reaped yet, so the pid is still this program's.
  if (!out) ::kill(*pid, SIGKILL);
  reap_in_background(ex, *pid);
  if (!out) co_return std::unexpected(errno_code(ETIME));
  co_return std::move(*out);
}

}  // namespace quarn_supervise::spawn_util
