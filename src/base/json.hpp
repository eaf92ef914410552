#pragma once
// Strict JSON reading. The parser keeps every member of an object in order, duplicates
// included, with positions, so the typed readers built on it can refuse a declared key
// given twice and say where; untyped values (extras) keep the last of duplicate keys.
// Numbers keep whether they were written as integers, so 5412.0 is not a port.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarn_base::json {

struct Position {
  size_t line = 1;
  size_t column = 0;
};

struct Error {
  std::string text;
  Position pos;
  // "{text} at line {line} column {column}"
  std::string message() const;
};

struct Member;

struct Value {
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;     // Kind::Integer (negative numbers)
  uint64_t unsigned_ = 0;  // Kind::Unsigned (non-negative numbers)
  double number = 0;       // Kind::Float
  std::string text;        // Kind::String: the decoded string; numbers: the literal as written
  std::vector<Value> items;
  std::vector<Member> members;
  Position pos;  // where the value starts
  Position end;  // just past the value (objects: the closing brace)

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  // The last member with this key, or nullptr.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Position key_pos;
  Value value;
};

// Parses one JSON document (RFC 8259, UTF-8 only, nesting at most `max_depth` deep);
// anything but white space after it is an error.
std::expected<Value, Error> parse(std::string_view text, size_t max_depth = 128);

// The untyped forms: objects with byte-sorted keys, or in reading order. Duplicate keys
// keep the last value.
nlohmann::json to_untyped(const Value& v);
nlohmann::ordered_json to_ordered(const Value& v);

// How a value is named in type errors: `string "x"`, `integer `5``, `floating point `5.0``,
// `map`, `sequence`, `null`, `boolean `true``.
std::string describe(const Value& v);

Error invalid_type(const Value& v, std::string_view expected);

// Reading a JSON object as a record with declared keys: a declared key given twice is an
// error; undeclared keys are left to the caller.
class ObjectReader {
 public:
  static std::expected<ObjectReader, Error> open(const Value& v, std::string_view expecting,
                                                 std::initializer_list<std::string_view> declared);

  // The member's value, or nullptr when missing. A null value is returned as such.
  const Value* get(std::string_view key) const;
  // As `get`, but a null value counts as missing.
  const Value* get_present(std::string_view key) const;
  Error missing(std::string_view key) const;

  std::expected<std::optional<std::string>, Error> optional_string(std::string_view key) const;
  std::expected<std::optional<int64_t>, Error> optional_i64(std::string_view key) const;
  std::expected<std::optional<uint64_t>, Error> optional_u64(std::string_view key) const;
  std::expected<std::optional<bool>, Error> optional_bool(std::string_view key) const;
  // One of `variants`, exactly; other texts are "unknown variant" errors.
  std::expected<std::optional<std::string>, Error> optional_variant(std::string_view key,
                                                                    std::span<const std::string_view> variants) const;

  // The members whose keys were not declared, in reading order.
  std::vector<const Member*> undeclared() const;

 private:
  const Value* obj_ = nullptr;
  std::vector<std::string_view> declared_;
};

// Type checks for single values.
std::expected<std::string, Error> as_string(const Value& v);
std::expected<int64_t, Error> as_i64(const Value& v);
std::expected<uint64_t, Error> as_u64(const Value& v);
std::expected<bool, Error> as_bool(const Value& v);
std::expected<std::string, Error> as_variant(const Value& v, std::span<const std::string_view> variants);

}  // namespace quarn_base::json
