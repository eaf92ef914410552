/*
 * Runs one engine install as a coroutine that alternates between async steps and work queued on
 * the blocking pool: validate the plan, create the root, take the root lock and check for a valid
 * tree already in place, check free space, reuse or download the archive, then hand the archive
 * and the lock to a BlockingStage that extracts, records, marks, verifies and publishes. Every
 * step shares one CancelFlag, and each piece of blocking work is counted on it before it is
 * queued. The root lock is held through a shared_ptr from the lock step until the stage has kept
 * or removed the download directory.
 */
#include "binaries_install/pipeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"
#include "binaries/extract.hpp"
#include "binaries/fsutil.hpp"
#include "binaries/macho.hpp"
#include "binaries/marker.hpp"
#include "binaries/publish.hpp"
#include "binaries_install/cancel.hpp"
#include "binaries_install/version_info.hpp"
#include "download/download.hpp"
#include "download/hash.hpp"

namespace quarn_binaries_install {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using quarn_binaries::BlockingScope;
using quarn_binaries::PublishErrorKind;
using quarn_binaries::RootLock;
using quarn_download::DownloadError;

namespace {

// Removes the download directory when the blocking stage ends, unless told to keep it.
struct RemoveDirOnDrop {
  fs::path dir;
  bool disarmed = false;
  // Runs when the stage task's inner block ends; `disarmed` is set only on failure, from
  // StageFailure::keep_archive, so a successful install always removes the directory.
  ~RemoveDirOnDrop() {
    if (!disarmed) quarn_binaries::remove_any(dir);
  }
};

// Multiplies without wrapping: when a*b would exceed 64 bits the result is the maximum value, so
// 2^33 times 2^32 gives 18,446,744,073,709,551,615 instead of a small wrapped number; a zero
// operand gives 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Needs exactly 64 characters, each a hex digit in either case; 63 or 65 characters, or any space,
// is refused.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The lock step's result: the root lock, shared so the transfer-end callback and the stage can
// each hold it, and whether the final directory already counts as installed.
struct LockStep {
  std::shared_ptr<RootLock> lock;
  bool already = false;
};

}  // namespace

// Only a llama-cpp Mach-O tree gets the extra test, and any self-containment answer other than
// SelfContained::No keeps it counted as installed.
bool counts_as_installed(const fs::path& dir, std::string_view binary_name, ImageKind kind,
                         quarn_binaries::EngineFamily engine) {
  if (!quarn_binaries::is_valid_install(dir, binary_name, kind)) return false;
  if (engine == quarn_binaries::EngineFamily::LlamaCpp && kind == ImageKind::MachO) {
    return quarn_binaries::is_self_contained(dir / binary_name) != quarn_binaries::SelfContained::No;
  }
  return true;
}

// The first failing check decides the kind: a bad version gives Network, a bad variant id
// NoVariant, and a bad archive name, binary name or digest Io. It runs before run joins these
// names into paths below the root.
std::expected<void, InstallFailure> validate_plan(const InstallPlan& plan) {
  using quarn_binaries::validate_plain_component;
  if (auto ok = validate_plain_component("manifest pinnedVersion", plan.version); !ok) {
    return std::unexpected(failure(FailureKind::Network, ok.error()));
  }
  if (auto ok = validate_plain_component("variant id", plan.variant_id); !ok) {
    return std::unexpected(failure(FailureKind::NoVariant, ok.error()));
  }
  if (auto ok = validate_plain_component("archive file name", plan.archive_name); !ok) {
    return std::unexpected(failure(FailureKind::Io, ok.error()));
  }
  if (auto ok = validate_plain_component("binary name", plan.binary_name); !ok) {
    return std::unexpected(failure(FailureKind::Io, ok.error()));
  }
  if (!is_hex64(plan.sha256)) {
    return std::unexpected(failure(
        FailureKind::Io, fmt::format("plan sha256 {} is not 64 hex digits", quarn_base::debug_quote(plan.sha256))));
  }
  return {};
}

// lstat judges a symbolic link as a link rather than following it. When lstat fails the result is
// false and nothing is removed; a regular file matching the digest is reused as is.
bool reusable_archive(const fs::path& archive, std::string_view sha256) {
  struct stat st {};
  if (::lstat(archive.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    auto digest = quarn_download::hash::sha256_file(archive);
    if (!digest) return false;  // left in place; the download replaces it
    if (quarn_download::hash::digest_matches(sha256, *digest)) return true;
  }
  // A wrong archive, a link or a directory: out of the way of the download.
  quarn_binaries::remove_any(archive);
  return false;
}

// Each failure says whether the download directory stays: it stays after a cancellation, a staging
// or record-writing I/O error, an extraction I/O error or a non-Invalid publish error, and goes
// when the archive vanished, changed size or type, failed extraction otherwise, or the published
// tree failed validation.
std::expected<bool, StageFailure> BlockingStage::install() && {
  auto fail = [](InstallFailure f, bool keep) { return std::unexpected(StageFailure{std::move(f), keep}); };
  if (cancel.is_cancelled()) {
    return fail(failure(FailureKind::Cancelled, "install cancelled before extraction started"), true);
  }
  auto staging = quarn_binaries::StagingGuard::create(root);
  if (!staging) return fail(io_failure("cannot create a staging directory", staging.error()), true);
  // The seam sees the staging path before anything is written into it.
  if (staging_created) staging_created(staging->path());

  struct stat st {};
  // The archive sat on disk between the download and this task, so it is checked again; with
  // lstat, a link put in its place fails the S_ISREG test.
  if (::lstat(archive.c_str(), &st) != 0) {
    return fail(io_failure("cannot stat the downloaded archive", quarn_base::io_error_from_errno()), false);
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != archive_len) {
    return fail(failure(FailureKind::Io,
                        fmt::format("downloaded archive {} changed after the download (expected a regular file of {} "
                                    "bytes, found {} bytes)",
                                    archive.string(), archive_len, static_cast<std::uint64_t>(st.st_size))),
                false);
  }

  using quarn_binaries::ExtractError;
  // Extraction limits come from the size read after the download, and the flag lets extraction
  // stop part way.
  auto extracted = quarn_binaries::extract_archive(format == ArchiveFormat::Zip, archive, staging->path(), binary_name,
                                                   quarn_binaries::Limits::for_compressed_len(archive_len), cancel);
  if (!extracted) {
    auto kind = extracted.error().kind;
    return fail(failure(kind == ExtractError::Kind::Cancelled ? FailureKind::Cancelled : FailureKind::Io,
                        extracted.error().message()),
                kind == ExtractError::Kind::Cancelled || kind == ExtractError::Kind::Io);
  }

  // The record carries the wall-clock install time and archive_len as the archive's size.
  const auto record = version_info::render(
      version, variant, version_info::iso8601_utc(std::chrono::system_clock::now()), url, archive_len);
  {
    const auto name = std::string(quarn_binaries::kVersionRecordName);
    const auto path = staging->path() / name;
    // O_EXCL and O_NOFOLLOW make the open fail when anything, a link included, already has this
    // name in staging, so the record never overwrites or writes through an extracted entry.
    quarn_base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return fail(io_failure(fmt::format("cannot create {}", name), quarn_base::io_error_from_errno()), true);
    if (auto written = quarn_base::write_all(fd.get(), record); !written) {
      return fail(io_failure(fmt::format("cannot write {}", name), written.error()), true);
    }
    // The record is flushed to disk before the marker is written.
    if (::fsync(fd.get()) != 0) {
      return fail(io_failure(fmt::format("cannot write {}", name), quarn_base::io_error_from_errno()), true);
    }
  }

  // The marker lists every extracted file with its size, and verify_staged checks the staging tree
  // against that same list.
  quarn_binaries::Marker marker{archive_sha256, version, variant, {}};
  for (const auto& f : extracted->files) marker.files.push_back({f.name, f.size});
  if (auto written = marker.write(staging->path()); !written) {
    return fail(io_failure("cannot write the install marker", written.error()), true);
  }
  if (auto verified = quarn_binaries::verify_staged(staging->path(), binary_name, marker.files, image_kind);
      !verified) {
    // An Invalid publish error drops the download directory; any other kind keeps it for a later
    // attempt.
    return fail(publish_failure(verified.error()), verified.error().kind != PublishErrorKind::Invalid);
  }
  // keep_existing is the counts_as_installed test bound in run, the same test the lock step used.
  auto published = quarn_binaries::publish(staging->path(), root, version, variant, binary_name, image_kind, cancel,
                                           keep_existing);
  if (!published) return fail(publish_failure(published.error()), published.error().kind != PublishErrorKind::Invalid);
  // The seam runs before the final validation, so whatever it does to the published tree is caught
  // below.
  if (after_publish) after_publish(published->dest);
  if (!quarn_binaries::is_valid_install(published->dest, binary_name, image_kind)) {
    return fail(failure(FailureKind::Io,
                        fmt::format("installed tree {} failed validation after publish", published->dest.string())),
                false);
  }
  // True when publish found a tree already present at the destination.
  return published->already_present;
}

awaitable<void> remove_dir_quietly(fs::path path) {
  auto removing = quarn_base::run_blocking([path] { quarn_binaries::remove_any(path); });
  co_await std::move(removing);
}

namespace {

// Every reference here points into execute_impl's frame, which outlives this coroutine because it
// awaits it.
awaitable<std::expected<Installed, InstallFailure>> run(quarn_download::DownloadOptions options, const InstallPlan& plan,
                                                        const fs::path& root, const CancelFlag& cancel, Seams& seams,
                                                        ImageKind image_kind, const CancelOnDrop& bridge) {
  const fs::path final_dir = root / plan.version / plan.variant_id;
  const fs::path binary_path = final_dir / plan.binary_name;
  const auto engine = plan.engine;

  // Lock step: the root lock, the sweep and the check for what is already there.
  cancel.enter_blocking();
  // enter_blocking is called before the task is queued, so quiesce counts this work even while it
  // waits for a pool thread; the BlockingScope covers the task's run.
  auto locking = quarn_base::run_blocking(
      [root, cancel, final_dir, binary = plan.binary_name, image_kind, engine,
       busy = seams.lock_busy]() -> std::expected<LockStep, InstallFailure> {
        BlockingScope scope(cancel);
        quarn_binaries::LockWait wait;
        wait.on_busy = busy;
        // lock_root may wait while the lock is held elsewhere; the busy seam is called each time
        // it finds it held.
        auto lock = quarn_binaries::lock_root(root, cancel, wait);
        if (!lock) return std::unexpected(lock_failure(lock.error()));
        auto held = std::make_shared<RootLock>(std::move(*lock));
        // Waiting for the lock can take long, so cancellation is checked again once it is granted,
        // before any sweep or check.
        if (cancel.is_cancelled()) {
          return std::unexpected(
              failure(FailureKind::Cancelled, "install cancelled while waiting for the engine install lock"));
        }
        // The sweep runs only while the root lock is held and takes the wall-clock time as its
        // reference.
        quarn_binaries::sweep_stale(root, std::chrono::system_clock::now());
        return LockStep{std::move(held), counts_as_installed(final_dir, binary, image_kind, engine)};
      });
  std::expected<LockStep, InstallFailure> step = std::unexpected(join_failure_cancelled());
  try {
    step = co_await std::move(locking);
  } catch (...) {
    step = std::unexpected(join_failure_thrown(std::current_exception()));
  }
  if (!step) co_return std::unexpected(step.error());
  auto root_lock = std::move(step->lock);
  // A valid tree already exists: nothing is downloaded, and the lock is released when root_lock
  // leaves scope at this return.
  if (step->already) co_return Installed{binary_path, plan.version, plan.variant_id, true};

  // std::exchange empties the seam before calling it, so it runs at most once even if these Seams
  // are used again.
  if (seams.after_lock) std::exchange(seams.after_lock, nullptr)();
  if (plan.size_mb) {
    // The free space asked for is four times size_mb mebibytes: a plan of 100 gives 419,430,400
    // bytes.
    auto needed = saturating_mul(*plan.size_mb, 4'194'304);
    if (auto room = quarn_binaries::preflight_free_space(root, needed); !room) {
      co_return std::unexpected(publish_failure(room.error()));
    }
  }
  if (cancel.is_cancelled()) {
    co_return std::unexpected(failure(FailureKind::Cancelled, "install cancelled before the download started"));
  }
  // The download directory is chosen from the root and the plan's digest.
  auto dl = quarn_binaries::ensure_download_dir(root, plan.sha256);
  if (!dl) co_return std::unexpected(io_failure("cannot prepare the download directory", dl.error()));
  const fs::path archive = *dl / plan.archive_name;

  // Hashing the archive blocks, so the reuse check runs on the pool.
  auto checking = quarn_base::run_blocking([archive, sha = plan.sha256] { return reusable_archive(archive, sha); });
  bool reuse = co_await std::move(checking);
  if (!reuse) {
    // The transfer is cancelled through the bridge's token, which execute_impl built from the same
    // flag.
    options.cancel = bridge.token();
    // A transfer counts as blocking work of this install and keeps the root lock alive for
    // as long as it can still write, whatever becomes of this coroutine.
    options.on_transfer_start = [cancel] { cancel.enter_blocking(); };
    options.on_transfer_end = [cancel, root_lock] { cancel.leave_blocking(); };
    auto downloading = quarn_download::download({plan.url, plan.sha256, archive}, std::move(options));
    auto downloaded = co_await std::move(downloading);
    if (!downloaded) {
      auto kind = downloaded.error().kind;
      // Only a hash mismatch or an I/O error discards the download directory; other download
      // errors leave it in place.
      if (kind == DownloadError::Kind::HashMismatch || kind == DownloadError::Kind::Io) {
        auto removing = remove_dir_quietly(*dl);
        co_await std::move(removing);
      }
      co_return std::unexpected(download_failure(downloaded.error()));
    }
  }

  // The size is read after either the download or the reuse, and the stage later compares it with
  // the file to catch a change.
  auto stat_archive = quarn_base::run_blocking([archive]() -> std::expected<std::uint64_t, quarn_base::IoError> {
    std::error_code ec;
    auto size = fs::file_size(archive, ec);
    if (ec) return std::unexpected(quarn_base::IoError{ec.value(), {}});
    return size;
  });
  auto archive_len = co_await std::move(stat_archive);
  if (!archive_len) {
    auto removing = remove_dir_quietly(*dl);
    co_await std::move(removing);
    co_return std::unexpected(io_failure("cannot stat the downloaded archive", archive_len.error()));
  }
  if (seams.after_download) std::exchange(seams.after_download, nullptr)();

  // The stage takes staging_created and after_publish out of Seams, so each fires at most once,
  // and gets the counts_as_installed test as keep_existing.
  BlockingStage stage{root,
                      archive,
                      plan.version,
                      plan.variant_id,
                      plan.binary_name,
                      plan.sha256,
                      plan.url,
                      cancel,
                      *archive_len,
                      std::exchange(seams.staging_created, nullptr),
                      std::exchange(seams.after_publish, nullptr),
                      plan.format,
                      image_kind,
                      [binary = plan.binary_name, image_kind, engine](const fs::path& dir) {
                        return counts_as_installed(dir, binary, image_kind, engine);
                      }};
  // The stage owns the root lock from here: it is released only when the stage has ended,
  // even if this coroutine is gone by then.
  cancel.enter_blocking();
  auto staging = quarn_base::run_blocking(
      [stage = std::move(stage), lock = std::move(root_lock), dir = *dl, cancel]() mutable {
        BlockingScope scope(cancel);
        std::expected<bool, StageFailure> result = std::unexpected(StageFailure{join_failure_cancelled(), false});
        {
          // The inner block makes the directory removal finish before lock.reset(), so the root
          // lock is still held while the download directory is removed.
          RemoveDirOnDrop guard{dir};
          result = std::move(stage).install();
          // On failure the directory stays only if the stage asked to keep it; on success the
          // guard always removes it.
          if (!result) guard.disarmed = result.error().keep_archive;
        }
        // Dropping this reference releases the root lock unless the transfer-end callback still
        // shares it.
        lock.reset();
        return result;
      });
  std::expected<bool, StageFailure> staged = std::unexpected(StageFailure{join_failure_cancelled(), false});
  try {
    // A thrown exception becomes a failure that drops the archive; by then the never-disarmed
    // guard has removed the directory while unwinding.
    staged = co_await std::move(staging);
  } catch (...) {
    staged = std::unexpected(StageFailure{join_failure_thrown(std::current_exception()), false});
  }
  if (!staged) co_return std::unexpected(staged.error().failure);
  // The flag passed on is the stage's answer: whether publish found a tree already there.
  co_return Installed{binary_path, plan.version, plan.variant_id, *staged};
}

}  // namespace

// The plan is checked before anything on disk is touched; the root is then created on the pool.
awaitable<std::expected<Installed, InstallFailure>> execute_impl(quarn_download::DownloadOptions options,
                                                                 InstallPlan plan, fs::path root, CancelFlag cancel,
                                                                 Seams seams, ImageKind image_kind) {
  if (auto valid = validate_plan(plan); !valid) co_return std::unexpected(valid.error());
  auto creating = quarn_base::run_blocking([root] { return quarn_binaries::create_dir_all(root); });
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(io_failure(fmt::format("cannot create {}", root.string()), created.error()));
  auto executor = co_await asio::this_coro::executor;
  // The bridge ties the flag to this executor and supplies the download's cancel token; disarm is
  // reached only after run finishes, so a frame destroyed mid-run never calls it.
  CancelOnDrop bridge(executor, cancel);
  auto running = run(std::move(options), plan, root, cancel, seams, image_kind, bridge);
  auto result = co_await std::move(running);
  bridge.disarm();
  co_return result;
}

// Fixes the image kind to Mach-O, which execute_impl otherwise takes as a parameter.
awaitable<std::expected<Installed, InstallFailure>> execute_with_options(quarn_download::DownloadOptions options,
                                                                         InstallPlan plan, fs::path root,
                                                                         CancelFlag cancel, Seams seams) {
  auto running = execute_impl(std::move(options), std::move(plan), std::move(root), std::move(cancel),
                              std::move(seams), ImageKind::MachO);
  co_return co_await std::move(running);
}

}  // namespace quarn_binaries_install
