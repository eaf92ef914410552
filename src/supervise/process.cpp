#include "supervise/process.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8_lossy.hpp"
#include "base/text.hpp"
#include "supervise/line_splitter.hpp"
#include "supervise/orphan_guard.hpp"
#include "supervise/spawn_util.hpp"
#include "supervise/wait_util.hpp"

namespace asio = boost::asio;

namespace quarn_supervise::process {

using namespace types;
using namespace interfaces;
using namespace spawn_util;

namespace {

constexpr std::chrono::milliseconds kReaderDrainTimeout{500};
constexpr size_t kReadChunk = 8192;

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// The one record of a child shared by its handle and its kill handle. Reaping happens under
// the lock, so a signal sent under it can never reach a process that reused the pid.
struct ProcessRecord {
  std::mutex mu;
  pid_t pid = 0;
  std::optional<int> wait_status;  // set once reaped
  // The child handle went first and killed the process; it is reaped in the background,
  // out of our sight, so the pid may be anyone's soon.
  bool released = false;

  std::expected<void, std::error_code> signal(int sig) {
    std::lock_guard lock(mu);
    if (wait_status || released) return std::unexpected(errno_code(ESRCH));
    if (::kill(pid, sig) != 0) return std::unexpected(errno_code(errno));
    return {};
  }

  // True once reaped; an error when the process cannot be waited for.
  std::expected<bool, std::error_code> try_reap() {
    std::lock_guard lock(mu);
    if (wait_status) return true;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        wait_status = status;
        return true;
      }
      if (r == 0) return false;
      if (errno != EINTR) return std::unexpected(errno_code(errno));
    }
  }
};

class AsyncKillHandle final : public KillHandle {
 public:
  explicit AsyncKillHandle(std::shared_ptr<ProcessRecord> record) : record_(std::move(record)) {}
  std::expected<void, std::error_code> signal_term() override { return record_->signal(SIGTERM); }
  std::expected<void, std::error_code> kill() override { return record_->signal(SIGKILL); }

 private:
  std::shared_ptr<ProcessRecord> record_;
};

// Sends each line of one output stream, decoded; ends at end of stream, a read error, or when
// nobody receives any more. Dropping `done` tells the child's wait that it has finished.
asio::awaitable<void> pump_lines(asio::posix::stream_descriptor stream, channels::LineSender lines,
                                 std::unique_ptr<channels::WatchSender<bool>> done) {
  std::vector<char> buf(kReadChunk);
  line_splitter::LineSplitter splitter;
  auto send = [&](std::string_view line) { return lines.send(quarn_base::utf8_lossy(line)); };
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::interrupted) continue;
    if (ec || n == 0) break;
    if (!splitter.feed(std::string_view(buf.data(), n), send)) co_return;
  }
  if (auto last = splitter.finish()) send(*last);
  (void)done;
}

class AsyncManagedChild final : public ManagedChild {
 public:
  AsyncManagedChild(asio::any_io_executor ex, std::shared_ptr<ProcessRecord> record, int exit_fd,
                    std::vector<channels::WatchReceiver<bool>> readers, LineReceiver lines)
      : executor_(ex), record_(std::move(record)), exit_(ex, exit_fd), readers_(std::move(readers)),
        lines_(std::move(lines)) {}

  ~AsyncManagedChild() override {
    {
      std::lock_guard lock(record_->mu);
      if (record_->wait_status) return;
      ::kill(record_->pid, SIGKILL);
      record_->released = true;
    }
    // The process dies at once; reap it when it has, without waiting here.
    exit_.close();
    reap_in_background(executor_, record_->pid);
  }

  std::optional<uint32_t> id() const override {
    std::lock_guard lock(record_->mu);
    if (record_->wait_status) return std::nullopt;
    return static_cast<uint32_t>(record_->pid);
  }

  asio::awaitable<std::expected<ExitOutcome, std::error_code>> wait() override {
    for (;;) {
      auto reaped = record_->try_reap();
      if (!reaped) co_return std::unexpected(reaped.error());
      if (*reaped) break;
      co_await exit_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    }
    // Lines written just before the end should reach the caller before the end does.
    if (!drain_deadline_) drain_deadline_ = std::chrono::steady_clock::now() + kReaderDrainTimeout;
    for (auto& r : readers_) co_await wait_util::wait_flag_until(r, *drain_deadline_);
    std::lock_guard lock(record_->mu);
    co_return ExitOutcome::from_wait_status(*record_->wait_status);
  }

  std::optional<LineReceiver> take_log_lines() override {
    if (!lines_) return std::nullopt;
    auto out = std::move(lines_);
    lines_.reset();
    return out;
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<ProcessRecord> record_;
  asio::posix::stream_descriptor exit_;
  std::vector<channels::WatchReceiver<bool>> readers_;  // standard error's first
  std::optional<std::chrono::steady_clock::time_point> drain_deadline_;
  std::optional<LineReceiver> lines_;
};

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

std::expected<void, std::error_code> open_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  p.read = fds[0];
  p.write = fds[1];
  return {};
}

}  // namespace

AsyncProcessSpawner::AsyncProcessSpawner(asio::any_io_executor executor) : executor_(std::move(executor)) {}

asio::awaitable<std::expected<SpawnedChild, std::error_code>> AsyncProcessSpawner::spawn(const SpawnSpec& spec) {
  Pipe out, err;
  if (auto r = open_pipe(out); !r) co_return std::unexpected(r.error());
  if (auto r = open_pipe(err); !r) co_return std::unexpected(r.error());
  ChildRequest request;
  request.program = spec.program;
  request.argv = spec.args;
  request.env = spec.env;
  request.stdout_fd = out.write;
  request.stderr_fd = err.write;
  auto pid = spawn_child(request);
  if (!pid) co_return std::unexpected(pid.error());
  ::close(out.write);
  ::close(err.write);
  out.write = err.write = -1;

  auto record = std::make_shared<ProcessRecord>();
  record->pid = *pid;
  auto exit_fd = open_exit_descriptor(*pid);
  if (!exit_fd) {
    ::kill(*pid, SIGKILL);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    co_return std::unexpected(exit_fd.error());
  }

  co_await orphan_guard::guard_child(static_cast<uint32_t>(::getpid()), static_cast<uint32_t>(*pid));

  auto [sender, receiver] = channels::make_line_channel();
  std::vector<channels::WatchReceiver<bool>> readers;
  auto start_reader = [&](Pipe& p, channels::LineSender s) {
    auto done = std::make_unique<channels::WatchSender<bool>>(false);
    readers.push_back(done->subscribe());
    asio::posix::stream_descriptor stream(executor_, p.read);
    p.read = -1;
    asio::co_spawn(executor_, pump_lines(std::move(stream), std::move(s), std::move(done)), asio::detached);
  };
  start_reader(err, sender);
  start_reader(out, std::move(sender));

  SpawnedChild spawned;
  spawned.kill = std::make_unique<AsyncKillHandle>(record);
  spawned.child =
      std::make_unique<AsyncManagedChild>(executor_, std::move(record), *exit_fd, std::move(readers), std::move(receiver));
  co_return spawned;
}

}  // namespace quarn_supervise::process
