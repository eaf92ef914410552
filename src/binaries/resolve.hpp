#pragma once
// Which executable would run for an engine family: five tiers searched in order, the first
// hit wins. (1) the variant the user pinned in the engine root (llama-cpp), (2) versioned
// installs, newest first, (3) the executable shipped in the application's resources, deployed
// into the versioned layout, (4) a legacy flat executable in the root, moved into the
// versioned layout, (5) PATH and three well-known directories (llama-cpp).
// Synchronous file work on the caller's thread; no locks, safe across threads and processes.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "binaries/resolve_types.hpp"
#include "binaries/version.hpp"

namespace quarn_binaries {

struct ResolveOutcome {
  enum class Kind { Found, DeployNeeded, NotFound, Error };
  Kind kind = Kind::NotFound;
  std::optional<ResolvedBinary> found;  // Found
  std::optional<ResolveError> error;    // Error

  static ResolveOutcome found_binary(ResolvedBinary binary) { return {Kind::Found, std::move(binary), {}}; }
  static ResolveOutcome deploy_needed() { return {Kind::DeployNeeded, {}, {}}; }
  static ResolveOutcome not_found() { return {Kind::NotFound, {}, {}}; }
  static ResolveOutcome failed(ResolveError e) { return {Kind::Error, {}, std::move(e)}; }
};

// Every tier, deploying the embedded copy when it is needed. Nothing found (or a deploy that
// was not needed after all) is an empty optional.
std::expected<std::optional<ResolvedBinary>, ResolveError> resolve(EngineFamily family,
                                                                   const std::filesystem::path& root,
                                                                   const ResolveContext& ctx);

// As `resolve`, but when the embedded copy would have to be deployed (or refreshed) first
// the answer is `DeployNeeded` and nothing is written, so a caller can deploy in the background.
ResolveOutcome resolve_deferring_embedded_deploy(EngineFamily family, const std::filesystem::path& root,
                                                 const ResolveContext& ctx);

ResolveOutcome resolve_impl(EngineFamily family, const std::filesystem::path& root, const ResolveContext& ctx,
                            bool defer);

// The version floor of a family: the caller's pinned version, else the manifest's pinned
// version for the family (`BinaryManifest::stable_version`).
std::optional<std::string> resolution_floor(EngineFamily family, const ResolveContext& ctx);

// The version directories of a root ("b" and digits, real directories), newest first; equal
// build numbers keep their listing order. A root whose metadata cannot be read has none.
std::expected<std::vector<std::pair<std::string, Version>>, ResolveError> versions_newest_first(
    const std::filesystem::path& root);

struct VersionedBinary {
  std::filesystem::path path;
  std::string version;
  std::string variant;
};

// The newest usable root/version/variant/binary at or above the floor; variants of a version
// in ascending name order.
std::expected<std::optional<VersionedBinary>, ResolveError> find_versioned_binary_any_variant(
    EngineFamily family, const std::filesystem::path& root, std::string_view binary_name,
    const std::optional<std::string>& floor);

}  // namespace quarn_binaries
