// The deploy of the shipped engine copy into the versioned layout: where it goes, what is
// copied with it, the pins it must match, the repair of an install that cannot load its
// libraries, the clean-up of abandoned staging and two deploys racing for one target.

#include <barrier>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "binaries/embedded_deploy.hpp"
#include "binaries/macho.hpp"
#include "base/sha256.hpp"
#include "root_fixture.hpp"
#include "support/capture_stderr.hpp"
#include "support/macho_builder.hpp"
#include "support/temp_dir.hpp"

namespace quarn_binaries {
namespace {

namespace fs = std::filesystem;
using quarn_binaries::testing::put_file;
using quarn_binaries::testing::set_mtime;
using quarn_binaries::testing::slurp;
using quarn_binaries::testing::TempDir;
using quarn_status::EngineFamily;
using quarn_test_support::capture_stderr;
using quarn_test_support::MachOBuilder;
using quarn_test_support::dir_names;
using quarn_test_support::file_mode;
using quarn_test_support::write_file_mode;

using DeployResult = std::expected<std::optional<ResolvedBinary>, ResolveError>;

// Upper-cases ASCII letters only, so a pin given in upper-case hex shows that digests compare
// case-insensitively.
std::string ascii_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Hex SHA-256 of raw bytes, the form the file pins take.
std::string sha_of(std::string_view bytes) {
  quarn_base::Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

// The Mach-O content digest of an image, through a file as the deploy sees it.
std::string content_digest_of(const std::string& image) {
  // macho_content_sha256_hex reads a path, so the image is written to a temporary file first. On
  // failure the test is marked failed and an empty digest is returned.
  TempDir dir;
  put_file(dir / "image", image);
  auto digest = macho_content_sha256_hex(dir / "image");
  EXPECT_TRUE(digest) << digest.error();
  return digest.value_or("");
}

// A signed executable: re-signing changes its bytes but not its content digest.
std::string signed_image(const std::string& signature) {
  // Offset of the code in the file. The signature's size enters only the __LINKEDIT segment and
  // the signature bytes.
  constexpr std::uint64_t kData = 0x400;
  const std::string code = "\x1F\x20\x03\xD5 machine code";
  return MachOBuilder()
      .segment("__PAGEZERO", 0x100000000, 0, 0)
      .segment("__TEXT", 0x4000, 0, kData + code.size(), {static_cast<std::uint32_t>(kData)})
      .segment("__LINKEDIT", 0x4000 + signature.size(), kData + 0x100, 0x100 + signature.size())
      .dylib("/usr/lib/libSystem.B.dylib")
      .code_signature()
      .data(kData, code)
      .signature(signature)
      .build();
}

// Loads its libraries through "@rpath/" with (or without) a run path to its own directory.
std::string llama_image(bool self_contained, std::string_view tag = "") {
  MachOBuilder b;
  b.dylib("@rpath/libllama.dylib");
  if (self_contained) b.rpath("@loader_path");
  // The tag gives an image bytes that differ from an untagged one with the same load commands.
  b.trailer(std::string(tag));
  return b.build();
}

// A pid that no process has: a child that has been reaped.
int dead_pid() {
  // The child exits at once and waitpid reaps it, so the pid no longer names a live child.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// These assets match the darwin/arm64 host that the fixture's probe reports.
ReleaseAsset asset(std::string id, std::string acceleration = "metal") {
  ReleaseAsset a;
  a.id = std::move(id);
  a.platform = "darwin";
  a.architecture = "arm64";
  a.acceleration = std::move(acceleration);
  return a;
}

// Each test gets its own root and shipped directory. deploy() picks the executable name by family
// and reads it from the shipped directory.
class EmbeddedDeploy : public ::testing::Test {
 protected:
  // The fixed probe reports darwin on arm64, the key the manifest's preference order uses.
  EmbeddedDeploy() { ctx_.probe = std::make_shared<FixedHardwareProbe>(HardwareInfo{"darwin", "arm64", {}, false, false, false}); }

  fs::path shipped(std::string_view name) const { return shipped_.path() / name; }

  // Without a floor the deploy lands in version b0, as the first target case shows.
  DeployResult deploy(EngineFamily family, std::optional<std::string> floor = std::nullopt) {
    const char* name = family == EngineFamily::Mlx ? "Plovrix" : "llama-server";
    return deploy_embedded(family, root_.path(), name, floor, shipped(name), ctx_);
  }

  TempDir root_;
  TempDir shipped_;
  ResolveContext ctx_;
};

// From the cases: no floor gives b0/embedded, and a b-prefixed floor with a manifest preferring
// metal gives b120/metal. "7000" and "../b1" are not taken as versions and fall back to b0. A
// manifest whose only id is "../../escape" keeps the floor's version but not a variant.
TEST_F(EmbeddedDeploy, TheTargetFollowsFloorAndVariantWhenTheyAreSafeNames) {
  BinaryManifest manifest;
  manifest.binaries = {asset("cpu", "cpu"), asset("metal")};
  manifest.preference_order["darwin-arm64"] = {"metal"};
  BinaryManifest hostile;
  hostile.binaries = {asset("../../escape")};
  struct Case {
    std::optional<std::string> floor;
    const BinaryManifest* manifest;
    std::string version;
    std::optional<std::string> variant;
    std::string target;
  };
  const Case cases[] = {
      {std::nullopt, nullptr, "b0", std::nullopt, "b0/embedded/llama-server"},
      {"b120", &manifest, "b120", "metal", "b120/metal/llama-server"},
      {"7000", nullptr, "b0", std::nullopt, "b0/embedded/llama-server"},
      {"../b1", nullptr, "b0", std::nullopt, "b0/embedded/llama-server"},
      {"b12", &hostile, "b12", std::nullopt, "b12/embedded/llama-server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Set per case, so a row without a manifest clears the previous row's.
    ctx_.manifest = c.manifest ? std::optional(*c.manifest) : std::nullopt;
    auto t = embedded_deploy_target(root_.path(), "llama-server", c.floor, ctx_);
    EXPECT_EQ(t.version, c.version);
    EXPECT_EQ(t.variant_id, c.variant);
    EXPECT_EQ(t.target, root_.path() / c.target);
  }
}

// For both families, library files, links to them and .metal sources are copied. README.txt and
// the libdir.dylib directory are not, and default.metallib is copied only for Mlx.
TEST_F(EmbeddedDeploy, AFreshDeployCopiesTheExecutableAndItsLibraryFiles) {
  for (EngineFamily family : {EngineFamily::LlamaCpp, EngineFamily::Mlx}) {
    SCOPED_TRACE(quarn_status::family_text(family));
    TempDir root, shipped;
    const std::string name(quarn_status::family_executable(family));
    write_file_mode(shipped / name, "engine", 0700);
    write_file_mode(shipped / "libggml.so", "so", 0644);
    write_file_mode(shipped / "libggml-metal.dylib.1", "dylib", 0640);
    write_file_mode(shipped / "ggml.metal", "metal", 0600);
    write_file_mode(shipped / "default.metallib", "metallib", 0644);
    write_file_mode(shipped / "README.txt", "readme", 0644);
    fs::create_directories(shipped / "libdir.dylib");
    ASSERT_EQ(::symlink("libggml.so", (shipped / "libggml.so.1").c_str()), 0);

    // "b7" names the version directory. With no manifest the variant directory is "embedded".
    auto found = deploy_embedded(family, root.path(), name, "b7", shipped / name, ctx_);
    ASSERT_TRUE(found) << found.error().debug();
    ASSERT_TRUE(*found);
    const fs::path variant = root / "b7" / "embedded";
    EXPECT_EQ((*found)->path, variant / name);
    EXPECT_EQ((*found)->version, "b7");
    EXPECT_EQ((*found)->variant, std::nullopt);
    EXPECT_EQ((*found)->source, BinarySource::Embedded);

    std::vector<std::string> expected{"ggml.metal", "libggml-metal.dylib.1", "libggml.so", "libggml.so.1", name};
    if (family == EngineFamily::Mlx) expected.push_back("default.metallib");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir_names(variant), expected);
    // The executable is published as 0755 though shipped as 0700, while library files keep their
    // own modes.
    EXPECT_EQ(file_mode(variant / name), 0755u);
    EXPECT_EQ(file_mode(variant / "libggml-metal.dylib.1"), 0640u);
    EXPECT_EQ(file_mode(variant / "ggml.metal"), 0600u);
    EXPECT_FALSE(fs::is_symlink(variant / "libggml.so.1")) << "a link is copied as the file it names";
    EXPECT_EQ(slurp(variant / "libggml.so.1"), "so");
    // No staging directory is left beside the published variant.
    EXPECT_EQ(dir_names(root / "b7"), (std::vector<std::string>{"embedded"}));
  }
}

TEST_F(EmbeddedDeploy, AShippedDirectoryWithoutTheExecutableIsAnError) {
  write_file_mode(shipped("llama-server"), "x", 0755);
  fs::path elsewhere = root_.path() / "gone" / "llama-server";
  // The executable's directory does not exist, so the deploy fails with NotFound on that directory
  // and removes the staging it made under b0.
  auto r = deploy_embedded(EngineFamily::LlamaCpp, root_.path(), "llama-server", std::nullopt, elsewhere, ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(),
            "Io { path: \"" + (root_.path() / "gone").native() +
                "\", source: Os { code: 2, kind: NotFound, message: \"No such file or directory\" } }");
  EXPECT_EQ(dir_names(root_.path() / "b0"), std::vector<std::string>{}) << "the staging directory is removed";

  // The directory is there but the executable is not.
  write_file_mode(shipped("libggml.so"), "so", 0644);
  // With a library left but no executable, the directory copy succeeds and the check after staging
  // fails.
  fs::remove(shipped("llama-server"));
  r = deploy(EngineFamily::LlamaCpp);
  ASSERT_FALSE(r);
  const std::string debug = r.error().debug();
  // Staging is a hidden .embedded.deploying. directory under the version directory, and the error
  // names the missing executable inside it.
  EXPECT_TRUE(debug.starts_with("Io { path: \"" + (root_.path() / "b0").native() + "/.embedded.deploying.")) << debug;
  EXPECT_TRUE(debug.ends_with("/llama-server\", source: Custom { kind: NotFound, error: \"embedded binary not found "
                              "after staging its directory\" } }"))
      << debug;
  EXPECT_EQ(dir_names(root_.path() / "b0"), std::vector<std::string>{});
}

TEST_F(EmbeddedDeploy, MlxFilesMustMatchTheirPins) {
  // The two images share a Mach-O content digest but differ in raw SHA-256, as the asserts check.
  // signed_b is the one shipped.
  const std::string signed_a = signed_image("SIG-A"), signed_b = signed_image(std::string(300, 'B'));
  const std::string content = content_digest_of(signed_a);
  ASSERT_EQ(content, content_digest_of(signed_b));
  ASSERT_NE(sha_of(signed_a), sha_of(signed_b));
  struct Case {
    std::string what;
    DigestPins files;
    std::optional<DigestPins> content;
    bool deployed;
  };
  // A raw pin matches in any case, and a raw mismatch is forgiven when a content pin matches. Pins
  // for files not shipped, a name with .. among them, are skipped. Any other mismatch refuses the
  // deploy.
  const Case cases[] = {
      {"raw digest, any case", {{"Plovrix", ascii_upper(sha_of(signed_b))}, {"lib.dylib", sha_of("lib")}}, {}, true},
      {"re-signed, content pin matches", {{"Plovrix", sha_of(signed_a)}}, {{{"Plovrix", content}}}, true},
      {"pinned file not shipped", {{"absent.dylib", sha_of("x")}, {"../Plovrix", sha_of("x")}}, {}, true},
      {"raw mismatch without content pin", {{"Plovrix", sha_of(signed_a)}}, {}, false},
      {"content mismatch", {{"Plovrix", sha_of(signed_a)}}, {{{"Plovrix", sha_of("other")}}}, false},
      {"library mismatch", {{"lib.dylib", sha_of("other")}}, {}, false},
  };
  write_file_mode(shipped("Plovrix"), signed_b, 0755);
  write_file_mode(shipped("lib.dylib"), "lib", 0644);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    ctx_.file_pins = c.files;
    ctx_.content_pins = c.content;
    DeployResult r;
    // A refused deploy reports only on stderr, and the call still succeeds, with an empty result.
    std::string err = capture_stderr([&] { r = deploy_embedded(EngineFamily::Mlx, root.path(), "Plovrix", "b3", shipped("Plovrix"), ctx_); });
    ASSERT_TRUE(r) << r.error().debug();
    // An empty optional means the deploy declined without an error.
    EXPECT_EQ(r->has_value(), c.deployed);
    if (c.deployed) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(slurp(root / "b3" / "embedded" / "Plovrix"), signed_b);
    } else {
      EXPECT_TRUE(err.starts_with("quarn-binaries: WZ-208 embedded deploy of version b3 at " + (root / "b3").native() +
                                  "/.embedded.deploying."))
          << err;
      EXPECT_TRUE(err.ends_with(") \u2014 refusing to publish it under the pinned-version directory name; falling "
                                "through so the caller can self-heal via the download tier instead of launching a "
                                "stale/wrong binary\n"))
          << err;
      EXPECT_EQ(dir_names(root / "b3"), std::vector<std::string>{}) << "nothing published, staging removed";
    }
  }
}

// Direct calls: no content pins, or an empty set, give the plain raw message. A content pin adds
// the content digests. A file that is not Mach-O reports its content hash as unavailable.
TEST_F(EmbeddedDeploy, PinFailuresSayWhatDiffered) {
  TempDir dir;
  const std::string image = signed_image("S");
  write_file_mode(dir / "Plovrix", image, 0755);
  write_file_mode(dir / "text.so", "text", 0644);
  // zero is 64 '0' digits, a digest neither file has.
  const std::string raw = sha_of(image), text = sha_of("text"), zero(64, '0');
  const std::string content = content_digest_of(image);
  const std::string p = (dir / "Plovrix").native(), t = (dir / "text.so").native();
  struct Case {
    DigestPins files;
    std::optional<DigestPins> content;
    std::string message;
  };
  const Case cases[] = {
      {{{"Plovrix", zero}}, {}, "SHA-256 mismatch for " + p + " \u2014 expected " + zero + ", got " + raw},
      {{{"Plovrix", zero}}, DigestPins{}, "SHA-256 mismatch for " + p + " \u2014 expected " + zero + ", got " + raw},
      {{{"Plovrix", zero}}, {{{"Plovrix", zero}}},
       "SHA-256 mismatch for " + p + " \u2014 raw expected " + zero + ", got " + raw + "; Mach-O content expected " +
           zero + ", got " + content},
      {{{"text.so", zero}}, {{{"text.so", zero}}},
       "SHA-256 mismatch for " + t + " \u2014 raw expected " + zero + ", got " + text +
           "; content hash unavailable (macho-content-hash: "},
  };
  for (const auto& c : cases) {
    auto r = verify_staged_checksums(dir.path(), c.files, c.content);
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(r.error().starts_with(c.message)) << r.error();
  }
  // Matching raw pins pass, upper-case hex included, when no content pins are given.
  EXPECT_TRUE(verify_staged_checksums(dir.path(), {{"Plovrix", raw}, {"text.so", ascii_upper(text)}}, std::nullopt));
}

// An Mlx target already in place resolves as it is, though its content is no image and its pin
// cannot match.
TEST_F(EmbeddedDeploy, AnExistingMlxTargetIsTakenAsItIs) {
  write_file_mode(root_.path() / "b0" / "embedded" / "Plovrix", "not an image", 0755);
  ctx_.file_pins = DigestPins{{"Plovrix", std::string(64, '0')}};
  auto r = deploy(EngineFamily::Mlx);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->path, root_.path() / "b0" / "embedded" / "Plovrix");
}

TEST_F(EmbeddedDeploy, ABrokenLlamaInstallIsRefreshedFromASelfContainedCopy) {
  // The install loads @rpath libraries with no run path to its own directory, so it cannot reach
  // them.
  const fs::path variant = root_.path() / "b0" / "embedded";
  const fs::path target = variant / "llama-server";
  write_file_mode(target, llama_image(false), 0755);
  write_file_mode(variant / "libllama.dylib", "old", 0644);
  write_file_mode(variant / "kept.txt", "kept", 0644);
  // A refresh directory abandoned by a process that is gone.
  const fs::path abandoned = variant / (".refresh-" + std::to_string(dead_pid()) + "-3");
  write_file_mode(abandoned / "llama-server", "half", 0644);
  // Both the file and its directory are dated two hours back, and the pid in the name is dead.
  set_mtime(abandoned / "llama-server", std::chrono::system_clock::now() - std::chrono::hours(2));
  set_mtime(abandoned, std::chrono::system_clock::now() - std::chrono::hours(2));

  // Has @loader_path, so it can replace the install together with the shipped libraries.
  const std::string fixed = llama_image(true);
  write_file_mode(shipped("llama-server"), fixed, 0700);
  write_file_mode(shipped("libllama.dylib"), "new", 0644);
  write_file_mode(shipped("default.metallib"), "metallib", 0644);

  DeployResult r;
  std::string err = capture_stderr([&] { r = deploy(EngineFamily::LlamaCpp); });
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->path, target);
  EXPECT_EQ(err, "quarn-binaries: replaced the existing " + target.native() +
                     " (its LC_RPATH cannot reach its own libraries) with the embedded build (issue 675)\n");
  EXPECT_EQ(slurp(target), fixed);
  EXPECT_EQ(file_mode(target), 0755u);
  EXPECT_EQ(slurp(variant / "libllama.dylib"), "new");
  // kept.txt, absent from the shipped copy, survives. default.metallib is not copied for
  // llama-server, and the abandoned refresh directory is gone.
  EXPECT_EQ(dir_names(variant), (std::vector<std::string>{"kept.txt", "libllama.dylib", "llama-server"}))
      << "no .metallib, no refresh directory left";
}

