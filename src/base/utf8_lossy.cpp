#include "base/utf8_lossy.hpp"

namespace quarn_base {

namespace {

// The length of a well-formed sequence led by `b0` (0 when no sequence starts with it) and
// the range its second byte must fall in; later bytes are plain continuation bytes.
struct Lead {
  size_t len;
  unsigned char lo;
  unsigned char hi;
};

Lead lead_of(unsigned char b0) {
  if (b0 < 0x80) return {1, 0, 0};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2, 0x80, 0xBF};
  if (b0 == 0xE0) return {3, 0xA0, 0xBF};
  if (b0 == 0xED) return {3, 0x80, 0x9F};
  if (b0 >= 0xE1 && b0 <= 0xEF) return {3, 0x80, 0xBF};
  if (b0 == 0xF0) return {4, 0x90, 0xBF};
  if (b0 >= 0xF1 && b0 <= 0xF3) return {4, 0x80, 0xBF};
  if (b0 == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    Lead lead = lead_of(static_cast<unsigned char>(bytes[i]));
    if (lead.len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < lead.len && i + k < bytes.size(); ++k) {
      auto b = static_cast<unsigned char>(bytes[i + k]);
      unsigned char lo = k == 1 ? lead.lo : 0x80;
      unsigned char hi = k == 1 ? lead.hi : 0xBF;
      if (b < lo || b > hi) break;
    }
    if (k == lead.len) {
      out.append(bytes.substr(i, k));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

}  // namespace quarn_base
