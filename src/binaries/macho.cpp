/*
 * Reads Mach-O load commands for two purposes. read_macho_info picks one slice, the arm64 one of a
 * fat file or else the first, and collects its run paths and library names; it stops quietly at
 * malformed commands. The content digest accepts only one thin header layout and hashes a domain
 * tag, a rewritten header, the load commands and the segment data. It leaves out the
 * code-signature command and its bytes, the __LINKEDIT size fields, trailing zeros and the zero
 * gap before the data. walk_commands passes twice over a bounded window, once for totals and once
 * to hash.
 */
#include "binaries/macho.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/utf8_lossy.hpp"
#include "binaries/fsutil.hpp"
#include "base/sha256.hpp"

namespace quarn_binaries {

namespace {

// Reads four bytes in the given byte order. For bytes 01 02 03 04, big gives 0x01020304 and little
// gives 0x04030201.
std::uint32_t load_u32(const unsigned char* p, bool big) {
  return big ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3]
             : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// Little-endian only: the low word comes first.
std::uint64_t load_u64_le(const unsigned char* p) {
  return std::uint64_t{load_u32(p, false)} | (std::uint64_t{load_u32(p + 4, false)} << 32);
}

void store_u32_le(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Seek from the start, then read exactly `length` bytes.
enum class ReadFailure { Seek, Read };
struct ReadError {
  ReadFailure at;
  std::string text;
};

// A short read fails with "failed to fill whole buffer" instead of returning fewer bytes, so
// callers may index the full length.
std::expected<std::string, ReadError> read_at(int fd, std::uint64_t offset, std::size_t length) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(ReadError{ReadFailure::Seek, quarn_base::io_error_from_errno().message()});
  }
  std::string out(length, '\0');
  auto got = quarn_base::read_full(fd, out.data(), length);
  if (!got) return std::unexpected(ReadError{ReadFailure::Read, got.error().message()});
  if (*got < length) return std::unexpected(ReadError{ReadFailure::Read, "failed to fill whole buffer"});
  return out;
}

// ---- run paths and libraries --------------------------------------------------------------

constexpr std::uint32_t kMaxCommandArea = 4'194'304;
// Caps the fat records read, so a forged slice count reads at most 320 bytes.
constexpr std::uint32_t kMaxFatSlices = 16;

bool is_library_command(std::uint32_t cmd) {
  return cmd == kLcLoadDylib || cmd == kLcLoadWeakDylib || cmd == kLcReexportDylib || cmd == kLcLoadUpwardDylib;
}

// The header is tried in both byte orders, little-endian first. ncmds and sizeofcmds sit at bytes
// 16 and 20. The area, capped at kMaxCommandArea, is read whole into memory.
std::optional<MachOInfo> parse_thin(int fd, std::uint64_t base) {
  auto header = read_at(fd, base, 32);
  if (!header) return std::nullopt;
  const unsigned char* h = bytes_of(*header);
  bool big;
  if (load_u32(h, false) == kMachO64Magic) {
    big = false;
  } else if (load_u32(h, true) == kMachO64Magic) {
    big = true;
  } else {
    return std::nullopt;
  }
  std::uint32_t ncmds = load_u32(h + 16, big);
  std::uint32_t sizeofcmds = load_u32(h + 20, big);
  if (sizeofcmds > kMaxCommandArea) return std::nullopt;
  auto area = read_at(fd, base + 32, sizeofcmds);
  if (!area) return std::nullopt;
  const unsigned char* a = bytes_of(*area);

  MachOInfo info;
  std::size_t pos = 0;
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    // A truncated or oversized command ends the walk and returns what was collected so far, rather
    // than failing.
    if (area->size() - pos < 8) break;
    std::uint32_t cmd = load_u32(a + pos, big);
    std::uint32_t cmdsize = load_u32(a + pos + 4, big);
    if (cmdsize < 8 || cmdsize > area->size() - pos) break;
    bool rpath = cmd == kLcRpath;
    // Needing at least 12 bytes guarantees the string-offset field at byte 8 exists. The string
    // runs from that offset to its first NUL or to the command's end: for cmdsize 48 and offset 24
    // it is at most 24 bytes.
    if ((rpath || is_library_command(cmd)) && cmdsize >= 12) {
      std::uint32_t offset = load_u32(a + pos + 8, big);
      if (offset >= 8 && offset < cmdsize) {
        std::string_view text(area->data() + pos + offset, cmdsize - offset);
        text = text.substr(0, text.find('\0'));
        (rpath ? info.rpaths : info.dylibs).push_back(quarn_base::utf8_lossy(text));
      }
    }
    pos += cmdsize;
  }
  return info;
}

}  // namespace

