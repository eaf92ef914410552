#include <gtest/gtest.h>

#include <string>

#include "base/utf8_lossy.hpp"

namespace quarn_base {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPrefixOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"@rpath/libggml.dylib", "@rpath/libggml.dylib"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                       // a cut-short sequence is one replacement
      {"\xF0\x9F\x98" "x", r + "x"},
      {"\xE0\x80\x80", r + r + r},           // overlong: the lead starts nothing longer
      {"\xED\xA0\x80", r + r + r},           // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
      {"\xC3\xC3\xA9", r + "\xC3\xA9"},
      {"\x80", r},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace quarn_base
