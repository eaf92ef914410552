/*
 * Reads a gzip-compressed tar stream entry by entry, in two passes: index lists every entry and
 * builds the plan, and write rereads the archive, checks each entry against the first pass and
 * copies kept file data into staging. GzipStream inflates a single gzip member from the descriptor
 * and counts compressed bytes; TarReader takes decompressed bytes through pull_into, which applies
 * cancellation and the total and ratio limits to every read. next_entry folds pax and GNU long
 * headers into the following entry through meta_ and tracks the data and padding still owed, so a
 * caller may copy an entry's data or just ask for the next entry. finish must follow the last
 * entry to prove nothing but zero padding remains.
 */
#include "binaries/archive/tar_reader.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/try.hpp"
#include "binaries/archive/path.hpp"

namespace quarn_binaries::archive::tarread {

namespace {

// kBlock sizes both the compressed input buffer and the decompressed scratch block; kHeader is one
// tar block.
constexpr size_t kBlock = 65536;
constexpr size_t kHeader = 512;

std::unexpected<ExtractError> reject(std::string text) { return std::unexpected(ExtractError::rejected(std::move(text))); }

const char* const kEndsInData = "R10 truncated: the archive ends inside entry data";

// A C-style field: ends at its first NUL or its full length; nothing but NULs may follow.
std::expected<std::string, std::string> nul_terminated(std::string_view field) {
  // A field with no NUL uses all its bytes, as a full 100-byte name field does.
  size_t nul = field.find('\0');
  if (nul == std::string_view::npos) return std::string(field);
  // Any byte other than NUL after the first NUL rejects the field.
  if (field.find_first_not_of('\0', nul) != std::string_view::npos) {
    return std::unexpected(std::string("non-NUL bytes after the terminating NUL"));
  }
  return std::string(field.substr(0, nul));
}

// The debug form of a type flag, shown as one character.
std::string quote_flag(unsigned char c) {
  // Quotes, backslashes, common whitespace and NUL get backslash escapes.
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case 0: return "'\\0'";
    default: break;
  }
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return fmt::format("'\\u{{{:x}}}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  // A byte above 0x7F stands for the code point of the same value.
  char utf8[3] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)), 0};
  return fmt::format("'{}'", utf8);
}

bool all_zero(const unsigned char* p, size_t n) {
  return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

}  // namespace

// ---- gzip ----

GzipStream::GzipStream(int fd) : fd_(fd), in_(kBlock) {
  // 16 + 15: a gzip wrapper only, its trailer checked; one member.
  ready_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
}

GzipStream::~GzipStream() {
  // The decoder is released only if its initialisation succeeded.
  if (ready_) inflateEnd(&zs_);
}

std::expected<size_t, StreamError> GzipStream::read(unsigned char* out, size_t len) {
  // A failed inflateInit2 surfaces on the first read rather than in the constructor.
  if (!ready_) return std::unexpected(StreamError{StreamError::Kind::Other, "cannot set up the gzip decoder"});
  // Once the gzip member ends every read returns 0, which the tar reader takes as end of data;
  // unread input stays in zs_ for has_trailing.
  if (ended_ || len == 0) return 0;
  for (;;) {
    // Input is refilled only after inflate has used the last chunk; a zero-byte read marks the
    // file end and leaves avail_in at zero.
    if (zs_.avail_in == 0 && !file_eof_) {
      auto n = QUARN_TRY(read_retrying(fd_, in_.data(), in_.size()));
      if (n == 0) {
        file_eof_ = true;
      } else {
        zs_.next_in = in_.data();
        zs_.avail_in = static_cast<uInt>(n);
        compressed_ += n;
      }
    }
    zs_.next_out = out;
    // avail_out is a 32-bit count, so one call yields at most UINT32_MAX bytes even when len is
    // larger.
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(len, UINT32_MAX));
    int ret = inflate(&zs_, Z_NO_FLUSH);
    size_t produced = std::min<size_t>(len, UINT32_MAX) - zs_.avail_out;
    switch (ret) {
      case Z_STREAM_END: ended_ = true; return produced;
      case Z_OK:
      // Z_BUF_ERROR means no progress was possible with the current buffers, so the loop goes
      // round to fetch more input.
      case Z_BUF_ERROR: break;
      case Z_MEM_ERROR: return std::unexpected(StreamError{StreamError::Kind::Other, "out of memory"});
      default: {
        std::string text = zs_.msg ? zs_.msg : "corrupt deflate stream";
        return std::unexpected(StreamError{StreamError::Kind::InvalidData, text});
      }
    }
    // With output, return it; with none and no input left at file end, the stream stopped before
    // the gzip trailer.
    if (produced > 0) return produced;
    if (zs_.avail_in == 0 && file_eof_) {
      return std::unexpected(StreamError{StreamError::Kind::UnexpectedEof, "unexpected end of file"});
    }
  }
}

