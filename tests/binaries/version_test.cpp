/*
 * Checks how Version reads an optional build number from its text and how Versions order: texts
 * with no valid number come first, sorted by text, and then the rest by numeric value.
 */
#include "binaries/version.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quarn_binaries {
namespace {

TEST(Version, BuildNumbers) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> number;
  };
  // Accepted forms allow surrounding whitespace, an optional lowercase "b", a single "+" and
  // leading zeros. Any other character or sign, or a value above the largest uint64, gives no
  // number.
  const Case cases[] = {
      {"b7890", 7890},
      {"7890", 7890},
      {"  b12\t", 12},
      {"b012", 12},
      {"b+5", 5},
      {"+5", 5},
      {"b18446744073709551615", 18446744073709551615ull},
      {"b18446744073709551616", std::nullopt},  // overflow
      {"b", std::nullopt},
      {"", std::nullopt},
      {"b+", std::nullopt},
      {"b-1", std::nullopt},
      {"-", std::nullopt},
      {"bb1", std::nullopt},
      {"b1x", std::nullopt},
      {"b++1", std::nullopt},
      {"dev", std::nullopt},
      {"B12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Version(c.text).build_number(), c.number) << c.text;
}

TEST(Version, OrderPutsNamesWithoutBuildNumbersFirstAndComparesNumbersNotTexts) {
  std::vector<Version> versions{Version("b10"), Version("b9"), Version("zeta"), Version("b010"), Version("dev")};
  std::stable_sort(versions.begin(), versions.end());
  std::vector<std::string> texts;
  for (const auto& v : versions) texts.push_back(v.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"dev", "zeta", "b9", "b10", "b010"}));
  EXPECT_EQ(Version("b12"), Version("b012"));
  EXPECT_LT(Version("b9"), Version("b10"));
  // Twenty nines overflow, so this text has no number and sorts before "b0".
  EXPECT_LT(Version("b99999999999999999999"), Version("b0"));
}

}  // namespace
}  // namespace quarn_binaries
