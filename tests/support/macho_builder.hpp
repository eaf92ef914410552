#pragma once
// Builds Mach-O images byte by byte for tests: thin 64-bit images in either byte order with
// chosen load commands, segment data, zero padding and a code signature, and fat files
// around them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_test_support {

class MachOBuilder {
 public:
  static constexpr std::uint32_t kArm64 = 0x0100000C;
  static constexpr std::uint32_t kX86_64 = 0x01000007;

  explicit MachOBuilder(bool big_endian = false, std::uint32_t cputype = kArm64);

  // A load command from its body; cmdsize is 8 + the body's size unless given.
  MachOBuilder& command(std::uint32_t cmd, std::string_view body, std::optional<std::uint32_t> cmdsize = {});
  // LC_LOAD_DYLIB (or another library command) with its name at offset 24, padded to 8 bytes.
  MachOBuilder& dylib(std::string_view path, std::uint32_t cmd = 0xC);
  // LC_RPATH with its path at offset 12, padded to 8 bytes.
  MachOBuilder& rpath(std::string_view path);
  // LC_SEGMENT_64 with one 80-byte section record per given section file offset.
  MachOBuilder& segment(std::string_view name, std::uint64_t vmsize, std::uint64_t fileoff, std::uint64_t filesize,
                        const std::vector<std::uint32_t>& section_offsets = {});
  // LC_CODE_SIGNATURE; unless given, dataoff and datasize point at the signature bytes.
  MachOBuilder& code_signature(std::optional<std::pair<std::uint32_t, std::uint32_t>> fixed = {});

  // Segment data placed at `offset` (zeros fill the gap after the load commands).
  MachOBuilder& data(std::uint64_t offset, std::string bytes);
  // Zeros after the data, then the signature blob, which ends the file; then `trailer`.
  MachOBuilder& signature(std::string blob, std::size_t zeros_before = 0);
  MachOBuilder& trailer(std::string bytes);

  MachOBuilder& ncmds(std::uint32_t value);        // overrides the count of commands
  MachOBuilder& sizeofcmds(std::uint32_t value);   // overrides the command area size
  MachOBuilder& magic(std::uint32_t value);        // e.g. the 32-bit magic
  MachOBuilder& flags(std::uint32_t value);

  std::string build() const;

  // A fat file (big-endian header) with one slice per (cputype, image), each aligned to 16
  // bytes; `count` overrides the slice count written in the header.
  static std::string fat(const std::vector<std::pair<std::uint32_t, std::string>>& slices,
                         std::optional<std::uint32_t> count = {});

 private:
  void put32(std::string& out, std::uint32_t v) const;
  void put64(std::string& out, std::uint64_t v) const;

  bool big_;
  std::uint32_t cputype_;
  std::uint32_t magic_ = 0xFEEDFACF;
  std::uint32_t flags_ = 0x00200085;
  std::vector<std::string> commands_;
  std::optional<std::size_t> signature_command_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> fixed_signature_;
  std::optional<std::uint32_t> ncmds_;
  std::optional<std::uint32_t> sizeofcmds_;
  std::uint64_t data_offset_ = 0;
  std::string data_;
  std::string signature_;
  std::size_t zeros_before_signature_ = 0;
  std::string trailer_;
};

}  // namespace quarn_test_support