bool MachOInfo::is_self_contained() const {
  // Self-contained when no library is loaded through @rpath/, or when a run path is exactly the
  // loader or executable directory; "@loader_path/../lib" does not count.
  bool needs_rpath = std::any_of(dylibs.begin(), dylibs.end(), [](const std::string& d) { return d.starts_with("@rpath/"); });
  if (!needs_rpath) return true;
  return std::any_of(rpaths.begin(), rpaths.end(), [](const std::string& r) {
    return r == "@loader_path" || r == "@loader_path/" || r == "@executable_path" || r == "@executable_path/";
  });
}

std::optional<MachOInfo> read_macho_info(const std::filesystem::path& path) {
  auto opened = open_regular(path, true);
  if (!opened) return std::nullopt;
  const UniqueFd& fd = *opened;
  auto head = read_at(fd.get(), 0, 8);
  if (!head) return std::nullopt;
  const unsigned char* h = bytes_of(*head);
  // When the first word, read big-endian, is not kFatMagic, the file is parsed as a thin file at
  // offset 0.
  if (load_u32(h, true) != kFatMagic) return parse_thin(fd.get(), 0);

  std::uint32_t count = std::min(load_u32(h + 4, true), kMaxFatSlices);
  if (count == 0) return std::nullopt;
  // Each fat record is 20 bytes of big-endian words; the first is the CPU type and the one at byte
  // 8 is the slice's offset.
  auto records = read_at(fd.get(), 8, std::size_t{count} * 20);
  if (!records) return std::nullopt;
  const unsigned char* r = bytes_of(*records);
  std::uint32_t chosen = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (load_u32(r + i * 20, true) == kCpuTypeArm64) {
      // The first arm64 slice is taken; if there is none, slice 0 is used.
      chosen = i;
      break;
    }
  }
  return parse_thin(fd.get(), load_u32(r + chosen * 20 + 8, true));
}

SelfContained is_self_contained(const std::filesystem::path& path) {
  auto info = read_macho_info(path);
  // CannotTell covers files that cannot be opened, read or recognised.
  if (!info) return SelfContained::CannotTell;
  return info->is_self_contained() ? SelfContained::Yes : SelfContained::No;
}

// ---- content digest -----------------------------------------------------------------------

namespace {

// Hashed first, so this digest can never equal a plain SHA-256 of some other file layout.
constexpr std::string_view kDomainTag{"quarn-macho-content-v1\0", 23};
// Data is read and hashed in 1 MiB pieces; trailing zeros are searched backwards in 4 KiB
// stretches.
constexpr std::size_t kHashPiece = 1'048'576;
constexpr std::size_t kTrimStretch = 4'096;

std::string failure(std::string_view message) { return fmt::format("macho-content-hash: {}", message); }

std::string failure(const ReadError& e) {
  return failure(fmt::format("{} failed: {}", e.at == ReadFailure::Seek ? "seek" : "read", e.text));
}

// The load-command area read front to back through one bounded window: a forged sizeofcmds
// (up to 4 GiB) costs reading time, never memory.
class CommandArea {
 public:
  static constexpr std::size_t kWindow = 65'536;

