// Where the shipped engine executables and configuration files are looked for, and how a
// missing or broken shipped file degrades.

#include <functional>

#include <gtest/gtest.h>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "daemon/resolver/install.hpp"
#include "daemon/resolver/resources.hpp"
#include "daemon/resolver/shipped_config.hpp"
#include "daemon_test_util.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_daemon::resolver::candidate_paths;
using quarn_daemon::resolver::config_candidates;
using quarn_status::EngineFamily;
using quarn_test_support::EnvGuard;
using quarn_test_support::TempDir;
using quarn_test_support::write_text;

// Converts the paths to native strings, so a mismatch prints readably in gtest.
std::vector<std::string> strings(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.native());
  return out;
}

// The resources directory gives two candidates: bin/<exe>, then bin/<platform>/<exe>. Next comes
// <exe> in the executable's own folder. Last comes resources/bin/<platform>/<exe> under that
// folder and under each of its next seven parents, eight folders in all.
TEST(ShippedResources, EmbeddedCandidatesWalkEightDirectoriesAfterTheResourcesDirectory) {
  const std::string rb = "resources/bin/mac-arm64/llama-server";
  EXPECT_EQ(strings(candidate_paths("/a/b/c/d/e/f/g/h/i/quarn-daemon", fs::path("/r"), "mac-arm64", "llama-server")),
            (std::vector<std::string>{"/r/bin/llama-server", "/r/bin/mac-arm64/llama-server",
                                      "/a/b/c/d/e/f/g/h/i/llama-server", "/a/b/c/d/e/f/g/h/i/" + rb,
                                      "/a/b/c/d/e/f/g/h/" + rb, "/a/b/c/d/e/f/g/" + rb, "/a/b/c/d/e/f/" + rb,
                                      "/a/b/c/d/e/" + rb, "/a/b/c/d/" + rb, "/a/b/c/" + rb, "/a/b/" + rb}));
  // The walk stops at the file-system root.
  EXPECT_EQ(strings(candidate_paths("/x/quarn-daemon", std::nullopt, "mac-arm64", "Plovrix")),
            (std::vector<std::string>{"/x/Plovrix", "/x/resources/bin/mac-arm64/Plovrix",
                                      "/resources/bin/mac-arm64/Plovrix"}));
}

// config/<name> under the resources directory comes first. Then config/<name> is tried under the
// executable's folder and up to seven of its parents. Without an executable, only the resources
// candidate remains.
TEST(ShippedResources, ConfigCandidatesNeedTheExecutableForTheWalk) {
  EXPECT_EQ(strings(config_candidates(fs::path("/a/b/c/d/e/f/g/h/i/quarn-daemon"), fs::path("/r"), "m.json")),
            (std::vector<std::string>{"/r/config/m.json", "/a/b/c/d/e/f/g/h/i/config/m.json",
                                      "/a/b/c/d/e/f/g/h/config/m.json", "/a/b/c/d/e/f/g/config/m.json",
                                      "/a/b/c/d/e/f/config/m.json", "/a/b/c/d/e/config/m.json",
                                      "/a/b/c/d/config/m.json", "/a/b/c/config/m.json", "/a/b/config/m.json"}));
  EXPECT_EQ(strings(config_candidates(std::nullopt, fs::path("/r"), "m.json")),
            (std::vector<std::string>{"/r/config/m.json"}));
}

// find_embedded_binary follows the candidate order: bin/<exe> in the resources directory beats
// bin/mac-arm64/<exe>, and a directory with the executable's name is passed over.
TEST(ShippedResources, EmbeddedBinaryComesFromTheResourcesDirectoryFirst) {
  TempDir res;
  EnvGuard env;
  env.set("QUARN_DAEMON_RESOURCES_DIR", res.path().native());
  // Nothing is written yet, so no candidate exists.
  EXPECT_FALSE(quarn_daemon::resolver::find_embedded_binary(EngineFamily::LlamaCpp));

  // Only in the platform folder: the second candidate.
  write_text(res.path() / "bin" / "mac-arm64" / "llama-server", "x");
  EXPECT_EQ(quarn_daemon::resolver::find_embedded_binary(EngineFamily::LlamaCpp),
            res.path() / "bin" / "mac-arm64" / "llama-server");
  // A directory of that name is no executable.
  fs::create_directories(res.path() / "bin" / "Plovrix");
  EXPECT_FALSE(quarn_daemon::resolver::find_embedded_binary(EngineFamily::Mlx));
  // Once bin/llama-server exists, it wins over the copy in the platform folder.
  write_text(res.path() / "bin" / "llama-server", "x");
  EXPECT_EQ(quarn_daemon::resolver::find_embedded_binary(EngineFamily::LlamaCpp), res.path() / "bin" / "llama-server");

  // An empty value is no resources directory (it would search the working directory).
  TempDir work;
  write_text(work.path() / "bin" / "llama-server", "x");
  fs::path was = fs::current_path();
  fs::current_path(work.path());
  // The working directory now holds bin/llama-server, so a lookup that took the empty value as a
  // relative directory would find it.
  env.set("QUARN_DAEMON_RESOURCES_DIR", "");
  auto found = quarn_daemon::resolver::find_embedded_binary(EngineFamily::LlamaCpp);
  // The working directory is put back right after the lookup, so later tests see the original one.
  fs::current_path(was);
  EXPECT_FALSE(found);
}

