/*
 * Checks staged install trees and moves them into root/version/variant by rename. is_valid_install
 * tests a directory against its marker and the binary's image magic. verify_staged reports the
 * first specific problem of a staging tree. publish checks the names and the staging tree and
 * creates the version directory. It then loops renaming staging onto the destination: an occupied
 * destination is kept when it passes the same test, and otherwise is moved aside and the rename
 * retried, up to three attempts. settle_after_failure puts back or removes the trees moved aside.
 */
#include "binaries/publish.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "binaries/fsutil.hpp"

namespace quarn_binaries {

namespace fs = std::filesystem;
using quarn_base::IoError;

bool has_image_magic(const fs::path& path, ImageKind kind) {
  auto fd = open_regular(path);
  if (!fd) return false;
  // Only the first 8 bytes are read; whether a shorter file matches is up to matches_image_magic.
  auto head = quarn_base::read_all(fd->get(), 8);
  return head && matches_image_magic(*head, kind);
}

// With no marker only the binary's magic is tested; with one, each listed file must be a regular
// file of exactly the recorded size.
bool is_valid_install(const fs::path& dir, std::string_view binary_name, ImageKind kind) {
  if (!is_plain_component(binary_name)) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  MarkerRead marker = read_marker(dir);
  if (marker.state == MarkerState::Invalid) return false;
  if (marker.state == MarkerState::Present) {
    for (const auto& file : marker.marker->files) {
      if (!is_plain_component(file.name)) return false;
      fs::path path = dir / file.name;
      // lstat means a symlink in place of a listed file fails the check.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
      if (static_cast<std::uint64_t>(st.st_size) != file.size) return false;
    }
  }
  return has_image_magic(dir / binary_name, kind);
}

std::expected<void, PublishError> verify_staged(const fs::path& staging, std::string_view binary_name,
                                                std::span<const MarkerFile> extracted, ImageKind kind) {
  // Every problem is reported as Invalid, and the check stops at the first one found.
  auto invalid = [](std::string text) { return std::unexpected(PublishError{PublishErrorKind::Invalid, std::move(text)}); };
  if (!is_plain_component(binary_name)) {
    return invalid(fmt::format("binary name {} is not a plain path component", quarn_base::debug_quote(binary_name)));
  }
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return invalid(fmt::format("staging {} is not a directory", staging.string()));
  }
  fs::path binary = staging / binary_name;
  if (::lstat(binary.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return invalid(fmt::format("{} is missing from the staged install", binary_name));
    return invalid(fmt::format("cannot inspect staged {}: {}", binary_name, IoError{err, {}}.message()));
  }
  if (!S_ISREG(st.st_mode)) return invalid(fmt::format("staged {} is not a regular file", binary_name));
  // An empty binary is refused before its magic is read.
  if (st.st_size == 0) return invalid(fmt::format("staged {} is empty", binary_name));
  if (!has_image_magic(binary, kind)) {
    return invalid(
        fmt::format("staged {} is not a {} executable (bad image magic)", binary_name, image_kind_label(kind)));
  }
  for (const auto& file : extracted) {
    if (!is_plain_component(file.name)) {
      return invalid(
          fmt::format("extracted file name {} is not a plain path component", quarn_base::debug_quote(file.name)));
    }
    fs::path path = staging / file.name;
    // Any lstat failure, not only ENOENT, is reported with its errno text.
    if (::lstat(path.c_str(), &st) != 0) {
      return invalid(fmt::format("extracted file {} is not in the staged install: {}", file.name,
                                 quarn_base::io_error_from_errno().message()));
    }
    if (!S_ISREG(st.st_mode)) return invalid(fmt::format("staged {} is not a regular file", file.name));
    auto actual = static_cast<std::uint64_t>(st.st_size);
    if (actual != file.size) {
      return invalid(fmt::format("staged {} is {} bytes but extraction recorded {} bytes", file.name, actual, file.size));
    }
  }
  return {};
}

void settle_after_failure(const std::vector<fs::path>& moved_aside, const fs::path& dest) {
  if (moved_aside.empty()) return;
  struct stat st {};
  // Only ENOENT counts as empty; any other lstat failure is treated as an occupied destination.
  bool dest_empty = ::lstat(dest.c_str(), &st) != 0 && errno == ENOENT;
  // A tree that cannot be put back stays aside: the sweep removes it later, nothing here does.
  if (dest_empty) {
    (void)::rename(moved_aside.front().c_str(), dest.c_str());
  } else {
    remove_any(moved_aside.front());
  }
  for (size_t i = 1; i < moved_aside.size(); ++i) remove_any(moved_aside[i]);
}

namespace {

constexpr int kPublishAttempts = 3;

bool exists_nofollow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::expected<Published, PublishError> publish(const fs::path& staging, const fs::path& root, std::string_view version,
                                               std::string_view variant, std::string_view binary_name, ImageKind kind,
                                               const CancelFlag& cancel, const KeepExisting& keep_existing) {
  // With no keep_existing callback, passing is_valid_install alone keeps an existing tree.
  auto stays = [&](const fs::path& dir) {
    return is_valid_install(dir, binary_name, kind) && (!keep_existing || keep_existing(dir));
  };
  // Cancellation is checked once, before anything on disk changes; the loop below never checks it.
  if (cancel.is_cancelled()) return std::unexpected(PublishError::cancelled());
  const std::pair<std::string_view, std::string_view> names[] = {
      {"version", version}, {"variant", variant}, {"binary name", binary_name}};
  // Each name must pass is_plain_component before it is joined into a path under root.
  for (const auto& [label, value] : names) {
    if (!is_plain_component(value)) {
      return std::unexpected(PublishError{
          PublishErrorKind::Io,
          fmt::format("{} {} is not a plain path component", label, quarn_base::debug_quote(value))});
    }
  }
  // The staging tree must pass the same test an existing install has to pass to be kept.
  if (!is_valid_install(staging, binary_name, kind)) {
    return std::unexpected(PublishError{
        PublishErrorKind::Invalid,
        fmt::format("staged tree {} is not a valid install (marker, listed files or {} image check failed); "
                    "not publishing",
                    staging.string(), image_kind_label(kind))});
  }

  const fs::path version_dir = root / version;
  if (auto made = create_dir_all(version_dir); !made) {
    return std::unexpected(io_error(fmt::format("cannot create {}", version_dir.string()), made.error()));
  }
  struct stat st {};
  // lstat after the creation, so a symlink in place of the version directory is refused rather
  // than followed.
  if (::lstat(version_dir.c_str(), &st) != 0) {
    return std::unexpected(
        io_error(fmt::format("cannot inspect {}", version_dir.string()), quarn_base::io_error_from_errno()));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(PublishError{
        PublishErrorKind::Io,
        fmt::format("{} is a symlink or file, not a directory; refusing to publish through it", version_dir.string())});
  }

  const fs::path dest = version_dir / variant;
  std::vector<fs::path> moved_aside;
  auto drop_losers = [&] {
    // Used when another tree wins: the staging tree and anything moved aside are discarded.
    remove_any(staging);
    for (const auto& p : moved_aside) remove_any(p);
  };
  auto fail = [&](std::string context, int err) {
    // Moved-aside trees are settled before the error is returned, so a failed repair does not
    // leave dest empty when the old tree can go back.
    settle_after_failure(moved_aside, dest);
    return std::unexpected(io_error(context, IoError{err, {}}));
  };

  for (int attempt = 1;; ++attempt) {
    // rename onto an existing non-empty directory fails, which is how an occupied dest is
    // detected.
    if (::rename(staging.c_str(), dest.c_str()) == 0) {
      // Failing to flush leaves a tree that a crash may lose, not a wrong one.
      (void)sync_dir(version_dir);
      (void)sync_dir(root);
      // On success nothing moved aside is needed any more.
      for (const auto& p : moved_aside) remove_any(p);
      // false: the staged tree became the install instead of an existing one being kept.
      return Published{false, dest};
    }
    int err = errno;
    if (err == EXDEV) {
      return fail(fmt::format("cannot publish {} to {}: staging and the engine root are on different filesystems "
                              "(no copy fallback)",
                              staging.string(), dest.string()),
                  err);
    }
    // When staging has vanished there is nothing left to publish, so this fails instead of
    // retrying.
    if (!exists_nofollow(staging)) return fail(fmt::format("staging {} is gone, cannot publish", staging.string()), err);
    // A valid tree already at dest is kept and the staging tree is dropped.
    if (stays(dest)) {
      drop_losers();
      return Published{true, dest};
    }
    // Example: attempt 1 moves an invalid tree aside, and attempt 2 finds another invalid one and
    // moves it aside too. If attempt 3's rename still fails, it fails here, after settling both.
    if (attempt >= kPublishAttempts) {
      return fail(fmt::format("could not publish {} after {} attempts", dest.string(), kPublishAttempts), err);
    }
    // The aside tree gets a temporary name directly under root, beside the version directories.
    const fs::path trash = root / temp_name("trash");
    if (::rename(dest.c_str(), trash.c_str()) != 0) {
      int aside_err = errno;
      // dest vanished since the rename failed; the loop retries, and the retry still uses up an
      // attempt.
      if (aside_err == ENOENT) continue;
      return fail(fmt::format("cannot move the existing {} aside to repair it", dest.string()), aside_err);
    }
    // A concurrent publisher may have put a good tree there just before we moved it.
    if (stays(trash) && ::rename(trash.c_str(), dest.c_str()) == 0) {
      drop_losers();
      return Published{true, dest};
    }
    // Recorded so that a later success removes it and a failure settles it.
    moved_aside.push_back(trash);
  }
}

}  // namespace quarn_binaries
