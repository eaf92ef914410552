#include "base/white_space.hpp"

namespace quarn_base {

namespace {

// Every White_Space code point is at most three bytes long in UTF-8, and each lead byte
// (C2, E1, E2, E3) can never be a continuation byte, so matching whole encoded sequences at
// either end of the text is exact even when the text holds malformed bytes.
unsigned char byte_at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Length of the encoded White_Space code point that starts at `i`, or 0.
size_t space_at(std::string_view s, size_t i) {
  unsigned char b0 = byte_at(s, i);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  if (b0 == 0xC2 && i + 1 < s.size()) {
    unsigned char b1 = byte_at(s, i + 1);
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  }
  if (b0 >= 0xE1 && b0 <= 0xE3 && i + 2 < s.size()) {
    unsigned char b1 = byte_at(s, i + 1);
    unsigned char b2 = byte_at(s, i + 2);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    char32_t cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (static_cast<char32_t>(b1 & 0x3F) << 6) | (b2 & 0x3F);
    return is_white_space(cp) ? 3 : 0;
  }
  return 0;
}

}  // namespace

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x2000 && cp <= 0x200A);
  }
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t n = 0;
    for (size_t len : {size_t{1}, size_t{2}, size_t{3}}) {
      if (end - begin >= len && space_at(text, end - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quarn_base
