/*
 * Chooses which build variant of a manifest a host should install. built_for narrows the
 * manifest's binaries to the host's platform and architecture, optionally keeping only supported
 * ones, and first_with_id looks up a listed id among them. The two selectors share these helpers
 * and differ only in whether an asset the host cannot run may ever be returned. is_supported maps
 * an asset's acceleration text to the matching hardware flag.
 */
#include "binaries/variant.hpp"

#include <vector>

#include "base/platform.hpp"

namespace quarn_binaries {

namespace {

// Keeps manifest order. The pointers point into manifest.binaries, so they are valid only while
// that vector is left unchanged.
std::vector<const ReleaseAsset*> built_for(const BinaryManifest& manifest, const HardwareInfo& hw, bool supported_only) {
  std::vector<const ReleaseAsset*> out;
  for (const auto& asset : manifest.binaries) {
    if (asset.platform != hw.platform || asset.architecture != hw.arch) continue;
    if (supported_only && !is_supported(asset, hw)) continue;
    out.push_back(&asset);
  }
  return out;
}

// When an id appears twice among the candidates, the earlier one wins.
const ReleaseAsset* first_with_id(const std::vector<const ReleaseAsset*>& candidates, const std::string& id) {
  for (const ReleaseAsset* asset : candidates) {
    if (asset->id == id) return asset;
  }
  return nullptr;
}

}  // namespace

std::string host_key(const HardwareInfo& hw) { return hw.platform + "-" + hw.arch; }

bool is_supported(const ReleaseAsset& asset, const HardwareInfo& hw) {
  const std::string& acc = asset.acceleration;
  if (acc == "cpu") return true;
  // Any text starting with "cuda", such as "cuda12", counts as CUDA.
  if (acc.starts_with("cuda")) return hw.nvidia;
  if (acc == "rocm") return hw.amd;
  if (acc == "metal") return hw.platform == quarn_base::kEngineHostPlatform;  // Metal exists only there
  if (acc == "vulkan") return hw.vulkan;
  // An unrecognised acceleration is never supported, so select_variant can return it only through
  // a listed id or its last fallback.
  return false;
}

const ReleaseAsset* select_variant(const BinaryManifest& manifest, const HardwareInfo& hw) {
  auto candidates = built_for(manifest, hw, false);
  if (candidates.empty()) return nullptr;
  // A present but empty list is treated like no list. With ["cuda", "cpu"] on a host without
  // NVIDIA, the first loop skips cuda and returns cpu. With ["cuda"] alone, the first loop finds
  // nothing and the second returns cuda anyway.
  if (const auto* ids = manifest.preferred(host_key(hw)); ids != nullptr && !ids->empty()) {
    for (const auto& id : *ids) {
      const ReleaseAsset* asset = first_with_id(candidates, id);
      if (asset != nullptr && is_supported(*asset, hw)) return asset;
    }
    for (const auto& id : *ids) {
      if (const ReleaseAsset* asset = first_with_id(candidates, id)) return asset;
    }
  }
  for (const ReleaseAsset* asset : candidates) {
    if (is_supported(*asset, hw)) return asset;
  }
  // Reached only when no candidate is supported, so the host may be unable to run the result.
  return candidates.front();
}

const ReleaseAsset* select_variant_strict(const BinaryManifest& manifest, const HardwareInfo& hw) {
  // Candidates are already supported, so one pass over the ids is enough.
  auto candidates = built_for(manifest, hw, true);
  if (candidates.empty()) return nullptr;
  if (const auto* ids = manifest.preferred(host_key(hw))) {
    for (const auto& id : *ids) {
      if (const ReleaseAsset* asset = first_with_id(candidates, id)) return asset;
    }
  }
  return candidates.front();
}

}  // namespace quarn_binaries
