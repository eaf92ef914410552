#include "binaries/install_plan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "binaries/fsutil.hpp"

namespace quarn_binaries {
namespace {

const std::string kDigest(64, 'c');

std::string checksums() {
  return R"({"github_release_assets": {"o/r": {"b7000": {
      "metal.tgz": ")" + kDigest + R"(", "cpu.zip": ")" + kDigest + R"(", "cuda.tgz": ")" + kDigest + R"(",
      "hidden.tgz": ")" + kDigest + R"(", "intel.tgz": ")" + kDigest + R"(", "noformat.tgz": ")" + kDigest + R"(",
      "rar.tgz": ")" + kDigest + R"(", "named.tgz": ")" + kDigest + R"(", "upper.tgz": ")" + std::string(64, 'C') + R"("
  }}}})";
}

// One asset of the darwin-arm64 host whose archive is "{id}.tgz" (a tar.gz) unless `fields`
// say otherwise; a null field is left out.
std::string asset(const std::string& id, const std::string& acc, nlohmann::ordered_json fields = nlohmann::ordered_json::object()) {
  nlohmann::ordered_json a{{"id", id},
                           {"platform", "darwin"},
                           {"architecture", "arm64"},
                           {"acceleration", acc},
                           {"url_template", "https://h/o/r/releases/download/{version}/" + id + ".tgz"},
                           {"format", "tar.gz"}};
  for (auto& [key, value] : fields.items()) {
    if (value.is_null()) {
      a.erase(key);
    } else {
      a[key] = value;
    }
  }
  return a.dump();
}

LocalConfig config(const std::string& versions, const std::string& binaries, const std::string& preference = "{}") {
  auto c = LocalConfig::from_json_strs(
      "{" + versions + R"("binaries":[)" + binaries + R"(],"preference_order":)" + preference + "}", checksums());
  EXPECT_TRUE(c) << c.error();
  return c ? *c : LocalConfig{};
}

HardwareInfo mac() { return RealHardwareProbe().detect(); }

TEST(InstallPlan, PlansTheChosenArchive) {
  auto cfg = config(R"("_llama_version":"b7000",)",
                    asset("cuda", "cuda") + "," + asset("metal", "metal", {{"size_mb", 42}}) + "," +
                        asset("cpu", "cpu", {{"format", "zip"}, {"url_template", "https://h/o/r/releases/download/{version}/cpu.zip?x=1"}}),
                    R"({"darwin-arm64":["cuda","cpu","metal"]})");
  auto plan = InstallPlan::from_local_config(EngineFamily::LlamaCpp, std::nullopt, mac(), cfg, false);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->variant_id, "cpu");
  EXPECT_EQ(plan->version, "b7000");
  EXPECT_EQ(plan->url, "https://h/o/r/releases/download/b7000/cpu.zip?x=1");
  EXPECT_EQ(plan->archive_name, "cpu.zip");
  EXPECT_EQ(plan->sha256, kDigest);
  EXPECT_EQ(plan->binary_name, "llama-server");
  EXPECT_EQ(plan->format, ArchiveFormat::Zip);
  EXPECT_EQ(plan->engine, EngineFamily::LlamaCpp);
  EXPECT_EQ(plan->size_mb, std::nullopt);

  auto metal = InstallPlan::from_local_config(EngineFamily::LlamaCpp, "metal", mac(), cfg, false);
  ASSERT_TRUE(metal) << metal.error().message();
  EXPECT_EQ(metal->size_mb, 42u);
  EXPECT_EQ(metal->format, ArchiveFormat::TarGz);
  EXPECT_EQ(InstallPlan::from_local_config(EngineFamily::LlamaCpp, "metal", mac(), cfg, true)->binary_name,
            "llama-server.exe");

  auto mlx_cfg = config(R"("_mlx_version":"b7000",)", asset("metal", "metal"));
  auto mlx = InstallPlan::from_local_config(EngineFamily::Mlx, std::nullopt, mac(), mlx_cfg, true);
  ASSERT_TRUE(mlx) << mlx.error().message();
  EXPECT_EQ(mlx->binary_name, "Plovrix");
  EXPECT_EQ(mlx->engine, EngineFamily::Mlx);
}

