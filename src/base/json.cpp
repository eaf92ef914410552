/*
 * Parses JSON by recursive descent into Value trees, each value carrying the position of its first
 * and last character, and errors carrying line and column. Numbers keep their literal text beside
 * an int64, uint64 or double. The results can be converted to nlohmann json, described for
 * messages, or read as strings, integers, booleans or named variants. ObjectReader wraps an object
 * Value: it refuses a repeated declared key, treats null as absent for optional fields, and lists
 * members that were not declared.
 */
#include "base/json.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/try.hpp"

namespace quarn_base::json {

std::string Error::message() const { return fmt::format("{} at line {} column {}", text, pos.line, pos.column); }

const Value* Value::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  // Searching from the back makes the last of repeated keys win, the same as convert's assignments
  // do.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

namespace {

class Parser {
 public:
  Parser(std::string_view text, size_t max_depth) : s_(text), max_depth_(max_depth) {}

  std::expected<Value, Error> run() {
    skip_ws();
    Value v;
    QUARN_TRY(value(v, 0));
    skip_ws();
    if (i_ < s_.size()) return fail_here("trailing characters");
    return v;
  }

 private:
  std::string_view s_;
  size_t max_depth_;
  size_t i_ = 0;
  Position pos_{1, 0};

  Position here() const { return Position{pos_.line, pos_.column + 1}; }
  std::unexpected<Error> fail_here(std::string text) const { return std::unexpected(Error{std::move(text), here()}); }
  std::unexpected<Error> fail_at(std::string text, Position p) const {
    return std::unexpected(Error{std::move(text), p});
  }

  // Callers check i_ against the size first. A newline starts the next line at column 0; any other
  // byte adds one column.
  void advance() {
    if (s_[i_] == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    ++i_;
  }

  // Only the four JSON whitespace bytes; anything else, such as a form feed, is left for the value
  // parser to refuse.
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) advance();
  }

  std::expected<void, Error> literal(std::string_view word) {
    for (char c : word) {
      // Running out mid-word reports EOF, while a wrong letter reports a bad value, e.g. "nul"
      // against "nulx".
      if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
      if (s_[i_] != c) return fail_here("expected value");
      advance();
    }
    return {};
  }

  // The first character picks the parser; depth is the nesting level of the container holding this
  // value, 0 at the top.
  std::expected<void, Error> value(Value& out, size_t depth) {
    if (i_ >= s_.size()) return fail_here("EOF while parsing a value");
    // Set before parsing so the value's start is recorded even for containers that fail inside.
    out.pos = here();
    char c = s_[i_];
    std::expected<void, Error> r;
    switch (c) {
      case 'n': out.kind = Value::Kind::Null; r = literal("null"); break;
      case 't': out.kind = Value::Kind::Bool; out.boolean = true; r = literal("true"); break;
      case 'f': out.kind = Value::Kind::Bool; out.boolean = false; r = literal("false"); break;
      case '"': out.kind = Value::Kind::String; r = string(out.text); break;
      case '[': r = array(out, depth); break;
      case '{': r = object(out, depth); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          r = number(out);
        } else {
          return fail_here("expected value");
        }
    }
    // end is the last character consumed: for "true" starting at column 1 it is column 4. Type
    // errors point there.
    if (r) out.end = Position{pos_.line, pos_.column};
    return r;
  }

