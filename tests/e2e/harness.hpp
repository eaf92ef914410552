#pragma once
// Starting the daemon executable with a temporary home, reading its output, and talking to
// it with libcurl over TCP or its Unix socket, HTTP/1.1 or HTTP/2 with prior knowledge.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

#include "support/temp_dir.hpp"

namespace e2e {

// Generous upper bounds so a broken daemon fails the test instead of hanging it; no test
// depends on how fast anything happens.
inline constexpr std::chrono::seconds kPatience{60};

using TempDir = quarn_test_support::TempDir;

struct LaunchOptions {
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;  // nullopt removes the variable
  std::optional<uid_t> run_as;
};

// Reads one pipe into lines on its own thread.
class LineReader {
 public:
  explicit LineReader(int fd);
  ~LineReader();
  // Waits until a line containing `needle` has been read, or the pipe closed.
  std::optional<std::string> wait_for(std::string_view needle, std::chrono::seconds patience = kPatience);
  std::vector<std::string> lines() const;
  std::string all() const;
  void wait_closed();

 private:
  void run(int fd);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool closed_ = false;
  std::thread thread_;
};

class Daemon {
 public:
  explicit Daemon(LaunchOptions options);
  ~Daemon();  // kills the process if it is still running

  pid_t pid() const { return pid_; }
  LineReader& out() { return *out_; }
  LineReader& err() { return *err_; }
  void signal(int sig);
  // The exit status (or 128 + signal), waiting for the process to end.
  int wait_exit();
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::unique_ptr<LineReader> out_;
  std::unique_ptr<LineReader> err_;
};

// A stand-in for the launcher the daemon watches: a child that waits until `end` (or the
// object going away) kills it and reaps it, so that it is really gone (a zombie still answers
// signal 0).
class Launcher {
 public:
  Launcher();
  ~Launcher() { end(); }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  pid_t pid() const { return pid_; }
  void end();

 private:
  pid_t pid_ = -1;
};

// Runs the daemon to its end with these arguments and gives its exit status.
int run_to_exit(LaunchOptions options, std::string* out = nullptr, std::string* err = nullptr);

struct Endpoint {
  std::optional<uint16_t> port;              // TCP on 127.0.0.1
  std::optional<std::filesystem::path> uds;  // or the Unix socket
};

struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  long http_version = 0;                       // CURL_HTTP_VERSION_1_1 or _2_0
  int curl_code = 0;
};

struct RequestSpec {
  std::string method = "GET";
  std::string path = "/";
  std::string body;
  std::vector<std::string> headers;
  bool http2 = false;
};

Reply request(const Endpoint& at, const RequestSpec& spec);

// GET /events on its own thread; frames are collected as they arrive.
class EventStream {
 public:
  EventStream(const Endpoint& at, bool http2);
  ~EventStream();
  // Waits for the response headers.
  bool wait_open();
  // Waits until the collected body contains `needle`.
  bool wait_for(std::string_view needle);
  // Waits until the server ended the stream.
  bool wait_ended();
  std::string body() const;
  long status() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string body_;
  long status_ = 0;
  bool open_ = false;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The mock engine executable of this build, or nullptr when it is not built.
const char* mock_engine();

// Whether the child `pid` ends within `patience` (it is left for the caller to reap).
bool ended_within(pid_t pid, std::chrono::milliseconds patience = kPatience);

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_port();
// Whether something accepts connections on 127.0.0.1 at this port.
bool accepts_connections(uint16_t port);

// The value of `key` in a log line ("key=value ..."), up to the next space.
std::string field(const std::string& line, const std::string& key);

}  // namespace e2e
