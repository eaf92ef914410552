#pragma once
// Decoding bytes that should be UTF-8 but may not be, for names read from binary formats.

#include <string>
#include <string_view>

namespace quarn_base {

// `bytes` with every invalid sequence replaced by U+FFFD: one replacement per maximal
// prefix of a well-formed sequence, or per lone byte that starts none.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quarn_base
