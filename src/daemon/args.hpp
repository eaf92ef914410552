#pragma once
// The command line of quarn-daemon: long options only, with environment fallbacks that are
// parsed exactly like the option's own value.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarn_daemon {

inline constexpr uint16_t kDefaultPort = 5415;

struct Args {
  uint16_t port = kDefaultPort;
  std::optional<std::filesystem::path> home;
  std::string bind = "127.0.0.1";
  std::optional<std::filesystem::path> uds;
  bool foreground = false;
  std::optional<std::string> parent_pid;
  bool install_service = false;
  bool uninstall_service = false;
  bool run_service = false;
};

// How parsing ended without arguments to run with: the help (status 0, standard output) or
// a usage error (status 2, standard error).
struct ArgsExit {
  int status = 2;
  std::string text;
};

// Raw environment values; a variable set to the empty text counts as set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// `argv` includes the program name.
std::expected<Args, ArgsExit> parse_args(const std::vector<std::string>& argv, const EnvLookup& env);

}  // namespace quarn_daemon
