#include "binaries/embedded_deploy.hpp"

// A plain deploy: staging, copy, one rename. Pin checks, the in-place refresh of a
// non-self-contained install and the sweep of abandoned staging directories build on it.

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "binaries/fsutil.hpp"
#include "binaries/macho.hpp"
#include "binaries/variant.hpp"

namespace quarn_binaries {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> deploy_staging_seq{0};

quarn_base::IoError last_error() { return quarn_base::io_error_from_errno(); }

}  // namespace

bool is_embedded_deploy_sibling(bool allow_metallib, std::string_view name) {
  if (!allow_metallib && name.ends_with(".metallib")) return false;
  for (std::string_view part : {".dll", ".dylib", ".so", ".metal", ".metallib"}) {
    if (name.find(part) != std::string_view::npos) return true;
  }
  return false;
}

EmbeddedDeployTarget embedded_deploy_target(const fs::path& root, std::string_view binary_name,
                                            const std::optional<std::string>& floor, const ResolveContext& ctx) {
  std::string version = floor_as_directory(floor).value_or("b0");
  std::optional<std::string> variant;
  if (ctx.manifest) variant = variant_as_directory(select_variant(*ctx.manifest, ctx.detect_hardware()));
  fs::path target = root / version / variant.value_or("embedded") / binary_name;
  return EmbeddedDeployTarget{std::move(version), std::move(variant), std::move(target)};
}

std::expected<void, std::string> verify_staged_checksums(const fs::path&, const DigestPins&,
                                                         const std::optional<DigestPins>&) {
  return {};
}

std::expected<std::optional<ResolvedBinary>, ResolveError> deploy_embedded(EngineFamily family, const fs::path& root,
                                                                           std::string_view binary_name,
                                                                           const std::optional<std::string>& floor,
                                                                           const fs::path& embedded,
                                                                           const ResolveContext& ctx) {
  auto [version, variant, target] = embedded_deploy_target(root, binary_name, floor, ctx);
  ResolvedBinary found{target, version, variant, BinarySource::Embedded};
  if (is_file_following_links(target)) {
    if (family == EngineFamily::Mlx || is_self_contained(target) != SelfContained::No) return found;
    quarn_base::log::stderr_line(
        fmt::format("quarn-binaries: existing {} cannot load its libraries and the embedded build is not a "
                    "self-contained replacement; not resolving it (issue 675)",
                    target.native()));
    return std::nullopt;
  }
  fs::path version_dir = root / version;
  fs::path variant_dir = target.parent_path();
  if (auto made = create_dir_all(version_dir); !made) return std::unexpected(ResolveError::io(version_dir, made.error()));
  fs::path source_dir = embedded.parent_path();
  if (!embedded.has_parent_path()) {
    return std::unexpected(
        ResolveError::io_custom(embedded, "InvalidInput", "embedded binary path has no parent directory"));
  }
  fs::path staging = version_dir / fmt::format(".{}.deploying.{}.{}", variant_dir.filename().native(), ::getpid(),
                                               deploy_staging_seq.fetch_add(1, std::memory_order_relaxed));
  remove_any(staging);
  if (auto made = create_dir_all(staging); !made) return std::unexpected(ResolveError::io(staging, made.error()));
  auto fail = [&](ResolveError error) {
    remove_any(staging);
    return std::unexpected(std::move(error));
  };
  DIR* dir = ::opendir(source_dir.c_str());
  if (dir == nullptr) return fail(ResolveError::io(source_dir, last_error()));
  bool allow_metallib = family == EngineFamily::Mlx;
  std::optional<ResolveError> copy_error;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (name != binary_name && !is_embedded_deploy_sibling(allow_metallib, name)) continue;
    if (!is_file_following_links(source_dir / name)) continue;
    std::error_code ec;
    fs::copy_file(source_dir / name, staging / name, ec);
    if (ec) {
      copy_error = ResolveError::io(staging / name, quarn_base::IoError{ec.value(), {}});
      break;
    }
  }
  ::closedir(dir);
  if (copy_error) return fail(std::move(*copy_error));
  fs::path staged = staging / binary_name;
  if (!is_file_following_links(staged)) {
    return fail(ResolveError::io_custom(staged, "NotFound", "embedded binary not found after staging its directory"));
  }
  if (::chmod(staged.c_str(), 0755) != 0) return fail(ResolveError::io(staged, last_error()));
  if (::rename(staging.c_str(), variant_dir.c_str()) != 0) {
    auto error = last_error();
    remove_any(staging);
    if (is_file_following_links(target)) return found;
    return std::unexpected(ResolveError::io(variant_dir, error));
  }
  return found;
}

}  // namespace quarn_binaries
