// The numeric-field and pax-record parsers. The first byte picks the parser; a record set
// that parses must keep its promises (a size is a number, a path has no NUL).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "binaries/archive/tar_reader.hpp"

using quarn_binaries::archive::tarread::Meta;
using quarn_binaries::archive::tarread::parse_octal;
using quarn_binaries::archive::tarread::parse_pax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto v = parse_octal(rest.substr(0, 12));
      if (v && rest.size() >= 1 && (static_cast<unsigned char>(rest[0]) & 0x80)) std::abort();
      break;
    }
    case 1:
    case 2: {
      Meta meta;
      bool global = data[0] % 3 == 2;
      if (parse_pax(rest, global, meta)) {
        if (global && (meta.path || meta.linkpath || meta.size)) std::abort();
        if (meta.path && meta.path->find('\0') != std::string::npos) std::abort();
      }
      break;
    }
  }
  return 0;
}
