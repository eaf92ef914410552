/*
 * Pins the JSON layer's exact error texts and positions, the value kinds the parser builds, its
 * nesting limit, the integer conversions, and how ObjectReader treats declared, repeated, null and
 * missing fields. Every message ends in a 1-based line and a column counted in characters. Any
 * change to a text or a position therefore breaks an exact string comparison here.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace {

namespace json = quarn_base::json;

TEST(JsonParse, BadDocumentsNameTheProblemAndWhere) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"nul1", "expected value at line 1 column 4"},
      {"'a'", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 14"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // an encoded surrogate
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // no byte order mark
      // Lines count from 1, columns count characters (not bytes) from 1.
      {"{\n  \"a\": tru\n}", "expected value at line 2 column 11"},
      {"[\"\xc3\xa9\", x]", "expected value at line 1 column 7"},
      {"{\r\n\"a\":1,\r\n}", "trailing comma at line 3 column 1"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().message(), c.want) << c.doc;
  }
}

TEST(JsonParse, GoodDocuments) {
  auto v = json::parse(" {\"a\": [1, -2, 3.5, \"x\\n\\u00e9\\uD83D\\uDE00\\/\", true, false, null, {}, []]} \n");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const auto* a = v->find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items.size(), 9u);
  // A non-negative integer gets kind Unsigned and a negative one Integer.
  EXPECT_EQ(a->items[0].kind, json::Value::Kind::Unsigned);
  EXPECT_EQ(a->items[1].kind, json::Value::Kind::Integer);
  EXPECT_EQ(a->items[1].integer, -2);
  EXPECT_EQ(a->items[2].kind, json::Value::Kind::Float);
  EXPECT_EQ(a->items[3].text, "x\n\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_TRUE(a->items[4].boolean);
  EXPECT_TRUE(a->items[6].is_null());
  EXPECT_TRUE(a->items[7].is_object());
  EXPECT_EQ(a->items[8].kind, json::Value::Kind::Array);
}

TEST(JsonParse, DepthLimit) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // 128 nested lists parse; the 129th opening bracket fails at its own column.
  EXPECT_TRUE(json::parse(nested(128)).has_value());
  auto deep = json::parse(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 129");
  // With a limit of 1, an object may not hold another object.
  EXPECT_FALSE(json::parse("{\"a\":{\"b\":1}}", 1).has_value());
  EXPECT_TRUE(json::parse("{\"a\":1}", 1).has_value());
  // Deep input well beyond the limit fails cleanly rather than exhausting the stack.
  EXPECT_FALSE(json::parse(std::string(100000, '[')).has_value());
}

TEST(JsonNumbers, IntegersStayIntegers) {
  struct Case {
    std::string doc;
    std::string want;  // the i64 read, or the error text
  };
  // A fraction or exponent makes a number floating point even when its value is whole. One past
  // the i64 maximum still parses as an unsigned integer and is refused as an invalid value, while
  // one below the minimum becomes floating point. Conversion errors point at the value's last
  // character.
  const std::vector<Case> cases = {
      {"5412", "5412"},
      {"-1", "-1"},
      {"0", "0"},
      {"-0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"5412.0", "invalid type: floating point `5412.0`, expected i64 at line 1 column 6"},
      {"5.412e3", "invalid type: floating point `5.412e3`, expected i64 at line 1 column 7"},
      {"1E2", "invalid type: floating point `1E2`, expected i64 at line 1 column 3"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809",
       "invalid type: floating point `-9223372036854775809`, expected i64 at line 1 column 20"},
      {"\"5412\"", "invalid type: string \"5412\", expected i64 at line 1 column 6"},
      {"null", "invalid type: null, expected i64 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected i64 at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected i64 at line 1 column 3"},
      {"{}", "invalid type: map, expected i64 at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.doc);
    ASSERT_TRUE(v.has_value()) << c.doc;
    auto n = json::as_i64(*v);
    EXPECT_EQ(n ? std::to_string(*n) : n.error().message(), c.want) << c.doc;
  }
  // A negative integer is refused rather than wrapped, and the full u64 range is accepted.
  auto neg = json::as_u64(*json::parse("-1"));
  ASSERT_FALSE(neg.has_value());
  EXPECT_EQ(neg.error().message(), "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(json::as_u64(*json::parse("18446744073709551615")).value(), 18446744073709551615ull);
}

TEST(JsonObjectReader, DeclaredKeyGivenTwiceIsRefused) {
  auto v = json::parse("{\"a\":1,\"b\":2,\"a\":3}");
  ASSERT_TRUE(v.has_value());
  // Column 14 is the opening quote of the second "a".
  auto r = json::ObjectReader::open(*v, "struct X", {"a"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "duplicate field `a` at line 1 column 14");

  // The same key on a later line: the position is that of the second key.
  auto v2 = json::parse("{\n  \"port\": 1,\n  \"port\": 2\n}");
  auto r2 = json::ObjectReader::open(*v2, "struct X", {"port"});
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "duplicate field `port` at line 3 column 3");
}

TEST(JsonObjectReader, UndeclaredDuplicateIsAllowedAndTheLastWins) {
  auto v = json::parse("{\"b\":1,\"a\":{\"d\":1,\"c\":2},\"b\":3}");
  ASSERT_TRUE(v.has_value());
  auto r = json::ObjectReader::open(*v, "struct X", {"a"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->undeclared().size(), 2u);
  // to_untyped sorts keys at every level and to_ordered keeps first-seen order; both, like find,
  // keep the last b.
  EXPECT_EQ(json::to_untyped(*v).dump(), "{\"a\":{\"c\":2,\"d\":1},\"b\":3}");
  EXPECT_EQ(json::to_ordered(*v).dump(), "{\"b\":3,\"a\":{\"d\":1,\"c\":2}}");
  EXPECT_EQ(json::as_i64(*v->find("b")).value(), 3);
}

TEST(JsonObjectReader, FieldsTypesAndMissing) {
  auto v = json::parse("{\"s\":\"x\",\"n\":null,\"b\":true,\"e\":\"MLX\",\"i\":2.5}");
  ASSERT_TRUE(v.has_value());
  auto r = json::ObjectReader::open(*v, "struct X", {"s", "n", "b", "e", "i"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->optional_string("s").value(), "x");
  EXPECT_EQ(r->optional_string("n").value(), std::nullopt);        // null is absent
  EXPECT_EQ(r->optional_string("missing").value(), std::nullopt);
  // get sees a null field, while get_present treats it as absent.
  EXPECT_NE(r->get("n"), nullptr);
  EXPECT_EQ(r->get_present("n"), nullptr);
  EXPECT_EQ(r->optional_bool("b").value(), true);
  EXPECT_EQ(r->optional_bool("s").error().message(), "invalid type: string \"x\", expected a boolean at line 1 column 8");
  EXPECT_EQ(r->optional_i64("i").error().message(),
            "invalid type: floating point `2.5`, expected i64 at line 1 column 44");
  static constexpr std::array<std::string_view, 2> engines{"llama-cpp", "mlx"};
  // Variant names match by exact case.
  EXPECT_EQ(r->optional_variant("e", engines).error().message(),
            "unknown variant `MLX`, expected one of `llama-cpp` or `mlx` at line 1 column 36");
  // A missing field is reported at the object's closing brace.
  EXPECT_EQ(r->missing("t").message(), "missing field `t` at line 1 column 45");

  auto not_object = json::ObjectReader::open(*json::parse("[]"), "struct X", {});
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().message(), "invalid type: sequence, expected struct X at line 1 column 2");
}

}  // namespace
