/*
 * Checks how BinaryStatus turns into JSON. A table of whole statuses is compared with the exact
 * dump() text, and then each BinaryTier is checked for the string it puts under the "tier" key.
 */
#include <gtest/gtest.h>

#include "daemon/services.hpp"

namespace {

using quarn_daemon::BinaryStatus;
using quarn_daemon::BinaryTier;

// Comparing the whole dump() string fixes the key order as well as the values. The five keys
// always appear, absent optionals print as null, and lastError is appended last only when set, as
// the third case shows.
TEST(BinaryStatusAnswer, KeysInOrderAbsentValuesNullAndLastErrorOnlyWhenSet) {
  struct Case {
    const char* name;
    BinaryStatus status;
    std::string json;
  };
  // Statuses are built positionally as resolved, tier, path, pinnedVersion, installedVersion,
  // lastError. The second case shows this: its fourth value lands in pinnedVersion.
  const Case cases[] = {
      {"nothing found, nothing pinned",
       {},
       R"({"resolved":false,"tier":null,"path":null,"pinnedVersion":null,"installedVersion":null})"},
      {"nothing found, pinned",
       {false, std::nullopt, std::nullopt, "b4321", std::nullopt, std::nullopt},
       R"({"resolved":false,"tier":null,"path":null,"pinnedVersion":"b4321","installedVersion":null})"},
      {"versioned install after a failed one",
       {true, BinaryTier::VersionedInstall, "/h/llama_binaries/b4321/metal/llama-server", "b4321", "b4321",
        "install failed: io: disk full"},
       R"({"resolved":true,"tier":"versioned","path":"/h/llama_binaries/b4321/metal/llama-server",)"
       R"("pinnedVersion":"b4321","installedVersion":"b4321","lastError":"install failed: io: disk full"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.to_json().dump(), c.json);
  }
}

TEST(BinaryStatusAnswer, EachTierHasItsText) {
  const std::pair<BinaryTier, std::string_view> tiers[] = {
      {BinaryTier::UserPreference, "user-preference"}, {BinaryTier::VersionedInstall, "versioned"},
      {BinaryTier::Embedded, "embedded"},              {BinaryTier::LegacyMigration, "legacy-flat"},
      {BinaryTier::SystemPath, "system-path"},
  };
  for (const auto& [tier, text] : tiers) {
    // Only resolved and tier are set and everything else keeps its default, so each pass tests
    // just the tier text.
    BinaryStatus s;
    s.resolved = true;
    s.tier = tier;
    EXPECT_EQ(s.to_json()["tier"], text);
  }
}

}  // namespace
