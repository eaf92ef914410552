/*
 * Turns the daemon's command line and environment into Args, or into an ArgsExit that carries help
 * text or a usage error. parse_args first rewrites argv so that an empty "--name=" value reaches
 * the parser as a separate empty argument, and it refuses any "=value" on a flag. CLI11 then
 * parses into RawArgs. After that, environment fallbacks fill the options that were not given, and
 * each raw text is validated and converted into Args. Every CLI::ParseError, help included,
 * becomes an exit status and text through app.exit.
 */
#include "daemon/args.hpp"

#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/text.hpp"

namespace quarn_daemon {

namespace {

// Accepts one optional leading '+' and then decimal digits only. The bound is checked after each
// digit, so the value never overflows uint32_t: "65536" fails on its last digit, while "+080"
// gives 80.
std::expected<uint16_t, std::string> parse_port(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::unexpected(std::string("number too large to fit in target type"));
  }
  // The loop has already capped the value at 65535, so the narrowing cannot truncate.
  return static_cast<uint16_t>(value);
}

// Option values kept as text, so empty and non-UTF-8 values can still be examined after parsing.
// bind starts with the same default as Args::bind.
struct RawArgs {
  std::string port;
  std::string home;
  std::string bind = "127.0.0.1";
  std::string uds;
  std::string parent_pid;
};

}  // namespace