  CommandArea(int fd, std::uint32_t size) : fd_(fd), size_(size), buf_(kWindow) {}

  std::uint64_t taken() const { return taken_; }
  std::uint64_t left() const { return size_ - taken_; }

  // The next `n` bytes of the area (n at most the window and at most what is left), valid
  // until the next call.
  std::expected<std::string_view, ReadError> take(std::size_t n) {
    // Too few bytes are buffered, so the unread ones move to the front and more are read. Because
    // n is at most the window and at most left(), room always covers the shortfall without
    // overrunning buf_.
    if (tail_ - head_ < n) {
      std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(head_), buf_.begin() + static_cast<std::ptrdiff_t>(tail_),
                buf_.begin());
      tail_ -= head_;
      head_ = 0;
      // The area starts after the 32-byte header. Seeking on every refill makes the read
      // independent of where the descriptor was left.
      const std::uint64_t offset = 32 + fetched_;
      if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return std::unexpected(ReadError{ReadFailure::Seek, quarn_base::io_error_from_errno().message()});
      }
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow - tail_, size_ - fetched_));
      std::size_t got = 0;
      // Reads until at least n bytes are buffered, accepting up to room so that later takes may
      // need no refill. EINTR is retried; end of file fails.
      while (tail_ + got < n) {
        ssize_t r = ::read(fd_, buf_.data() + tail_ + got, room - got);
        if (r < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(ReadError{ReadFailure::Read, quarn_base::io_error_from_errno().message()});
        }
        if (r == 0) return std::unexpected(ReadError{ReadFailure::Read, "failed to fill whole buffer"});
        got += static_cast<std::size_t>(r);
      }
      tail_ += got;
      fetched_ += got;
    }
    // The view points into buf_, which the next compaction overwrites, so callers copy whatever
    // they must keep.
    std::string_view out(buf_.data() + head_, n);
    head_ += n;
    taken_ += n;
    return out;
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::vector<char> buf_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  std::uint64_t fetched_ = 0;  // area bytes read into the window so far
  std::uint64_t taken_ = 0;    // area bytes handed out so far
};

// What the digest needs to know of the load commands.
struct CommandWalk {
  std::uint32_t kept = 0;       // commands that are hashed (all but the code signature's)
  std::uint64_t kept_size = 0;  // their bytes
  // The lowest file offset of segment or section data seen; empty when no segment carries data.
  std::optional<std::uint64_t> data_start;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> signature;  // dataoff, datasize
};

