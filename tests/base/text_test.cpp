/*
 * Table tests for the quarn_base text, environment and file helpers. They cover UTF-8 validation,
 * debug-style quoting, strict decimal checks and parsing, and environment reads that treat invalid
 * UTF-8 as unset. They also cover atomic file replacement with an error naming the failed step,
 * and how read_file handles invalid text, directories, FIFOs and missing files. File tests work
 * inside a TempDir, and environment values are set through an EnvGuard.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quarn_base;

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // Valid means well-formed: shortest encoding, no surrogates, nothing above U+10FFFF, and no
  // cut-off sequence. The last row puts a broken sequence after valid text, so the scan must reach
  // past the start.
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x80\x94", true},          // em dash
      {"\xf0\x9f\x98\x80", true},      // U+1F600
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {std::string("a\0b", 3), true},  // NUL is a valid code point
      {"\xff", false},
      {"\x80", false},                 // lone continuation byte
      {"\xc3", false},                 // truncated
      {"\xe2\x80", false},             // truncated
      {"\xc0\xaf", false},             // overlong '/'
      {"\xe0\x80\xaf", false},         // overlong
      {"\xed\xa0\x80", false},         // U+D800, a surrogate
      {"\xed\xbf\xbf", false},         // U+DFFF
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},  // five-byte form
      {"ok\xc3(", false},
  };
  // debug_quote keeps invalid bytes readable in the failure message.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << debug_quote(c.bytes);
}

TEST(DebugQuote, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"/tmp/x y", "\"/tmp/x y\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},        // a C1 control character
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},  // printable text stays as it is
      {"a\xff" "b", "\"a\\u{fffd}b\""},
      {"\xed\xa0\x80", "\"\\u{fffd}\\u{fffd}\\u{fffd}\""},
      {"'single'", "\"'single'\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(debug_quote(in), want);
  std::string s = "v";
  // debug_optional takes a pointer: non-null prints Some around the quoted value, and null prints
  // None. This matches the optional_text field form in the log lines.
  EXPECT_EQ(debug_optional(&s), "Some(\"v\")");
  EXPECT_EQ(debug_optional(nullptr), "None");
}

TEST(IsAsciiDecimal, OneOrMoreDigitsOnly) {
  // Only the characters are checked, so a value past 64 bits still passes, while signs, spaces, an
  // exponent and non-ASCII bytes fail.
  for (const char* yes : {"0", "007", "18446744073709551616"}) EXPECT_TRUE(is_ascii_decimal(yes)) << yes;
  for (const char* no : {"", "+1", "-1", " 5", "5 ", "1e3", "\xd9\xa1"}) EXPECT_FALSE(is_ascii_decimal(no)) << no;
}

TEST(ParseU64Decimal, DigitsWithOnePlusWithin64Bits) {
  // Unlike is_ascii_decimal, one leading plus is allowed. A lone or doubled plus fails, as does
  // UINT64_MAX + 1.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},           {"+5", 5},          {"007", 7},          {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt}, {"-1", std::nullopt},
      {" 5", std::nullopt}, {"5 ", std::nullopt}, {"1e3", std::nullopt}, {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64_decimal(c.text), c.value) << c.text;
}

TEST(Env, InvalidUtf8CountsAsUnset) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> raw, text, nonempty;
  };
  // Columns: env_raw returns the bytes as stored, env_text also drops values that aren't valid
  // UTF-8, and env_nonempty further drops the empty string.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", "", "", std::nullopt},
      {"v", "v", "v", "v"},
      {"\xff", "\xff", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    quarn_test_support::EnvGuard env;
    // A nullopt value leaves the variable unset, giving nullopt from all three readers.
    env.set("QUARN_TEST_ENV_VALUE", c.value);
    EXPECT_EQ(env_raw("QUARN_TEST_ENV_VALUE"), c.raw);
    EXPECT_EQ(env_text("QUARN_TEST_ENV_VALUE"), c.text);
    EXPECT_EQ(env_nonempty("QUARN_TEST_ENV_VALUE"), c.nonempty);
  }
}

TEST(WriteAtomically, ReplacesTargetAndLeavesNoTemporary) {
  quarn_test_support::TempDir dir;
  auto target = dir.path() / "f.json";
  auto temp = dir.path() / ".f.json.tmp";
  quarn_test_support::write_text(target, "old");
  ASSERT_TRUE(write_atomically(target, temp, "new", true).has_value());
  EXPECT_EQ(quarn_test_support::read_text(target), "new");
  // On success the temporary has been renamed over the target, so no file remains at its path.
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(WriteAtomically, ReportsTheFailingStepAndKeepsTheOldFile) {
  quarn_test_support::TempDir dir;
  auto target = dir.path() / "f.json";
  quarn_test_support::write_text(target, "old");

  // The temporary file cannot be created in a directory that does not exist.
  auto r = write_atomically(target, dir.path() / "missing" / "t", "new");
  ASSERT_FALSE(r.has_value());
  // The error names the step that failed, the path that step worked on, and the system error.
  EXPECT_EQ(r.error().step, AtomicStep::WriteTemp);
  EXPECT_EQ(r.error().path, dir.path() / "missing" / "t");
  EXPECT_EQ(r.error().error.message(), "No such file or directory");
  // The failure comes before any rename, so the target keeps its old contents.
  EXPECT_EQ(quarn_test_support::read_text(target), "old");

  // A non-empty directory in place of the target refuses the rename.
  auto blocked = dir.path() / "blocked";
  std::filesystem::create_directories(blocked / "inside");
  // Here the temporary is written, but the rename onto a non-empty directory fails. The reported
  // path is then the target, not the temporary.
  auto r2 = write_atomically(blocked, dir.path() / "t2", "new");
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().step, AtomicStep::Rename);
  EXPECT_EQ(r2.error().path, blocked);
  EXPECT_EQ(r2.error().error.message(), "Is a directory");
}

TEST(ReadFile, Utf8RequirementDirectoriesAndFifos) {
  quarn_test_support::TempDir dir;
  quarn_test_support::write_text(dir.path() / "bad", "a\xff");
  // By default the bytes come back unchecked; passing true requires valid UTF-8.
  EXPECT_EQ(read_file(dir.path() / "bad").value(), "a\xff");
  auto strict = read_file(dir.path() / "bad", true);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), "stream did not contain valid UTF-8");
  auto d = read_file(dir.path());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "Is a directory");
  // A FIFO with no writer would block a plain open for good.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // read_file must notice the FIFO and fail at once rather than wait on it.
  auto fifo = read_file(dir.path() / "fifo");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().message(), "not a regular file");
  auto missing = read_file(dir.path() / "none");
  ASSERT_FALSE(missing.has_value());
  // not_found separates a missing file from other errors.
  EXPECT_TRUE(missing.error().not_found());
}

}  // namespace
