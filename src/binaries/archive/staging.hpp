#pragma once
// The file work both readers share: stream errors, reading the archive, creating, writing
// and flushing staged files, and the stream limits.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "binaries/cancel.hpp"
#include "binaries/extract.hpp"
#include "binaries/fsutil.hpp"

namespace quarn_binaries::archive {

// What went wrong while reading an archive stream; corrupt or cut-short input is the
// archive's fault (R10), anything else is an I/O failure.
struct StreamError {
  enum class Kind { InvalidInput, InvalidData, UnexpectedEof, Other };
  Kind kind;
  std::string text;
  static StreamError from_errno(int err);
};

ExtractError io_to_extract_error(const StreamError& error, std::string_view context);

// One read (see quarn_base::read_some), its failure as a stream error.
std::expected<size_t, StreamError> read_retrying(int fd, void* buf, size_t len);

// ---- Staging files ----

std::expected<UniqueFd, quarn_base::IoError> create_file_in_staging(const std::filesystem::path& staging,
                                                                     std::string_view relative, unsigned mode);

// The archive opened for one pass.
struct OpenArchive {
  UniqueFd fd;
  uint64_t length = 0;
};
enum class Pass { First, Second };
std::expected<OpenArchive, ExtractError> open_archive(const std::filesystem::path& archive, Pass pass,
                                                      uint64_t first_len);

std::expected<void, ExtractError> sync_staged(const std::filesystem::path& staging,
                                              const std::vector<ExtractedFile>& files, const CancelFlag& cancel,
                                              const Probe& probe);

// The text every stream limit breach uses, shared by both readers.
std::string max_total_stream_text(uint64_t max_total);
// Checks the ratio of decompressed to compressed bytes once past the floor.
std::expected<void, ExtractError> check_ratio(uint64_t decompressed, uint64_t compressed, const Limits& limits);

// Where a reader writes one entry's data.
using Sink = std::function<std::expected<void, ExtractError>(const unsigned char* data, size_t len)>;

// The mode a kept file is created with.
inline unsigned staged_mode(std::string_view name, std::string_view binary_name) {
  return name == binary_name ? 0755u : 0644u;
}

}  // namespace quarn_binaries::archive