// Checks the load commands and, given `sha`, hashes every kept one as the digest sees it.
// The header hashed before them needs the totals, so the area is walked twice: once to
// learn them, once to hash.
std::expected<CommandWalk, std::string> walk_commands(int fd, std::uint32_t ncmds, std::uint32_t sizeofcmds,
                                                      quarn_base::Sha256* sha) {
  using Fail = std::unexpected<std::string>;
  CommandArea area(fd, sizeofcmds);
  CommandWalk walk;
  auto hash = [&](std::string_view bytes) {
    if (sha != nullptr) sha->update(bytes);
  };
  auto lower_start = [&](std::uint64_t offset) {
    walk.data_start = std::min(walk.data_start.value_or(offset), offset);
  };
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    if (area.left() < 8) return Fail(failure("truncated load command header"));
    auto head = area.take(8);
    if (!head) return Fail(failure(head.error()));
    std::array<unsigned char, 72> fixed{};  // the command's first bytes, kept past the next take
    std::copy_n(head->begin(), 8, fixed.begin());
    const std::uint32_t cmd = load_u32(fixed.data(), false);
    const std::uint32_t cmdsize = load_u32(fixed.data() + 4, false);
    // The size must be at least 8, a multiple of 4 and fit in what remains. Testing cmdsize < 8
    // first keeps cmdsize - 8 from wrapping.
    if (cmdsize < 8 || cmdsize % 4 != 0 || cmdsize - 8 > area.left()) {
      return Fail(failure("malformed load command size"));
    }
    std::uint64_t rest = cmdsize - 8;
    if (cmd == kLcSegment64) {
      if (cmdsize < 72) return Fail(failure("malformed LC_SEGMENT_64"));
      auto body = area.take(64);
      if (!body) return Fail(failure(body.error()));
      std::copy_n(body->begin(), 64, fixed.begin() + 8);
      rest -= 64;
      const unsigned char* c = fixed.data();
      const std::uint32_t nsects = load_u32(c + 64, false);
      // A 64-bit segment command is 72 bytes followed by 80 bytes per section; with nsects 2 it
      // needs cmdsize of at least 232.
      if (72 + 80 * std::uint64_t{nsects} > cmdsize) return Fail(failure("malformed LC_SEGMENT_64 section count"));
      // Bytes 40 and 48 hold the segment's file offset and file size; only segments with both
      // nonzero lower the data start.
      if (load_u64_le(c + 40) != 0 && load_u64_le(c + 48) != 0) lower_start(load_u64_le(c + 40));
      std::string_view name(reinterpret_cast<const char*>(c + 8), 16);
      if (name.substr(0, name.find('\0')) == "__LINKEDIT") {
        // The signature's size shows in these two fields; fileoff stays, it does not move.
        std::fill_n(fixed.begin() + 32, 8, 0);
        std::fill_n(fixed.begin() + 48, 8, 0);
      }
      hash(std::string_view(reinterpret_cast<const char*>(c), 72));
      for (std::uint32_t s = 0; s < nsects; ++s) {
        auto section = area.take(80);
        if (!section) return Fail(failure(section.error()));
        // Byte 48 of a section is its file offset; zero means the section has no file data and
        // does not lower the start.
        std::uint32_t offset = load_u32(reinterpret_cast<const unsigned char*>(section->data()) + 48, false);
        if (offset != 0) lower_start(offset);
        hash(*section);
      }
      rest -= 80 * std::uint64_t{nsects};
    } else if (cmd == kLcCodeSignature) {
      if (walk.signature) return Fail(failure("more than one LC_CODE_SIGNATURE"));
      if (cmdsize != 16) return Fail(failure("malformed LC_CODE_SIGNATURE"));
      auto body = area.take(8);
      if (!body) return Fail(failure(body.error()));
      const unsigned char* b = reinterpret_cast<const unsigned char*>(body->data());
      walk.signature.emplace(load_u32(b, false), load_u32(b + 4, false));
      continue;  // neither hashed nor counted
    } else {
      hash(std::string_view(reinterpret_cast<const char*>(fixed.data()), 8));
    }
    while (rest > 0) {
      auto piece = area.take(static_cast<std::size_t>(std::min<std::uint64_t>(rest, CommandArea::kWindow)));
      if (!piece) return Fail(failure(piece.error()));
      hash(*piece);
      rest -= piece->size();
    }
    ++walk.kept;
    walk.kept_size += cmdsize;
  }
  // Commands that stop short of sizeofcmds leave unread bytes, and the file is refused.
  if (area.taken() != sizeofcmds) return Fail(failure("load commands do not fill sizeofcmds"));
  return walk;
}

}  // namespace

