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
#include "base/try.hpp"
#include "binaries/archive/path.hpp"
#include "binaries/archive/plan.hpp"
#include "binaries/archive/staging.hpp"
#include "binaries/archive/tar_reader.hpp"
#include "binaries/archive/zip_reader.hpp"
#include "binaries/fsutil.hpp"

namespace quarn_binaries {

using quarn_base::IoError;

// The total-size budget is eight times the compressed length, clamped to 256 MiB–16 GiB. Examples:
// 10 MiB gives 80 MiB, raised to 256 MiB; 1 GiB gives 8 GiB; 4 GiB gives 32 GiB, cut to 16 GiB. On
// multiplication overflow it saturates and then lands on 16 GiB.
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
  // Reached only for a kind value outside the enumerators.
  return detail;
}

namespace archive {

namespace {

std::expected<void, ExtractError> check_staging(const std::filesystem::path& staging) {
  struct stat st {};
  // lstat, not stat, so a symlink pointing at a directory is rejected as not a real directory.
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
  // Stops at the first entry other than "." and ".."; a readdir error matters only if no entry was
  // seen, because after an early break errno holds no read failure.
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
  // The link target is reopened from staging without following a final symlink, and must still be
  // the regular file of the exact size extracted earlier.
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
    // Cancellation is checked before each 64 KiB chunk, so a large copy stops within one chunk of
    // cancel().
    if (cancel.is_cancelled()) return std::unexpected(ExtractError::cancelled());
    auto n = read_retrying(src.get(), buf.data(), buf.size());
    if (!n) {
      return std::unexpected(ExtractError::io(fmt::format("copying {} to {}: {}", quarn_base::debug_quote(copy.target),
                                                          quarn_base::debug_quote(copy.name), n.error().text)));
    }
    if (*n == 0) break;
    copied += *n;
    // Stops as soon as the source grows past the extracted size; the size check after close then
    // reports it as changed.
    if (copied > copy.size) break;
    if (auto w = quarn_base::write_all(dst->get(), buf.data(), *n); !w) return fail(w.error().code);
  }
  if (auto c = dst->close(); !c) return fail(c.error().code);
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
  QUARN_TRY(check_staging(staging));

  // The first pass only indexes and plans (the plan and its link copies); nothing is written to
  // staging until the second pass.
  auto first = QUARN_TRY(open_archive(archive, Pass::First, 0));
  auto indexed = is_zip ? zipread::index(first.fd.get(), binary_name, limits, cancel, probe)
                        : tarread::index(first.fd.get(), binary_name, limits, cancel, probe);
  if (!indexed) return std::unexpected(indexed.error());
  // Each pass's descriptor is closed before its probe callback runs and before the next open.
  first.fd = UniqueFd();
  if (probe.after_pass) probe.after_pass(1);

  // The second open gets the length seen by the first pass.
  auto second = QUARN_TRY(open_archive(archive, Pass::Second, first.length));
  auto written = is_zip ? zipread::write(second.fd.get(), *indexed, staging, binary_name, limits, cancel, probe)
                        : tarread::write(second.fd.get(), *indexed, staging, binary_name, limits, cancel, probe);
  if (!written) return std::unexpected(written.error());
  second.fd = UniqueFd();
  if (probe.after_pass) probe.after_pass(2);

  const Plan& plan = indexed->plan;
  // Link copies run after both passes because their targets must already be written in staging.
  for (const auto& copy : plan.link_copies) {
    QUARN_TRY(copy_link(staging, copy, cancel));
  }

  Extracted out;
  for (const auto& item : plan.items) out.files.push_back({item.name, item.size});
  for (const auto& copy : plan.link_copies) out.files.push_back({copy.name, copy.size});
  // Sorted by name; the stable sort keeps a planned item ahead of a link copy with the same name.
  std::stable_sort(out.files.begin(), out.files.end(),
                   [](const ExtractedFile& a, const ExtractedFile& b) { return a.name < b.name; });
  // The staged files are synced only after the sorted list is complete, and before the totals are
  // computed.
  QUARN_TRY(sync_staged(staging, out.files, cancel, probe));
  out.payload_dir = path::joined(plan.payload_dir);
  for (const auto& f : out.files) out.total_bytes += f.size;
  return out;
}

}  // namespace quarn_binaries
