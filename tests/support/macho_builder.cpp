/*
 * Assembles Mach-O bytes from parts recorded by the chained setters, so the setters may be called
 * in any order before build(), except that code_signature() marks whichever command it appends at
 * that moment. Each load command is stored as finished bytes in commands_, written in the
 * builder's byte order; build() then lays out the 32-byte header, the commands, the data, the zero
 * gap, the signature and the trailer, and patches the signature command's offset and size once the
 * layout is known. fat() is static and wraps finished images without using any builder state.
 */
#include "support/macho_builder.hpp"

#include <algorithm>

namespace quarn_test_support {

namespace {

void put32_big(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::string padded_path_body(std::string_view prefix_fields, std::string_view path) {
  std::string body(prefix_fields);
  body.append(path);
  body.push_back('\0');
  while ((body.size() + 8) % 8 != 0) body.push_back('\0');
  return body;
}

}  // namespace

MachOBuilder::MachOBuilder(bool big_endian, std::uint32_t cputype) : big_(big_endian), cputype_(cputype) {}

void MachOBuilder::put32(std::string& out, std::uint32_t v) const {
  // Big-endian writes the most significant byte first; the little-endian loop writes the least
  // significant byte first.
  if (big_) return put32_big(out, v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void MachOBuilder::put64(std::string& out, std::uint64_t v) const {
  // The half written first follows the byte order, so the 8 bytes come out as one value in that
  // order.
  if (big_) {
    put32(out, static_cast<std::uint32_t>(v >> 32));
    put32(out, static_cast<std::uint32_t>(v));
  } else {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
  }
}

MachOBuilder& MachOBuilder::command(std::uint32_t cmd, std::string_view body, std::optional<std::uint32_t> cmdsize) {
  std::string c;
  put32(c, cmd);
  put32(c, cmdsize.value_or(static_cast<std::uint32_t>(8 + body.size())));
  c.append(body);
  commands_.push_back(std::move(c));
  return *this;
}

MachOBuilder& MachOBuilder::dylib(std::string_view path, std::uint32_t cmd) {
  std::string fields;
  // 24 is the 8-byte command header plus these four 4-byte fields, so the name starts right after
  // them.
  put32(fields, 24);          // name offset
  put32(fields, 2);           // timestamp
  put32(fields, 0x00010000);  // current version
  put32(fields, 0x00010000);  // compatibility version
  return command(cmd, padded_path_body(fields, path));
}

MachOBuilder& MachOBuilder::rpath(std::string_view path) {
  std::string fields;
  // 12 is the 8-byte command header plus this single field.
  put32(fields, 12);
  return command(0x8000001C, padded_path_body(fields, path));
}

MachOBuilder& MachOBuilder::segment(std::string_view name, std::uint64_t vmsize, std::uint64_t fileoff,
                                    std::uint64_t filesize, const std::vector<std::uint32_t>& section_offsets) {
  std::string body;
  // Longer names are cut to 16 bytes; shorter ones are NUL-filled to 16.
  std::string segname(name.substr(0, 16));
  segname.resize(16, '\0');
  body += segname;
  put64(body, 0x100000000);  // vmaddr
  put64(body, vmsize);
  put64(body, fileoff);
  put64(body, filesize);
  put32(body, 5);  // maxprot
  put32(body, 5);  // initprot
  put32(body, static_cast<std::uint32_t>(section_offsets.size()));
  put32(body, 0);  // flags
  for (std::uint32_t offset : section_offsets) {
    std::string section(32, '\0');
    // The first 16 bytes hold the section name and the next 16 hold the segment name; both are
    // NUL-padded because the record starts zeroed.
    std::copy_n("__text", 6, section.begin());
    std::copy_n("__TEXT", 6, section.begin() + 16);
    // The same offset gives both the section's address (above the fixed segment base) and its file
    // offset.
    put64(section, 0x100000000 + offset);  // addr
    put64(section, 16);                    // size
    put32(section, offset);
    put32(section, 2);  // align
    section.resize(80, '\0');
    body += section;
  }
  return command(0x19, body);
}

MachOBuilder& MachOBuilder::code_signature(std::optional<std::pair<std::uint32_t, std::uint32_t>> fixed) {
  // Only the index recorded by the latest call is patched in build(); a command added by an
  // earlier call keeps its zero fields.
  signature_command_ = commands_.size();
  fixed_signature_ = fixed;
  return command(0x1D, std::string(8, '\0'));
}

MachOBuilder& MachOBuilder::data(std::uint64_t offset, std::string bytes) {
  data_offset_ = offset;
  data_ = std::move(bytes);
  return *this;
}

MachOBuilder& MachOBuilder::signature(std::string blob, std::size_t zeros_before) {
  signature_ = std::move(blob);
  zeros_before_signature_ = zeros_before;
  return *this;
}

MachOBuilder& MachOBuilder::trailer(std::string bytes) {
  trailer_ = std::move(bytes);
  return *this;
}

MachOBuilder& MachOBuilder::ncmds(std::uint32_t value) {
  ncmds_ = value;
  return *this;
}
MachOBuilder& MachOBuilder::sizeofcmds(std::uint32_t value) {
  sizeofcmds_ = value;
  return *this;
}
MachOBuilder& MachOBuilder::magic(std::uint32_t value) {
  magic_ = value;
  return *this;
}
MachOBuilder& MachOBuilder::flags(std::uint32_t value) {
  flags_ = value;
  return *this;
}

std::string MachOBuilder::build() const {
  std::size_t area = 0;
  for (const auto& c : commands_) area += c.size();
  // 32 is the header size. Data never starts before the end of the commands, so with 72 bytes of
  // commands and data(16, "abcd") the data sits at 104 and data_end is 108; with zeros_before 4
  // the signature starts at 112.
  const std::uint64_t data_end = std::max<std::uint64_t>(32 + area, data_offset_) + data_.size();
  const std::uint64_t sig_offset = data_end + zeros_before_signature_;

  std::string out;
  put32(out, magic_);
  put32(out, cputype_);
  put32(out, 0);  // cpusubtype
  put32(out, 2);  // MH_EXECUTE
  // The overrides change only the header fields, never the commands that are written, so they can
  // disagree with the real layout.
  put32(out, ncmds_.value_or(static_cast<std::uint32_t>(commands_.size())));
  put32(out, sizeofcmds_.value_or(static_cast<std::uint32_t>(area)));
  put32(out, flags_);
  put32(out, 0);  // reserved
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    std::string c = commands_[i];
    if (signature_command_ == i) {
      auto [off, size] = fixed_signature_.value_or(
          std::pair{static_cast<std::uint32_t>(sig_offset), static_cast<std::uint32_t>(signature_.size())});
      std::string fields;
      put32(fields, off);
      put32(fields, size);
      // Overwrites the 8 zero bytes that code_signature() left after the cmd and cmdsize words.
      c.replace(8, 8, fields);
    }
    out += c;
  }
  if (!data_.empty()) {
    // Grows but never shrinks, so an offset inside the command area puts the data right after the
    // commands, matching data_end.
    out.resize(std::max<std::size_t>(out.size(), data_offset_), '\0');
    out += data_;
  }
  if (!signature_.empty() || zeros_before_signature_ != 0) {
    // Runs when there is a blob or a nonzero gap, and pads up to sig_offset. When there is no
    // data, sig_offset still includes data_offset_.
    out.resize(sig_offset, '\0');
    out += signature_;
  }
  out += trailer_;
  return out;
}

std::string MachOBuilder::fat(const std::vector<std::pair<std::uint32_t, std::string>>& slices,
                              std::optional<std::uint32_t> count) {
  std::string out;
  put32_big(out, 0xCAFEBABE);
  // The count override changes only this field; a record is still written for every slice.
  put32_big(out, count.value_or(static_cast<std::uint32_t>(slices.size())));
  // The fat header is 8 bytes and each slice record is 20. With two 100-byte images, the first
  // starts at 48 and the second at 148 rounded up to 160.
  std::size_t offset = 8 + 20 * slices.size();
  std::vector<std::size_t> offsets;
  for (const auto& [cputype, image] : slices) {
    offset = (offset + 15) / 16 * 16;
    offsets.push_back(offset);
    put32_big(out, cputype);
    put32_big(out, 0);
    put32_big(out, static_cast<std::uint32_t>(offset));
    put32_big(out, static_cast<std::uint32_t>(image.size()));
    put32_big(out, 4);
    offset += image.size();
  }
  for (std::size_t i = 0; i < slices.size(); ++i) {
    out.resize(offsets[i], '\0');
    out += slices[i].second;
  }
  return out;
}

}  // namespace quarn_test_support