namespace detail {

std::expected<std::string, std::string> macho_content_sha256_hex_len(int fd, std::uint64_t length) {
  using Fail = std::unexpected<std::string>;
  if (length < 32) return Fail(failure("file too small to be a Mach-O"));
  auto header = read_at(fd, 0, 32);
  if (!header) return Fail(failure(header.error()));
  // The first four bytes must match this exact sequence. Fat and other layouts, which
  // read_macho_info accepts, are refused here.
  if (header->compare(0, 4, "\xCF\xFA\xED\xFE") != 0) {
    return Fail(failure("not a thin 64-bit little-endian Mach-O (fat/32-bit/other formats are not supported)"));
  }
  const unsigned char* h = bytes_of(*header);
  const std::uint32_t ncmds = load_u32(h + 16, false);
  const std::uint32_t sizeofcmds = load_u32(h + 20, false);
  const std::uint64_t commands_end = 32 + std::uint64_t{sizeofcmds};
  if (length < commands_end) return Fail(failure("load commands run past end of file"));
  // The first walk, without hashing, yields the kept totals that the rewritten header needs and
  // the data start.
  auto walk = walk_commands(fd, ncmds, sizeofcmds, nullptr);
  if (!walk) return Fail(walk.error());

  if (!walk->data_start) return Fail(failure("no segment data found"));
  const std::uint64_t start = *walk->data_start;
  if (start < commands_end) return Fail(failure("segment data overlaps the load commands"));

  std::uint64_t end = length;
  if (walk->signature) {
    auto [dataoff, datasize] = *walk->signature;
    // The signature must start no earlier than the data and end exactly at the end of the file.
    // Its bytes are left out because the hash ends at dataoff.
    if (dataoff < start || std::uint64_t{dataoff} + datasize != length) {
      return Fail(failure("code signature is not the last thing in the file"));
    }
    end = dataoff;
  }

  // The gap between the load commands and the data is never hashed, so it must be all zero.
  for (std::uint64_t at = commands_end; at < start;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kHashPiece, start - at));
    auto piece = read_at(fd, at, n);
    if (!piece) return Fail(failure(piece.error()));
    if (piece->find_first_not_of('\0') != std::string::npos) {
      return Fail(failure("non-zero bytes between load commands and segment data"));
    }
    at += n;
  }

  // Drops trailing zeros before end. Example: start 16384, end 20000. One 3616-byte stretch is
  // read; if its last nonzero byte is at index 99, end becomes 20000 - 3616 + 100 = 16484. An
  // all-zero range lowers end to start, leaving no data to hash.
  while (end > start) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kTrimStretch, end - start));
    auto stretch = read_at(fd, end - n, n);
    if (!stretch) return Fail(failure(stretch.error()));
    std::size_t last = stretch->find_last_not_of('\0');
    if (last != std::string::npos) {
      end = end - n + last + 1;
      break;
    }
    end -= n;
  }

  std::string header_copy = *header;
  // The header carries the kept count and size, which exclude the code-signature command.
  // kept_size fits in 32 bits because it is at most sizeofcmds.
  store_u32_le(reinterpret_cast<unsigned char*>(header_copy.data()) + 16, walk->kept);
  store_u32_le(reinterpret_cast<unsigned char*>(header_copy.data()) + 20, static_cast<std::uint32_t>(walk->kept_size));

  quarn_base::Sha256 sha;
  // Hashing order: tag, rewritten header, the commands again with hashing on, then the data from
  // start to end.
  sha.update(kDomainTag);
  sha.update(header_copy);
  if (auto hashed = walk_commands(fd, ncmds, sizeofcmds, &sha); !hashed) return Fail(hashed.error());
  for (std::uint64_t at = start; at < end;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kHashPiece, end - at));
    auto piece = read_at(fd, at, n);
    if (!piece) return Fail(failure(piece.error()));
    sha.update(*piece);
    at += n;
  }
  return sha.hex();
}

std::expected<std::string, std::string> macho_content_sha256_hex_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(failure(fmt::format("stat failed: {}", quarn_base::io_error_from_errno().message())));
  }
  // The length comes from fstat on the descriptor, not from the path.
  return macho_content_sha256_hex_len(fd, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace detail

std::expected<std::string, std::string> macho_content_sha256_hex(const std::filesystem::path& path) {
  // Links are followed; an open error is reported together with the path.
  auto fd = open_regular(path, true);
  if (!fd) return std::unexpected(failure(fmt::format("cannot open {}: {}", path.string(), fd.error().message())));
  return detail::macho_content_sha256_hex_fd(fd->get());
}

}  // namespace quarn_binaries
