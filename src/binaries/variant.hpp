#pragma once
// Which build variant of a manifest suits a host.

#include <string>

#include "binaries/hardware.hpp"
#include "binaries/manifest.hpp"

namespace quarn_binaries {

// "{platform}-{arch}", the key of a manifest's preference order.
std::string host_key(const HardwareInfo& hw);

// Whether the host can run an asset's acceleration ("cpu", "cuda*", "rocm", "metal", "vulkan").
bool is_supported(const ReleaseAsset& asset, const HardwareInfo& hw);

// Among the assets built for the host: the preferred ids in order (supported ones first, then
// any listed one), else the first supported asset, else the first asset. A listed variant
// wins over an unlisted supported one.
const ReleaseAsset* select_variant(const BinaryManifest& manifest, const HardwareInfo& hw);

// As `select_variant`, but only supported assets are ever chosen.
const ReleaseAsset* select_variant_strict(const BinaryManifest& manifest, const HardwareInfo& hw);

}  // namespace quarn_binaries
