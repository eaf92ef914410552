/*
 * Tests ArchivePins parsing and pin_for, which fills a release asset's URL template for a version,
 * takes the owner/repo, tag and file name from the URL path, and looks up that file's sha256 pin.
 * Parsing keeps only digests of 64 lowercase hex characters and skips other shapes without error.
 * Only a non-object top level, a non-object github_release_assets or invalid JSON fail the whole
 * parse.
 */
#include "binaries/pins.hpp"

#include <gtest/gtest.h>

namespace quarn_binaries {
namespace {

const std::string kDigest(64, 'a');
const std::string kUpper(64, 'A');

// A parse failure is recorded, yet empty pins are returned so the test can go on.
ArchivePins pins_of(const std::string& text) {
  auto pins = ArchivePins::from_json_str(text);
  EXPECT_TRUE(pins) << pins.error();
  return pins ? *pins : ArchivePins{};
}

TEST(ArchivePins, KeepsOnlyLowercaseDigestsAndSkipsOtherShapes) {
  // Tag t2 is not an object and is dropped, t3 is an empty object and is kept, and repo x/y is an
  // array and is dropped. Uppercase, short, numeric and non-hex digests are skipped, and
  // plovrix_extracted is ignored.
  auto pins = pins_of(R"({"plovrix_extracted":{}, "github_release_assets": {
      "o/r": {"t1": {"ok.tgz": ")" + kDigest + R"(", "upper.tgz": ")" + kUpper + R"(",
                     "short.tgz": "abc", "num.tgz": 5, "z.tgz": ")" + std::string(63, 'a') + "g" + R"("},
              "t2": "not an object", "t3": {}},
      "x/y": []}})");
  EXPECT_EQ(pins.lookup("o/r", "t1", "ok.tgz"), kDigest);
  for (const char* file : {"upper.tgz", "short.tgz", "num.tgz", "z.tgz", "OK.tgz"}) {
    EXPECT_EQ(pins.lookup("o/r", "t1", file), std::nullopt) << file;
  }
  // Lookups match repo, tag and file name exactly, letter case included.
  EXPECT_EQ(pins.lookup("O/r", "t1", "ok.tgz"), std::nullopt);
  EXPECT_EQ(pins.lookup("o/r", "t2", "ok.tgz"), std::nullopt);
  EXPECT_TRUE(pins.repos().at("o/r").contains("t3"));
  EXPECT_FALSE(pins.repos().at("o/r").contains("t2"));
  EXPECT_FALSE(pins.repos().contains("x/y"));
}

TEST(ArchivePins, FileLevelFailures) {
  struct Case {
    const char* text;
    // nullptr means the parse succeeds with no repos.
    const char* error_start;  // nullptr: success with no pins
  };
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"plovrix_extracted":{"files":{}}})", nullptr},
      {"[]", "top level is not a JSON object"},
      {R"({"github_release_assets":[]})", "github_release_assets is not a JSON object"},
      {R"({"github_release_assets":null})", "github_release_assets is not a JSON object"},
      {"{,}", "not valid JSON: "},
  };
  for (const auto& c : cases) {
    auto pins = ArchivePins::from_json_str(c.text);
    if (c.error_start == nullptr) {
      ASSERT_TRUE(pins) << c.text;
      EXPECT_TRUE(pins->repos().empty()) << c.text;
    } else {
      ASSERT_FALSE(pins) << c.text;
      EXPECT_TRUE(pins.error().starts_with(c.error_start)) << pins.error();
    }
  }
}

TEST(PinFor, ReleaseUrls) {
  auto pins = pins_of(R"({"github_release_assets": {"own/repo": {"b7000": {"llama-b7000-bin.tgz": ")" + kDigest +
                      R"(", "x.zip": ")" + kDigest + R"("}}}})");
  struct Case {
    std::optional<std::string> url_template;
    std::string error;  // empty: pinned
    std::string archive_name = {};
  };
  const std::string base = "https://github.example/own/repo/releases/download/";
  // A URL is accepted only with a lowercase http or https scheme and the path
  // /owner/repo/releases/download/tag/file. The query and fragment are cut from the file name, and
  // the host is not checked. Empty parts, a trailing slash, ".." and ":" in the file name are
  // refused, and {version} is filled in before the pin lookup.
  const Case cases[] = {
      {base + "{version}/llama-{version}-bin.tgz", "", "llama-b7000-bin.tgz"},
      {"http://h/own/repo/releases/download/b7000/x.zip?dl=1#frag", "", "x.zip"},
      {"https:///own/repo/releases/download/b7000/x.zip", "", "x.zip"},  // the host is not examined
      {std::nullopt, "it has no url_template"},
      {base + "b7000/x.zip/",
       R"(its url "https://github.example/own/repo/releases/download/b7000/x.zip/" is not an http(s) /owner/repo/releases/download/tag/file release URL)"},
      {"https://h/own/repo/download/b7000/x.zip",
       R"(its url "https://h/own/repo/download/b7000/x.zip" is not an http(s) /owner/repo/releases/download/tag/file release URL)"},
      {"HTTPS://h/own/repo/releases/download/b7000/x.zip", "its url \"HTTPS://"},
      {"ftp://h/own/repo/releases/download/b7000/x.zip", "its url \"ftp://"},
      {"https://h", "its url \"https://h\" is not"},
      {"https://h//repo/releases/download/b7000/x.zip", "its url"},
      {"https://h/own/repo/releases/download//x.zip", "its url"},
      {"https://h/own/repo/releases/download/b7000/..", "its url"},
      {"https://h/own/repo/releases/download/b7000/a:b", "its url"},
      {"https://h/own/repo/releases/download/b7000/", "its url"},
      {base + "b7000/other.zip", "there is no sha256 pin for own/repo b7000 other.zip"},
      {base + "{version}/X.zip", "there is no sha256 pin for own/repo b7000 X.zip"},
  };
  for (const auto& c : cases) {
    // Only url_template is set. The other fields keep their defaults.
    ReleaseAsset asset;
    asset.url_template = c.url_template;
    auto pinned = pin_for(asset, "b7000", pins);
    if (c.error.empty()) {
      ASSERT_TRUE(pinned) << pinned.error();
      EXPECT_EQ(pinned->archive_name, c.archive_name);
      EXPECT_EQ(pinned->sha256, kDigest);
      std::string url = *c.url_template;
      // Replaces every {version}, since pin_for does too. The query and fragment stay in the
      // pinned URL.
      for (size_t at; (at = url.find("{version}")) != std::string::npos;) url.replace(at, 9, "b7000");
      EXPECT_EQ(pinned->url, url);
    } else {
      ASSERT_FALSE(pinned) << c.url_template.value_or("none");
      EXPECT_TRUE(pinned.error().starts_with(c.error)) << pinned.error();
    }
  }
}

}  // namespace
}  // namespace quarn_binaries
