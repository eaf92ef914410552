#pragma once
// Extraction of a downloaded release archive (tar.gz or zip) into an empty staging
// directory. Archives come from the network, so they are treated as hostile: the whole
// archive is read and planned before anything is written, it is read a second time and
// proved unchanged while the planned files are written, links become copies, and every
// file is created new, without following links, with fixed permission bits.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "binaries/cancel.hpp"
#include "binaries/fsutil.hpp"

namespace quarn_binaries {

// The bounds one archive may reach; derived from its compressed length.
struct Limits {
  uint64_t max_entries;
  uint64_t max_file;
  uint64_t max_total;
  uint64_t ratio_floor;
  uint64_t max_ratio;
  uint64_t max_metadata;
  uint64_t max_path_bytes;
  uint64_t max_path_depth;
  uint64_t max_binary_depth;
  uint64_t max_name_bytes;
  uint64_t max_link_hops;
  uint64_t max_link_target;
  uint64_t max_trailing_zeros;

  static Limits for_compressed_len(uint64_t compressed_len);
};

struct ExtractError {
  enum class Kind { Cancelled, Rejected, NoUsableBinary, Io };
  Kind kind;
  std::string detail;  // empty for Cancelled

  static ExtractError cancelled() { return {Kind::Cancelled, {}}; }
  static ExtractError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
  static ExtractError no_usable_binary(std::string text) { return {Kind::NoUsableBinary, std::move(text)}; }
  static ExtractError io(std::string text) { return {Kind::Io, std::move(text)}; }

  std::string message() const;
};

struct ExtractedFile {
  std::string name;
  uint64_t size = 0;
  bool operator==(const ExtractedFile&) const = default;
};

struct Extracted {
  std::vector<ExtractedFile> files;  // sorted by name, byte order
  std::string payload_dir;           // "" when the executable sits at the archive root
  uint64_t total_bytes = 0;
};

// Observation points for tests; production passes an empty one.
struct Probe {
  std::function<void(int pass)> after_pass;                 // 1 after indexing, 2 after writing
  std::function<void(const std::string& name)> after_flush; // each file flushed to storage
  std::function<void(uint64_t decompressed)> on_growth;     // decompressed byte count grew
};

std::expected<Extracted, ExtractError> extract_archive(bool is_zip, const std::filesystem::path& archive,
                                                       const std::filesystem::path& staging,
                                                       std::string_view binary_name, const Limits& limits,
                                                       const CancelFlag& cancel);

// The same with observation points.
std::expected<Extracted, ExtractError> extract_archive_probed(bool is_zip, const std::filesystem::path& archive,
                                                              const std::filesystem::path& staging,
                                                              std::string_view binary_name, const Limits& limits,
                                                              const CancelFlag& cancel, const Probe& probe);

namespace archive {

// ---- Entries and the plan, shared by the two readers ----

struct NormPath {
  std::vector<std::string> components;
  bool trailing_slash = false;
  bool operator==(const NormPath&) const = default;
};

enum class EntryKind { File, Directory, HardLink, SymLink, ZipSymLink };

struct Entry {
  std::vector<std::string> components;
  EntryKind kind = EntryKind::File;
  uint64_t size = 0;        // File only
  std::string target;       // HardLink and SymLink: the raw target bytes
  uint64_t zip_index = 0;   // ZipSymLink: the central-directory index holding the target
  bool operator==(const Entry&) const = default;
  bool is_link() const {
    return kind == EntryKind::HardLink || kind == EntryKind::SymLink || kind == EntryKind::ZipSymLink;
  }
};

struct Item {
  std::string name;
  size_t entry = 0;  // index into the entry list
  uint64_t size = 0;
};

struct LinkCopy {
  std::string name;
  std::string target;  // name of the kept regular file it copies
  uint64_t size = 0;
};

struct Plan {
  std::vector<std::string> payload_dir;
  std::vector<Item> items;
  std::vector<LinkCopy> link_copies;
};

struct Indexed {
  std::vector<Entry> entries;
  Plan plan;
  uint64_t stream_bytes = 0;            // tar: decompressed stream; zip: sum of declared sizes
  std::vector<uint64_t> declared_sizes; // zip only
  std::vector<uint32_t> zip_crcs;       // zip only: so a second pass proves the data unchanged too
};

// Reads the target of a zip symbolic link, given the entry's central-directory index.
using TargetReader = std::function<std::expected<std::string, ExtractError>(uint64_t zip_index)>;

std::expected<Plan, ExtractError> build_plan(const std::vector<Entry>& entries, std::string_view binary_name,
                                             const Limits& limits, uint64_t stream_bytes,
                                             const TargetReader& read_target);

// ---- Entry paths and kept names ----
namespace path {

std::expected<NormPath, std::string> normalize(std::string_view raw, const Limits& limits);
std::expected<void, std::string> check_kept_name(std::string_view name, const Limits& limits);
bool is_sibling_name(std::string_view name);

// The debug-quoted form of raw path bytes, invalid UTF-8 replaced.
std::string quoted(std::string_view raw);
std::string joined(const std::vector<std::string>& components);

}  // namespace path

// ---- Errors from byte streams ----

// What went wrong while reading an archive stream; corrupt or cut-short input is the
// archive's fault (R10), anything else is an I/O failure.
struct StreamError {
  enum class Kind { InvalidInput, InvalidData, UnexpectedEof, Other };
  Kind kind;
  std::string text;
  static StreamError from_errno(int err);
};

ExtractError io_to_extract_error(const StreamError& error, std::string_view context);

// Reads, retrying interrupted calls. Gives the byte count (0 at end of file).
std::expected<size_t, StreamError> read_retrying(int fd, void* buf, size_t len);

// ---- Staging files ----

// Closes now, reporting a failed close (a written file's last chance to report an error).
std::expected<void, quarn_base::IoError> close_reporting(UniqueFd& fd);

std::expected<UniqueFd, quarn_base::IoError> create_file_in_staging(const std::filesystem::path& staging,
                                                                     std::string_view relative, unsigned mode);

// Writes all of `data` to `fd`.
std::expected<void, quarn_base::IoError> write_all(int fd, const void* data, size_t len);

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

}  // namespace archive
}  // namespace quarn_binaries