std::expected<bool, StreamError> GzipStream::has_trailing() {
  // Input left over after the member's end means data follows it; otherwise one more byte is read
  // from the file to find out.
  if (zs_.avail_in > 0) return true;
  if (file_eof_) return false;
  unsigned char byte;
  auto n = QUARN_TRY(read_retrying(fd_, &byte, 1));
  return n > 0;
}

// ---- fields and records ----

std::expected<uint64_t, std::string> parse_octal(std::string_view field) {
  // A set high bit marks base-256 encoding, which is refused rather than decoded.
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    return std::unexpected(std::string("base-256 numeric field"));
  }
  size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\0')) ++i;
  uint64_t value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Checked before shifting, since a value above UINT64_MAX >> 3 would lose its top bits.
    if (value > (UINT64_MAX >> 3)) return std::unexpected(std::string("octal field overflows u64"));
    value = (value << 3) | static_cast<uint64_t>(field[i] - '0');
  }
  for (; i < field.size(); ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::unexpected(std::string("non-octal character in numeric field"));
  }
  return value;
}

std::expected<void, std::string> parse_pax(std::string_view data, bool is_global, Meta& meta) {
  // Each record is "<len> <key>=<value>\n", where len counts the whole record including its own
  // digits and the newline: "11 path=ab\n" is 11 bytes.
  while (!data.empty()) {
    size_t space = data.find(' ');
    if (space == std::string_view::npos) return std::unexpected(std::string("record without a length field"));
    std::string_view digits = data.substr(0, space);
    // At most 19 digits, so the decimal accumulation below cannot pass 64 bits.
    if (digits.size() > 19 || !quarn_base::is_ascii_decimal(digits)) {
      return std::unexpected(std::string("malformed record length"));
    }
    uint64_t len = 0;
    for (char c : digits) len = len * 10 + static_cast<uint64_t>(c - '0');
    // Four bytes is the shortest record that can hold a digit, a space, '=' and the newline.
    if (len < 4 || len > data.size()) {
      return std::unexpected(fmt::format("record length {} is outside 4..={}", len, data.size()));
    }
    // The record's last byte must be the newline, and it must lie past the space ending the
    // length.
    if (data[len - 1] != '\n' || len - 1 <= space) {
      return std::unexpected(std::string("record is not terminated by a newline"));
    }
    std::string_view body = data.substr(space + 1, len - 1 - (space + 1));
    data.remove_prefix(len);

    size_t eq = body.find('=');
    if (eq == std::string_view::npos) return std::unexpected(std::string("record without '='"));
    std::string_view key = body.substr(0, eq);
    std::string_view value = body.substr(eq + 1);
    if (!quarn_base::is_valid_utf8(key)) return std::unexpected(std::string("key is not valid UTF-8"));
    if (!quarn_base::is_valid_utf8(value)) return std::unexpected(std::string("value is not valid UTF-8"));
    if (key.empty() || key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
      return std::unexpected(std::string("empty key or NUL byte in a record"));
    }
    // Only path, linkpath and size are applied; a global header may not carry them, since globals
    // are parsed into a discarded Meta. Sparse-file keys reject the archive; other keys are
    // ignored.
    if (key == "path" || key == "linkpath" || key == "size") {
      if (is_global) return std::unexpected(fmt::format("global header carries {}", quarn_base::debug_quote(key)));
      if (key == "path") {
        meta.path = std::string(value);
      } else if (key == "linkpath") {
        meta.linkpath = std::string(value);
      } else {
        if (!quarn_base::is_ascii_decimal(value)) {
          return std::unexpected(std::string("size is not a decimal number"));
        }
        uint64_t size = 0;
        // Each digit is accumulated with overflow checks, so a huge size is an error rather than a
        // wrapped value.
        for (char c : value) {
          if (__builtin_mul_overflow(size, uint64_t{10}, &size) ||
              __builtin_add_overflow(size, static_cast<uint64_t>(c - '0'), &size)) {
            return std::unexpected(std::string("size overflows u64"));
          }
        }
        meta.size = size;
      }
    } else if (key.starts_with("GNU.sparse.") || key == "SCHILY.realsize") {
      return std::unexpected(fmt::format("sparse file record {}", quarn_base::debug_quote(key)));
    }
  }
  return {};
}