// A broken install is kept and nothing resolves when the shipped copy is not self-contained
// either, or when a self-contained copy fails its pin. Installs that read as self-contained, or as
// no image at all, are used unchanged.
TEST_F(EmbeddedDeploy, ABrokenLlamaInstallStaysWhenNoCopyCanReplaceIt) {
  const fs::path target = root_.path() / "b0" / "embedded" / "llama-server";
  const std::string broken = llama_image(false);
  write_file_mode(target, broken, 0755);
  // The tag only changes the bytes; this copy still lacks a run path to its own directory.
  write_file_mode(shipped("llama-server"), llama_image(false, "other"), 0755);
  DeployResult r;
  std::string err = capture_stderr([&] { r = deploy(EngineFamily::LlamaCpp); });
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(err, "quarn-binaries: existing " + target.native() +
                     " cannot load its libraries and the embedded build is not a self-contained replacement; not "
                     "resolving it (issue 675)\n");
  EXPECT_EQ(slurp(target), broken);

  // A self-contained copy whose pins fail: the install is left untouched.
  write_file_mode(shipped("llama-server"), llama_image(true), 0755);
  // A pin of 64 zeros cannot match, so the refresh fails its checksum.
  ctx_.file_pins = DigestPins{{"llama-server", std::string(64, '0')}};
  err = capture_stderr([&] { r = deploy(EngineFamily::LlamaCpp); });
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(err.starts_with("quarn-binaries: existing " + target.native() +
                              " cannot load its libraries and replacing it from the embedded build failed (SHA-256 "
                              "mismatch for "))
      << err;
  EXPECT_TRUE(err.ends_with("); leaving it untouched and not resolving it (issue 675)\n")) << err;
  EXPECT_EQ(slurp(target), broken);
  // The failed refresh leaves nothing beside the install.
  EXPECT_EQ(dir_names(target.parent_path()), (std::vector<std::string>{"llama-server"}));

  // An install that reads as self-contained, or not as an image at all, is used as it is.
  for (const std::string& existing : {llama_image(true), std::string("#!/bin/sh\n")}) {
    write_file_mode(target, existing, 0755);
    err = capture_stderr([&] { r = deploy(EngineFamily::LlamaCpp); });
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(err, "");
    EXPECT_EQ(slurp(target), existing);
  }
}

