// The extraction entry point and the file work around the two format readers.
#include "binaries/extract.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "binaries/fsutil.hpp"
#include "binaries/tar_reader.hpp"
#include "binaries/zip_reader.hpp"

namespace quarn_binaries {

using quarn_base::IoError;

Limits Limits::for_compressed_len(uint64_t compressed_len) {
  constexpr uint64_t kMiB = 1024 * 1024;
  uint64_t total = 0;
  if (__builtin_mul_overflow(compressed_len, uint64_t{8}, &total)) total = UINT64_MAX;
  total = std::clamp<uint64_t>(total, 256 * kMiB, 16 * 1024 * kMiB);
  return Limits{
      .max_entries = 2000,
      .max_file = 4096 * kMiB,
      .max_total = total,
      .ratio_floor = 64 * kMiB,
      .max_ratio = 50,
      .max_metadata = 64 * 1024,
      .max_path_bytes = 512,
      .max_path_depth = 8,
      .max_binary_depth = 4,
      .max_name_bytes = 128,
      .max_link_hops = 4,
      .max_link_target = 4096,
      .max_trailing_zeros = kMiB,
  };
}

std::string ExtractError::message() const {
  switch (kind) {
    case Kind::Cancelled: return "extraction cancelled";
    case Kind::Rejected: return "archive rejected: " + detail;
    case Kind::NoUsableBinary: return "archive has no usable binary: " + detail;
    case Kind::Io: return "archive I/O error: " + detail;
  }
  return detail;
}

namespace archive {

StreamError StreamError::from_errno(int err) {
  return StreamError{err == EINVAL ? Kind::InvalidInput : Kind::Other, quarn_base::errno_message(err)};
}

ExtractError io_to_extract_error(const StreamError& error, std::string_view context) {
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
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(StreamError::from_errno(errno));
  }
}

std::expected<void, IoError> close_reporting(UniqueFd& fd) {
  int raw = fd.release();
  if (raw >= 0 && ::close(raw) != 0 && errno != EINTR) return std::unexpected(quarn_base::io_error_from_errno());
  return {};
}

std::expected<void, IoError> write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(quarn_base::io_error_from_errno());
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

std::expected<UniqueFd, IoError> create_file_in_staging(const std::filesystem::path& staging,
                                                         std::string_view relative, unsigned mode) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t slash = relative.find('/', start);
    std::string_view part = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (const auto& p : parts) {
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
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& part = parts[i];
    walked /= part;
    struct stat st {};
    if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(quarn_base::io_error_from_errno());
      if (::mkdirat(dir.get(), part.c_str(), 0755) != 0) return std::unexpected(quarn_base::io_error_from_errno());
    } else if (S_ISLNK(st.st_mode)) {
      return std::unexpected(IoError{0, fmt::format("refusing to descend through the symlink {}", walked.string())});
    } else if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(IoError{0, fmt::format("{} exists and is not a directory", walked.string())});
    }
    UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(quarn_base::io_error_from_errno());
    if (::fchmod(next.get(), 0755) != 0) return std::unexpected(quarn_base::io_error_from_errno());
    dir = std::move(next);
  }
  UniqueFd file(::openat(dir.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) return std::unexpected(quarn_base::io_error_from_errno());
  if (::fchmod(file.get(), mode) != 0) return std::unexpected(quarn_base::io_error_from_errno());
  return file;
}

std::expected<OpenArchive, ExtractError> open_archive(const std::filesystem::path& archive, Pass pass,
                                                      uint64_t first_len) {
  OpenArchive out;
  out.fd = UniqueFd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!out.fd) {
    return std::unexpected(
        ExtractError::io(fmt::format("opening archive {}: {}", archive.string(), quarn_base::errno_message(errno))));
  }
  struct stat st {};
  if (::fstat(out.fd.get(), &st) != 0) {
    return std::unexpected(
        ExtractError::io(fmt::format("archive {}: {}", archive.string(), quarn_base::errno_message(errno))));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(ExtractError::io(fmt::format("archive {} is not a regular file", archive.string())));
  }
  out.length = static_cast<uint64_t>(st.st_size);
  if (pass == Pass::Second && out.length != first_len) {
    return std::unexpected(ExtractError::rejected("the archive changed between passes: file length"));
  }
  return out;
}

