#pragma once
// The gzip-compressed tar half of extraction. One gzip member, its trailer checked; ustar,
// GNU and old headers with pax records and GNU long names; nothing more exotic.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "binaries/archive/plan.hpp"
#include "binaries/archive/staging.hpp"

namespace quarn_binaries::archive::tarread {

// A gzip decoder reading one member from a file; a broken or cut-short member is an error,
// the end of the member reads as 0.
class GzipStream {
 public:
  explicit GzipStream(int fd);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  std::expected<size_t, StreamError> read(unsigned char* out, size_t len);
  // Compressed bytes the decoder has consumed so far. Bytes read ahead into the input
  // buffer do not count yet, so the ratio bound is not loosened by a buffer's worth.
  uint64_t compressed() const { return compressed_ - zs_.avail_in; }
  // After the member ended: whether the file holds any further byte.
  std::expected<bool, StreamError> has_trailing();

 private:
  int fd_;
  z_stream zs_{};
  bool ready_ = false;
  bool ended_ = false;
  bool file_eof_ = false;
  uint64_t compressed_ = 0;
  std::vector<unsigned char> in_;
};

// Metadata waiting for the next real entry.
struct Meta {
  std::optional<std::string> path;
  std::optional<std::string> linkpath;
  std::optional<uint64_t> size;
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  uint64_t used = 0;
  bool pending = false;
};

enum class TarKind { File, Directory, HardLink, SymLink };

struct TarEntry {
  std::string path;
  std::string link;
  uint64_t size = 0;
  TarKind kind = TarKind::File;
};

std::expected<uint64_t, std::string> parse_octal(std::string_view field);
std::expected<void, std::string> parse_pax(std::string_view data, bool is_global, Meta& meta);
std::expected<Entry, ExtractError> entry_of(const TarEntry& entry, const Limits& limits);

class TarReader {
 public:
  TarReader(int fd, const Limits& limits, const CancelFlag& cancel, const Probe& probe);

  std::expected<std::optional<TarEntry>, ExtractError> next_entry();
  // Up to min(len, 65536) decompressed bytes under the stream limits; 0 at the stream's end.
  std::expected<size_t, ExtractError> pull_into(unsigned char* buf, size_t len);
  std::expected<void, ExtractError> skip(uint64_t n);
  // Hands the current entry's data to `sink`.
  std::expected<void, ExtractError> copy_data(const Sink& sink);
  std::expected<void, ExtractError> finish();
  uint64_t decompressed() const { return decompressed_; }

 private:
  std::expected<size_t, ExtractError> read_full(unsigned char* buf, size_t len);

  GzipStream gz_;
  std::vector<unsigned char> block_;
  const Limits& limits_;
  CancelFlag cancel_;
  const Probe& probe_;
  uint64_t headers_ = 0;
  uint64_t decompressed_ = 0;
  uint64_t data_left_ = 0;
  uint64_t pad_left_ = 0;
  bool end_ = false;
  Meta meta_;
};

std::expected<Indexed, ExtractError> index(int fd, std::string_view binary_name, const Limits& limits,
                                           const CancelFlag& cancel, const Probe& probe);
std::expected<void, ExtractError> write(int fd, const Indexed& first, const std::filesystem::path& staging,
                                        std::string_view binary_name, const Limits& limits,
                                        const CancelFlag& cancel, const Probe& probe);

}  // namespace quarn_binaries::archive::tarread