  std::expected<void, Error> number(Value& out) {
    size_t start = i_;
    Position start_pos = here();
    if (s_[i_] == '-') advance();
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    // Errors tell end of input apart from a wrong character, so "-" alone reports EOF and "-x" an
    // invalid number.
    if (!digit()) return fail_here(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
    // A zero integer part may not be followed by digits: "0" and "0.5" pass, "01" fails at the 1.
    if (s_[i_] == '0') {
      advance();
      if (digit()) return fail_here("invalid number");
    } else {
      while (digit()) advance();
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      advance();
      if (!digit()) return fail_here(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
      while (digit()) advance();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      advance();
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) advance();
      if (!digit()) return fail_here(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
      while (digit()) advance();
    }
    std::string_view lit = s_.substr(start, i_ - start);
    out.text = std::string(lit);
    // Only literals with no fraction or exponent try the integer kinds: "-5" becomes Integer,
    // "18446744073709551615" becomes Unsigned, and "18446744073709551616" overflows from_chars and
    // falls through to a double.
    if (!is_float) {
      if (lit.front() == '-') {
        int64_t v;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        if (ec == std::errc() && p == lit.data() + lit.size()) {
          out.kind = Value::Kind::Integer;
          out.integer = v;
          return {};
        }
      } else {
        uint64_t v;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        if (ec == std::errc() && p == lit.data() + lit.size()) {
          out.kind = Value::Kind::Unsigned;
          out.unsigned_ = v;
          return {};
        }
      }
    }
    // Floats, and integers too large for 64 bits, are read as doubles.
    std::string copy(lit);
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(copy.c_str(), &end);
    // Only overflow to infinity fails, at the number's start: "1e400" is an error, while "1e-400"
    // underflows and is kept as the small result.
    if (errno == ERANGE && (d == HUGE_VAL || d == -HUGE_VAL)) return fail_at("number out of range", start_pos);
    out.kind = Value::Kind::Float;
    out.number = d;
    return {};
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits into one value, e.g. "00e9" gives 0xE9.
  std::expected<uint32_t, Error> hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
      int h = hex(s_[i_]);
      if (h < 0) return fail_here("invalid escape");
      v = v * 16 + static_cast<uint32_t>(h);
      advance();
    }
    return v;
  }

  // Encodes a code point in one to four bytes by its range; e.g. 0xE9 becomes 0xC3 0xA9.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Unescaped bytes are copied in runs: run_start marks where the current run began, and the run
  // is appended before each escape and at the closing quote.
  std::expected<void, Error> string(std::string& out) {
    advance();  // opening quote
    size_t run_start = i_;
    auto flush_run = [&] { out.append(s_.substr(run_start, i_ - run_start)); };
    while (true) {
      if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        flush_run();
        advance();
        break;
      }
      // Raw bytes below 0x20 must be written as escapes.
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        flush_run();
        advance();
        if (i_ >= s_.size()) return fail_here("EOF while parsing a string");
        char e = s_[i_];
        advance();
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            auto hi = QUARN_TRY(hex4());
            uint32_t cp = hi;
            // A low surrogate may not come first.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                return fail_here("unexpected end of hex escape");
              }
              advance();
              advance();
              auto lo = QUARN_TRY(hex4());
              if (lo < 0xDC00 || lo > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default: return fail_here("invalid escape");
        }
        // The next run of plain bytes starts just after the escape.
        run_start = i_;
        continue;
      }
      // The lead byte gives the length, 110xxxxx two, 1110xxxx three, 11110xxx four; a stray
      // continuation byte or 0xF8 and above gets length 0 and fails, and the whole sequence must
      // pass is_valid_utf8.
      if (c >= 0x80) {
        // Validate one multi-byte sequence.
        size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i_ + len > s_.size() || !is_valid_utf8(s_.substr(i_, len))) {
          return fail_here("invalid unicode code point");
        }
        // i_ moves past every byte but the column rises once, so one multi-byte character counts
        // as one column.
        for (size_t k = 0; k < len; ++k) {
          ++i_;
        }
        ++pos_.column;
        continue;
      }
      advance();
    }
    return {};
  }

  std::expected<void, Error> array(Value& out, size_t depth) {
    out.kind = Value::Kind::Array;
    // The limit is checked before the bracket is consumed, so the error points at it. With
    // max_depth 1, "[]" parses (0 + 1 is not above 1), but "[[]]" fails at the inner bracket (1 +
    // 1 is).
    if (depth + 1 > max_depth_) return fail_here("recursion limit exceeded");
    advance();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      advance();
      return {};
    }
    while (true) {
      skip_ws();
      Value item;
      if (auto r = value(item, depth + 1); !r) return r;
      out.items.push_back(std::move(item));
      skip_ws();
      // A closing bracket or a comma must follow each item, e.g. "[1 2" fails at the 2.
      if (i_ >= s_.size()) return fail_here("EOF while parsing a list");
      if (s_[i_] == ',') {
        advance();
        skip_ws();
        // "[1,]" is refused; the empty array was handled before the loop.
        if (i_ < s_.size() && s_[i_] == ']') return fail_here("trailing comma");
        continue;
      }
      if (s_[i_] == ']') {
        advance();
        return {};
      }
      return fail_here("expected `,` or `]`");
    }
  }

  std::expected<void, Error> object(Value& out, size_t depth) {
    out.kind = Value::Kind::Object;
    if (depth + 1 > max_depth_) return fail_here("recursion limit exceeded");
    advance();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      advance();
      return {};
    }
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return fail_here("EOF while parsing an object");
      // A closing brace here can only follow a comma, since "{}" was handled before the loop,
      // hence "trailing comma".
      if (s_[i_] != '"') return fail_here(s_[i_] == '}' ? "trailing comma" : "key must be a string");
      Member m;
      m.key_pos = here();
      if (auto r = string(m.key); !r) return r;
      skip_ws();
      if (i_ >= s_.size()) return fail_here("EOF while parsing an object");
      if (s_[i_] != ':') return fail_here("expected `:`");
      advance();
      skip_ws();
      if (auto r = value(m.value, depth + 1); !r) return r;
      // Members stay in source order, repeats included; find and ObjectReader decide how repeats
      // count.
      out.members.push_back(std::move(m));
      skip_ws();
      if (i_ >= s_.size()) return fail_here("EOF while parsing an object");
      if (s_[i_] == ',') {
        advance();
        continue;
      }
      if (s_[i_] == '}') {
        advance();
        return {};
      }
      return fail_here("expected `,` or `}`");
    }
  }
};

