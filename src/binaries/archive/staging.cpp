/*
 * Shared file work for the archive readers: read failures become stream errors and then extract
 * errors, the archive is opened once per pass, and the second pass must see the same file length
 * as the first. Each staged file is created by walking the staging tree through directory
 * descriptors, and the finished files and their directory are flushed. The decompression ratio
 * limit is also checked here. A pass opens the archive with open_archive, reads it through
 * read_retrying, writes kept entries via create_file_in_staging and ends with sync_staged.
 */
#include "binaries/archive/staging.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "base/text.hpp"

namespace quarn_binaries::archive {

using quarn_base::IoError;

StreamError StreamError::from_errno(int err) {
  // Only EINVAL counts as bad input; every other errno becomes Kind::Other, which
  // io_to_extract_error reports as an I/O failure rather than a rejection.
  return StreamError{err == EINVAL ? Kind::InvalidInput : Kind::Other, quarn_base::errno_message(err)};
}

ExtractError io_to_extract_error(const StreamError& error, std::string_view context) {
  // Malformed, invalid or cut-short input is the archive's fault and becomes a rejection tagged
  // R10; only Kind::Other falls through to an I/O error.
  switch (error.kind) {
    case StreamError::Kind::InvalidInput:
    case StreamError::Kind::InvalidData:
    case StreamError::Kind::UnexpectedEof:
      return ExtractError::rejected(fmt::format("R10 {}: {}", context, error.text));
    case StreamError::Kind::Other: break;
  }
  return ExtractError::io(fmt::format("{}: {}", context, error.text));
}

std::expected<size_t, StreamError> read_retrying(int fd, void* buf, size_t len) {
  auto n = quarn_base::read_some(fd, buf, len);
  if (!n) return std::unexpected(StreamError::from_errno(n.error().code));
  return *n;
}

std::expected<UniqueFd, IoError> create_file_in_staging(const std::filesystem::path& staging,
                                                         std::string_view relative, unsigned mode) {
  // Splits on '/' and drops empty pieces, so "a//b/c" and "a/b/c/" both yield a, b, c.
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t slash = relative.find('/', start);
    std::string_view part = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (const auto& p : parts) {
    // Every piece is checked before anything is touched on disk, so a bad name fails without
    // creating any directory.
    if (!is_plain_component(p)) {
      return std::unexpected(IoError{0, fmt::format("staging path {} has a non-normal component",
                                                    quarn_base::debug_quote(relative))});
    }
  }
  if (parts.empty()) return std::unexpected(IoError{0, "empty staging path"});

  // Walk with descriptors, so nothing swapped in behind a name can redirect the walk.
  UniqueFd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(quarn_base::io_error_from_errno());
  std::filesystem::path walked = staging;
  // All parts but the last are directories: each is checked with fstatat without following links,
  // created if absent, then opened relative to the previous descriptor.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& part = parts[i];
    walked /= part;
    struct stat st {};
    bool created = false;
    if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(quarn_base::io_error_from_errno());
      if (::mkdirat(dir.get(), part.c_str(), 0755) != 0) return std::unexpected(quarn_base::io_error_from_errno());
      created = true;
    } else if (S_ISLNK(st.st_mode)) {
      return std::unexpected(IoError{0, fmt::format("refusing to descend through the symlink {}", walked.string())});
    } else if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(IoError{0, fmt::format("{} exists and is not a directory", walked.string())});
    }
    UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(quarn_base::io_error_from_errno());
    // Only directories made here are chmodded, which sets exactly 0755 because mkdirat's mode is
    // narrowed by the umask; existing directories keep their mode.
    if (created && ::fchmod(next.get(), 0755) != 0) return std::unexpected(quarn_base::io_error_from_errno());
    dir = std::move(next);
  }
  // O_EXCL makes an existing name fail, including a second item with the same name, instead of
  // overwriting it or following a link there.
  UniqueFd file(::openat(dir.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) return std::unexpected(quarn_base::io_error_from_errno());
  // The explicit fchmod makes the final mode exactly the requested one, whatever umask applied at
  // creation.
  if (::fchmod(file.get(), mode) != 0) return std::unexpected(quarn_base::io_error_from_errno());
  return file;
}

std::expected<OpenArchive, ExtractError> open_archive(const std::filesystem::path& archive, Pass pass,
                                                      uint64_t first_len) {
  OpenArchive out;
  // Non-blocking, so a FIFO in the archive's place is refused below instead of hanging the
  // open; reads of a regular file are unaffected by the flag.
  out.fd = UniqueFd(::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!out.fd) {
    return std::unexpected(
        ExtractError::io(fmt::format("opening archive {}: {}", archive.string(), quarn_base::errno_message(errno))));
  }
  struct stat st {};
  if (::fstat(out.fd.get(), &st) != 0) {
    return std::unexpected(
        ExtractError::io(fmt::format("archive {}: {}", archive.string(), quarn_base::errno_message(errno))));
  }
  // Anything but a regular file is refused, so a FIFO or device opened without blocking ends here
  // as an error.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(ExtractError::io(fmt::format("archive {} is not a regular file", archive.string())));
  }
  out.length = static_cast<uint64_t>(st.st_size);
  // first_len matters only on the second pass, which must see the same length the first pass did.
  if (pass == Pass::Second && out.length != first_len) {
    return std::unexpected(ExtractError::rejected("the archive changed between passes: file length"));
  }
  return out;
}

std::expected<void, ExtractError> sync_staged(const std::filesystem::path& staging,
                                              const std::vector<ExtractedFile>& files, const CancelFlag& cancel,
                                              const Probe& probe) {
  // Files are reopened by name and flushed in list order; cancellation is checked before each, so
  // a cancel leaves later files unflushed.
  for (const auto& f : files) {
    if (cancel.is_cancelled()) return std::unexpected(ExtractError::cancelled());
    UniqueFd fd(::open((staging / f.name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || quarn_base::full_sync(fd.get()) != 0) {
      return std::unexpected(
          ExtractError::io(fmt::format("syncing {}: {}", f.name, quarn_base::errno_message(errno))));
    }
    if (probe.after_flush) probe.after_flush(f.name);
  }
  // The directory is synced after its files so the new names are durable too.
  if (auto r = sync_dir(staging); !r) {
    return std::unexpected(ExtractError::io(fmt::format("syncing the staging directory: {}", r.error().message())));
  }
  return {};
}

std::string max_total_stream_text(uint64_t max_total) {
  return fmt::format("R8 max_total: more than {} bytes of decompressed data", max_total);
}

std::expected<void, ExtractError> check_ratio(uint64_t decompressed, uint64_t compressed, const Limits& limits) {
  // A compressed count of zero is raised to one so the bound below stays meaningful.
  compressed = std::max<uint64_t>(compressed, 1);
  uint64_t bound = 0;
  // Rejects only past ratio_floor and only when compressed times max_ratio fits in 64 bits and is
  // below decompressed: 1000 compressed bytes at max_ratio 100 give a bound of 100000, so 150000
  // decompressed bytes are rejected.
  if (decompressed > limits.ratio_floor && !__builtin_mul_overflow(compressed, limits.max_ratio, &bound) &&
      bound < decompressed) {
    return std::unexpected(ExtractError::rejected(fmt::format("R8 ratio: {} decompressed bytes from {} compressed exceeds {}:1",
                                                              decompressed, compressed, limits.max_ratio)));
  }
  return {};
}

}  // namespace quarn_binaries::archive
