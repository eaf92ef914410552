#pragma once
// The host facts a build variant is chosen by.

#include <optional>
#include <string>

namespace quarn_binaries {

struct HardwareInfo {
  std::string platform;
  std::string arch;
  std::optional<std::string> cuda_version;
  bool nvidia = false;
  bool amd = false;
  bool vulkan = false;

  bool operator==(const HardwareInfo&) const = default;
};

class HardwareProbe {
 public:
  virtual ~HardwareProbe() = default;
  virtual HardwareInfo detect() const = 0;
};

// The engine host as the shipped builds know it; it does not look at the machine, whose
// GPUs the engine builds could not use anyway.
class RealHardwareProbe final : public HardwareProbe {
 public:
  HardwareInfo detect() const override;
};

// A probe that answers fixed facts (tests, and hosts described by a test harness).
class FixedHardwareProbe final : public HardwareProbe {
 public:
  explicit FixedHardwareProbe(HardwareInfo info) : info_(std::move(info)) {}
  HardwareInfo detect() const override { return info_; }

 private:
  HardwareInfo info_;
};

}  // namespace quarn_binaries
