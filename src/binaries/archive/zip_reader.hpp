#pragma once
// The zip half of extraction: a small zip reader of our own (central directory, Zip64,
// stored and DEFLATE data, CRC-32 at the end of each entry) and the two passes over it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binaries/archive/plan.hpp"
#include "binaries/archive/staging.hpp"

namespace quarn_binaries::archive::zipread {

// A failure of the zip reader itself.
struct ZipLibError {
  enum class Kind { Io, Invalid, Unsupported, Encrypted, Checksum };
  Kind kind;
  StreamError io{StreamError::Kind::Other, {}};  // for Io
  std::string text;                              // for Invalid and Unsupported
  std::string display() const;
};

// The archive file, counting every byte read from it.
struct CountingFile {
  int fd = -1;
  uint64_t length = 0;
  uint64_t bytes_read = 0;
  // Reads exactly `len` bytes at `offset`; a short file is an invalid archive.
  std::expected<void, ZipLibError> read_at(uint64_t offset, void* buf, size_t len);
};

// One central-directory record, as much of it as we use.
struct CdEntry {
  std::string name;  // raw bytes
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_offset = 0;
  std::optional<uint32_t> unix_mode;
  bool operator==(const CdEntry&) const = default;
};

class EntryStream;

class ZipArchive {
 public:
  // Reads the end records and, when they list at most `max_parse` entries, the central
  // directory itself; a longer directory is left for the caller to refuse by its count.
  static std::expected<ZipArchive, ZipLibError> open(int fd, uint64_t length, uint64_t max_parse);
  uint64_t count() const { return count_; }
  const std::vector<CdEntry>& entries() const { return entries_; }
  std::expected<EntryStream, ZipLibError> open_entry(size_t index);
  uint64_t bytes_read() const { return file_->bytes_read; }
  uint64_t length() const { return file_->length; }

 private:
  std::unique_ptr<CountingFile> file_;
  uint64_t count_ = 0;
  std::vector<CdEntry> entries_;
};

// Sequential reading of one entry's decompressed data; the CRC-32 is checked at its end.
class EntryStream {
 public:
  EntryStream(CountingFile* file, const CdEntry& entry, uint64_t data_offset);
  ~EntryStream();
  EntryStream(EntryStream&& other) noexcept;
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;
  EntryStream& operator=(EntryStream&&) = delete;

  std::expected<size_t, ZipLibError> read(unsigned char* out, size_t len);

 private:
  std::expected<void, ZipLibError> fill();

  CountingFile* file_;
  uint16_t method_;
  uint32_t expected_crc_;
  uint32_t crc_ = 0;
  uint64_t next_offset_;
  uint64_t compressed_left_;
  std::vector<unsigned char> buf_;
  size_t buf_pos_ = 0;
  size_t buf_len_ = 0;
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
  bool done_ = false;
};

// Whether a raw name stays inside the extraction root.
bool is_contained(std::string_view raw);

ExtractError zip_error(const ZipLibError& error, std::string_view context);

// One pass's reading state.
class Source {
 public:
  static std::expected<Source, ExtractError> open(int fd, const Limits& limits, const CancelFlag& cancel,
                                                  const Probe& probe);

  struct Classified {
    std::vector<Entry> entries;
    std::vector<uint64_t> declared;
    uint64_t declared_sum = 0;
  };
  std::expected<Classified, ExtractError> classify_all();
  std::expected<void, ExtractError> read_entry(size_t index, uint64_t declared, const Sink& sink);
  // The target of the symbolic link stored in entry `index`.
  std::expected<std::string, ExtractError> read_link_target(uint64_t index);

  uint64_t entry_count() const { return zip_.count(); }
  const ZipArchive& archive() const { return zip_; }

 private:
  Source(ZipArchive zip, const Limits& limits, const CancelFlag& cancel, const Probe& probe)
      : zip_(std::move(zip)), limits_(&limits), cancel_(cancel), probe_(&probe) {}

  ZipArchive zip_;
  const Limits* limits_;
  CancelFlag cancel_;
  const Probe* probe_;
  uint64_t decompressed_ = 0;
};

std::expected<Indexed, ExtractError> index(int fd, std::string_view binary_name, const Limits& limits,
                                           const CancelFlag& cancel, const Probe& probe);
std::expected<void, ExtractError> write(int fd, const Indexed& first, const std::filesystem::path& staging,
                                        std::string_view binary_name, const Limits& limits,
                                        const CancelFlag& cancel, const Probe& probe);

}  // namespace quarn_binaries::archive::zipread
