#include "base/white_space.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(TrimWhiteSpace, UnicodeSetAndMalformedBytes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"  \t\r\n\v\f", ""},
      {" a b ", "a b"},
      {"\u00a0x\u0085", "x"},
      {"\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
      // Look-alikes that are not white space stay.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      {"\u180ex", "\u180ex"},
      // A truncated or malformed sequence is not white space, and stops the trim.
      {"x\xC2", "x\xC2"},
      {"\xC2 x", "\xC2 x"},
      {"x \xE2\x80", "x \xE2\x80"},
      {"\xE2\x80 ", "\xE2\x80"},
      // A continuation byte before a real space sequence does not hide it.
      {"\x80\u3000", "\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quarn_base::trim_white_space(c.text), c.expected) << testing::PrintToString(c.text);
  }
}

}  // namespace
