/*
 * Collects entry specs in order, then `bytes` serializes them into one in-memory zip: each entry's
 * local header and payload, then a central directory built alongside, then the end records. The
 * `dir` and `symlink` helpers are stored entries whose Unix mode carries the file type.
 */
#include "support/zip_writer.hpp"

#include "support/gzip.hpp"

namespace quarn_test_support {

namespace {

// Writes the low two bytes of `v`, least significant first; `u32` and `u64` chain this, so every
// field is little-endian and higher bits are dropped.
void u16(std::string& s, uint64_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void u32(std::string& s, uint64_t v) {
  u16(s, v & 0xFFFF);
  u16(s, (v >> 16) & 0xFFFF);
}
void u64(std::string& s, uint64_t v) {
  u32(s, v & 0xFFFFFFFF);
  u32(s, v >> 32);
}

}  // namespace

ZipWriter& ZipWriter::add(ZipEntrySpec spec) {
  entries_.push_back(std::move(spec));
  return *this;
}

ZipWriter& ZipWriter::file(std::string_view name, std::string_view data, uint16_t method) {
  return add(ZipEntrySpec::of(name, data, method));
}

ZipWriter& ZipWriter::dir(std::string_view name) {
  auto s = ZipEntrySpec::of(name, "", 0);
  s.unix_mode = 040755;
  return add(s);
}

ZipWriter& ZipWriter::symlink(std::string_view name, std::string_view target) {
  auto s = ZipEntrySpec::of(name, target, 0);
  s.unix_mode = 0120777;
  return add(s);
}

std::string ZipWriter::bytes(bool zip64_end) const {
  std::string out, cd;
  for (const auto& e : entries_) {
    // Only method 8 is compressed; any other method stores the raw data while the header still
    // records the given method.
    std::string payload = e.method == 8 ? raw_deflate(e.data) : e.data;
    uint32_t crc = e.crc ? *e.crc : crc32_of(e.data);
    uint64_t size = e.declared_size ? *e.declared_size : e.data.size();
    // Taken before this entry is appended, so it is the entry's local header offset that the
    // central directory points back to.
    uint64_t offset = out.size();
    uint16_t version = e.zip64 ? 45 : 20;

    std::string local;
    u32(local, 0x04034b50);
    u16(local, version);
    u16(local, e.flags);
    u16(local, e.method);
    u32(local, 0);  // time and date
    u32(local, crc);
    // With Zip64, both 32-bit size fields become 0xFFFFFFFF and the real values go in the extra
    // field (id 1): uncompressed size first, then compressed.
    u32(local, e.zip64 ? 0xFFFFFFFF : payload.size());
    u32(local, e.zip64 ? 0xFFFFFFFF : size);
    u16(local, e.name.size());
    std::string local_extra;
    if (e.zip64) {
      u16(local_extra, 1);
      u16(local_extra, 16);
      u64(local_extra, size);
      u64(local_extra, payload.size());
    }
    u16(local, local_extra.size());
    out += local + e.name + local_extra + payload;

    u32(cd, 0x02014b50);
    // High byte 3 marks a Unix host, so readers interpret the mode held in the external
    // attributes.
    u16(cd, (e.unix_mode ? 3 << 8 : 0) | version);
    u16(cd, version);
    u16(cd, e.flags);
    u16(cd, e.method);
    u32(cd, 0);
    u32(cd, crc);
    u32(cd, e.zip64 ? 0xFFFFFFFF : payload.size());
    u32(cd, e.zip64 ? 0xFFFFFFFF : size);
    u16(cd, e.name.size());
    std::string extra;
    if (e.zip64) {
      u16(extra, 1);
      u16(extra, 24);
      u64(extra, size);
      u64(extra, payload.size());
      u64(extra, offset);
    }
    u16(cd, extra.size());
    u16(cd, 0);  // comment
    u16(cd, 0);  // disk
    u16(cd, 0);  // internal attributes
    // The mode sits in the upper 16 bits; for `dir`, 040755 becomes 0x41ED0000.
    u32(cd, e.unix_mode ? static_cast<uint64_t>(*e.unix_mode) << 16 : 0);
    u32(cd, e.zip64 ? 0xFFFFFFFF : offset);
    cd += e.name + extra;
  }
  uint64_t cd_offset = out.size();
  out += cd;
  uint64_t count = entries_.size();
  if (zip64_end) {
    uint64_t z64 = out.size();
    u32(out, 0x06064b50);
    // The Zip64 end record's size, excluding its 12-byte signature and size fields. The locator
    // that follows points to it and declares one disk.
    u64(out, 44);
    u16(out, 45);
    u16(out, 45);
    u32(out, 0);
    u32(out, 0);
    u64(out, count);
    u64(out, count);
    u64(out, cd.size());
    u64(out, cd_offset);
    u32(out, 0x07064b50);
    u32(out, 0);
    u64(out, z64);
    u32(out, 1);
  }
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  // Under Zip64, the classic end record's counts, size and offset are saturated so readers take
  // them from the Zip64 record.
  u16(out, zip64_end ? 0xFFFF : count);
  u16(out, zip64_end ? 0xFFFF : count);
  u32(out, zip64_end ? 0xFFFFFFFF : cd.size());
  u32(out, zip64_end ? 0xFFFFFFFF : cd_offset);
  u16(out, 0);
  return out;
}

}  // namespace quarn_test_support