// Three misses of the same file name log a single warning. It names the file, what its absence
// means, and the paths searched.
TEST(ShippedResources, AMissingConfigFileIsReportedOncePerName) {
  EnvGuard env;
  env.set("QUARN_DAEMON_RESOURCES_DIR", "");
  daemon_test::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(quarn_daemon::resolver::find_config_file("never-shipped.json", "nothing happens"));
  }
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN quarn_daemon::manifest: config file not found at any searched path "
                          "filename=\"never-shipped.json\" absent_effect=\"nothing happens\" searched=[\""),
            std::string::npos)
      << lines[0];
  // The empty resources directory was not searched.
  EXPECT_EQ(lines[0].find("[\"config/never-shipped.json\""), std::string::npos) << lines[0];
}

// The fixture points the resources directory at a fresh folder, writes files into its config
// subfolder, and captures the log.
class ShippedConfig : public ::testing::Test {
 protected:
  ShippedConfig() { env_.set("QUARN_DAEMON_RESOURCES_DIR", res_.path().native()); }
  void write(const std::string& name, const std::string& text) { write_text(res_.path() / "config" / name, text); }

  TempDir res_;
  EnvGuard env_;
  daemon_test::LogCapture log_;
};

// A loadable manifest logs nothing, and here llama-cpp's stable version falls back to
// _mlx_version. A manifest with a repeated key is refused on every load, each time with a warning
// that names the family, the path and the duplicate field.
TEST_F(ShippedConfig, ABrokenManifestIsLoggedOnEveryLoadAndLeftOut) {
  write("llama-binary-manifest.json", R"({"_mlx_version":"b7","binaries":[]})");
  auto manifest = quarn_daemon::resolver::load_manifest_or_degrade(EngineFamily::LlamaCpp);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->stable_version(EngineFamily::LlamaCpp), "b7");
  EXPECT_TRUE(log_.lines().empty());

  write("llama-binary-manifest.json", R"({"binaries":[], "binaries":[]})");
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(quarn_daemon::resolver::load_manifest_or_degrade(EngineFamily::LlamaCpp));
  auto lines = log_.lines();
  // Two loads give two warnings: a broken manifest is reported again on each load, unlike the
  // missing-file warning above.
  ASSERT_EQ(lines.size(), 2u);
  const std::string path = (res_.path() / "config" / "llama-binary-manifest.json").native();
  EXPECT_NE(lines[1].find("WARN quarn_daemon::manifest: binary manifest was found but could not be loaded (unreadable "
                          "or invalid JSON); proceeding without a pinned floor family=LlamaCpp error=failed to parse "
                          "manifest \"" + path + "\": duplicate field `binaries`"),
            std::string::npos)
      << lines[1];
}

