/*
 * Tests the daemon.json record. Covered are how write lays out each transport's fields and cleans
 * up its temporary file, which texts parse accepts, when remove_if_owned deletes the file, and how
 * write_state_file_uds fills and logs a record for the running process. Most cases work in a fresh
 * TempHome and check the result by reading the file back from disk.
 */
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "daemon/state_file.hpp"
#include "daemon_test_util.hpp"

namespace {

namespace sf = quarn_daemon::state_file;

// value() throws on a failed read, so a missing file fails the test at once instead of being
// compared as empty text.
std::string slurp(const std::filesystem::path& p) { return quarn_base::read_file(p).value(); }

TEST(StateFile, WritesEachTransportsKeysInOrderWithoutFinalNewline) {
  daemon_test::TempHome tmp;
  auto home = tmp.path() / "missing" / "parents";  // created on the way
  // Fields go positionally as port, socket path, bind, pid, version, startedAtMs. A TCP record has
  // no socket path, so socketPath is left out of the output rather than written as null.
  sf::DaemonStateFile tcp{5415, std::nullopt, "127.0.0.1", 4242, "0.1.0", 1700000000123};
  auto path = sf::write(home, tcp);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, home / "daemon.json");
  EXPECT_EQ(slurp(*path),
            "{\n  \"port\": 5415,\n  \"bind\": \"127.0.0.1\",\n  \"pid\": 4242,\n  \"version\": \"0.1.0\",\n"
            "  \"startedAtMs\": 1700000000123\n}");
  // The temporary name carries the pid, giving .daemon.json.4242.tmp here, and it must be gone
  // after a successful write.
  EXPECT_FALSE(std::filesystem::exists(home / ".daemon.json.4242.tmp"));

  // The socket path holds a quote, a backslash and the invalid byte 0xff. The first two are
  // escaped, and the byte becomes U+FFFD, which is EF BF BD in UTF-8. Reading back gives the
  // replaced text, not the original byte.
  sf::DaemonStateFile uds{std::nullopt, std::string("/tmp/a\"b\\c\xff.sock"), std::nullopt, 7, "0.1.0", 1};
  ASSERT_TRUE(sf::write(home, uds));
  EXPECT_EQ(slurp(home / "daemon.json"),
            "{\n  \"socketPath\": \"/tmp/a\\\"b\\\\c\xEF\xBF\xBD.sock\",\n  \"pid\": 7,\n  \"version\": \"0.1.0\",\n"
            "  \"startedAtMs\": 1\n}");
  auto back = sf::read(home);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->socket_path, "/tmp/a\"b\\c\xEF\xBF\xBD.sock");
}

// A regular file where the home directory should be makes write fail, and the error must carry a
// non-empty message.
TEST(StateFile, WriteFailsWhenHomeIsAFile) {
  daemon_test::TempHome tmp;
  std::ofstream(tmp.path() / "file") << "x";
  auto r = sf::write(tmp.path() / "file", sf::DaemonStateFile{});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
}

// A rename that fails leaves neither the record nor its temporary file behind.
TEST(StateFile, FailedRenameRemovesTheTemporaryFile) {
  daemon_test::TempHome tmp;
  // A non-empty directory named daemon.json makes the final rename fail. That directory must be
  // left exactly as it was.
  std::filesystem::create_directories(tmp.path() / "daemon.json" / "occupied");
  sf::DaemonStateFile record{5415, std::nullopt, "127.0.0.1", 4242, "0.1.0", 1};
  auto r = sf::write(tmp.path(), record);
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / ".daemon.json.4242.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "daemon.json" / "occupied"));
}

// parse accepts keys in any order, unknown keys and null optionals, but requires pid, version and
// startedAtMs. It rejects a repeated key, a pid of 4294967296 and a port of 65536 (each one past
// its type's maximum), and anything but white space after the object.
TEST(StateFile, ParseRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"any order, unknown keys, nulls", R"({"version":"0.1.0","x":[1],"pid":3,"port":null,"startedAtMs":9})", true},
      {"pid missing", R"({"version":"0.1.0","startedAtMs":9})", false},
      {"version missing", R"({"pid":3,"startedAtMs":9})", false},
      {"startedAtMs missing", R"({"pid":3,"version":"v"})", false},
      {"key twice", R"({"pid":3,"pid":4,"version":"v","startedAtMs":9})", false},
      {"pid above u32", R"({"pid":4294967296,"version":"v","startedAtMs":9})", false},
      {"port above u16", R"({"port":65536,"pid":3,"version":"v","startedAtMs":9})", false},
      {"trailing white space", "{\"pid\":3,\"version\":\"v\",\"startedAtMs\":9}\n \n", true},
      {"trailing text", R"({"pid":3,"version":"v","startedAtMs":9} x)", false},
      {"not an object", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sf::parse(c.text).has_value(), c.ok);
  }
}

TEST(StateFile, RemoveOnlyWhenOwned) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool removed;
  };
  // Only a readable record whose pid equals me is deleted. Unparseable or non-UTF-8 content is
  // kept and reported as success with false, and an absent file also gives false rather than an
  // error.
  const uint32_t me = 4242;
  const Case cases[] = {
      {"ours", R"({"pid":4242,"version":"0.1.0","startedAtMs":1})", true},
      {"another pid", R"({"pid":4243,"version":"0.1.0","startedAtMs":1})", false},
      {"invalid json", "{nope", false},
      {"invalid utf-8", "{\"pid\":4242,\"version\":\"\xff\",\"startedAtMs\":1}", false},
      {"absent", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own TempHome, so no file carries over between cases.
    daemon_test::TempHome tmp;
    if (c.content) std::ofstream(tmp.path() / "daemon.json") << *c.content;
    auto r = sf::remove_if_owned(tmp.path(), me);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.removed);
    // The file should exist afterwards exactly when there was content and it was not removed.
    EXPECT_EQ(std::filesystem::exists(tmp.path() / "daemon.json"), c.content && !c.removed);
  }
}

TEST(StateFile, UdsRecordNamesThisProcess) {
  daemon_test::TempHome tmp;
  daemon_test::LogCapture logs;
  // Taken before the write, so started_at_ms must not be earlier than it.
  uint64_t before = sf::now_ms();
  ASSERT_TRUE(quarn_daemon::write_state_file_uds(tmp.path(), "/run/q.sock"));
  auto r = sf::read(tmp.path());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->socket_path, "/run/q.sock");
  EXPECT_FALSE((*r)->port);
  EXPECT_FALSE((*r)->bind);
  EXPECT_EQ((*r)->pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ((*r)->version, "0.1.0");
  EXPECT_GE((*r)->started_at_ms, before);
  EXPECT_TRUE(logs.contains("INFO quarn_daemon: wrote daemon state file (WZ-905, uds) path=" +
                            (tmp.path() / "daemon.json").string()));

  // A file used as the home directory makes the write fail. write_state_file_uds then returns
  // false and logs a WARN carrying the error.
  std::ofstream(tmp.path() / "blocker") << "x";
  EXPECT_FALSE(quarn_daemon::write_state_file_uds(tmp.path() / "blocker", "/run/q.sock"));
  EXPECT_TRUE(logs.contains(
      "WARN quarn_daemon: could not write daemon state file (WZ-905) \u2014 launcher discovery has no fallback for uds "
      "error="));
}

}  // namespace
