#pragma once
// Trimming by the Unicode White_Space property (not just ASCII), for engine output whose
// lines may be padded with no-break or ideographic spaces.

#include <string_view>

namespace quarn_base {

// True for the code points with the Unicode White_Space property: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t cp);

// `text` without leading and trailing white space. Bytes that are not well-formed UTF-8
// are never white space, so they stop the trim.
std::string_view trim_white_space(std::string_view text);

}  // namespace quarn_base
