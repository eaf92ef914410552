#pragma once
// Builds tar streams byte by byte, well-formed or broken in exactly the way a test needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_test_support {

struct TarHeader {
  enum class Magic { Ustar, Gnu, None };
  std::string name;
  std::string linkname;
  char typeflag = '0';
  uint64_t size = 0;
  std::string prefix;  // written only with the POSIX ustar magic
  Magic magic = Magic::Ustar;
  uint32_t mode = 0644;
  std::optional<std::string> size_field;      // the raw 12 bytes, e.g. a base-256 number
  std::optional<std::string> checksum_field;  // the raw 8 bytes instead of the computed sum
  bool signed_checksum = false;               // sum the bytes as signed values
};

// The 512-byte header block.
std::string tar_header_block(const TarHeader& header);

class TarWriter {
 public:
  // A header followed by `data` and the padding to a whole block.
  TarWriter& entry(const TarHeader& header, std::string_view data = {});
  TarWriter& file(std::string_view name, std::string_view data, uint32_t mode = 0644);
  TarWriter& dir(std::string_view name);
  TarWriter& symlink(std::string_view name, std::string_view target);
  TarWriter& hardlink(std::string_view name, std::string_view target);
  // A pax header ("x", or "g" when global) with these key=value records.
  TarWriter& pax(const std::vector<std::pair<std::string, std::string>>& records, bool global = false);
  // A metadata header of this type flag carrying exactly `data`.
  TarWriter& meta(char typeflag, std::string_view data);
  TarWriter& raw(std::string_view bytes);
  // The end-of-archive marker.
  TarWriter& end(int zero_blocks = 2);
  const std::string& bytes() const { return out_; }

 private:
  TarWriter& link(char typeflag, std::string_view name, std::string_view target);
  std::string out_;
};

// One pax record with its self-counting length.
std::string pax_record(std::string_view key, std::string_view value);

}  // namespace quarn_test_support