// Rebuilds the tree recursively; an object member assigned through operator[] replaces an earlier
// one with the same key.
template <typename J>
J convert(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return J(nullptr);
    case Value::Kind::Bool: return J(v.boolean);
    case Value::Kind::Integer: return J(v.integer);
    case Value::Kind::Unsigned: return J(v.unsigned_);
    case Value::Kind::Float: return J(v.number);
    case Value::Kind::String: return J(v.text);
    case Value::Kind::Array: {
      J a = J::array();
      for (const auto& item : v.items) a.push_back(convert<J>(item));
      return a;
    }
    case Value::Kind::Object: {
      J o = J::object();
      for (const auto& m : v.members) o[m.key] = convert<J>(m.value);
      return o;
    }
  }
  // Reached only for a kind outside the enumerators; gives null.
  return J(nullptr);
}

}  // namespace

std::expected<Value, Error> parse(std::string_view text, size_t max_depth) { return Parser(text, max_depth).run(); }

nlohmann::json to_untyped(const Value& v) { return convert<nlohmann::json>(v); }
nlohmann::ordered_json to_ordered(const Value& v) { return convert<nlohmann::ordered_json>(v); }

// Numbers are described by their literal text, so "1.50" appears as written.
std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case Value::Kind::Integer:
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", v.text);
    case Value::Kind::Float: return fmt::format("floating point `{}`", v.text);
    case Value::Kind::String: return fmt::format("string {}", debug_quote(v.text));
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

// The error points at the last character of the offending value.
Error invalid_type(const Value& v, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe(v), expected), v.end};
}

std::expected<std::string, Error> as_string(const Value& v) {
  if (v.kind != Value::Kind::String) return std::unexpected(invalid_type(v, "a string"));
  return v.text;
}

std::expected<int64_t, Error> as_i64(const Value& v) {
  if (v.kind == Value::Kind::Integer) return v.integer;
  if (v.kind == Value::Kind::Unsigned) {
    // Non-negative literals always parse as Unsigned, so only ones above the int64 maximum are
    // refused, e.g. 9223372036854775808.
    if (v.unsigned_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::unexpected(Error{fmt::format("invalid value: integer `{}`, expected i64", v.text), v.end});
    }
    return static_cast<int64_t>(v.unsigned_);
  }
  return std::unexpected(invalid_type(v, "i64"));
}

std::expected<uint64_t, Error> as_u64(const Value& v) {
  if (v.kind == Value::Kind::Unsigned) return v.unsigned_;
  // Integer comes only from literals with a minus sign, "-0" included, so every Integer is refused
  // for u64.
  if (v.kind == Value::Kind::Integer) {
    return std::unexpected(Error{fmt::format("invalid value: integer `{}`, expected u64", v.text), v.end});
  }
  return std::unexpected(invalid_type(v, "u64"));
}

