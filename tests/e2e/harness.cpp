/*
 * Starts the daemon executable as a child with piped stdout and stderr, each drained into lines by
 * a LineReader on its own thread, and talks to it over HTTP through libcurl, either one request at
 * a time or as a long-lived GET /events stream read on a background thread. Daemon builds the
 * child's environment from this process's own, strips the daemon's inputs, then applies the test's
 * overrides. wait_exit reaps the child once, caches its status, and then waits for both readers to
 * see their pipes close. Small helpers wait on a pid through a pidfd, probe loopback ports and
 * pull key=value fields out of log lines.
 */
#include "harness.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

extern char** environ;

namespace e2e {

// The thread starts in the initializer list. thread_ is declared after mu_, cv_, lines_, partial_
// and closed_, so all of them exist before run touches them.
LineReader::LineReader(int fd) : thread_([this, fd] { run(fd); }) {}

LineReader::~LineReader() {
  // This blocks until run sees end of file, which happens only once every process holding the
  // pipe's write end has closed it.
  if (thread_.joinable()) thread_.join();
}

void LineReader::run(int fd) {
  char buf[4096];
  for (;;) {
    // A read interrupted by a signal is retried. Zero (end of file) or any other error ends the
    // loop.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard l(mu_);
    partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    // Only complete lines are moved out. For example, "ab\ncd" yields the line "ab" and keeps "cd"
    // until more bytes arrive or the pipe closes.
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard l(mu_);
  // Text left without a trailing newline still becomes the last line.
  if (!partial_.empty()) lines_.push_back(partial_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<std::string> LineReader::wait_for(std::string_view needle, std::chrono::seconds patience) {
  std::unique_lock l(mu_);
  std::optional<std::string> found;
  // The predicate rescans every line on each wake, so a line read before this call matches too,
  // and the first matching line is the one returned. The result is nullopt on timeout or when the
  // pipe closed without a match.
  cv_.wait_for(l, patience, [&] {
    for (const auto& line : lines_) {
      if (line.find(needle) != std::string::npos) {
        found = line;
        return true;
      }
    }
    return closed_;
  });
  return found;
}

std::vector<std::string> LineReader::lines() const {
  std::lock_guard l(mu_);
  return lines_;
}

std::string LineReader::all() const {
  std::string out;
  // Each line gets a newline, including a final fragment that had none in the pipe.
  for (const auto& line : lines()) out += line + "\n";
  return out;
}

void LineReader::wait_closed() {
  std::unique_lock l(mu_);
  // Bounded by kPatience. On timeout it returns without any sign, and the caller reads whatever
  // arrived.
  cv_.wait_for(l, kPatience, [&] { return closed_; });
}

Daemon::Daemon(LaunchOptions options) {
  int out[2];
  int err[2];
  // With O_CLOEXEC the parent's pipe ends do not leak into the exec'ed daemon. dup2 in the child
  // gives descriptors 1 and 2 copies without that flag, so those two survive execve.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  // The same string is both argv[0] and the path given to execve.
  std::vector<std::string> argv_text{QUARN_DAEMON_EXE};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::map<std::string, std::string> env;
  // The environment is copied into a map so that each name appears once and later assignments
  // replace earlier ones.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The daemon's own inputs come only from each test.
  for (const char* name : {"PORT", "QUARN_AI_HOME", "QUARN_DAEMON_PARENT_PID", "QUARN_LOG", "QUARN_DAEMON_RESOURCES_DIR",
                           "QUARN_BINARY_HOST_BASE_URL", "QUARN_MOCK_HARDWARE_PROBE", "QUARN_MOCK_DOWNLOAD_STALL_MS",
                           "QUARN_BINARIES_INSTALL_TIMEOUT_SECS"}) {
    env.erase(name);
  }
  // Set after the stripping and before the test's overrides, so a test can still change or remove
  // it.
  env["NO_COLOR"] = "1";
  // A nullopt value removes the variable. For example, {"HOME", nullopt} leaves HOME out entirely.
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  // The char* vectors point into argv_text and env_text, which must stay alive until execve.
  // Everything is built before fork, so the child only calls dup2, the id setters, execve and
  // _exit.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // The groups are dropped and the gid is set before setuid, because after setuid the process
    // can no longer change them. Exit code 126 marks a failed switch of user, and 127 a failed
    // exec.
    if (options.run_as) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(*options.run_as) != 0 || ::setuid(*options.run_as) != 0) ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The readers start only after the parent has closed its write ends. Their end of file then
  // depends only on the child and anything it passed the pipes to.
  out_ = std::make_unique<LineReader>(out[0]);
  err_ = std::make_unique<LineReader>(err[0]);
}

Daemon::~Daemon() {
  // Only a child not yet reaped is killed, so this never signals a pid that was already collected.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait_exit();
  }
  // Resetting the readers joins their threads here. The child is gone by now, so this does not
  // block on a live writer.
  out_.reset();
  err_.reset();
}

void Daemon::signal(int sig) { ::kill(pid_, sig); }

// The child blocks in pause until a signal ends it, which in practice is the SIGKILL sent by end.
Launcher::Launcher() : pid_(::fork()) {
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::pause();
    ::_exit(0);
  }
}

void Launcher::end() {
  // A second call, such as the destructor after an explicit end, does nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int Daemon::wait_exit() {
  // The status is cached, so repeated calls never call waitpid on a child that was already
  // collected.
  if (status_) return *status_;
  // A daemon that does not end in time is killed: the test fails on its status instead of
  // hanging, and leaves no process behind.
  if (!ended_within(pid_, kPatience)) ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  // A normal exit gives its code, for example 3 for exit(3). A signal gives 128 plus its number,
  // for example 137 for SIGKILL.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // Waiting for both pipes to drain means out().all() and err().all() hold the complete output
  // once this returns.
  out_->wait_closed();
  err_->wait_closed();
  return *status_;
}

bool Daemon::running() {
  if (status_) return false;
  int st = 0;
  // WNOHANG returns 0 while the child still runs. Any result other than the child's own pid counts
  // as running.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // The status is stored so that a later wait_exit returns it without calling waitpid again.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int run_to_exit(LaunchOptions options, std::string* out, std::string* err) {
  // d is destroyed after it has been reaped, so its destructor kills nothing.
  Daemon d(std::move(options));
  int status = d.wait_exit();
  if (out) *out = d.out().all();
  if (err) *err = d.err().all();
  return status;
}

namespace {

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

CURL* make_handle(const Endpoint& at, const std::string& path, bool http2) {
  // A function-local static, so curl_global_init runs once, and C++ makes that first
  // initialization thread-safe.
  static CurlInit init;
  CURL* c = curl_easy_init();
  std::string url;
  // A port takes precedence over a socket path. When there is no port, uds must be set, because it
  // is dereferenced.
  if (at.port) {
    url = "http://127.0.0.1:" + std::to_string(*at.port) + path;
  } else {
    // The host name only fills the URL. The connection itself goes over the Unix socket.
    url = "http://localhost" + path;
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, at.uds->c_str());
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // With prior knowledge, curl speaks HTTP/2 in cleartext from the first byte, without an upgrade
  // step.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  // This keeps proxy settings inherited from the environment from rerouting loopback traffic.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Curl must not use signals for timeouts, because handles are also driven from EventStream's
  // thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  return c;
}

// Returning the full byte count tells curl that everything was taken. Any other value aborts the
// transfer.
size_t append_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Curl calls this once per header line, including the status line and the blank line that ends the
// headers. Neither of those has a colon, so both are skipped. A repeated name keeps its last
// value. For example, "Content-Type: text/plain\r\n" is stored as "content-type" mapped to
// "text/plain".
size_t collect_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*headers)[name] = value;
  }
  return size * n;
}

}  // namespace