std::expected<void, ExtractError> sync_staged(const std::filesystem::path& staging,
                                              const std::vector<ExtractedFile>& files, const CancelFlag& cancel,
                                              const Probe& probe) {
  for (const auto& f : files) {
    if (cancel.is_cancelled()) return std::unexpected(ExtractError::cancelled());
    UniqueFd fd(::open((staging / f.name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || quarn_base::full_sync(fd.get()) != 0) {
      return std::unexpected(
          ExtractError::io(fmt::format("syncing {}: {}", f.name, quarn_base::errno_message(errno))));
    }
    if (probe.after_flush) probe.after_flush(f.name);
  }
  if (auto r = sync_dir(staging); !r) {
    return std::unexpected(ExtractError::io(fmt::format("syncing the staging directory: {}", r.error().message())));
  }
  return {};
}

std::string max_total_stream_text(uint64_t max_total) {
  return fmt::format("R8 max_total: more than {} bytes of decompressed data", max_total);
}

std::expected<void, ExtractError> check_ratio(uint64_t decompressed, uint64_t compressed, const Limits& limits) {
  compressed = std::max<uint64_t>(compressed, 1);
  uint64_t bound = 0;
  if (decompressed > limits.ratio_floor && !__builtin_mul_overflow(compressed, limits.max_ratio, &bound) &&
      bound < decompressed) {
    return std::unexpected(ExtractError::rejected(fmt::format("R8 ratio: {} decompressed bytes from {} compressed exceeds {}:1",
                                                              decompressed, compressed, limits.max_ratio)));
  }
  return {};
}

namespace {

std::expected<void, ExtractError> check_staging(const std::filesystem::path& staging) {
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0) {
    return std::unexpected(
        ExtractError::io(fmt::format("staging {}: {}", staging.string(), quarn_base::errno_message(errno))));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(ExtractError::io(fmt::format("staging {} is not a real directory", staging.string())));
  }
  DIR* d = ::opendir(staging.c_str());
  if (!d) {
    return std::unexpected(
        ExtractError::io(fmt::format("staging {}: {}", staging.string(), quarn_base::errno_message(errno))));
  }
  bool empty = true;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  int err = errno;
  ::closedir(d);
  if (empty && err != 0) {
    return std::unexpected(
        ExtractError::io(fmt::format("staging {}: {}", staging.string(), quarn_base::errno_message(err))));
  }
  if (!empty) return std::unexpected(ExtractError::io(fmt::format("staging {} is not empty", staging.string())));
  return {};
}

std::expected<void, ExtractError> copy_link(const std::filesystem::path& staging, const LinkCopy& copy,
                                            const CancelFlag& cancel) {
  auto fail = [&](int err) {
    return std::unexpected(ExtractError::io(fmt::format("copying {} to {}: {}", quarn_base::debug_quote(copy.target),
                                                        quarn_base::debug_quote(copy.name),
                                                        quarn_base::errno_message(err))));
  };
  UniqueFd src(::open((staging / copy.target).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) return fail(errno);
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != copy.size) {
    return std::unexpected(ExtractError::io(fmt::format("staged file {} is not the regular {}-byte file that was extracted",
                                                        quarn_base::debug_quote(copy.target), copy.size)));
  }
  auto dst = create_file_in_staging(staging, copy.name, 0644);
  if (!dst) {
    return std::unexpected(ExtractError::io(fmt::format("copying {} to {}: {}", quarn_base::debug_quote(copy.target),
                                                        quarn_base::debug_quote(copy.name), dst.error().message())));
  }
  std::vector<unsigned char> buf(64 * 1024);
  uint64_t copied = 0;
  for (;;) {
    if (cancel.is_cancelled()) return std::unexpected(ExtractError::cancelled());
    auto n = read_retrying(src.get(), buf.data(), buf.size());
    if (!n) {
      return std::unexpected(ExtractError::io(fmt::format("copying {} to {}: {}", quarn_base::debug_quote(copy.target),
                                                          quarn_base::debug_quote(copy.name), n.error().text)));
    }
    if (*n == 0) break;
    copied += *n;
    if (copied > copy.size) break;
    if (auto w = write_all(dst->get(), buf.data(), *n); !w) return fail(w.error().code);
  }
  if (auto c = close_reporting(*dst); !c) return fail(c.error().code);
  if (copied != copy.size) {
    return std::unexpected(ExtractError::io(
        fmt::format("staged file {} changed size while it was copied", quarn_base::debug_quote(copy.target))));
  }
  return {};
}

}  // namespace
}  // namespace archive

std::expected<Extracted, ExtractError> extract_archive(bool is_zip, const std::filesystem::path& archive,
                                                       const std::filesystem::path& staging,
                                                       std::string_view binary_name, const Limits& limits,
                                                       const CancelFlag& cancel) {
  return extract_archive_probed(is_zip, archive, staging, binary_name, limits, cancel, Probe{});
}

std::expected<Extracted, ExtractError> extract_archive_probed(bool is_zip, const std::filesystem::path& archive,
                                                              const std::filesystem::path& staging,
                                                              std::string_view binary_name, const Limits& limits,
                                                              const CancelFlag& cancel, const Probe& probe) {
  using namespace archive;
  if (cancel.is_cancelled()) return std::unexpected(ExtractError::cancelled());
  if (auto ok = check_staging(staging); !ok) return std::unexpected(ok.error());

  auto first = open_archive(archive, Pass::First, 0);
  if (!first) return std::unexpected(first.error());
  auto indexed = is_zip ? zipread::index(first->fd.get(), binary_name, limits, cancel, probe)
                        : tarread::index(first->fd.get(), binary_name, limits, cancel, probe);
  if (!indexed) return std::unexpected(indexed.error());
  first->fd = UniqueFd();
  if (probe.after_pass) probe.after_pass(1);

  auto second = open_archive(archive, Pass::Second, first->length);
  if (!second) return std::unexpected(second.error());
  auto written = is_zip ? zipread::write(second->fd.get(), *indexed, staging, binary_name, limits, cancel, probe)
                        : tarread::write(second->fd.get(), *indexed, staging, binary_name, limits, cancel, probe);
  if (!written) return std::unexpected(written.error());
  second->fd = UniqueFd();
  if (probe.after_pass) probe.after_pass(2);

  const Plan& plan = indexed->plan;
  for (const auto& copy : plan.link_copies) {
    if (auto ok = copy_link(staging, copy, cancel); !ok) return std::unexpected(ok.error());
  }

  Extracted out;
  for (const auto& item : plan.items) out.files.push_back({item.name, item.size});
  for (const auto& copy : plan.link_copies) out.files.push_back({copy.name, copy.size});
  std::stable_sort(out.files.begin(), out.files.end(),
                   [](const ExtractedFile& a, const ExtractedFile& b) { return a.name < b.name; });
  if (auto ok = sync_staged(staging, out.files, cancel, probe); !ok) return std::unexpected(ok.error());
  out.payload_dir = path::joined(plan.payload_dir);
  for (const auto& f : out.files) out.total_bytes += f.size;
  return out;
}

}  // namespace quarn_binaries
