/*
 * Writes tar archives in memory as 512-byte blocks. tar_header_block() fills a zeroed block field
 * by field, and every value is cut to its field's width without complaint. TarWriter appends
 * headers, data and padding to one string, and its helpers all go through entry(). pax_record() is
 * also used on its own for pax data.
 */
#include "support/tar_writer.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace quarn_test_support {

namespace {

void put(std::string& block, size_t off, size_t len, std::string_view value) {
  std::memcpy(block.data() + off, value.data(), std::min(len, value.size()));
}

// Writes width-1 digits so the field's last byte stays NUL in the zeroed block. For example, mode
// 0644 with width 8 gives "0000644" and a NUL.
std::string octal(uint64_t value, size_t width) { return fmt::format("{:0{}o}", value, width - 1); }

}  // namespace

std::string tar_header_block(const TarHeader& h) {
  std::string b(512, '\0');
  put(b, 0, 100, h.name);
  put(b, 100, 8, octal(h.mode, 8));
  put(b, 108, 8, octal(0, 8));
  put(b, 116, 8, octal(0, 8));
  // size_field is written in place of the computed octal size and is cut to 12 bytes.
  put(b, 124, 12, h.size_field ? *h.size_field : octal(h.size, 12));
  put(b, 136, 12, octal(0, 12));
  b[156] = h.typeflag;
  put(b, 157, 100, h.linkname);
  switch (h.magic) {
    case TarHeader::Magic::Ustar:
      put(b, 257, 6, std::string_view("ustar\0", 6));
      put(b, 263, 2, "00");
      put(b, 345, 155, h.prefix);
      break;
    case TarHeader::Magic::Gnu: put(b, 257, 8, std::string_view("ustar  \0", 8)); break;
    case TarHeader::Magic::None: break;
  }
  // A given checksum is written as it is, with no sum computed.
  if (h.checksum_field) {
    put(b, 148, 8, *h.checksum_field);
    return b;
  }
  // The checksum field counts as eight spaces while the block is summed.
  std::memset(b.data() + 148, ' ', 8);
  int64_t sum = 0;
  // Signed and unsigned sums differ only when some byte is 0x80 or above.
  for (char c : b) sum += h.signed_checksum ? static_cast<int64_t>(static_cast<signed char>(c)) : static_cast<unsigned char>(c);
  // Keeps the low six octal digits, then writes NUL and space to fill the 8 bytes.
  std::string field = fmt::format("{:06o}", static_cast<uint64_t>(sum) & 0777777);
  field.push_back('\0');
  field.push_back(' ');
  put(b, 148, 8, field);
  return b;
}

TarWriter& TarWriter::entry(const TarHeader& header, std::string_view data) {
  out_ += tar_header_block(header);
  out_ += data;
  // Pads to the next block boundary: 0 bytes of data get no padding, and 513 bytes get 511.
  out_.append((512 - data.size() % 512) % 512, '\0');
  return *this;
}

TarWriter& TarWriter::file(std::string_view name, std::string_view data, uint32_t mode) {
  TarHeader h;
  h.name = name;
  h.size = data.size();
  h.mode = mode;
  return entry(h, data);
}

TarWriter& TarWriter::dir(std::string_view name) {
  TarHeader h;
  h.name = name;
  h.typeflag = '5';
  h.mode = 0755;
  return entry(h);
}

TarWriter& TarWriter::link(char typeflag, std::string_view name, std::string_view target) {
  TarHeader h;
  h.name = name;
  h.linkname = target;
  h.typeflag = typeflag;
  return entry(h);
}

TarWriter& TarWriter::symlink(std::string_view name, std::string_view target) { return link('2', name, target); }

TarWriter& TarWriter::hardlink(std::string_view name, std::string_view target) { return link('1', name, target); }

std::string pax_record(std::string_view key, std::string_view value) {
  // The length counts its own digits, so grow it until it is consistent.
  size_t body = 1 + key.size() + 1 + value.size() + 1;
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return fmt::format("{} {}={}\n", len, key, value);
}

TarWriter& TarWriter::pax(const std::vector<std::pair<std::string, std::string>>& records, bool global) {
  std::string data;
  for (const auto& [k, v] : records) data += pax_record(k, v);
  return meta(global ? 'g' : 'x', data);
}

TarWriter& TarWriter::meta(char typeflag, std::string_view data) {
  TarHeader h;
  // Every meta header uses this same name, and its size is taken from the data.
  h.name = "././@meta";
  h.typeflag = typeflag;
  h.size = data.size();
  return entry(h, data);
}

TarWriter& TarWriter::raw(std::string_view bytes) {
  out_ += bytes;
  return *this;
}

TarWriter& TarWriter::end(int zero_blocks) {
  out_.append(static_cast<size_t>(zero_blocks) * 512, '\0');
  return *this;
}

}  // namespace quarn_test_support