Reply request(const Endpoint& at, const RequestSpec& spec) {
  Reply reply;
  CURL* c = make_handle(at, spec.path, spec.http2);
  curl_slist* headers = nullptr;
  for (const auto& h : spec.headers) headers = curl_slist_append(headers, h.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (spec.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (spec.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(spec.body.size()));
    // The size is set before COPYPOSTFIELDS, so curl copies exactly that many bytes, even past an
    // embedded NUL.
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, spec.body.c_str());
  } else if (spec.method != "GET") {
    // Any other verb is sent as a custom method with no body.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  // The whole transfer is limited to kPatience, which is 60 seconds.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(kPatience.count()));
  // When no response arrives, the error code is kept and status stays 0.
  reply.curl_code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &reply.http_version);
  // The header list is freed only after the transfer, because curl reads it during perform.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return reply;
}

namespace {

// Holds pointers into one EventStream's members. It lives on the worker thread's stack for the
// length of the transfer.
struct StreamCtx {
  std::mutex* mu;
  std::condition_variable* cv;
  std::string* body;
  bool* open;
  std::atomic<bool>* stop;
};

size_t stream_body(char* data, size_t size, size_t n, void* user) {
  auto* ctx = static_cast<StreamCtx*>(user);
  std::lock_guard l(*ctx->mu);
  ctx->body->append(data, size * n);
  ctx->cv->notify_all();
  return size * n;
}

size_t stream_header(char* data, size_t size, size_t n, void* user) {
  auto* ctx = static_cast<StreamCtx*>(user);
  // The two bytes "\r\n" end the response headers.
  if (size * n == 2 && data[0] == '\r') {  // the empty line after the headers
    std::lock_guard l(*ctx->mu);
    *ctx->open = true;
    ctx->cv->notify_all();
  }
  return size * n;
}

// A nonzero return aborts the transfer. Curl calls this function periodically even while no data
// arrives, so setting stop_ also ends a stalled stream.
int stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<StreamCtx*>(user)->stop->load() ? 1 : 0;
}

}  // namespace

