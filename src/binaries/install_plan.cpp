/*
 * Narrows the shipped manifest and archive pins to one install plan. from_local_config takes the
 * family's pinned version and checks that it is a plain name. It then takes the requested variant,
 * or the one select_variant_strict prefers among the published and pinnable assets. Each choice
 * carries the pin that pin_for found. The result also needs a supported archive format and an
 * executable name that agrees with any name the asset declares. PlanError's kind separates a bad
 * version, a bad variant id and every other failure.
 */
#include "binaries/install_plan.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/try.hpp"
#include "binaries/fsutil.hpp"
#include "binaries/variant.hpp"

namespace quarn_binaries {

namespace {

PlanError general(std::string text) { return PlanError{PlanErrorKind::General, std::move(text)}; }

// Returns the first asset with a matching id, or null when none matches.
const ReleaseAsset* first_with_id(const BinaryManifest& manifest, std::string_view id) {
  for (const auto& asset : manifest.binaries) {
    if (asset.id == id) return &asset;
  }
  return nullptr;
}

// Shows the format quoted inside Some(...), or None when the manifest gives no format.
std::string shown_format(const std::optional<std::string>& format) {
  return format ? fmt::format("Some({})", quarn_base::debug_quote(*format)) : std::string("None");
}

struct Choice {
  const ReleaseAsset* asset;
  Pinned pinned;
};

std::expected<Choice, PlanError> explicit_choice(const std::string& id, const std::string& version,
                                                 const HardwareInfo& hw, const LocalConfig& config) {
  if (auto plain = validate_plain_component("variant id", id); !plain) {
    return std::unexpected(PlanError{PlanErrorKind::BadVariantId, plain.error()});
  }
  auto refuse = [&](std::string reason) {
    return std::unexpected(
        general(fmt::format("variant {} cannot be installed: {}", quarn_base::debug_quote(id), reason)));
  };
  const ReleaseAsset* asset = first_with_id(config.manifest, id);
  if (asset == nullptr) return refuse("it is not in the manifest");
  if (asset->unpublished.value_or(false)) return refuse("it is unpublished");
  auto pinned = pin_for(*asset, version, config.pins);
  if (!pinned) return refuse(pinned.error());
  // Only platform and architecture are compared here; GPU and CUDA facts play no part in an
  // explicit choice.
  if (asset->platform != hw.platform || asset->architecture != hw.arch) {
    return refuse(fmt::format("it is built for {}-{}, not {}-{}", asset->platform, asset->architecture, hw.platform,
                              hw.arch));
  }
  return Choice{asset, std::move(*pinned)};
}

std::expected<Choice, PlanError> automatic_choice(const std::string& version, const HardwareInfo& hw,
                                                  const LocalConfig& config) {
  // A copy of the manifest with its asset list emptied and refilled with only the published assets
  // that have a pin for this version, so select_variant_strict chooses only among installable
  // ones.
  BinaryManifest installable = config.manifest;
  installable.binaries.clear();
  for (const auto& asset : config.manifest.binaries) {
    if (asset.unpublished.value_or(false)) continue;
    if (!pin_for(asset, version, config.pins)) continue;
    installable.binaries.push_back(asset);
  }
  auto none = [&] {
    return std::unexpected(
        general(fmt::format("no published, pinned, hardware-compatible variant for {}-{}", hw.platform, hw.arch)));
  };
  const ReleaseAsset* chosen = select_variant_strict(installable, hw);
  if (chosen == nullptr) return none();
  // chosen points into the local copy, which is destroyed on return, so the asset is found again
  // by id in config.manifest, which outlives this call. Its pin is looked up again because the
  // filter kept none.
  const ReleaseAsset* asset = first_with_id(config.manifest, chosen->id);
  if (asset == nullptr) return none();
  auto pinned = pin_for(*asset, version, config.pins);
  if (!pinned) return none();
  return Choice{asset, std::move(*pinned)};
}

}  // namespace

std::expected<LocalConfig, std::string> LocalConfig::from_json_strs(std::string_view manifest_text,
                                                                    std::string_view checksums_text) {
  // The manifest is parsed first, so when both texts are broken only the manifest's error is
  // reported.
  auto manifest = BinaryManifest::from_json(manifest_text);
  if (!manifest) return std::unexpected(fmt::format("binary manifest is unusable: {}", manifest.error().message()));
  auto pins = ArchivePins::from_json_str(checksums_text);
  if (!pins) return std::unexpected(fmt::format("binary-checksums.json is unusable: {}", pins.error()));
  return LocalConfig{std::move(*manifest), std::move(*pins)};
}

std::expected<InstallPlan, PlanError> InstallPlan::from_local_config(EngineFamily engine,
                                                                     const std::optional<std::string>& variant_id,
                                                                     const HardwareInfo& hw, const LocalConfig& config,
                                                                     bool is_windows) {
  // Each family installs its own pinned version: borrowing the other family's pin would
  // fetch an archive that was never pinned for this engine.
  const auto& pinned_version =
      engine == EngineFamily::LlamaCpp ? config.manifest.llama_version : config.manifest.mlx_version;
  // A missing version becomes empty, which validate_plain_component refuses, so an absent pin
  // gives BadPinnedVersion.
  std::string version = pinned_version.value_or("");
  if (auto plain = validate_plain_component("manifest pinnedVersion", version); !plain) {
    return std::unexpected(PlanError{PlanErrorKind::BadPinnedVersion, plain.error()});
  }
  Choice choice =
      QUARN_TRY(variant_id ? explicit_choice(*variant_id, version, hw, config) : automatic_choice(version, hw, config));
  const ReleaseAsset& asset = *choice.asset;
  // The automatic path never checked the id, so the id is checked here for both paths.
  if (auto plain = validate_plain_component("variant id", asset.id); !plain) {
    return std::unexpected(PlanError{PlanErrorKind::BadVariantId, plain.error()});
  }
  ArchiveFormat format;
  // An absent format matches neither string and is reported as None.
  if (asset.format == "tar.gz") {
    format = ArchiveFormat::TarGz;
  } else if (asset.format == "zip") {
    format = ArchiveFormat::Zip;
  } else {
    return std::unexpected(general(fmt::format("variant {} has format {}; only \"tar.gz\" and \"zip\" can be installed",
                                               quarn_base::debug_quote(asset.id), shown_format(asset.format))));
  }
  // Mlx always uses the family executable. LlamaCpp uses llama-server.exe on Windows and the
  // family executable elsewhere.
  std::string binary_name = engine == EngineFamily::Mlx ? std::string(quarn_status::family_executable(engine))
                            : is_windows                ? std::string("llama-server.exe")
                                                        : std::string(quarn_status::family_executable(engine));
  // An asset that declares no binary_name is accepted with the computed name.
  if (asset.binary_name && *asset.binary_name != binary_name) {
    return std::unexpected(general(fmt::format("variant {} declares binary_name {} but this platform's binary is {}",
                                               quarn_base::debug_quote(asset.id),
                                               quarn_base::debug_quote(*asset.binary_name),
                                               quarn_base::debug_quote(binary_name))));
  }
  // The aggregate initialiser follows InstallPlan's field order: size, version, id, url, digest,
  // executable, archive name, family, format.
  return InstallPlan{asset.size_mb,    std::move(version),           asset.id, std::move(choice.pinned.url),
                     std::move(choice.pinned.sha256), std::move(binary_name), std::move(choice.pinned.archive_name),
                     engine,           format};
}

}  // namespace quarn_binaries
