/*
 * Reads zip archives with a parser of its own and runs the two extraction passes over them.
 * ZipArchive::open finds the end record (and any Zip64 record), bounds the central directory and
 * parses it into CdEntry records; every read goes through CountingFile, whose byte count feeds the
 * ratio check. Source wraps one opened archive: classify_all turns each record into an Entry after
 * path, type and size checks, and read_entry streams one entry through EntryStream, which copies
 * or inflates its data and checks the CRC-32 at the end. index classifies, plans and reads each
 * planned file into a discarding sink; write reopens the file, demands the same entries, sizes and
 * checksums, then fills staging.
 */
#include "binaries/archive/zip_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zlib.h>

#include "base/text.hpp"
#include "base/try.hpp"
#include "binaries/archive/path.hpp"

namespace quarn_binaries::archive::zipread {

namespace {

// Record signatures, compared with the first four bytes of each record read as a little-endian
// value.
constexpr uint32_t kEocdSig = 0x06054b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kZip64EocdSig = 0x06064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
// Fixed length of the end record before its comment; the comment's length field sits at offset 20.
constexpr size_t kEocdLen = 22;
// kBufferLen sizes EntryStream's compressed input buffer; kBlock caps each read that read_entry
// asks for.
constexpr size_t kBufferLen = 8192;
constexpr size_t kBlock = 65536;

// Zip fields are little-endian and may sit at any byte offset, so they are assembled byte by byte;
// bytes 0x34 0x12 give 0x1234 on any host.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// invalid and unsupported build reader errors with an empty io part; reject builds an extraction
// refusal instead.
std::unexpected<ZipLibError> invalid(std::string text) {
  return std::unexpected(ZipLibError{ZipLibError::Kind::Invalid, {}, std::move(text)});
}
std::unexpected<ZipLibError> unsupported(std::string text) {
  return std::unexpected(ZipLibError{ZipLibError::Kind::Unsupported, {}, std::move(text)});
}

std::unexpected<ExtractError> reject(std::string text) { return std::unexpected(ExtractError::rejected(std::move(text))); }

// Entries are named by position in messages, for example "entry 3".
std::string label(size_t index) { return fmt::format("entry {}", index); }

// Fills the fields a Zip64 extra record replaces (those saturated in the fixed record).
std::expected<void, ZipLibError> apply_zip64_extra(std::string_view extra, CdEntry& e, bool need_size,
                                                   bool need_csize, bool need_offset) {
  // Walks extra records laid out as id (2 bytes), length (2 bytes), body; one to three leftover
  // bytes at the end are ignored.
  while (extra.size() >= 4) {
    auto p = reinterpret_cast<const unsigned char*>(extra.data());
    uint16_t id = le16(p);
    uint16_t len = le16(p + 2);
    // A record claiming length 10 with only 12 bytes left (4 header + 8) fails here, since 12 <
    // 14.
    if (extra.size() < 4u + len) return invalid("extra field runs past its record");
    // Only the first Zip64 record is used. Its body holds just the saturated fields, in the order
    // size, compressed size, offset, so when only the offset is saturated its first 8 bytes are
    // the offset.
    if (id == 0x0001) {
      std::string_view body = extra.substr(4, len);
      auto take = [&](uint64_t& field) -> bool {
        if (body.size() < 8) return false;
        field = le64(reinterpret_cast<const unsigned char*>(body.data()));
        body.remove_prefix(8);
        return true;
      };
      // The short-circuit order matters: each take consumes 8 bytes, so the fields must be taken
      // in the record's order.
      if ((need_size && !take(e.size)) || (need_csize && !take(e.compressed_size)) ||
          (need_offset && !take(e.local_offset))) {
        return invalid("Zip64 extra field is too short");
      }
      return {};
    }
    extra.remove_prefix(4u + len);
  }
  // Without a Zip64 record a saturated field would otherwise keep the 0xFFFFFFFF placeholder as if
  // it were real.
  if (need_size || need_csize || need_offset) return invalid("Zip64 extra field missing");
  return {};
}

}  // namespace

std::string ZipLibError::display() const {
  switch (kind) {
    case Kind::Io: return io.text;
    case Kind::Invalid: return "invalid zip archive: " + text;
    case Kind::Unsupported: return "unsupported zip archive: " + text;
    case Kind::Encrypted: return "entry is encrypted";
    case Kind::Checksum: return "Invalid checksum";
  }
  // Reached only for a kind value outside the enumerators.
  return text;
}

std::expected<void, ZipLibError> CountingFile::read_at(uint64_t offset, void* buf, size_t len) {
  // Written as len > length - offset so that offset + len cannot overflow: length 100, offset 90,
  // len 20 gives 20 > 10 and fails. The bound is the length given at open, not the file's present
  // size.
  if (offset > length || len > length - offset) return invalid("a record runs past the end of the file");
  auto out = static_cast<unsigned char*>(buf);
  while (len > 0) {
    // pread leaves the descriptor's offset alone; short reads loop and EINTR retries.
    ssize_t n = ::pread(fd, out, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ZipLibError{ZipLibError::Kind::Io, StreamError::from_errno(errno), {}});
    }
    // A file shorter than its recorded length, say truncated after fstat, ends here as an I/O
    // error.
    if (n == 0) {
      return std::unexpected(
          ZipLibError{ZipLibError::Kind::Io, {StreamError::Kind::UnexpectedEof, "unexpected end of file"}, {}});
    }
    // Every byte counts, including the tail search, headers and entry data.
    bytes_read += static_cast<uint64_t>(n);
    out += n;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return {};
}

// ---- central directory ----

std::expected<ZipArchive, ZipLibError> ZipArchive::open(int fd, uint64_t length, uint64_t max_parse) {
  ZipArchive zip;
  // The file lives on the heap so the raw pointer an EntryStream holds stays valid when the
  // ZipArchive is moved.
  zip.file_ = std::make_unique<CountingFile>(CountingFile{fd, length, 0});
  CountingFile& file = *zip.file_;
  if (length < kEocdLen) return invalid("could not find the end of central directory record");

  // The end record sits in the last 22 + 65535 bytes; its comment runs to the end of the file.
  size_t tail_len = static_cast<size_t>(std::min<uint64_t>(length, kEocdLen + 0xFFFF));
  // A 1000-byte file is read whole; a 1 MB file gives its last 65557 bytes.
  std::vector<unsigned char> tail(tail_len);
  QUARN_TRY(file.read_at(length - tail_len, tail.data(), tail_len));
  std::optional<size_t> at;
  // Scans backward from the last offset where 22 bytes fit, so the latest candidate wins. A
  // candidate counts only if its comment reaches exactly the end of the tail: with tail_len 100
  // and a signature at 70, the comment length must be 8.
  for (size_t i = tail_len - kEocdLen + 1; i-- > 0;) {
    if (le32(&tail[i]) == kEocdSig && i + kEocdLen + le16(&tail[i + 20]) == tail_len) {
      at = i;
      break;
    }
  }
  if (!at) return invalid("could not find the end of central directory record");
  const unsigned char* eocd = &tail[*at];
  // Absolute offset of the end record in the file.
  uint64_t eocd_pos = length - tail_len + *at;
  uint64_t disk = le16(eocd + 4), cd_disk = le16(eocd + 6);
  uint64_t count_here = le16(eocd + 8), count = le16(eocd + 10);
  uint64_t cd_size = le32(eocd + 12), cd_offset = le32(eocd + 16);
  // The directory must end before this offset; it moves down to the Zip64 record when one is
  // present.
  uint64_t cd_end_limit = eocd_pos;

  // A Zip64 locator occupies the 20 bytes just before the end record; its offset 8 holds the Zip64
  // record's position.
  if (eocd_pos >= 20) {
    unsigned char loc[20];
    QUARN_TRY(file.read_at(eocd_pos - 20, loc, sizeof loc));
    if (le32(loc) == kZip64LocatorSig) {
      uint64_t z64_pos = le64(loc + 8);
      unsigned char rec[56];
      // The 56-byte Zip64 record must fit wholly before the locator; checked by subtraction so no
      // sum overflows.
      if (z64_pos > eocd_pos - 20 || eocd_pos - 20 - z64_pos < sizeof rec) {
        return invalid("Zip64 end of central directory record is out of place");
      }
      QUARN_TRY(file.read_at(z64_pos, rec, sizeof rec));
      if (le32(rec) != kZip64EocdSig) return invalid("Zip64 end of central directory record not found");
      // The Zip64 values replace all the 16- and 32-bit ones, saturated or not.
      disk = le32(rec + 16);
      cd_disk = le32(rec + 20);
      count_here = le64(rec + 24);
      count = le64(rec + 32);
      cd_size = le64(rec + 40);
      cd_offset = le64(rec + 48);
      cd_end_limit = z64_pos;
    }
  }
  // Only single-disk archives pass: both disk numbers 0 and the per-disk count equal to the total.
  if (disk != 0 || cd_disk != 0 || count_here != count) return unsupported("multi-disk archives are not supported");
  if (cd_offset > cd_end_limit || cd_size > cd_end_limit - cd_offset) {
    return invalid("the central directory lies outside the file");
  }
  // The count is kept before the max_parse check, so an archive too large to parse still reports
  // its count with no entries.
  zip.count_ = count;
  if (count > max_parse) return zip;
  // The directory is read whole, so its size is held to what its entries can fill (plus a
  // trailing signature record): a forged size must not make us allocate the whole file.
  constexpr uint64_t kMinRecord = 46, kMaxRecord = 46 + 3 * 0xFFFF, kMaxSignature = 6 + 0xFFFF;
  uint64_t most = 0;
  // Each record is at least 46 bytes, so cd_size 460 allows at most 10 entries.
  if (count > cd_size / kMinRecord) return invalid("invalid central directory header");
  // Largest record is 46 bytes plus three 16-bit lengths. If count times that overflows, the check
  // is skipped. For count 1, cd_size may exceed 196651 by at most 65541.
  if (!__builtin_mul_overflow(count, kMaxRecord, &most) && cd_size > kMaxSignature &&
      cd_size - kMaxSignature > most) {
    return invalid("the central directory is larger than its entries can fill");
  }

  std::vector<unsigned char> cd(static_cast<size_t>(cd_size));
  QUARN_TRY(file.read_at(cd_offset, cd.data(), cd.size()));
  size_t pos = 0;
  zip.entries_.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    // pos only advances by lengths already checked, so cd.size() - pos never underflows.
    if (cd.size() - pos < 46 || le32(&cd[pos]) != kCentralSig) return invalid("invalid central directory header");
    const unsigned char* h = &cd[pos];
    size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    // The three lengths sum to at most 3 * 65535, so this addition cannot overflow.
    if (cd.size() - pos - 46 < name_len + extra_len + comment_len) return invalid("invalid central directory header");
    CdEntry e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.size = le32(h + 24);
    e.local_offset = le32(h + 42);
    e.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    std::string_view extra(reinterpret_cast<const char*>(h + 46 + name_len), extra_len);
    // A field is looked up in the Zip64 extra only when its fixed value is saturated at
    // 0xFFFFFFFF.
    if (auto r = apply_zip64_extra(extra, e, e.size == 0xFFFFFFFF, e.compressed_size == 0xFFFFFFFF,
                                   e.local_offset == 0xFFFFFFFF);
        !r) {
      return std::unexpected(r.error());
    }
    unsigned host = h[5];
    // Only archives made on Unix-like systems carry Unix modes in the high attribute bits.
    if (host == 3 || host == 19) e.unix_mode = le32(h + 38) >> 16;
    zip.entries_.push_back(std::move(e));
    // Bytes after the last of `count` records, such as a signature record, are left unread.
    pos += 46 + name_len + extra_len + comment_len;
  }
  return zip;
}