std::expected<Entry, ExtractError> entry_of(const TarEntry& entry, const Limits& limits) {
  // The path must normalize to components; an empty list, the archive root, is accepted only for a
  // directory.
  auto norm = path::normalize(entry.path, limits);
  if (!norm) return reject(fmt::format("R2 path {}: {}", path::quoted(entry.path), norm.error()));
  if (norm->components.empty() && entry.kind != TarKind::Directory) {
    return reject(fmt::format("R2 path {}: names the archive root but is not a directory", path::quoted(entry.path)));
  }
  Entry out;
  out.components = std::move(norm->components);
  switch (entry.kind) {
    case TarKind::File:
      out.kind = EntryKind::File;
      out.size = entry.size;
      break;
    case TarKind::Directory: out.kind = EntryKind::Directory; break;
    case TarKind::HardLink:
      out.kind = EntryKind::HardLink;
      out.target = entry.link;
      break;
    case TarKind::SymLink:
      out.kind = EntryKind::SymLink;
      out.target = entry.link;
      break;
  }
  return out;
}

// ---- the reader ----

TarReader::TarReader(int fd, const Limits& limits, const CancelFlag& cancel, const Probe& probe)
    : gz_(fd), block_(kBlock), limits_(limits), cancel_(cancel), probe_(probe) {}

std::expected<size_t, ExtractError> TarReader::pull_into(unsigned char* buf, size_t len) {
  if (cancel_.is_cancelled()) return std::unexpected(ExtractError::cancelled());
  // Each read is capped at kBlock, and after it the running total is checked against max_total and
  // against the compressed bytes consumed so far, so a limit trips as soon as the stream passes
  // it.
  auto n = gz_.read(buf, std::min(len, kBlock));
  if (!n) return std::unexpected(io_to_extract_error(n.error(), "gzip stream"));
  if (*n > 0) {
    decompressed_ += *n;
    if (probe_.on_growth) probe_.on_growth(decompressed_);
  }
  if (decompressed_ > limits_.max_total) return reject(max_total_stream_text(limits_.max_total));
  QUARN_TRY(check_ratio(decompressed_, gz_.compressed(), limits_));
  return *n;
}

