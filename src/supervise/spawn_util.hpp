#pragma once
// Starting and reaping child processes, the low-level part shared by engines, "ps" and the
// orphan guard's watcher. Children start clean: default signal dispositions, an empty
// signal mask, and only the descriptors named here (everything of ours is close-on-exec).

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <sys/types.h>

namespace quarn_supervise::spawn_util {

struct ChildRequest {
  std::string program;  // looked up on PATH when it has no slash
  std::vector<std::string> argv;  // without the program itself
  std::vector<std::pair<std::string, std::string>> env;  // set on top of our own environment
  int stdin_fd = -1;   // -1: inherited
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool own_process_group = false;
};

std::expected<pid_t, std::error_code> spawn_child(const ChildRequest& request);

// A descriptor that becomes readable when the process ends (Linux: a pidfd). Close-on-exec.
std::expected<int, std::error_code> open_exit_descriptor(pid_t pid);

// Reaps `pid` once it has ended, without blocking the caller; the process is never left
// as a zombie while the executor runs.
void reap_in_background(boost::asio::any_io_executor executor, pid_t pid);

// Runs a program to its end and gives its standard output (standard input and error on
// the null device). A program still writing or running after `limit` is killed and the
// capture fails with ETIME, so a stuck helper never stalls its caller.
boost::asio::awaitable<std::expected<std::string, std::error_code>> run_capture(std::string program,
                                                                               std::vector<std::string> argv,
                                                                               std::chrono::milliseconds limit);

// The null device, opened close-on-exec; -1 on failure.
int open_null_device();

}  // namespace quarn_supervise::spawn_util
