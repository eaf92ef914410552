#pragma once
// Builds zip archives byte by byte, well-formed or broken in exactly the way a test needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_test_support {

struct ZipEntrySpec {
  std::string name;
  std::string data;                      // the entry's real (uncompressed) content
  uint16_t method = 8;                   // 8 DEFLATE, 0 stored; anything else is written stored
  std::optional<uint32_t> unix_mode;     // written with a Unix "made by" host when set
  uint16_t flags = 0;                    // bit 0 marks traditional encryption
  std::optional<uint32_t> crc;           // instead of the real CRC-32
  std::optional<uint64_t> declared_size; // instead of the real size, in the central directory
  bool zip64 = false;                    // sizes and offset through a Zip64 extra field

  static ZipEntrySpec of(std::string_view name, std::string_view data, uint16_t method = 8) {
    ZipEntrySpec s;
    s.name = name;
    s.data = data;
    s.method = method;
    return s;
  }
};

class ZipWriter {
 public:
  ZipWriter& add(ZipEntrySpec spec);
  ZipWriter& file(std::string_view name, std::string_view data, uint16_t method = 8);
  ZipWriter& dir(std::string_view name);
  ZipWriter& symlink(std::string_view name, std::string_view target);
  // The archive; with `zip64_end`, Zip64 end records are written as well.
  std::string bytes(bool zip64_end = false) const;

 private:
  std::vector<ZipEntrySpec> entries_;
};

}  // namespace quarn_test_support