std::expected<bool, Error> as_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

std::expected<std::string, Error> as_variant(const Value& v, std::span<const std::string_view> variants) {
  // A non-string fails as a type error; a string outside the list fails as an unknown variant.
  if (v.kind != Value::Kind::String) return std::unexpected(invalid_type(v, "a variant name"));
  for (auto name : variants) {
    if (v.text == name) return v.text;
  }
  std::string list;
  // Joins names with commas and a final "or": a, b, c gives "`a`, `b` or `c`", and with more than
  // one name the message says "one of".
  for (size_t k = 0; k < variants.size(); ++k) {
    list += fmt::format("{}`{}`", k == 0 ? "" : (k + 1 == variants.size() ? " or " : ", "), variants[k]);
  }
  return std::unexpected(
      Error{fmt::format("unknown variant `{}`, expected {}{}", v.text, variants.size() > 1 ? "one of " : "", list),
            v.end});
}

std::expected<ObjectReader, Error> ObjectReader::open(const Value& v, std::string_view expecting,
                                                      std::initializer_list<std::string_view> declared) {
  if (v.kind != Value::Kind::Object) return std::unexpected(invalid_type(v, expecting));
  ObjectReader r;
  r.obj_ = &v;
  r.declared_.assign(declared.begin(), declared.end());
  // Only declared keys are checked for repeats, each against every earlier member; the error
  // points at the second occurrence's key. Undeclared keys may repeat freely.
  for (size_t a = 0; a < v.members.size(); ++a) {
    const auto& key = v.members[a].key;
    if (std::find(r.declared_.begin(), r.declared_.end(), key) == r.declared_.end()) continue;
    for (size_t b = 0; b < a; ++b) {
      if (v.members[b].key == key) {
        return std::unexpected(Error{fmt::format("duplicate field `{}`", key), v.members[a].key_pos});
      }
    }
  }
  return r;
}

const Value* ObjectReader::get(std::string_view key) const { return obj_->find(key); }

// An explicit null and an absent key both give nullptr, so null reads as an omitted optional
// field.
const Value* ObjectReader::get_present(std::string_view key) const {
  const Value* v = get(key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

Error ObjectReader::missing(std::string_view key) const {
  // A missing field is reported at the object's closing brace.
  return Error{fmt::format("missing field `{}`", key), obj_->end};
}

namespace {
template <typename T, typename F>
std::expected<std::optional<T>, Error> optional_of(const Value* v, F&& convert_fn) {
  // No value gives an empty optional; a conversion error is passed on unchanged.
  if (v == nullptr) return std::optional<T>{};
  auto r = QUARN_TRY(convert_fn(*v));
  return std::optional<T>{std::move(r)};
}
}  // namespace

std::expected<std::optional<std::string>, Error> ObjectReader::optional_string(std::string_view key) const {
  return optional_of<std::string>(get_present(key), as_string);
}
std::expected<std::optional<int64_t>, Error> ObjectReader::optional_i64(std::string_view key) const {
  return optional_of<int64_t>(get_present(key), as_i64);
}
std::expected<std::optional<uint64_t>, Error> ObjectReader::optional_u64(std::string_view key) const {
  return optional_of<uint64_t>(get_present(key), as_u64);
}
std::expected<std::optional<bool>, Error> ObjectReader::optional_bool(std::string_view key) const {
  return optional_of<bool>(get_present(key), as_bool);
}
std::expected<std::optional<std::string>, Error> ObjectReader::optional_variant(
    std::string_view key, std::span<const std::string_view> variants) const {
  return optional_of<std::string>(get_present(key), [&](const Value& v) { return as_variant(v, variants); });
}

// The pointers are into the wrapped Value and stay valid only while it lives; each occurrence of a
// repeated undeclared key is listed.
std::vector<const Member*> ObjectReader::undeclared() const {
  std::vector<const Member*> out;
  for (const auto& m : obj_->members) {
    if (std::find(declared_.begin(), declared_.end(), m.key) == declared_.end()) out.push_back(&m);
  }
  return out;
}

}  // namespace quarn_base::json
