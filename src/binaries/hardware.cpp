/*
 * Answers the compiled-in host platform and architecture, with no CUDA version and all GPU flags
 * false.
 */
#include "binaries/hardware.hpp"

#include "base/platform.hpp"

namespace quarn_binaries {

HardwareInfo RealHardwareProbe::detect() const {
  return HardwareInfo{std::string(quarn_base::kEngineHostPlatform), std::string(quarn_base::kEngineHostArch),
                      std::nullopt, false, false, false};
}

}  // namespace quarn_binaries