std::expected<EntryStream, ZipLibError> ZipArchive::open_entry(size_t index) {
  // at throws on an index out of range. Bit 0 of the flags marks encryption; method 0 is stored
  // and 8 is DEFLATE.
  const CdEntry& e = entries_.at(index);
  if (e.flags & 0x0001) return std::unexpected(ZipLibError{ZipLibError::Kind::Encrypted, {}, {}});
  if (e.method != 0 && e.method != 8) return unsupported(fmt::format("compression method {} is not supported", e.method));
  unsigned char local[30];
  QUARN_TRY(file_->read_at(e.local_offset, local, sizeof local));
  if (le32(local) != kLocalSig) return invalid("invalid local file header");
  // The data starts after the local header's own name and extra lengths, which may differ from the
  // central record's.
  uint64_t data = e.local_offset + 30 + le16(local + 26) + le16(local + 28);
  if (data > file_->length || e.compressed_size > file_->length - data) {
    return invalid("entry data runs past the end of the file");
  }
  // The stream borrows file_ and must not outlive this ZipArchive.
  return EntryStream(file_.get(), e, data);
}

// Rejects NUL, a leading slash or backslash, and a drive-like first part such as "c:". Splits on
// both separators and tracks depth: "a/../../b" goes 1, 0, -1 and fails, while "a/./../b" passes.
bool is_contained(std::string_view raw) {
  if (raw.find('\0') != std::string_view::npos || raw.starts_with("/") || raw.starts_with("\\")) return false;
  long depth = 0;
  size_t start = 0;
  // The `<=` visits the empty part after a final separator; start becomes size + 1 and ends the
  // loop.
  while (start <= raw.size()) {
    size_t end = raw.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view part = raw.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      if (part.size() >= 2 && part[1] == ':' && start == 0) return false;
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// ---- entry data ----

struct EntryStream::Inflater {
  z_stream zs{};
  bool ready = false;
  // Negative window bits select raw DEFLATE with no zlib header, as zip stores it. A failed init
  // only clears ready; read reports it.
  Inflater() { ready = inflateInit2(&zs, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
};

// crc_ starts from crc32's initial value, and the stream reads compressed_size bytes from
// data_offset.
EntryStream::EntryStream(CountingFile* file, const CdEntry& entry, uint64_t data_offset)
    : file_(file),
      method_(entry.method),
      expected_crc_(entry.crc),
      crc_(static_cast<uint32_t>(crc32(0, nullptr, 0))),
      next_offset_(data_offset),
      compressed_left_(entry.compressed_size),
      buf_(kBufferLen) {
  // Only DEFLATE entries get an inflater; stored data is copied from the buffer.
  if (method_ == 8) inflater_ = std::make_unique<Inflater>();
}

EntryStream::~EntryStream() = default;

// The moved-from stream loses its inflater and must not be read afterward.
EntryStream::EntryStream(EntryStream&& o) noexcept
    : file_(o.file_),
      method_(o.method_),
      expected_crc_(o.expected_crc_),
      crc_(o.crc_),
      next_offset_(o.next_offset_),
      compressed_left_(o.compressed_left_),
      buf_(std::move(o.buf_)),
      buf_pos_(o.buf_pos_),
      buf_len_(o.buf_len_),
      inflater_(std::move(o.inflater_)),
      done_(o.done_) {}

// Called only once the buffer is drained. Reads at most one buffer of the remaining compressed
// bytes; with none left it leaves buf_len_ at 0.
std::expected<void, ZipLibError> EntryStream::fill() {
  size_t n = static_cast<size_t>(std::min<uint64_t>(compressed_left_, buf_.size()));
  QUARN_TRY(file_->read_at(next_offset_, buf_.data(), n));
  next_offset_ += n;
  compressed_left_ -= n;
  buf_pos_ = 0;
  buf_len_ = n;
  return {};
}

std::expected<size_t, ZipLibError> EntryStream::read(unsigned char* out, size_t len) {
  // Once the end has been reached (and the CRC checked), later calls return 0 without checking
  // again.
  if (done_ || len == 0) return 0;
  size_t produced = 0;
  bool ended = false;
  // Stored data yields one chunk per call; 0 comes only when the buffer is drained and no
  // compressed bytes remain, which marks the end.
  if (method_ == 0) {
    if (buf_pos_ == buf_len_ && compressed_left_ > 0) {
      QUARN_TRY(fill());
    }
    produced = std::min(len, buf_len_ - buf_pos_);
    std::memcpy(out, buf_.data() + buf_pos_, produced);
    buf_pos_ += produced;
    ended = produced == 0;
  } else {
    Inflater& inf = *inflater_;
    if (!inf.ready) {
      return std::unexpected(ZipLibError{ZipLibError::Kind::Io, {StreamError::Kind::Other, "cannot set up inflate"}, {}});
    }
    // Loops until some output or the end, refilling the input buffer whenever it runs dry.
    while (produced == 0 && !ended) {
      if (buf_pos_ == buf_len_ && compressed_left_ > 0) {
        QUARN_TRY(fill());
      }
      size_t avail = buf_len_ - buf_pos_;
      inf.zs.next_in = buf_.data() + buf_pos_;
      inf.zs.avail_in = static_cast<uInt>(avail);
      inf.zs.next_out = out;
      // avail_out is a 32-bit count, so larger requests are capped at UINT32_MAX.
      inf.zs.avail_out = static_cast<uInt>(std::min<size_t>(len, UINT32_MAX));
      int ret = inflate(&inf.zs, Z_NO_FLUSH);
      buf_pos_ += avail - inf.zs.avail_in;
      produced = std::min<size_t>(len, UINT32_MAX) - inf.zs.avail_out;
      // Z_STREAM_END with output returns that output now; the next call gets Z_STREAM_END with
      // none and reaches the end.
      if (ret == Z_STREAM_END) {
        ended = produced == 0;
        if (!ended) break;
      } else if (ret == Z_MEM_ERROR) {
        return std::unexpected(ZipLibError{ZipLibError::Kind::Io, {StreamError::Kind::Other, "out of memory"}, {}});
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        std::string text = inf.zs.msg ? inf.zs.msg : "corrupt deflate stream";
        return std::unexpected(ZipLibError{ZipLibError::Kind::Io, {StreamError::Kind::InvalidData, text}, {}});
      } else if (produced == 0 && buf_pos_ == buf_len_ && compressed_left_ == 0) {
        return std::unexpected(
            ZipLibError{ZipLibError::Kind::Io, {StreamError::Kind::UnexpectedEof, "unexpected end of file"}, {}});
      }
    }
  }
  // done_ is set before the comparison, so a mismatch is reported once.
  if (ended) {
    done_ = true;
    if (crc_ != expected_crc_) return std::unexpected(ZipLibError{ZipLibError::Kind::Checksum, {}, {}});
    return 0;
  }
  // The CRC covers each chunk handed out, so the end-of-stream check sees exactly the output.
  crc_ = static_cast<uint32_t>(crc32(crc_, out, static_cast<uInt>(produced)));
  return produced;
}

// ---- the extraction side ----

ExtractError zip_error(const ZipLibError& error, std::string_view context) {
  switch (error.kind) {
    case ZipLibError::Kind::Io: return io_to_extract_error(error.io, fmt::format("zip {}", context));
    case ZipLibError::Kind::Encrypted:
      return ExtractError::rejected(fmt::format("zip {}: entry is encrypted", context));
    default: return ExtractError::rejected(fmt::format("zip {}: {}", context, error.display()));
  }
}

std::expected<Source, ExtractError> Source::open(int fd, const Limits& limits, const CancelFlag& cancel,
                                                 const Probe& probe) {
  // The size from fstat becomes the length every later bound is checked against.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(ExtractError::io(fmt::format("zip archive: {}", quarn_base::errno_message(errno))));
  }
  // max_entries caps parsing, so an oversized directory is not read; classify_all then refuses it
  // by count.
  auto zip = ZipArchive::open(fd, static_cast<uint64_t>(st.st_size), limits.max_entries);
  if (!zip) return std::unexpected(zip_error(zip.error(), "central directory"));
  return Source(std::move(*zip), limits, cancel, probe);
}

std::expected<Source::Classified, ExtractError> Source::classify_all() {
  const Limits& limits = *limits_;
  if (zip_.count() > limits.max_entries) {
    return reject(fmt::format("R8 entry count: {} entries, over {}", zip_.count(), limits.max_entries));
  }
  Classified out;
  for (size_t i = 0; i < zip_.entries().size(); ++i) {
    if (cancel_.is_cancelled()) return std::unexpected(ExtractError::cancelled());
    // Opens each entry only to check its local header, encryption, method and data bounds; the
    // stream is dropped.
    if (auto opened = zip_.open_entry(i); !opened) return std::unexpected(zip_error(opened.error(), label(i)));
    const CdEntry& cd = zip_.entries()[i];
    const std::string shown = path::quoted(cd.name);
    auto norm = path::normalize(cd.name, limits);
    if (!norm) return reject(fmt::format("R2 path {}: {}", shown, norm.error()));
    if (!is_contained(cd.name)) return reject(fmt::format("R2 path {}: not contained in the archive root", shown));
    if (cd.size > limits.max_file) {
      return reject(fmt::format("R8 max_file: entry {} declares {} bytes, over {}", shown, cd.size, limits.max_file));
    }

    // A trailing '/' makes a directory unless a Unix mode says otherwise.
    const bool slash = !cd.name.empty() && cd.name.back() == '/';
    Entry e;
    e.components = std::move(norm->components);
    e.kind = slash ? EntryKind::Directory : EntryKind::File;
    if (cd.unix_mode) {
      // These are the Unix file-type bits: regular 0100000, directory 0040000, symlink 0120000; 0
      // keeps the name-based kind.
      uint32_t type = *cd.unix_mode & 0170000;
      if (type == 0100000 && slash) {
        return reject(fmt::format("zip entry {}: regular-file mode on a name ending in '/'", shown));
      } else if (type == 0040000) {
        e.kind = EntryKind::Directory;
      } else if (type == 0120000) {
        if (slash) return reject(fmt::format("zip entry {}: symlink with a trailing '/'", shown));
        e.kind = EntryKind::ZipSymLink;
        // zip_index lets the plan read the link target later through read_link_target.
        e.zip_index = i;
      } else if (type != 0 && type != 0100000) {
        return reject(fmt::format(
            "zip entry {}: unsupported file type {:o} (devices, FIFOs and sockets are rejected)", shown, type));
      }
    }
    // This also applies to entries that are directories only by their mode.
    if (e.kind == EntryKind::Directory && cd.size != 0) {
      return reject(fmt::format("zip entry {}: directory with a non-zero size", shown));
    }
    // No components means the name was the archive root.
    if (e.kind != EntryKind::Directory && e.components.empty()) {
      return reject(fmt::format("R2 path {}: names the archive root but is not a directory", shown));
    }
    // Only files carry a size in Entry, but the declared list keeps every entry's size, including
    // links'.
    if (e.kind == EntryKind::File) e.size = cd.size;
    // Every entry's size counts toward the sum, which is checked for overflow first.
    if (__builtin_add_overflow(out.declared_sum, cd.size, &out.declared_sum) ||
        out.declared_sum > limits.max_total) {
      return reject(fmt::format("R8 max_total: declared sizes add up to more than {} bytes", limits.max_total));
    }
    out.entries.push_back(std::move(e));
    out.declared.push_back(cd.size);
  }
  return out;
}

std::expected<void, ExtractError> Source::read_entry(size_t index, uint64_t declared, const Sink& sink) {
  const Limits& limits = *limits_;
  auto stream = zip_.open_entry(index);
  if (!stream) return std::unexpected(zip_error(stream.error(), label(index)));
  std::vector<unsigned char> buf(kBlock);
  uint64_t bytes = 0;
  // One byte beyond the declared size is allowed so an overlong entry is noticed: declared 10
  // reads up to 11 bytes and rejects at the 11th. UINT64_MAX cannot take the extra byte.
  const uint64_t budget = declared == UINT64_MAX ? declared : declared + 1;
  while (bytes < budget) {
    if (cancel_.is_cancelled()) return std::unexpected(ExtractError::cancelled());
    auto n = stream->read(buf.data(), static_cast<size_t>(std::min<uint64_t>(kBlock, budget - bytes)));
    if (!n) {
      if (n.error().kind == ZipLibError::Kind::Checksum) {
        return reject(fmt::format("R10 zip {}: CRC32 mismatch", label(index)));
      }
      if (n.error().kind == ZipLibError::Kind::Io) {
        return std::unexpected(io_to_extract_error(n.error().io, fmt::format("zip {}", label(index))));
      }
      return std::unexpected(zip_error(n.error(), label(index)));
    }
    // 0 means the stream ended and its CRC matched.
    if (*n == 0) break;
    bytes += *n;
    // decompressed_ adds up every entry read through this Source, link targets included, across
    // the whole pass.
    decompressed_ += *n;
    if (probe_->on_growth) probe_->on_growth(decompressed_);
    if (decompressed_ > limits.max_total) return reject(max_total_stream_text(limits.max_total));
    // check_ratio gets the decompressed total and the bytes read from the file, capped at its
    // length.
    if (auto ok = check_ratio(decompressed_, std::min(zip_.length(), zip_.bytes_read()), limits); !ok) {
      return std::unexpected(ok.error());
    }
    // Checked before the sink, so no bytes past the declared size reach it.
    if (bytes > declared) {
      return reject(fmt::format("R10 zip {}: data is longer than the {} bytes it declares", label(index), declared));
    }
    QUARN_TRY(sink(buf.data(), *n));
  }
  // Short data fails after a clean end: declared 10 with 8 produced is refused here.
  if (bytes != declared) {
    return reject(fmt::format("R10 zip {}: data is {} bytes but it declares {}", label(index), bytes, declared));
  }
  return {};
}

std::expected<std::string, ExtractError> Source::read_link_target(uint64_t index) {
  const Limits& limits = *limits_;
  // The declared size is checked against the link limit before any data is read.
  uint64_t size = zip_.entries().at(static_cast<size_t>(index)).size;
  if (size > limits.max_link_target) {
    return reject(fmt::format("R3 link: zip symlink target of entry {} is {} bytes, over {}", index, size,
                              limits.max_link_target));
  }
  std::string target;
  auto read = read_entry(static_cast<size_t>(index), size, [&](const unsigned char* data, size_t len) {
    target.append(reinterpret_cast<const char*>(data), len);
    return std::expected<void, ExtractError>{};
  });
  if (!read) return std::unexpected(read.error());
  // A target with NUL or invalid UTF-8 is refused after the full read.
  if (target.find('\0') != std::string::npos || !quarn_base::is_valid_utf8(target)) {
    return reject(fmt::format("R3 link: zip symlink target of entry {} is not valid UTF-8 without NUL", index));
  }
  return target;
}

namespace {

std::vector<uint32_t> crcs_of(const ZipArchive& zip) {
  std::vector<uint32_t> out;
  // One checksum per parsed entry, in directory order.
  for (const auto& e : zip.entries()) out.push_back(e.crc);
  return out;
}

// Sink that drops data, for reads that only verify.
const Sink kDiscard = [](const unsigned char*, size_t) { return std::expected<void, ExtractError>{}; };

}  // namespace

std::expected<Indexed, ExtractError> index(int fd, std::string_view binary_name, const Limits& limits,
                                           const CancelFlag& cancel, const Probe& probe) {
  auto source = QUARN_TRY(Source::open(fd, limits, cancel, probe));
  auto classified = QUARN_TRY(source.classify_all());
  // build_plan may call this to read symlink targets during planning.
  TargetReader targets = [&](uint64_t i) { return source.read_link_target(i); };
  auto plan = QUARN_TRY(build_plan(classified.entries, binary_name, limits, classified.declared_sum, targets));
  // Prove every kept file's size and checksum before anything is written.
  for (const auto& item : plan.items) {
    // Only planned items are read here, each against its declared size and CRC.
    if (auto ok = source.read_entry(item.entry, classified.declared[item.entry], kDiscard); !ok) {
      return std::unexpected(ok.error());
    }
  }
  Indexed out;
  out.entries = std::move(classified.entries);
  out.plan = std::move(plan);
  // stream_bytes records the declared sum for the second pass to compare.
  out.stream_bytes = classified.declared_sum;
  out.declared_sizes = std::move(classified.declared);
  out.zip_crcs = crcs_of(source.archive());
  return out;
}

std::expected<void, ExtractError> write(int fd, const Indexed& first, const std::filesystem::path& staging,
                                        std::string_view binary_name, const Limits& limits,
                                        const CancelFlag& cancel, const Probe& probe) {
  auto changed = [](std::string_view what) {
    return reject(fmt::format("the archive changed between passes: {}", what));
  };
  auto source = QUARN_TRY(Source::open(fd, limits, cancel, probe));
  // Compares the end record's count before the directory is classified again.
  if (source.entry_count() != first.entries.size()) return changed("entry count");
  auto classified = QUARN_TRY(source.classify_all());
  // Entries are compared whole, so any change in paths, kinds or sizes stops the pass.
  if (classified.entries != first.entries) return changed("entries");
  if (classified.declared_sum != first.stream_bytes) return changed("declared sizes");
  // The checksums are compared as well, so data swapped behind unchanged names and sizes
  // cannot slip past the first pass's verification. Last, so that a change the checks above
  // name (a link's target of another length changes its checksum too) is named by them.
  if (crcs_of(source.archive()) != first.zip_crcs) return changed("entries");

  for (const auto& item : first.plan.items) {
    // Each planned item becomes a staging file whose mode staged_mode picks from its name.
    auto file = create_file_in_staging(staging, item.name, staged_mode(item.name, binary_name));
    if (!file) {
      return std::unexpected(ExtractError::io(
          fmt::format("creating {} in staging: {}", quarn_base::debug_quote(item.name), file.error().message())));
    }
    auto write_error = [](const quarn_base::IoError& e) {
      return ExtractError::io(fmt::format("writing staging file: {}", e.message()));
    };
    // The first pass's declared sizes apply, since the checks above proved this pass matches them.
    auto ok = source.read_entry(item.entry, first.declared_sizes[item.entry],
                                 [&](const unsigned char* data, size_t len) -> std::expected<void, ExtractError> {
                                   if (auto w = quarn_base::write_all(file->get(), data, len); !w) {
                                     return std::unexpected(write_error(w.error()));
                                   }
                                   return {};
                                 });
    if (!ok) return std::unexpected(ok.error());
    // Closing is checked so a failed final write is not lost.
    if (auto c = file->close(); !c) return std::unexpected(write_error(c.error()));
  }
  return {};
}

}  // namespace quarn_binaries::archive::zipread
