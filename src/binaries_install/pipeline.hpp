#pragma once
// One production install of an engine build: plan checks, the engine root lock (held from
// the lock step across the download until the blocking stage ends), the free-space check,
// reuse of an archive an earlier attempt left, the download, and the blocking stage that
// extracts, records, marks, verifies and publishes root/version/variant.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "binaries/cancel.hpp"
#include "binaries/install_plan.hpp"
#include "binaries/publish.hpp"
#include "binaries/root.hpp"
#include "binaries_install/failure.hpp"
#include "download/types.hpp"

namespace quarn_binaries_install {

using quarn_binaries::ArchiveFormat;
using quarn_binaries::CancelFlag;
using quarn_binaries::ImageKind;
using quarn_binaries::InstallPlan;

// Observation points for tests, each called at most once (`lock_busy` each time the lock is
// found held); production passes none.
struct Seams {
  std::function<void()> after_lock;      // root lock held, no valid install found
  std::function<void()> after_download;  // archive in place, its size read
  std::function<void(const std::filesystem::path&)> staging_created;
  std::function<void(const std::filesystem::path&)> after_publish;
  std::function<void()> lock_busy;  // the root lock was found held by someone else
};

struct StageFailure {
  InstallFailure failure;
  bool keep_archive = false;  // the download directory stays for a later attempt
};

// Everything the blocking stage needs, moved into it.
struct BlockingStage {
  std::filesystem::path root;
  std::filesystem::path archive;
  std::string version;
  std::string variant;
  std::string binary_name;
  std::string archive_sha256;
  std::string url;
  CancelFlag cancel;
  std::uint64_t archive_len = 0;
  std::function<void(const std::filesystem::path&)> staging_created;
  std::function<void(const std::filesystem::path&)> after_publish;
  ArchiveFormat format = ArchiveFormat::TarGz;
  ImageKind image_kind = ImageKind::MachO;
  quarn_binaries::KeepExisting keep_existing;

  // Blocking. Gives whether a valid tree was already published at the destination.
  std::expected<bool, StageFailure> install() &&;
};

std::expected<void, InstallFailure> validate_plan(const InstallPlan& plan);

// Whether an archive left at `archive` can be used as is; anything else there is removed.
bool reusable_archive(const std::filesystem::path& archive, std::string_view sha256);

// A tree that may count as already installed: valid, and for llama-cpp on Mach-O not an
// executable that needs libraries from outside its tree (such a tree gets replaced).
bool counts_as_installed(const std::filesystem::path& dir, std::string_view binary_name, ImageKind kind,
                         quarn_binaries::EngineFamily engine);

// The public entry: the host's image kind is Mach-O.
boost::asio::awaitable<std::expected<Installed, InstallFailure>> execute_with_options(
    quarn_download::DownloadOptions options, InstallPlan plan, std::filesystem::path root, CancelFlag cancel,
    Seams seams = {});

boost::asio::awaitable<std::expected<Installed, InstallFailure>> execute_impl(quarn_download::DownloadOptions options,
                                                                              InstallPlan plan,
                                                                              std::filesystem::path root,
                                                                              CancelFlag cancel, Seams seams,
                                                                              ImageKind image_kind);

// Removes a directory tree on the blocking pool, ignoring every error.
boost::asio::awaitable<void> remove_dir_quietly(std::filesystem::path path);

}  // namespace quarn_binaries_install
