#include <gtest/gtest.h>

#include <string>

#include "binaries/cancel.hpp"
#include "binaries/fsutil.hpp"

namespace quarn_binaries {
namespace {

TEST(CancelFlag, CopiesShareOneRecord) {
  CancelFlag a;
  CancelFlag b = a;
  EXPECT_TRUE(a.check().has_value());
  b.enter_blocking();
  EXPECT_EQ(a.active_blocking(), 1u);
  { BlockingScope scope(a); }
  EXPECT_EQ(b.active_blocking(), 0u);
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(a.check().has_value());
  EXPECT_FALSE(CancelFlag().is_cancelled());
}

TEST(PlainComponent, Table) {
  struct Case {
    std::string name;
    bool plain;
  };
  const Case cases[] = {
      {"b1234", true},         {"llama-server", true}, {".hidden", true}, {"...", true},
      {"", false},             {".", false},           {"..", false},     {"a/b", false},
      {"a\\b", false},         {"c:", false},          {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_component(c.name), c.plain) << c.name;
}

}  // namespace
}  // namespace quarn_binaries
