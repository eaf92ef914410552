/*
 * Tests parse_args, which reads the daemon's command line with environment fallbacks and returns
 * either Args or an ArgsExit carrying an exit status and text. `parse` puts the program name in
 * front of each option list and supplies the environment from a map, so no test reads the real
 * environment. The cases cover defaults, options taking precedence over the environment, boolean
 * flags, usage errors that exit with 2, and help exiting with 0.
 */
#include <map>

#include <gtest/gtest.h>

#include "daemon/args.hpp"

namespace {

using quarn_daemon::parse_args;

quarn_daemon::EnvLookup env_of(std::map<std::string, std::string> vars) {
  // An unset name yields nullopt, which is distinct from a variable set to an empty string. The
  // cases rely on that difference, since an empty PORT or QUARN_AI_HOME is itself an error.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::expected<quarn_daemon::Args, quarn_daemon::ArgsExit> parse(std::vector<std::string> args,
                                                                std::map<std::string, std::string> env = {}) {
  // parse_args expects the program name first, as in argv, and the case lists hold only options.
  args.insert(args.begin(), "quarn-daemon");
  return parse_args(args, env_of(std::move(env)));
}

TEST(Args, Defaults) {
  auto a = parse({});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port, 5415);
  EXPECT_EQ(a->bind, "127.0.0.1");
  EXPECT_FALSE(a->home);
  EXPECT_FALSE(a->uds);
  EXPECT_FALSE(a->foreground);
  EXPECT_FALSE(a->parent_pid);
  EXPECT_FALSE(a->install_service || a->uninstall_service || a->run_service);
}

TEST(Args, ValuesAndEnvironmentFallbacks) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    uint16_t port;
    std::optional<std::string> home;
    std::optional<std::string> parent_pid;
  };
  // "--port=+80" accepts a leading plus. An option wins even over an invalid environment value
  // such as PORT=junk. --home is kept relative as given. The parent pid is taken verbatim,
  // including an empty string and surrounding spaces, whereas PORT from the environment fails on a
  // leading space.
  const Case cases[] = {
      {"port option", {"--port", "0"}, {}, 0, std::nullopt, std::nullopt},
      {"port with equals and sign", {"--port=+80"}, {}, 80, std::nullopt, std::nullopt},
      {"port from env", {}, {{"PORT", "6000"}}, 6000, std::nullopt, std::nullopt},
      {"option beats env", {"--port", "7000"}, {{"PORT", "junk"}}, 7000, std::nullopt, std::nullopt},
      {"home option stays relative", {"--home", "rel/dir"}, {}, 5415, "rel/dir", std::nullopt},
      {"home from env", {}, {{"QUARN_AI_HOME", "/h"}}, 5415, "/h", std::nullopt},
      {"home option beats env", {"--home", "/a"}, {{"QUARN_AI_HOME", ""}}, 5415, "/a", std::nullopt},
      {"parent pid option", {"--parent-pid", "x"}, {}, 5415, std::nullopt, "x"},
      {"parent pid empty", {"--parent-pid="}, {}, 5415, std::nullopt, ""},
      {"parent pid from env", {}, {{"QUARN_DAEMON_PARENT_PID", " 12 "}}, 5415, std::nullopt, " 12 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = parse(c.args, c.env);
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->home ? std::optional<std::string>(a->home->string()) : std::nullopt, c.home);
    EXPECT_EQ(a->parent_pid, c.parent_pid);
  }
}

TEST(Args, FlagsAndTransportOptions) {
  // Every boolean flag given sets its field, and flags not given, like --uninstall-service, stay
  // false.
  auto a = parse({"--uds", "/tmp/q.sock", "--port", "1", "--bind", "localhost", "--foreground", "--install-service",
                  "--run-service"});
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->uds, std::filesystem::path("/tmp/q.sock"));
  EXPECT_EQ(a->bind, "localhost");
  EXPECT_TRUE(a->foreground);
  EXPECT_TRUE(a->install_service);
  EXPECT_FALSE(a->uninstall_service);
  EXPECT_TRUE(a->run_service);
}

TEST(Args, UsageErrorsExitTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  // Only long options are accepted, each at most once. Flags take no value, not even "=false".
  // Values must be valid UTF-8 whether they come from an option or the environment. The port must
  // be an unsigned number up to 65535. --version is rejected like any unknown option.
  const Case cases[] = {
      {"port not numeric", {"--port", "abc"}, {}},
      {"port too large", {"--port", "65536"}, {}},
      {"port negative", {"--port=-1"}, {}},
      {"env port empty", {}, {{"PORT", ""}}},
      {"env port too large", {}, {{"PORT", "70000"}}},
      {"env port with space", {}, {{"PORT", " 80"}}},
      {"empty home", {"--home="}, {}},
      {"empty home from env", {}, {{"QUARN_AI_HOME", ""}}},
      {"empty uds", {"--uds", ""}, {}},
      {"unknown option", {"--verbose"}, {}},
      {"one-letter form", {"-p", "1"}, {}},
      {"positional", {"serve"}, {}},
      {"option twice", {"--port", "1", "--port", "2"}, {}},
      {"flag twice", {"--foreground", "--foreground"}, {}},
      {"flag with a value", {"--foreground=true"}, {}},
      {"service flag switched off by a value", {"--install-service=false"}, {}},
      {"missing value", {"--bind"}, {}},
      {"bind not UTF-8", {"--bind", "\xff"}, {}},
      {"parent pid not UTF-8", {"--parent-pid", "12\xff"}, {}},
      {"env parent pid not UTF-8", {}, {{"QUARN_DAEMON_PARENT_PID", "\xff"}}},
      {"version option", {"--version"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = parse(c.args, c.env);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().status, 2);
    EXPECT_FALSE(a.error().text.empty());
  }
}

TEST(Args, HelpExitsZero) {
  // Help is returned through the error side with status 0, and its text names the program,
  // --parent-pid and QuarnInferenceDaemon.
  auto a = parse({"--help"});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().status, 0);
  EXPECT_NE(a.error().text.find("quarn-daemon"), std::string::npos);
  EXPECT_NE(a.error().text.find("--parent-pid"), std::string::npos);
  EXPECT_NE(a.error().text.find("QuarnInferenceDaemon"), std::string::npos);
}

}  // namespace
