#pragma once
// Small text helpers shared by every component: UTF-8 validation, the debug quoting
// that messages and log fields use, and system error texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_base {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The debug form of a text: double quotes around it, with backslash escapes for the quote,
// the backslash, \t, \r, \n, \0 and \u{..} for other control characters. Bytes that are not
// valid UTF-8 come out as \u{fffd}, the replacement character.
std::string debug_quote(std::string_view text);

// "Some(...)" / "None", the debug form of an optional text.
std::string debug_optional(const std::string* text);

// The text of a system error number, e.g. "No such file or directory".
std::string errno_message(int err);

// ASCII case folding, used where names are compared without regard to case.
std::string ascii_lower(std::string_view text);

// One or more ASCII digits and nothing else.
bool is_ascii_decimal(std::string_view text);

// An unsigned decimal of at most 64 bits with at most one leading "+": digits only, no
// sign, no spaces. Nothing for anything else, the empty text included.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace quarn_base
