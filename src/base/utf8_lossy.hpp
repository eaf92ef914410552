#pragma once
// Turning bytes that ought to be UTF-8 into text we can show, the way archive entry names
// and Mach-O load-command strings are reported.

#include <string>
#include <string_view>

namespace quarn_base {

// `bytes` with every ill-formed sequence replaced by U+FFFD: one replacement per maximal
// prefix of a valid sequence, so "\xF0\x9F\x98" gives one and "\xC0\x80" gives two.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quarn_base