// Gives Args on success, ArgsExit{0, help} when help was asked for, and ArgsExit{2, message} for
// any usage error.
std::expected<Args, ArgsExit> parse_args(const std::vector<std::string>& argv, const EnvLookup& env) {
  static const std::string kPortDefault = fmt::format("{}", kDefaultPort);

  CLI::App app{"The quarn inference daemon: a localhost control API for local inference engines.", "quarn-daemon"};
  app.set_help_flag("-h,--help", "Print help");
  app.allow_extras(false);
  // With Throw, repeating an option is a parse error instead of one occurrence silently winning.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  RawArgs raw;
  Args args;
  auto* port = app.add_option("--port", raw.port,
                              fmt::format("TCP port to listen on (env PORT, default {}). 0 picks an ephemeral port, so "
                                          "several instances launched in parallel with PORT=0 do not all bind the "
                                          "same fixed port",
                                          kPortDefault))
                   ->option_text("PORT")
                   ->default_str(kPortDefault);
  auto* home = app.add_option("--home", raw.home,
                              "Home directory (env QUARN_AI_HOME); defaults to the standard home directory")
                   ->option_text("HOME");
  app.add_option("--bind", raw.bind,
                 "Address to bind on TCP (default 127.0.0.1): loopback only by default, override for container or "
                 "test set-ups. "
                 "Ignored with --uds")
      ->option_text("BIND")
      ->default_str("127.0.0.1");
  auto* uds = app.add_option("--uds", raw.uds,
                             "Serve the control API on a Unix domain socket at this path. Takes precedence over "
                             "--port/--bind, which remain a debugging path rather than a fallback")
                  ->option_text("UDS");
  app.add_flag("--foreground", args.foreground,
               "Accepted and ignored: the daemon always runs in the foreground (service-manager templates pass it)");
  auto* parent_pid = app.add_option("--parent-pid", raw.parent_pid,
                                    "Opt-in launcher watch (env QUARN_DAEMON_PARENT_PID, so a daemon that does not "
                                    "know the option ignores it): shut down gracefully as soon as this process is "
                                    "gone. Unix only")
                         ->option_text("PARENT_PID");
  app.add_flag("--install-service", args.install_service,
               "Register the Windows service QuarnInferenceDaemon (Windows builds only; fails elsewhere)");
  app.add_flag("--uninstall-service", args.uninstall_service,
               "Remove the Windows service QuarnInferenceDaemon (Windows builds only; fails elsewhere)");
  app.add_flag("--run-service", args.run_service,
               "Run as the Windows service QuarnInferenceDaemon (Windows builds only; fails elsewhere)");
  // Sets the same policy again on every option already added, flags included.
  for (auto* opt : app.get_options()) opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  // The parser reads "--name=" as a missing value; an empty value must reach our own checks
  // (accepted for --parent-pid, refused for paths and the port), so pass it separately.
  static const std::string kEmpty;
  std::vector<std::string> split;
  std::vector<const char*> cargv;
  // split is reserved to its maximum size, so push_back never reallocates it. This matters because
  // cargv holds c_str pointers into its strings, and a reallocation could leave them dangling.
  cargv.reserve(argv.size() + 4);
  split.reserve(argv.size());
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // i > 0 skips the program name, and size > 3 requires at least "--x=". Only a single '=' in
    // the last position qualifies: "--home=" becomes "--home" followed by "", but "--x=a=" is
    // passed through unchanged because find returns the first '=', at position 3.
    if (i > 0 && a.size() > 3 && a.starts_with("--") && a.find('=') == a.size() - 1) {
      split.push_back(a.substr(0, a.size() - 1));
      cargv.push_back(split.back().c_str());
      cargv.push_back(kEmpty.c_str());
    } else {
      cargv.push_back(a.c_str());
    }
  }

  std::ostringstream out;
  std::ostringstream err;
  try {
    // The parser would take "--foreground=false" as a value for the flag; flags take none,
    // so "--install-service=false" must not quietly switch one off.
    static constexpr std::string_view kFlags[] = {"--help", "--foreground", "--install-service",
                                                  "--uninstall-service", "--run-service"};
    // Scans the original argv, not cargv. "--foreground=false" matches here, while "--foregroundx"
    // does not, because the character after the flag name must be '='.
    for (size_t i = 1; i < argv.size(); ++i) {
      for (std::string_view flag : kFlags) {
        const std::string& a = argv[i];
        if (a.size() > flag.size() && a.starts_with(flag) && a[flag.size()] == '=') {
          throw CLI::ArgumentMismatch(fmt::format("unexpected value {} for {} found; no more were expected",
                                                  quarn_base::debug_quote(a.substr(flag.size() + 1)), flag),
                                      CLI::ExitCodes::ArgumentMismatch);
        }
      }
    }
    app.parse(static_cast<int>(cargv.size()), cargv.data());

    // Fallbacks are applied here rather than by the parser, which would skip empty values.
    auto fallback = [&](CLI::Option* opt, std::string& value, const char* var) {
      // A value given on the command line wins. The environment variable is consulted only when
      // the option is absent, and an empty variable still overrides the raw default.
      if (opt->count() != 0) return;
      if (auto v = env(var)) value = *v;
    };
    fallback(home, raw.home, "QUARN_AI_HOME");
    fallback(parent_pid, raw.parent_pid, "QUARN_DAEMON_PARENT_PID");
    bool port_given = port->count() != 0;
    // PORT is read only when --port was not given. Both sources go through parse_port, so
    // "PORT=abc" fails with the same message that "--port abc" would.
    std::optional<std::string> port_env = port_given ? std::nullopt : env("PORT");
    if (port_given || port_env) {
      const std::string& text = port_given ? raw.port : *port_env;
      auto parsed = parse_port(text);
      if (!parsed) {
        throw CLI::ValidationError("--port", fmt::format("invalid value {} for --port <PORT>: {}",
                                                         quarn_base::debug_quote(text), parsed.error()));
      }
      args.port = *parsed;
    }
    // A set but empty QUARN_AI_HOME counts as given, so it yields the missing-value error instead
    // of falling back to the standard home.
    bool home_set = home->count() != 0 || env("QUARN_AI_HOME").has_value();
    if (home_set) {
      if (raw.home.empty()) throw CLI::ValidationError("--home", "a value is required for --home <HOME> but none was supplied");
      args.home = std::filesystem::path(raw.home);
    }
    if (uds->count() != 0) {
      if (raw.uds.empty()) throw CLI::ValidationError("--uds", "a value is required for --uds <UDS> but none was supplied");
      args.uds = std::filesystem::path(raw.uds);
    }
    // Here an empty value is accepted. Only UTF-8 validity is checked, and the text is stored as
    // it is.
    if (parent_pid->count() != 0 || env("QUARN_DAEMON_PARENT_PID").has_value()) {
      if (!quarn_base::is_valid_utf8(raw.parent_pid)) {
        throw CLI::ValidationError("--parent-pid", "invalid UTF-8 was detected in the value of --parent-pid");
      }
      args.parent_pid = raw.parent_pid;
    }
    // The bind address is text, not a path: bytes that are not UTF-8 are a usage error.
    if (!quarn_base::is_valid_utf8(raw.bind)) {
      throw CLI::ValidationError("--bind", "invalid UTF-8 was detected in the value of --bind");
    }
    args.bind = raw.bind;
  } catch (const CLI::ParseError& e) {
    // app.exit writes help to out and errors to err, and returns 0 only for help. Every non-zero
    // CLI11 code is collapsed to status 2.
    int code = app.exit(e, out, err);
    if (code == 0) return std::unexpected(ArgsExit{0, out.str()});
    return std::unexpected(ArgsExit{2, err.str()});
  }
  return args;
}

}  // namespace quarn_daemon
