/*
 * Finds the executable to run for an engine family by trying tiers in a fixed order: a user-pinned
 * variant, versioned installs under root/version/variant, a deployed copy of the shipped
 * executable, a migrated legacy flat executable, and finally PATH and fixed system directories.
 * Each tier returns a ResolveOutcome, and resolve_impl stops at the first one that is anything but
 * NotFound, so an error or a needed deploy ends the search just as a hit does. Directory listings
 * use opendir/readdir and keep only UTF-8 names of real directories. The floor from
 * resolution_floor filters every versioned tier.
 */
#include "binaries/resolve.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "binaries/embedded_deploy.hpp"
#include "binaries/fsutil.hpp"
#include "binaries/macho.hpp"
#include "binaries/root.hpp"
#include "binaries/variant.hpp"

namespace quarn_binaries {

namespace fs = std::filesystem;
namespace json = quarn_base::json;

namespace {

// Follows links, so a dangling link counts as absent; any stat failure, not only ENOENT, reads as
// absent.
bool has_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether a directory entry is a directory itself, without following a link.
bool entry_is_dir(const fs::path& dir, const struct dirent& entry) {
  // When the file system reports a type, only DT_DIR counts, so a link to a directory (DT_LNK) is
  // rejected; DT_UNKNOWN falls back to lstat, which does not follow links either.
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st {};
  return ::lstat((dir / entry.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names of the directories in `dir` that `keep` accepts, in listing order; none when the
// directory cannot be listed (errno tells).
std::optional<std::vector<std::string>> list_dirs(const fs::path& dir, bool (*keep)(std::string_view)) {
  // On failure errno is left as opendir set it, and versions_newest_first turns it into its error
  // straight away.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(d)) {
    std::string_view name(entry->d_name);
    // Non-UTF-8 names are dropped before the filter runs, so they never become version or variant
    // names.
    if (name == "." || name == ".." || !quarn_base::is_valid_utf8(name) || !keep(name)) continue;
    if (entry_is_dir(dir, *entry)) names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Hidden names, those with a leading dot, are never variants; every other directory name is.
bool is_variant_dir_name(std::string_view name) { return !name.starts_with('.'); }

std::vector<std::string> variants_of(const fs::path& version_dir) {
  // An unlistable version directory yields no variants rather than an error, so the search simply
  // moves on.
  auto names = list_dirs(version_dir, is_variant_dir_name);
  if (!names) return {};
  // Byte-wise ascending order fixes which variant wins when several are usable within one version.
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

// A version fails only when both it and the floor yield a build number and the version's number is
// lower; if either yields none, the version passes.
bool passes_floor(const std::string& version, const std::optional<std::string>& floor) {
  if (!floor) return true;
  auto floor_number = build_number_of(*floor);
  auto number = build_number_of(version);
  return !(floor_number && number && *number < *floor_number);
}

// An installed executable is usable unless it is known to miss its own libraries; an image
// that cannot be read (or is no Mach-O image) gets the benefit of the doubt.
bool usable(EngineFamily family, const fs::path& candidate) {
  // The candidate must exist, with links followed; Mlx builds need nothing more, while other
  // families are rejected only when is_self_contained answers No.
  if (!has_metadata(candidate)) return false;
  if (family == EngineFamily::Mlx) return true;
  return is_self_contained(candidate) != SelfContained::No;
}

std::string binary_name_of(EngineFamily family) { return std::string(quarn_status::family_executable(family)); }

// The variant the user pinned: ".user-variant-preference.json" with a plain `variantId`.
// Nothing (skip the tier) for a missing, invalid or unusable file; an error only when the
// file is there but cannot be read.
std::expected<std::optional<std::string>, ResolveError> user_variant_preference(const fs::path& root) {
  fs::path path = root / kVariantPreferenceName;
  if (!has_metadata(path)) return std::nullopt;
  auto text = quarn_base::read_file(path, /*require_utf8=*/true);
  if (!text) {
    // A read failure without an errno (code 0) is reported as a custom InvalidData error carrying
    // the reader's detail; any other failure keeps its errno.
    if (text.error().code == 0) return std::unexpected(ResolveError::io_custom(path, "InvalidData", text.error().detail));
    return std::unexpected(ResolveError::io(path, text.error()));
  }
  auto doc = json::parse(*text);
  // Malformed JSON, or an object the reader rejects, means no preference rather than an error.
  if (!doc) return std::nullopt;
  auto reader = json::ObjectReader::open(*doc, "struct UserVariantPreference", {"variantId"});
  if (!reader) return std::nullopt;
  // Both layers must be filled, a readable value and a string inside it, before the id is
  // considered.
  auto id = reader->optional_string("variantId");
  // The id becomes a path component: anything that would leave the version directory is
  // as good as no preference.
  if (!id || !*id || !is_plain_component(**id)) return std::nullopt;
  return **id;
}

ResolveOutcome user_preference_tier(const fs::path& root, const std::string& binary_name,
                                    const std::optional<std::string>& floor) {
  // An unreadable preference file ends the whole resolution with an error; a missing or unusable
  // one only skips this tier.
  auto preferred = user_variant_preference(root);
  if (!preferred) return ResolveOutcome::failed(std::move(preferred.error()));
  if (!*preferred) return ResolveOutcome::not_found();
  const std::string& variant = **preferred;
  auto versions = versions_newest_first(root);
  if (!versions) return ResolveOutcome::failed(std::move(versions.error()));
  for (const auto& [version, parsed] : *versions) {
    if (!passes_floor(version, floor)) continue;
    // The pinned variant must appear among the version's real, non-hidden directories before its
    // executable is checked.
    auto variants = variants_of(root / version);
    if (std::find(variants.begin(), variants.end(), variant) == variants.end()) continue;
    fs::path candidate = root / version / variant / binary_name;
    // The usability check is fixed to LlamaCpp because resolve_impl runs this tier only for that
    // family.
    if (usable(EngineFamily::LlamaCpp, candidate)) {
      return ResolveOutcome::found_binary({candidate, version, variant, BinarySource::UserPreference});
    }
  }
  return ResolveOutcome::not_found();
}

ResolveOutcome versioned_tier(EngineFamily family, const fs::path& root, const std::string& binary_name,
                              const std::optional<std::string>& floor, BinarySource source) {
  auto hit = find_versioned_binary_any_variant(family, root, binary_name, floor);
  if (!hit) return ResolveOutcome::failed(std::move(hit.error()));
  if (!*hit) return ResolveOutcome::not_found();
  return ResolveOutcome::found_binary({(*hit)->path, (*hit)->version, (*hit)->variant, source});
}

ResolveOutcome embedded_tier(EngineFamily family, const fs::path& root, const std::string& binary_name,
                             const std::optional<std::string>& floor, const ResolveContext& ctx, bool defer) {
  // Precondition: ctx.embedded is set; resolve_impl calls this tier only when it is set and the
  // file exists.
  const fs::path& embedded = *ctx.embedded;
  if (defer) {
    // Deferring only inspects the target: when it is not a regular file (links followed), the
    // caller has to deploy.
    fs::path target = embedded_deploy_target(root, binary_name, floor, ctx).target;
    if (!is_file_following_links(target)) return ResolveOutcome::deploy_needed();
    // A LlamaCpp target known to miss its libraries, while the shipped copy is self-contained,
    // also needs a redeploy.
    if (family == EngineFamily::LlamaCpp && is_self_contained(target) == SelfContained::No &&
        is_self_contained(embedded) == SelfContained::Yes) {
      return ResolveOutcome::deploy_needed();
    }
  }
  // Without deferral, or with a target that looks current, deploy_embedded runs, and an empty
  // answer from it becomes NotFound.
  auto deployed = deploy_embedded(family, root, binary_name, floor, embedded, ctx);
  if (!deployed) return ResolveOutcome::failed(std::move(deployed.error()));
  if (!*deployed) return ResolveOutcome::not_found();
  return ResolveOutcome::found_binary(std::move(**deployed));
}

// Moves root/binary into root/floor/variant without ever replacing a file there. When two
// resolvers migrate at once, one moves it and the other finds the source gone: both go on to
// look for the moved file in the versioned layout.
ResolveOutcome legacy_tier(EngineFamily family, const fs::path& root, const std::string& binary_name,
                           const std::optional<std::string>& floor, const ResolveContext& ctx) {
  fs::path legacy = root / binary_name;
  auto floor_dir = floor_as_directory(floor);
  // Without a floor that is a version directory name there is nowhere to migrate to, so the tier
  // finds nothing.
  if (!floor_dir) return ResolveOutcome::not_found();
  std::optional<std::string> variant;
  // The variant directory comes from the manifest's hardware choice; with no manifest, or with a
  // non-plain id, it is "legacy".
  if (ctx.manifest) variant = variant_as_directory(select_variant(*ctx.manifest, ctx.detect_hardware()));
  fs::path dir = root / *floor_dir / variant.value_or("legacy");
  // No legacy file means either there never was one or a concurrent resolver has already moved it.
  if (!has_metadata(legacy)) {
    // Another resolver may have moved it after our own versioned search: look once more.
    if (has_metadata(dir / binary_name)) {
      return versioned_tier(family, root, binary_name, floor, BinarySource::LegacyMigration);
    }
    return ResolveOutcome::not_found();
  }
  if (auto made = create_dir_all(dir); !made) return ResolveOutcome::failed(ResolveError::io(dir, made.error()));
  fs::path destination = dir / binary_name;
  // rename_noreplace never overwrites: if the destination exists, the legacy file stays in place
  // and the existing versioned copy is searched instead.
  if (quarn_base::rename_noreplace(legacy, destination) != 0) {
    // errno is saved before fs::exists has a chance to overwrite it.
    int err = errno;
    // ENOENT counts as a lost race only when the legacy path, not followed, is really gone; an
    // ENOENT for any other reason stays an error.
    bool source_gone = err == ENOENT && !fs::exists(fs::symlink_status(legacy));
    if (err != EEXIST && !source_gone) {
      return ResolveOutcome::failed(ResolveError::io(destination, quarn_base::IoError{err, {}}));
    }
  }
  // Even after a successful move the versioned search decides the result, so a moved file that is
  // not usable is not returned.
  return versioned_tier(family, root, binary_name, floor, BinarySource::LegacyMigration);
}

std::vector<fs::path> system_search_dirs(const ResolveContext& ctx) {
  std::vector<fs::path> dirs;
  // PATH is split on every colon and empty entries are kept: "a::b" gives "a", "" and "b", and
  // system_tier later drops the relative ones.
  if (auto path = quarn_base::env_raw("PATH")) {
    std::string_view rest = *path;
    for (;;) {
      size_t colon = rest.find(':');
      dirs.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Explicit system_dirs replace the default directories entirely; PATH entries always come first.
  if (ctx.system_dirs) {
    dirs.insert(dirs.end(), ctx.system_dirs->begin(), ctx.system_dirs->end());
  } else {
    dirs.emplace_back("/usr/local/bin");
    dirs.emplace_back("/opt/homebrew/bin");
    if (auto home = quarn_base::env_raw("HOME")) dirs.push_back(fs::path(*home) / ".local" / "bin");
  }
  return dirs;
}

ResolveOutcome system_tier(const ResolveContext& ctx) {
  for (const auto& dir : system_search_dirs(ctx)) {
    // An empty or relative entry would run whatever sits in the service's working directory.
    if (!dir.is_absolute()) continue;
    for (const char* name : {"llama-server", "llama.cpp", "llama-cpp-server"}) {
      fs::path candidate = dir / name;
      struct stat st {};
      // stat follows links; the candidate must be a regular file with at least one execute bit
      // set, whether or not this process may run it.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
        return ResolveOutcome::found_binary({candidate, std::nullopt, std::nullopt, BinarySource::SystemPath});
      }
    }
  }
  return ResolveOutcome::not_found();
}

}  // namespace

std::optional<std::string> resolution_floor(EngineFamily family, const ResolveContext& ctx) {
  if (ctx.pinned_version) return ctx.pinned_version;
  if (!ctx.manifest) return std::nullopt;
  return ctx.manifest->stable_version(family);
}

std::expected<std::vector<std::pair<std::string, Version>>, ResolveError> versions_newest_first(const fs::path& root) {
  using List = std::vector<std::pair<std::string, Version>>;
  // A root that does not exist, or cannot be stat-ed, gives an empty list rather than an error.
  if (!has_metadata(root)) return List{};
  auto names = list_dirs(root, is_version_dir_name);
  if (!names) return std::unexpected(ResolveError::io(root, quarn_base::io_error_from_errno()));
  List versions;
  versions.reserve(names->size());
  for (auto& name : *names) {
    // The Version is parsed before the name is moved into the pair.
    Version parsed(name);
    versions.emplace_back(std::move(name), std::move(parsed));
  }
  // stable_sort keeps listing order among equal versions, so ties resolve the same way the
  // directory listing ordered them.
  std::stable_sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return versions;
}

std::expected<std::optional<VersionedBinary>, ResolveError> find_versioned_binary_any_variant(
    EngineFamily family, const fs::path& root, std::string_view binary_name, const std::optional<std::string>& floor) {
  // A listing error propagates; otherwise the first usable candidate in newest-version,
  // ascending-variant order wins.
  for (const auto& [version, parsed] : QUARN_TRY(versions_newest_first(root))) {
    if (!passes_floor(version, floor)) continue;
    for (const auto& variant : variants_of(root / version)) {
      fs::path candidate = root / version / variant / binary_name;
      if (usable(family, candidate)) return VersionedBinary{std::move(candidate), version, variant};
    }
  }
  return std::nullopt;
}

ResolveOutcome resolve_impl(EngineFamily family, const fs::path& root, const ResolveContext& ctx, bool defer) {
  using Kind = ResolveOutcome::Kind;
  const std::string binary_name = binary_name_of(family);
  const auto floor = resolution_floor(family, ctx);
  // Only NotFound falls through; an Error or a DeployNeeded ends the search at its own tier.
  auto decided = [](const ResolveOutcome& o) { return o.kind != Kind::NotFound; };

  if (family == EngineFamily::LlamaCpp) {
    if (auto o = user_preference_tier(root, binary_name, floor); decided(o)) return o;
  }
  if (auto o = versioned_tier(family, root, binary_name, floor, BinarySource::VersionedInstall); decided(o)) return o;
  // override makes the embedded tier run despite QUARN_DISABLE_EMBEDDED_BINARY, but the shipped
  // file must still exist.
  if ((ctx.override || !ctx.disable_embedded) && ctx.embedded && has_metadata(*ctx.embedded)) {
    if (auto o = embedded_tier(family, root, binary_name, floor, ctx, defer); decided(o)) return o;
  }
  // The legacy tier runs for every family, after the embedded tier has had its chance.
  if (auto o = legacy_tier(family, root, binary_name, floor, ctx); decided(o)) return o;
  if (family == EngineFamily::LlamaCpp && (ctx.override || !ctx.disable_system)) {
    if (auto o = system_tier(ctx); decided(o)) return o;
  }
  return ResolveOutcome::not_found();
}

std::expected<std::optional<ResolvedBinary>, ResolveError> resolve(EngineFamily family, const fs::path& root,
                                                                   const ResolveContext& ctx) {
  auto outcome = resolve_impl(family, root, ctx, /*defer=*/false);
  switch (outcome.kind) {
    // DeployNeeded cannot arise here because defer is false; both it and NotFound map to an empty
    // optional.
    case ResolveOutcome::Kind::Found: return std::move(outcome.found);
    case ResolveOutcome::Kind::Error: return std::unexpected(std::move(*outcome.error));
    default: return std::nullopt;
  }
}

ResolveOutcome resolve_deferring_embedded_deploy(EngineFamily family, const fs::path& root,
                                                 const ResolveContext& ctx) {
  return resolve_impl(family, root, ctx, /*defer=*/true);
}

}  // namespace quarn_binaries