// Loops until len bytes or end of stream; a short count means the stream ended.
std::expected<size_t, ExtractError> TarReader::read_full(unsigned char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    auto n = QUARN_TRY(pull_into(buf + got, len - got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

std::expected<void, ExtractError> TarReader::skip(uint64_t n) {
  while (n > 0) {
    auto got = QUARN_TRY(pull_into(block_.data(), static_cast<size_t>(std::min<uint64_t>(n, kBlock))));
    if (got == 0) return reject(kEndsInData);
    n -= got;
  }
  return {};
}

std::expected<void, ExtractError> TarReader::copy_data(const Sink& sink) {
  while (data_left_ > 0) {
    auto got = QUARN_TRY(pull_into(block_.data(), static_cast<size_t>(std::min<uint64_t>(data_left_, kBlock))));
    if (got == 0) return reject(kEndsInData);
    data_left_ -= got;
    QUARN_TRY(sink(block_.data(), got));
  }
  return {};
}

std::expected<std::optional<TarEntry>, ExtractError> TarReader::next_entry() {
  if (cancel_.is_cancelled()) return std::unexpected(ExtractError::cancelled());
  // Skips whatever the previous entry left unread: its remaining data plus padding to the next
  // 512-byte boundary.
  QUARN_TRY(skip(data_left_ + pad_left_));
  data_left_ = pad_left_ = 0;
  // After the end marker, later calls return nullopt without reading.
  if (end_) return std::nullopt;

  unsigned char hdr[kHeader];
  for (;;) {
    auto got = QUARN_TRY(read_full(hdr, kHeader));
    if (got == 0) return reject("R10 truncated: the archive ends without the end-of-archive marker");
    if (got < kHeader) return reject("R10 truncated: partial header block");

    // The end is two consecutive all-zero blocks; one zero block followed by anything else, or by
    // a short read, is rejected.
    if (all_zero(hdr, kHeader)) {
      unsigned char second[kHeader];
      auto got2 = QUARN_TRY(read_full(second, kHeader));
      if (got2 < kHeader || !all_zero(second, kHeader)) {
        return reject("R10 the end-of-archive marker is a lone zero block (two are required)");
      }
      if (meta_.pending) return reject("tar: pax/GNU metadata header with no entry after it");
      end_ = true;
      return std::nullopt;
    }

    // Every header counts toward max_entries, metadata headers included.
    if (++headers_ > limits_.max_entries) {
      return reject(fmt::format("R8 entries: more than {} tar headers", limits_.max_entries));
    }

    auto field = [&](size_t off, size_t len) {
      return std::string_view(reinterpret_cast<const char*>(hdr) + off, len);
    };
    auto bad_header = [](std::string reason) { return reject("tar header: " + reason); };

    // The checksum field at 148..155 is summed as eight spaces; either the unsigned or the signed
    // byte sum is accepted.
    auto stored = parse_octal(field(148, 8));
    if (!stored) return bad_header("checksum: " + stored.error());
    uint64_t unsigned_sum = 0;
    int64_t signed_sum = 0;
    for (size_t i = 0; i < kHeader; ++i) {
      unsigned char c = (i >= 148 && i < 156) ? ' ' : hdr[i];
      unsigned_sum += c;
      signed_sum += static_cast<signed char>(c);
    }
    if (*stored != unsigned_sum && static_cast<int64_t>(*stored) != signed_sum) {
      return bad_header("bad header checksum");
    }

    auto name = nul_terminated(field(0, 100));
    if (!name) return bad_header("name field: " + name.error());
    auto linkname = nul_terminated(field(157, 100));
    if (!linkname) return bad_header("linkname field: " + linkname.error());
    std::string header_path = *name;
    // The 155-byte prefix at 345 is joined to the name only for the ustar magic with version "00".
    if (field(257, 6) == std::string_view("ustar\0", 6) && field(263, 2) == "00") {
      auto prefix = nul_terminated(field(345, 155));
      if (!prefix) return bad_header("prefix field: " + prefix.error());
      if (!prefix->empty()) header_path = *prefix + "/" + header_path;
    }
    // A size parse failure is reported only where the value is needed: a metadata header, or an
    // entry with no pax size.
    auto header_size = parse_octal(field(124, 12));

    const unsigned char flag = hdr[156];
    // x and g are pax extended and global headers, L and K GNU long name and long link; their data
    // is read whole, with max_metadata applied to the sum over all metadata headers before one
    // entry.
    if (flag == 'x' || flag == 'g' || flag == 'L' || flag == 'K') {
      if (!header_size) return reject("tar header: metadata size: " + header_size.error());
      uint64_t used = 0;
      if (__builtin_add_overflow(meta_.used, *header_size, &used) || used > limits_.max_metadata) {
        return reject(fmt::format("R8 metadata: pax/GNU data of one entry exceeds {} bytes", limits_.max_metadata));
      }
      std::string data(static_cast<size_t>(*header_size), '\0');
      auto got_data = QUARN_TRY(read_full(reinterpret_cast<unsigned char*>(data.data()), data.size()));
      if (got_data < data.size()) return reject(kEndsInData);
      // Skips the padding after the metadata data: 100 bytes are followed by 412 bytes of padding,
      // 512 bytes by none.
      QUARN_TRY(skip((kHeader - *header_size % kHeader) % kHeader));
      meta_.used = used;
      meta_.pending = true;
      // A later header of the same kind replaces an earlier one; the values wait in meta_ for the
      // next real entry.
      if (flag == 'L' || flag == 'K') {
        auto text = nul_terminated(data);
        if (!text) return reject(fmt::format("tar: GNU long {}: {}", flag == 'L' ? "name" : "link", text.error()));
        (flag == 'L' ? meta_.long_name : meta_.long_link) = std::move(*text);
      } else if (flag == 'x') {
        if (auto ok = parse_pax(data, false, meta_); !ok) return reject("pax: " + ok.error());
      } else {
        // Global records are validated into a scratch Meta and then dropped.
        Meta scratch;
        if (auto ok = parse_pax(data, true, scratch); !ok) return reject("pax global: " + ok.error());
      }
      continue;
    }

    TarEntry entry;
    // NUL, '0' and '7' are regular files; any flag not listed here rejects the archive.
    switch (flag) {
      case 0:
      case '0':
      case '7': entry.kind = TarKind::File; break;
      case '1': entry.kind = TarKind::HardLink; break;
      case '2': entry.kind = TarKind::SymLink; break;
      case '5': entry.kind = TarKind::Directory; break;
      default:
        return reject(fmt::format(
            "tar: unsupported typeflag {} (sparse, device, FIFO, multi-volume and unknown entries are rejected)",
            quote_flag(flag)));
    }
    // A pax value wins over a GNU long header, which wins over the header's own field.
    entry.path = meta_.path ? *meta_.path : meta_.long_name ? *meta_.long_name : header_path;
    entry.link = meta_.linkpath ? *meta_.linkpath : meta_.long_link ? *meta_.long_link : *linkname;
    if (meta_.size) {
      entry.size = *meta_.size;
    } else {
      if (!header_size) return bad_header("size: " + header_size.error());
      entry.size = *header_size;
    }

    if (entry.kind != TarKind::File && entry.size != 0) {
      return reject(fmt::format("tar: directory or link entry {} has a non-zero size", path::quoted(entry.path)));
    }
    if (entry.kind == TarKind::File && !entry.path.empty() && entry.path.back() == '/') {
      return reject(fmt::format("tar: file entry {} has a name ending in '/'", path::quoted(entry.path)));
    }
    // Keeps size plus up to 511 bytes of padding within 64 bits, so skip(data_left_ + pad_left_)
    // cannot wrap.
    if (entry.size > UINT64_MAX - 511) {
      return reject(fmt::format("tar: entry size {} overflows the block arithmetic", entry.size));
    }
    if (entry.size > limits_.max_file) {
      return reject(fmt::format("R8 max_file: entry size {} exceeds {}", entry.size, limits_.max_file));
    }

    // Clearing meta_ makes pax and GNU values, and the max_metadata count, apply to this entry
    // only.
    meta_ = Meta{};
    data_left_ = entry.size;
    // Padding to the next 512-byte boundary: 1000 bytes leave 24, 1024 leave 0.
    pad_left_ = (kHeader - entry.size % kHeader) % kHeader;
    return entry;
  }
}

std::expected<void, ExtractError> TarReader::finish() {
  // Drains the rest of the decompressed stream, which may hold only zeros and at most
  // max_trailing_zeros of them.
  uint64_t zeros = 0;
  for (;;) {
    auto n = QUARN_TRY(pull_into(block_.data(), kBlock));
    if (n == 0) break;
    if (!all_zero(block_.data(), n)) return reject("R10 non-zero data after the end-of-archive marker");
    zeros += n;
    if (zeros > limits_.max_trailing_zeros) {
      return reject(
          fmt::format("R10 more than {} bytes of padding after the end-of-archive marker", limits_.max_trailing_zeros));
    }
  }
  // After that, the gzip member must end the file.
  auto trailing = gz_.has_trailing();
  if (!trailing) return std::unexpected(io_to_extract_error(trailing.error(), "archive file"));
  if (*trailing) return reject("R10 bytes follow the gzip stream (concatenated members or trailing data)");
  return {};
}

// ---- the two passes ----

std::expected<Indexed, ExtractError> index(int fd, std::string_view binary_name, const Limits& limits,
                                           const CancelFlag& cancel, const Probe& probe) {
  // First pass: every entry is converted and kept in order, then the whole stream is checked to
  // its end before the plan is built.
  TarReader reader(fd, limits, cancel, probe);
  Indexed out;
  for (;;) {
    auto next = QUARN_TRY(reader.next_entry());
    if (!next) break;
    auto entry = QUARN_TRY(entry_of(*next, limits));
    out.entries.push_back(std::move(entry));
  }
  QUARN_TRY(reader.finish());
  out.stream_bytes = reader.decompressed();
  // Tar link targets come with their headers; there is nothing to read on demand.
  TargetReader no_targets = [](uint64_t) -> std::expected<std::string, ExtractError> {
    return std::unexpected(ExtractError::rejected("R3 link: no link target to read"));
  };
  auto plan = QUARN_TRY(build_plan(out.entries, binary_name, limits, out.stream_bytes, no_targets));
  out.plan = std::move(plan);
  return out;
}

std::expected<void, ExtractError> write(int fd, const Indexed& first, const std::filesystem::path& staging,
                                        std::string_view binary_name, const Limits& limits,
                                        const CancelFlag& cancel, const Probe& probe) {
  auto changed = [](std::string what) { return reject("the archive changed between passes: " + what); };
  // Maps each entry index to its kept item, or null for an entry the plan does not write.
  std::vector<const Item*> kept(first.entries.size(), nullptr);
  for (const auto& item : first.plan.items) kept[item.entry] = &item;

  TarReader reader(fd, limits, cancel, probe);
  size_t i = 0;
  for (;; ++i) {
    auto next = QUARN_TRY(reader.next_entry());
    if (!next) break;
    auto entry = QUARN_TRY(entry_of(*next, limits));
    // Each second-pass entry must equal the first-pass entry at the same position, in path, kind,
    // size and target alike.
    if (i >= first.entries.size() || entry != first.entries[i]) return changed(fmt::format("entry {}", i));
    const Item* item = kept[i];
    // An entry the plan does not keep writes nothing; its data is skipped by the next next_entry.
    if (!item) continue;
    auto file = create_file_in_staging(staging, item->name, staged_mode(item->name, binary_name));
    if (!file) {
      return std::unexpected(ExtractError::io(
          fmt::format("creating {} in staging: {}", quarn_base::debug_quote(item->name), file.error().message())));
    }
    auto write_error = [](const quarn_base::IoError& e) {
      return ExtractError::io(fmt::format("writing staging file: {}", e.message()));
    };
    auto copied = reader.copy_data([&](const unsigned char* data, size_t len) -> std::expected<void, ExtractError> {
      if (auto w = quarn_base::write_all(file->get(), data, len); !w) return std::unexpected(write_error(w.error()));
      return {};
    });
    if (!copied) return std::unexpected(copied.error());
    // The close result is checked and reported as a write failure.
    if (auto c = file->close(); !c) return std::unexpected(write_error(c.error()));
  }
  // Fewer entries than the first pass also counts as a change; more are caught by the index check
  // above.
  if (i < first.entries.size()) return changed("entry count");
  QUARN_TRY(reader.finish());
  // Finally the total decompressed byte count must match the first pass.
  if (reader.decompressed() != first.stream_bytes) return changed("decompressed size");
  return {};
}

}  // namespace quarn_binaries::archive::tarread