EventStream::EventStream(const Endpoint& at, bool http2) {
  // at is captured by copy, so the caller's Endpoint may go away once the constructor returns.
  thread_ = std::thread([this, at, http2] {
    StreamCtx ctx{&mu_, &cv_, &body_, &open_, &stop_};
    CURL* c = make_handle(at, "/events", http2);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stream_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, stream_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ctx);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stream_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
    curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    // open_ is set here too, so that wait_open wakes up on a stream that ended early. ended_ tells
    // that case apart from a real open.
    std::lock_guard l(mu_);
    status_ = status;
    open_ = true;
    ended_ = true;
    cv_.notify_all();
  });
}

EventStream::~EventStream() {
  // The join lasts until the next progress callback sees stop_ and aborts the transfer.
  stop_ = true;
  thread_.join();
}

bool EventStream::wait_open() {
  std::unique_lock l(mu_);
  // True only when the headers arrived and the stream has not ended.
  return cv_.wait_for(l, kPatience, [&] { return open_; }) && !ended_;
}

bool EventStream::wait_for(std::string_view needle) {
  std::unique_lock l(mu_);
  // The needle is checked again after the wait, so both a timeout and an ended stream that never
  // carried it give false.
  return cv_.wait_for(l, kPatience, [&] { return body_.find(needle) != std::string::npos || ended_; }) &&
         body_.find(needle) != std::string::npos;
}

bool EventStream::wait_ended() {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, kPatience, [&] { return ended_; });
}

std::string EventStream::body() const {
  std::lock_guard l(mu_);
  return body_;
}

long EventStream::status() const {
  std::lock_guard l(mu_);
  return status_;
}

const char* mock_engine() {
#ifdef QUARN_MOCK_ENGINE
  return QUARN_MOCK_ENGINE;
#else
  return nullptr;
#endif
}

bool ended_within(pid_t pid, std::chrono::milliseconds patience) {
  // pidfd_open is called through syscall. The descriptor becomes readable once the process has
  // ended, whether or not it has been reaped.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // cannot be watched (gone already, or no pidfds): the caller's wait decides
  pollfd p{fd, POLLIN, 0};
  const auto give_up = std::chrono::steady_clock::now() + patience;
  int ready = 0;
  for (;;) {
    // The remaining time is rounded up, so 0.4 ms left becomes 1 ms rather than 0. It is
    // recomputed after each EINTR, so retries never stretch the total past patience.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready >= 0 || errno != EINTR) break;
  }
  ::close(fd);
  // poll returns 1 when the process ended, 0 on timeout and -1 on any other error.
  return ready == 1;
}

// Binding to port 0 lets the kernel pick a free port. The socket is closed again, so anything may
// take that port before the caller binds it.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts_connections(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A successful connect means some listener is bound to that loopback port.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The key must follow a space, so a key that opens the line is not found. With the line "binary
// install failed engine=LlamaCpp error=x" and the key "engine", the search matches " engine=",
// start skips its 8 characters (key length + 2), and the result is "LlamaCpp". A missing key gives
// an empty string.
std::string field(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return {};
  size_t start = at + key.size() + 2;
  size_t end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace e2e