TEST(InstallPlan, Refusals) {
  const std::string llama = R"("_llama_version":"b7000",)";
  struct Case {
    const char* name;
    EngineFamily engine;
    std::string versions;
    std::string binaries;
    std::optional<std::string> variant;
    PlanErrorKind kind;
    std::string message;
  };
  const std::string all = asset("metal", "metal") + "," + asset("hidden", "cpu", {{"unpublished", true}}) + "," +
                          asset("intel", "cpu", {{"architecture", "x86_64"}}) + "," + asset("upper", "cpu") + "," +
                          asset("cuda", "cuda");
  const auto plain = [](const char* label, const char* shown) {
    return std::string(label) + " " + shown + R"( is not a plain path component (empty, ".", "..", or contains / \ : NUL))";
  };
  const Case cases[] = {
      {"only the other family's version", EngineFamily::LlamaCpp, R"("_mlx_version":"b7000",)", all, std::nullopt,
       PlanErrorKind::BadPinnedVersion, plain("manifest pinnedVersion", R"("")")},
      {"a pinned version with a slash", EngineFamily::Mlx, R"("_mlx_version":"b7/../x",)", all, "metal",
       PlanErrorKind::BadPinnedVersion, plain("manifest pinnedVersion", R"("b7/../x")")},
      {"a variant id that is a path", EngineFamily::LlamaCpp, llama, all, "../metal", PlanErrorKind::BadVariantId,
       plain("variant id", R"("../metal")")},
      {"unknown id", EngineFamily::LlamaCpp, llama, all, "vulkan", PlanErrorKind::General,
       R"(variant "vulkan" cannot be installed: it is not in the manifest)"},
      {"unpublished though pinned", EngineFamily::LlamaCpp, llama, all, "hidden", PlanErrorKind::General,
       R"(variant "hidden" cannot be installed: it is unpublished)"},
      {"upper-case pin counts as absent", EngineFamily::LlamaCpp, llama, all, "upper", PlanErrorKind::General,
       R"(variant "upper" cannot be installed: there is no sha256 pin for o/r b7000 upper.tgz)"},
      {"another host", EngineFamily::LlamaCpp, llama, all, "intel", PlanErrorKind::General,
       R"(variant "intel" cannot be installed: it is built for darwin-x86_64, not darwin-arm64)"},
      {"nothing installable for the host", EngineFamily::LlamaCpp, llama,
       asset("hidden", "cpu", {{"unpublished", true}}) + "," + asset("upper", "cpu") + "," + asset("cuda", "cuda"),
       std::nullopt, PlanErrorKind::General, "no published, pinned, hardware-compatible variant for darwin-arm64"},
      {"no format", EngineFamily::LlamaCpp, llama, asset("noformat", "cpu", {{"format", nullptr}}), std::nullopt, PlanErrorKind::General,
       R"(variant "noformat" has format None; only "tar.gz" and "zip" can be installed)"},
      {"an unknown format", EngineFamily::LlamaCpp, llama, asset("rar", "cpu", {{"format", "rar"}}), std::nullopt,
       PlanErrorKind::General, R"(variant "rar" has format Some("rar"); only "tar.gz" and "zip" can be installed)"},
      {"another binary name", EngineFamily::LlamaCpp, llama, asset("named", "cpu", {{"binary_name", "server"}}),
       "named", PlanErrorKind::General,
       R"(variant "named" declares binary_name "server" but this platform's binary is "llama-server")"},
  };
  for (const auto& c : cases) {
    auto plan = InstallPlan::from_local_config(c.engine, c.variant, mac(), config(c.versions, c.binaries), false);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().kind, c.kind) << c.name;
    EXPECT_EQ(plan.error().message(), c.message) << c.name;
  }
}

TEST(InstallPlan, LocalConfigFailuresNameTheUnusableFile) {
  auto bad_manifest = LocalConfig::from_json_strs(R"({"binaries":5})", "{}");
  ASSERT_FALSE(bad_manifest);
  EXPECT_TRUE(bad_manifest.error().starts_with("binary manifest is unusable: invalid type: integer `5`"))
      << bad_manifest.error();
  auto bad_pins = LocalConfig::from_json_strs(R"({"binaries":[]})", "[]");
  ASSERT_FALSE(bad_pins);
  EXPECT_EQ(bad_pins.error(), "binary-checksums.json is unusable: top level is not a JSON object");
}

TEST(PlainComponent, RefusesEverythingThatIsNotOneName) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:", "/"}) {
    auto r = validate_plain_component("variant id", bad);
    ASSERT_FALSE(r) << bad;
  }
  auto nul = validate_plain_component("archive file name", std::string_view("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(),
            R"(archive file name "a\0b" is not a plain path component (empty, ".", "..", or contains / \ : NUL))");
  for (const char* good : {"b7000", "...", ".hidden", "metal-cuda_12"}) EXPECT_TRUE(validate_plain_component("x", good));
}

}  // namespace
}  // namespace quarn_binaries