// A hidden "<variant>.deploying.<pid>.<n>" directory under a b-prefixed version goes when its pid
// is dead and it is two hours old, or at eight days whatever the pid. A fresh one stays, as do
// pids that are 0, non-numeric or oversized, a name without the leading dot, and a version not
// starting with b.
TEST_F(EmbeddedDeploy, AFreshDeploySweepsAbandonedStagingOnly) {
  const auto now = std::chrono::system_clock::now();
  const std::string gone = std::to_string(dead_pid()), alive = std::to_string(::getpid());
  struct Case {
    std::string dir;
    std::chrono::hours age;
    bool removed;
  };
  const Case cases[] = {
      {"b100/.embedded.deploying." + gone + ".7", std::chrono::hours(2), true},
      {"b100/.metal.deploying." + alive + ".1", std::chrono::hours(2), false},
      {"b100/.metal.deploying." + alive + ".2", std::chrono::hours(24 * 8), true},
      {"b100/.embedded.deploying." + gone + ".8", std::chrono::hours(0), false},
      {"b100/.embedded.deploying.0.7", std::chrono::hours(24 * 8), false},
      {"b100/.embedded.deploying.x.7", std::chrono::hours(24 * 8), false},
      {"b100/.embedded.deploying.99999999999.7", std::chrono::hours(24 * 8), false},
      {"b100/embedded.deploying." + gone + ".7", std::chrono::hours(24 * 8), false},
      {"v100/.embedded.deploying." + gone + ".7", std::chrono::hours(24 * 8), false},
  };
  for (const auto& c : cases) {
    // Each staging directory holds a file, and both are dated back by the case's age.
    put_file(root_.path() / c.dir / "llama-server", "x");
    set_mtime(root_.path() / c.dir / "llama-server", now - c.age);
    set_mtime(root_.path() / c.dir, now - c.age);
  }
  write_file_mode(shipped("llama-server"), "x", 0755);
  // The deploy targets b0, yet it sweeps the staging under b100 and v100 by the rules above.
  ASSERT_TRUE(deploy(EngineFamily::LlamaCpp));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root_.path() / c.dir), !c.removed) << c.dir;
}

