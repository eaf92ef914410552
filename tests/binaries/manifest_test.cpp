/*
 * Tests BinaryManifest::from_json: reading each field, stable_version's fallback between engine
 * families, strict rejections with messages of the form "invalid type: ..., expected ...", and
 * preference_order, which is parsed leniently. Bad preference entries are dropped with warnings on
 * stderr instead of failing the whole manifest, and keys beginning with an underscore are treated
 * as quiet annotations.
 */
#include "binaries/manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/capture_stderr.hpp"

namespace quarn_binaries {
namespace {

using quarn_test_support::capture_stderr;

// An asset with just these four fields is accepted, as the last check in Rejections shows.
constexpr const char* kAsset = R"({"id":"metal","platform":"darwin","architecture":"arm64","acceleration":"metal"})";

// fields is inserted before the asset's closing brace, so it must begin with a comma.
std::string with_asset(const std::string& fields) {
  return R"({"binaries":[{"id":"metal","platform":"darwin","architecture":"arm64","acceleration":"metal")" + fields +
         "}]}";
}

TEST(BinaryManifest, ReadsEveryField) {
  // Unknown keys at both levels ("unknown", "extra") are ignored, "_note" is read into note, and a
  // JSON null gives nullopt.
  auto m = BinaryManifest::from_json(R"({
    "_llama_version": "b7000", "_mlx_version": null, "unknown": [1],
    "binaries": [{"id":"metal","platform":"darwin","architecture":"arm64","acceleration":"metal",
                  "binary_name":"llama-server","format":"tar.gz","size_mb":12,"bundled":true,
                  "url_template":"https://h/o/r/releases/download/{version}/x.tgz","unpublished":false,
                  "_note":"n","protocol_version":3,"extra":{}}],
    "preference_order": {"darwin-arm64": ["metal", "cpu"]}})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->llama_version, "b7000");
  EXPECT_EQ(m->mlx_version, std::nullopt);
  ASSERT_EQ(m->binaries.size(), 1u);
  const auto& a = m->binaries[0];
  EXPECT_EQ(a.id, "metal");
  EXPECT_EQ(a.binary_name, "llama-server");
  EXPECT_EQ(a.format, "tar.gz");
  EXPECT_EQ(a.size_mb, 12u);
  EXPECT_EQ(a.bundled, true);
  EXPECT_EQ(a.unpublished, false);
  EXPECT_EQ(a.note, "n");
  EXPECT_EQ(a.protocol_version, 3u);
  EXPECT_EQ(m->preference_order.at("darwin-arm64"), (std::vector<std::string>{"metal", "cpu"}));
}

TEST(BinaryManifest, StableVersionPrefersTheFamilysOwnKey) {
  using quarn_status::EngineFamily;
  struct Case {
    const char* text;
    std::optional<std::string> llama;
    std::optional<std::string> mlx;
  };
  // Each family reads its own version key and falls back to the other family's key when its own is
  // absent. With neither key, both give nullopt, and a missing preference_order gives an empty
  // map.
  const Case cases[] = {
      {R"({"binaries":[]})", std::nullopt, std::nullopt},
      {R"({"binaries":[],"_mlx_version":"b5"})", "b5", "b5"},
      {R"({"binaries":[],"_llama_version":"b7"})", "b7", "b7"},
      {R"({"binaries":[],"_llama_version":"b7","_mlx_version":"b5"})", "b7", "b5"},
  };
  for (const auto& c : cases) {
    auto m = BinaryManifest::from_json(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->stable_version(EngineFamily::LlamaCpp), c.llama) << c.text;
    EXPECT_EQ(m->stable_version(EngineFamily::Mlx), c.mlx) << c.text;
    EXPECT_TRUE(m->preference_order.empty());
  }
}

TEST(BinaryManifest, Rejections) {
  struct Case {
    std::string text;
    std::string message_start;
  };
  // An empty message_start checks only that parsing fails, for the u64 overflow and the truncated
  // document. Duplicate keys are refused both in an asset and at the top level.
  const Case cases[] = {
      {R"({})", "missing field `binaries`"},
      {R"({"binaries":{}})", "invalid type: map, expected a sequence"},
      {R"({"binaries":[{"platform":"darwin","architecture":"arm64","acceleration":"cpu"}]})", "missing field `id`"},
      {R"({"binaries":[{"id":null,"platform":"darwin","architecture":"arm64","acceleration":"cpu"}]})",
       "invalid type: null, expected a string"},
      {with_asset(R"(,"size_mb":-1)"), "invalid value: integer `-1`, expected u64"},
      {with_asset(R"(,"size_mb":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {with_asset(R"(,"size_mb":18446744073709551616)"), ""},
      {with_asset(R"(,"protocol_version":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {with_asset(R"(,"unpublished":"yes")"), "invalid type: string \"yes\", expected a boolean"},
      {with_asset(R"(,"id":"again")"), "duplicate field `id`"},
      {R"({"binaries":[],"binaries":[]})", "duplicate field `binaries`"},
      {R"({"binaries":[],"_llama_version":7})", "invalid type: integer `7`, expected a string"},
      {R"({"binaries":[],"preference_order":null})", "invalid type: null, expected a map"},
      {R"({"binaries":[],"preference_order":["metal"]})", "invalid type: sequence, expected a map"},
      {"[]", "invalid type: sequence, expected struct BinaryManifest"},
      {"{", ""},
  };
  for (const auto& c : cases) {
    auto m = BinaryManifest::from_json(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_TRUE(m.error().message().starts_with(c.message_start)) << c.text << " -> " << m.error().message();
  }
  EXPECT_TRUE(BinaryManifest::from_json(std::string(R"({"binaries":[)") + kAsset + "]}"));
}

TEST(BinaryManifest, LenientPreferenceOrderDropsWhatItCannotUseAndSaysSo) {
  BinaryManifest manifest;
  // capture_stderr returns what the lambda wrote to stderr. An ASSERT inside leaves only the
  // lambda, so the checks below still run.
  std::string err = capture_stderr([&] {
    auto m = BinaryManifest::from_json(R"({"binaries":[], "preference_order": {
        "darwin-arm64": ["metal", 5, "cpu"],
        "_comment": "annotations are never reported",
        "_list": ["kept", 1],
        "linux-x86_64": "cuda"}})");
    ASSERT_TRUE(m) << m.error().message();
    manifest = std::move(*m);
  });
  // The non-string 5 is dropped, but the rest of the key's list is kept.
  EXPECT_EQ(manifest.preference_order.at("darwin-arm64"), (std::vector<std::string>{"metal", "cpu"}));
  // Annotation keys that hold arrays are kept, with non-strings dropped and no warning.
  EXPECT_EQ(manifest.preference_order.at("_list"), (std::vector<std::string>{"kept"}));
  EXPECT_FALSE(manifest.preference_order.contains("_comment"));
  EXPECT_FALSE(manifest.preference_order.contains("linux-x86_64"));
  EXPECT_NE(err.find("quarn-binaries: manifest preference_order[\"darwin-arm64\"] has a non-string entry (5) — "
                     "dropping it, not the whole key\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("quarn-binaries: manifest preference_order[\"linux-x86_64\"] is not an array (\"cuda\") — "
                     "dropping this platform/arch's preference order entirely, not just an annotation\n"),
            std::string::npos)
      << err;
  // Exactly two warnings: one for the dropped entry and one for the non-array key. Neither
  // annotation key is reported.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

}  // namespace
}  // namespace quarn_binaries
