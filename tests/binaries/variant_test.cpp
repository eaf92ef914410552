/*
 * Tests choosing a release asset for the host. Three parts are covered: what the real hardware
 * probe reports, whether each acceleration name is supported on three hardware profiles, and the
 * lenient and strict selection over a manifest. The asset helper defaults to darwin and arm64,
 * which is what mac() must report, so the preference lists in these cases are keyed
 * "darwin-arm64".
 */
#include "binaries/variant.hpp"

#include <gtest/gtest.h>

namespace quarn_binaries {
namespace {

// Fills in only the id, platform, architecture and acceleration; the asset's other fields keep
// their defaults.
ReleaseAsset asset(std::string id, std::string acceleration, std::string platform = "darwin",
                   std::string arch = "arm64") {
  ReleaseAsset a;
  a.id = std::move(id);
  a.platform = std::move(platform);
  a.architecture = std::move(arch);
  a.acceleration = std::move(acceleration);
  return a;
}

// Calls the real probe, so the tests depend on the machine they run on. The expectation below
// requires darwin, arm64, an empty optional and three false flags.
HardwareInfo mac() { return RealHardwareProbe().detect(); }

TEST(Variant, RealProbeDescribesTheEngineHost) {
  EXPECT_EQ(mac(), (HardwareInfo{"darwin", "arm64", std::nullopt, false, false, false}));
}

TEST(Variant, Support) {
  HardwareInfo linux_nvidia{"linux", "x86_64", "12.2", true, false, false};
  HardwareInfo linux_amd_vulkan{"linux", "x86_64", std::nullopt, false, true, true};
  struct Case {
    const char* acceleration;
    bool on_mac;
    bool on_nvidia;
    bool on_amd_vulkan;
  };
  // Names match exactly and are case sensitive: "Metal" and "CPU" are refused everywhere, "cpu" is
  // accepted everywhere, and empty or unknown names are refused. "cuda" and "cuda12" both need the
  // first Linux profile.
  const Case cases[] = {
      {"cpu", true, true, true},         {"cuda", false, true, false},   {"cuda12", false, true, false},
      {"rocm", false, false, true},      {"metal", true, false, false},  {"vulkan", false, false, true},
      {"Metal", false, false, false},    {"CPU", false, false, false},   {"npu", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    auto a = asset("x", c.acceleration);
    EXPECT_EQ(is_supported(a, mac()), c.on_mac) << c.acceleration;
    EXPECT_EQ(is_supported(a, linux_nvidia), c.on_nvidia) << c.acceleration;
    EXPECT_EQ(is_supported(a, linux_amd_vulkan), c.on_amd_vulkan) << c.acceleration;
  }
}

TEST(Variant, Selection) {
  struct Case {
    const char* name;
    std::vector<ReleaseAsset> assets;
    std::optional<std::vector<std::string>> preference;  // for darwin-arm64
    const char* lenient;                                 // nullptr: none
    const char* strict;
  };
  const std::vector<ReleaseAsset> metal_cpu{asset("metal", "metal"), asset("cpu", "cpu")};
  const std::vector<ReleaseAsset> cpu_metal{asset("cpu", "cpu"), asset("metal", "metal")};
  const std::vector<ReleaseAsset> cuda_cpu{asset("cuda", "cuda12"), asset("cpu", "cpu")};
  // Without a preference, the first supported asset in manifest order wins. Listed ids are tried
  // in order, and ids with no asset for the host are passed over. Lenient selection takes a listed
  // or host-matching asset even when unsupported, while strict selection skips unsupported assets
  // or returns null. Assets for another platform or architecture are never chosen.
  const Case cases[] = {
      {"manifest order decides without a preference", metal_cpu, std::nullopt, "metal", "metal"},
      {"manifest order decides without a preference (reversed)", cpu_metal, std::nullopt, "cpu", "cpu"},
      {"an empty preference is no preference", cpu_metal, std::vector<std::string>{}, "cpu", "cpu"},
      {"preferred id first", metal_cpu, std::vector<std::string>{"cpu", "metal"}, "cpu", "cpu"},
      {"unsupported preferred id yields to the next", cuda_cpu, std::vector<std::string>{"cuda", "cpu"}, "cpu", "cpu"},
      {"a listed unsupported variant beats an unlisted supported one", cuda_cpu, std::vector<std::string>{"cuda"},
       "cuda", "cpu"},
      {"ids not built for the host are passed over", metal_cpu, std::vector<std::string>{"vulkan"}, "metal", "metal"},
      {"only unsupported candidates", {asset("cuda", "cuda")}, std::nullopt, "cuda", nullptr},
      {"other hosts only", {asset("linux", "cpu", "linux", "arm64"), asset("intel", "cpu", "darwin", "x86_64")},
       std::nullopt, nullptr, nullptr},
      {"the first of duplicate ids wins", {asset("dup", "metal"), asset("dup", "cpu")},
       std::vector<std::string>{"dup"}, "dup", "dup"},
  };
  for (const auto& c : cases) {
    BinaryManifest m;
    m.binaries = c.assets;
    // The key joins the host's platform and architecture with a dash.
    if (c.preference) m.preference_order["darwin-arm64"] = *c.preference;
    const ReleaseAsset* lenient = select_variant(m, mac());
    const ReleaseAsset* strict = select_variant_strict(m, mac());
    auto id_of = [](const ReleaseAsset* a) { return a ? std::optional<std::string>(a->id) : std::nullopt; };
    auto want = [](const char* id) { return id ? std::optional<std::string>(id) : std::nullopt; };
    EXPECT_EQ(id_of(lenient), want(c.lenient)) << c.name;
    EXPECT_EQ(id_of(strict), want(c.strict)) << c.name;
  }
  // Of duplicate ids the first asset is the one chosen.
  BinaryManifest dup;
  dup.binaries = {asset("dup", "metal"), asset("dup", "cpu")};
  dup.preference_order["darwin-arm64"] = {"dup"};
  // Comparing addresses shows that a pointer into dup.binaries is returned, to the first of the
  // duplicates.
  EXPECT_EQ(select_variant(dup, mac()), &dup.binaries[0]);
}

}  // namespace
}  // namespace quarn_binaries
