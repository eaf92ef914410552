#pragma once
// Read-only checks of Mach-O engine executables: which libraries load through "@rpath/" and
// whether a run path points back at the executable's own directory, and a content digest
// that leaves out everything a re-signing changes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn_binaries {

inline constexpr std::uint32_t kFatMagic = 0xCAFEBABE;
inline constexpr std::uint32_t kMachO64Magic = 0xFEEDFACF;
inline constexpr std::uint32_t kCpuTypeArm64 = 0x0100000C;
inline constexpr std::uint32_t kLcLoadDylib = 0xC;
inline constexpr std::uint32_t kLcSegment64 = 0x19;
inline constexpr std::uint32_t kLcCodeSignature = 0x1D;
inline constexpr std::uint32_t kLcLoadWeakDylib = 0x80000018;
inline constexpr std::uint32_t kLcRpath = 0x8000001C;
inline constexpr std::uint32_t kLcReexportDylib = 0x8000001F;
inline constexpr std::uint32_t kLcLoadUpwardDylib = 0x80000023;

struct MachOInfo {
  std::vector<std::string> rpaths;  // every LC_RPATH, in load-command order
  std::vector<std::string> dylibs;   // every library load path, in load-command order

  // No "@rpath/" library, or a run path that is exactly the loader's or executable's directory.
  bool is_self_contained() const;
};

// The run paths and library paths of a 64-bit Mach-O image (thin, or the arm64 slice of a fat
// file, else its first slice), in either byte order. None when the file cannot be read, is not
// a regular file (a FIFO is never waited on) or is no such image; a damaged command list gives
// what was read before the damage.
std::optional<MachOInfo> read_macho_info(const std::filesystem::path& path);

enum class SelfContained { No, Yes, CannotTell };
SelfContained is_self_contained(const std::filesystem::path& path);

// SHA-256 (64 lowercase hex digits) over a thin 64-bit little-endian Mach-O without its code
// signature, the signature's load command, the __LINKEDIT sizes and the zero bytes before the
// signature, so re-signing the same build keeps the digest. Errors begin "macho-content-hash: ";
// anything but a regular file is refused at the open. Memory stays bounded whatever the file
// declares: everything is read in pieces of at most 1 MiB.
std::expected<std::string, std::string> macho_content_sha256_hex(const std::filesystem::path& path);

namespace detail {
// The digest of an open descriptor, from its metadata onwards.
std::expected<std::string, std::string> macho_content_sha256_hex_fd(int fd);
// The digest of an open descriptor whose length is already known.
std::expected<std::string, std::string> macho_content_sha256_hex_len(int fd, std::uint64_t length);
}  // namespace detail

}  // namespace quarn_binaries