// parse_plovrix_pins returns an error for a bad record, an empty optional when plovrix_extracted
// is missing or null, and the record otherwise. Within the record, files is required,
// content_hashes may be left out, and unknown keys are ignored.
TEST_F(ShippedConfig, PlovrixPinsComeFromTheirOwnKey) {
  using quarn_daemon::resolver::parse_plovrix_pins;
  struct Case {
    std::string text;
    bool ok;
    bool present;
    std::string error_part;
  };
  // error_part is a fragment the error must contain. The last two cases show that the reader names
  // the expected struct when the JSON has the wrong shape.
  const Case cases[] = {
      {R"({"github_release_assets":{}})", true, false, ""},
      {R"({"plovrix_extracted":null})", true, false, ""},
      {R"({"plovrix_extracted":{"files":{"Plovrix":"AB"}}})", true, true, ""},
      {R"({"plovrix_extracted":{"files":{"Plovrix":"ab"},"content_hashes":{"Plovrix":"cd"},"x":1}})", true, true, ""},
      {R"({"plovrix_extracted":{"content_hashes":{}}})", false, false, "missing field `files`"},
      {R"({"plovrix_extracted":{"files":{"a":1}}})", false, false, "integer"},
      {R"({"plovrix_extracted":{"files":{},"files":{}}})", false, false, "duplicate field `files`"},
      // Only the whole record may be null; its maps, when given, are maps.
      {R"({"plovrix_extracted":{"files":null}})", false, false, "null"},
      {R"({"plovrix_extracted":{"files":{},"content_hashes":null}})", false, false, "null"},
      {R"({"plovrix_extracted":[]})", false, false, "struct PlovrixExtracted"},
      {R"([])", false, false, "struct ChecksumsFile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto pins = parse_plovrix_pins(c.text);
    ASSERT_EQ(pins.has_value(), c.ok) << (pins ? "" : pins.error());
    if (!c.ok) {
      EXPECT_NE(pins.error().find(c.error_part), std::string::npos) << pins.error();
      continue;
    }
    // The inner optional tells whether the record was present at all.
    EXPECT_EQ(pins->has_value(), c.present);
  }
  // Both maps are kept as read, keyed by file name.
  auto full = parse_plovrix_pins(R"({"plovrix_extracted":{"files":{"Plovrix":"ab"},"content_hashes":{"Plovrix":"cd"}}})");
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->files.at("Plovrix"), "ab");
  EXPECT_EQ((*full)->content_hashes.at("Plovrix"), "cd");

  // Unloadable pins are logged every time; a file without the key is silent.
  write("binary-checksums.json", R"({"plovrix_extracted":{}})");
  // A record without files fails to parse, so each load logs a warning and returns nothing.
  EXPECT_FALSE(quarn_daemon::resolver::load_plovrix_checksums_or_degrade());
  EXPECT_FALSE(quarn_daemon::resolver::load_plovrix_checksums_or_degrade());
  EXPECT_EQ(log_.lines().size(), 2u);
  EXPECT_TRUE(log_.contains("WARN quarn_daemon::checksums: binary-checksums.json was found but could not be loaded "
                            "(unreadable or invalid JSON); skipping WZ-208 embedded-deploy hash verification "
                            "error=failed to parse checksums \""));
  // A checksum file without plovrix_extracted parses to no record, so this load returns nothing
  // and logs nothing, and the count stays at two.
  write("binary-checksums.json", R"({"github_release_assets":{}})");
  EXPECT_FALSE(quarn_daemon::resolver::load_plovrix_checksums_or_degrade());
  EXPECT_EQ(log_.lines().size(), 2u);
}

// The shipped files are read as text: bytes that are not UTF-8 fail the read itself, before
// any JSON reader sees them.
TEST_F(ShippedConfig, FilesThatAreNotTextFailToRead) {
  // The \xff byte inside the JSON string is not valid UTF-8, so both files fail when read as text.
  const std::string not_text = "{\"binaries\":[], \"_note\":\"\xff\"}";
  write("llama-binary-manifest.json", not_text);
  write("binary-checksums.json", not_text);
  const std::string manifest = quarn_base::debug_quote((res_.path() / "config" / "llama-binary-manifest.json").native());
  const std::string checksums = quarn_base::debug_quote((res_.path() / "config" / "binary-checksums.json").native());
  const std::string cause = ": stream did not contain valid UTF-8";
  struct Case {
    const char* what;
    std::function<std::optional<std::string>()> error;
    std::string expected;
  };
  // Maps a result to its error text, or nullopt on success, so results of different value types
  // compare the same way.
  auto error_of = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error();
  };
  // The manifest and checksum finders each name their own file. load_shipped_config reads the
  // manifest first and names it without a kind word.
  const Case cases[] = {
      {"manifest", [&] { return error_of(quarn_daemon::resolver::find_manifest(EngineFamily::LlamaCpp)); },
       "failed to read manifest " + manifest + cause},
      {"checksums", [&] { return error_of(quarn_daemon::resolver::find_checksums()); },
       "failed to read checksums " + checksums + cause},
      {"install", [&] { return error_of(quarn_daemon::resolver::load_shipped_config(EngineFamily::LlamaCpp)); },
       "failed to read " + manifest + cause},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error(), c.expected);
  }
  // With the manifest readable, the checksum file is the one named.
  write("llama-binary-manifest.json", R"({"binaries":[]})");
  EXPECT_EQ(error_of(quarn_daemon::resolver::load_shipped_config(EngineFamily::LlamaCpp)),
            "failed to read " + checksums + cause);
}

}  // namespace
