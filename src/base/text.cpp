/*
 * Validation and debug quoting both walk the text with one strict UTF-8 decoder that refuses
 * overlongs, surrogates and values past U+10FFFF. The other helpers are independent: ASCII case
 * folding, decimal checks and parsing, and a wrapper around strerror_r.
 */
#include "base/text.hpp"

#include <algorithm>

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace quarn_base {

namespace {

// Decodes one code point at `i`; returns its length in bytes, or 0 when the bytes there
// are not a well-formed UTF-8 sequence.
size_t decode_utf8(std::string_view s, size_t i, char32_t& out) {
  // Bytes are read as unsigned so comparisons against lead bytes above 0x7F work where char is
  // signed.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  // The lead byte's high bits give the length and its payload bits; `min` is the smallest code
  // point that needs this length, so an overlong such as C0 80, which decodes to 0, is refused.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed instead of being read past the
  // end.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    size_t n = decode_utf8(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = decode_utf8(text, i, cp);
    if (n == 0) {
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          // Every other code point is copied as its original bytes.
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string debug_optional(const std::string* text) {
  if (text == nullptr) return "None";
  return "Some(" + debug_quote(*text) + ")";
}

std::string errno_message(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return msg ? std::string(msg) : fmt::format("os error {}", err);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii_decimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  // The "+" is dropped first, so "+" alone leaves an empty text and fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!is_ascii_decimal(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The test runs before the multiply so nothing wraps: with value 1844674407370955161, digit 6
    // is refused because (max − 6) / 10 is 1844674407370955160, while digit 5 passes and yields
    // exactly the maximum.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace quarn_base