// Two threads released together by a barrier deploy the same version, twenty rounds over. Both
// must resolve to the one target, with no staging left and only the executable and its library
// published.
TEST_F(EmbeddedDeploy, TwoRacingFreshDeploysBothFindTheOneTarget) {
  write_file_mode(shipped("llama-server"), "engine", 0755);
  write_file_mode(shipped("libggml.so"), "so", 0644);
  for (int round = 0; round < 20; ++round) {
    TempDir root;
    std::barrier sync(2);
    DeployResult results[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        sync.arrive_and_wait();
        results[i] = deploy_embedded(EngineFamily::LlamaCpp, root.path(), "llama-server", "b5", shipped("llama-server"), ctx_);
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error().debug();
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->path, root / "b5" / "embedded" / "llama-server");
    }
    // Neither racer's staging directory remains in b5.
    EXPECT_EQ(dir_names(root / "b5"), (std::vector<std::string>{"embedded"}));
    EXPECT_EQ(dir_names(root / "b5" / "embedded"), (std::vector<std::string>{"libggml.so", "llama-server"}));
  }
}

// Matching is case-sensitive. default.metallib is a sibling only when the first argument is true,
// while a.metallib.bak counts either way.
TEST(EmbeddedDeploySiblings, LibraryFilesAreRecognisedByName) {
  struct Case {
    std::string name;
    bool with_metallib;
    bool without_metallib;
  };
  const Case cases[] = {
      {"libggml.dylib", true, true},  {"ggml.dll", true, true},         {"libggml.so.1", true, true},
      {"shader.metal", true, true},   {"default.metallib", true, false}, {"a.metallib.bak", true, true},
      {"README.txt", false, false},   {"LIBGGML.SO", false, false},      {"llama-server", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_embedded_deploy_sibling(true, c.name), c.with_metallib) << c.name;
    EXPECT_EQ(is_embedded_deploy_sibling(false, c.name), c.without_metallib) << c.name;
  }
}

}  // namespace
}  // namespace quarn_binaries
