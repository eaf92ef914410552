/*
 * Tests how an engine binary is found for the llama.cpp and mlx families by trying tiers in order:
 * a user variant preference, versioned installs under root/version/variant, an embedded copy
 * deployed into the root, a legacy flat file moved under a version, and, for llama.cpp only, a
 * search of PATH and fixed system directories. The Resolve fixture gives each test a root inside a
 * temporary directory and a context that finds nothing outside it; tests switch tiers on by
 * editing that context. MachOBuilder images tell builds whose libraries load apart from ones with
 * "@rpath/" libraries and no run path. resolve_impl returns a ResolveOutcome of kind Found,
 * NotFound, DeployNeeded or Error, and resolve wraps that result in an expected.
 */
#include "binaries/resolve.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "binaries/embedded_deploy.hpp"
#include "root_fixture.hpp"
#include "support/macho_builder.hpp"
#include "support/temp_dir.hpp"

namespace quarn_binaries {
namespace {

namespace fs = std::filesystem;
using quarn_test_support::EnvGuard;
using quarn_test_support::MachOBuilder;
using testing::exists_nofollow;
using testing::put_file;
using testing::slurp;
using testing::TempDir;

// An image whose libraries all resolve without a run path, and one that loads "@rpath/"
// libraries with no run path back to its own directory.
std::string self_contained_image() { return MachOBuilder().dylib("/usr/lib/libSystem.B.dylib").build(); }
// llama.cpp resolution passes over this image, as the versioned-install tests show.
std::string stranded_image() { return MachOBuilder().dylib("@rpath/libllama.dylib").build(); }

// The mode is set explicitly so the result does not depend on the umask. A fatal ASSERT here
// returns only from this helper, not from the calling test.
void put_executable(const fs::path& path, const std::string& bytes, mode_t mode = 0755) {
  put_file(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

BinaryManifest manifest_with(std::optional<std::string> llama, std::optional<std::string> mlx,
                             std::vector<std::string> variant_ids = {}) {
  BinaryManifest m;
  m.llama_version = std::move(llama);
  m.mlx_version = std::move(mlx);
  // Each id becomes one release asset; the deploy-target tests show that such an id names the
  // variant directory of an embedded deploy.
  for (auto& id : variant_ids) m.binaries.push_back(ReleaseAsset{.id = id, .platform = "darwin", .architecture = "arm64", .acceleration = "cpu"});
  return m;
}

class Resolve : public ::testing::Test {
 protected:
  // A context that never looks outside the test's directory.
  ResolveContext context() const {
    ResolveContext c;
    // Besides the flag, system_dirs is set to an empty list and not left unset, so a test that
    // turns the system tier back on searches only the directories it adds.
    c.disable_system = true;
    c.system_dirs = std::vector<fs::path>{};
    return c;
  }
  // Places an executable at root/version/variant/binary and returns its path.
  fs::path install(const std::string& version, const std::string& variant, const std::string& bytes,
                   std::string_view binary = "llama-server") {
    fs::path path = root_ / version / variant / binary;
    put_executable(path, bytes);
    return path;
  }
  // With defer true, a needed embedded deploy is reported as DeployNeeded instead of being carried
  // out.
  ResolveOutcome run(EngineFamily family, const ResolveContext& ctx, bool defer = false) {
    return resolve_impl(family, root_, ctx, defer);
  }
  // On a wrong kind, the error's debug text is printed. The whole ResolvedBinary is compared:
  // path, version, variant and source.
  static void expect_found(const ResolveOutcome& o, const fs::path& path, BinarySource source,
                           std::optional<std::string> version, std::optional<std::string> variant) {
    ASSERT_EQ(o.kind, ResolveOutcome::Kind::Found) << (o.error ? o.error->debug() : "");
    EXPECT_EQ(*o.found, (ResolvedBinary{path, version, variant, source}));
  }

  TempDir tmp_;
  // The root is nested inside tmp_ so tests can check whether resolution created it and can place
  // files beside it.
  fs::path root_ = tmp_ / "llama_binaries";
};

TEST_F(Resolve, VersionedInstallsSkipBuildsThatCannotLoadTheirLibraries) {
  fs::path b100 = install("b100", "cpu", self_contained_image());
  // b120 is newer but its libraries cannot load, so llama.cpp falls back to b100.
  install("b120", "metal", stranded_image());
  expect_found(run(EngineFamily::LlamaCpp, context()), b100, BinarySource::VersionedInstall, "b100", "cpu");
  // mlx does not judge its images, and a file that is no image at all is accepted for both.
  fs::path mlx = install("b120", "metal", stranded_image(), "Plovrix");
  // The same image under the mlx binary name is accepted in b120, because mlx skips that library
  // check.
  expect_found(run(EngineFamily::Mlx, context()), mlx, BinarySource::VersionedInstall, "b120", "metal");
  // b130 is now the newest, and a script with no image at all is accepted.
  fs::path script = install("b130", "cpu", "#!/bin/sh\n");
  expect_found(run(EngineFamily::LlamaCpp, context()), script, BinarySource::VersionedInstall, "b130", "cpu");
}

TEST_F(Resolve, VersionsAreNewestFirstByBuildNumberAndVariantsByName) {
  install("b9", "cpu", "x");
  install("b10", "zeta", "x");
  fs::path newest = install("b10", "metal", "x");
  install("b99999999999999999999", "cpu", "x");  // no build number: oldest of all
  install("b12x", "cpu", "x");                   // not a version name
  install(".b12", "cpu", "x");
  install("b11", ".hidden", "x");                 // not a variant
  fs::create_directories(tmp_ / "elsewhere" / "cpu");
  put_executable(tmp_ / "elsewhere" / "cpu" / "llama-server", "x");
  fs::create_directory_symlink(tmp_ / "elsewhere", root_ / "b300");  // a link is no version
  // Each entry pairs a version directory's name (first) with other data; only the names are
  // compared.
  auto versions = versions_newest_first(root_);
  ASSERT_TRUE(versions);
  std::vector<std::string> names;
  for (const auto& v : *versions) names.push_back(v.first);
  // b11 is listed even though its only variant is hidden, because listing versions does not look
  // at variants.
  EXPECT_EQ(names, (std::vector<std::string>{"b11", "b10", "b9", "b99999999999999999999"}));
  // b11 offers no usable variant, so resolution moves on to b10, where "metal" sorts before
  // "zeta".
  expect_found(run(EngineFamily::LlamaCpp, context()), newest, BinarySource::VersionedInstall, "b10", "metal");
}

TEST_F(Resolve, FloorHidesOlderVersionsInTheFirstTwoTiers) {
  install("b100", "cpu", "x");
  put_file(root_ / ".user-variant-preference.json", R"({"variantId":"cpu"})");
  auto ctx = context();
  // The pinned version is the floor: b100 is hidden from the preference and versioned tiers, and
  // nothing else exists, so the result is NotFound.
  ctx.pinned_version = "b110";
  EXPECT_EQ(run(EngineFamily::LlamaCpp, ctx).kind, ResolveOutcome::Kind::NotFound);
  fs::path b110 = install("b110", "cpu", "x");
  // The preference file names cpu, so b110's cpu build is found through the preference tier.
  expect_found(run(EngineFamily::LlamaCpp, ctx), b110, BinarySource::UserPreference, "b110", "cpu");
  // A floor without a build number hides nothing; nor does a version without one.
  ctx.pinned_version = "latest";
  install("b200", "cpu", "x");
  // With no usable floor, b200 wins simply as the newest version.
  EXPECT_EQ(run(EngineFamily::LlamaCpp, ctx).found->version, "b200");
}

TEST_F(Resolve, FloorOfAFamilyPrefersItsOwnManifestKey) {
  auto ctx = context();
  ctx.manifest = manifest_with("b300", "b100");
  // The order is: pinned_version first, then the family's own manifest key, then the other
  // family's key, then none.
  EXPECT_EQ(resolution_floor(EngineFamily::LlamaCpp, ctx), "b300");
  EXPECT_EQ(resolution_floor(EngineFamily::Mlx, ctx), "b100");
  ctx.manifest = manifest_with(std::nullopt, "b100");
  EXPECT_EQ(resolution_floor(EngineFamily::LlamaCpp, ctx), "b100");
  ctx.manifest = manifest_with("b300", std::nullopt);
  EXPECT_EQ(resolution_floor(EngineFamily::Mlx, ctx), "b300");
  ctx.pinned_version = "b5";
  EXPECT_EQ(resolution_floor(EngineFamily::Mlx, ctx), "b5");
  ctx = context();
  EXPECT_EQ(resolution_floor(EngineFamily::Mlx, ctx), std::nullopt);
}

// install creates b120/cpu as well; cpu sorts before metal, so it is the fallback whenever the
// preference does not apply.
TEST_F(Resolve, UserPreferencePinsAVariant) {
  install("b120", "cpu", self_contained_image());
  fs::path metal = install("b120", "metal", self_contained_image());
  fs::path cpu = root_ / "b120" / "cpu" / "llama-server";
  fs::path pref = root_ / ".user-variant-preference.json";
  struct Case {
    std::string file;
    BinarySource source;
    fs::path path;
  };
  // Only a JSON object with exactly one string variantId naming an existing variant directory pins
  // a variant. Anything else falls back to versioned installs without an error.
  const Case cases[] = {
      {R"({"variantId":"metal","other":1})", BinarySource::UserPreference, metal},
      {R"({"variantId":"vulkan"})", BinarySource::VersionedInstall, cpu},   // no such directory
      {R"({"variantId":null})", BinarySource::VersionedInstall, cpu},
      {R"({})", BinarySource::VersionedInstall, cpu},
      {R"(not json)", BinarySource::VersionedInstall, cpu},
      {R"({"variantId":"metal","variantId":"metal"})", BinarySource::VersionedInstall, cpu},
      {R"({"variantId":"../b120/metal"})", BinarySource::VersionedInstall, cpu},  // not one name
      {R"({"variantId":5})", BinarySource::VersionedInstall, cpu},
  };
  for (const auto& c : cases) {
    put_file(pref, c.file);
    auto o = run(EngineFamily::LlamaCpp, context());
    ASSERT_EQ(o.kind, ResolveOutcome::Kind::Found) << c.file;
    EXPECT_EQ(o.found->source, c.source) << c.file;
    EXPECT_EQ(o.found->path, c.path) << c.file;
  }
  // A preferred build that cannot load its libraries gives way to the next version's.
  put_file(pref, R"({"variantId":"metal"})");
  // b130/metal is newer but cannot load its libraries, so the preference falls back to b120's
  // metal build.
  install("b130", "metal", stranded_image());
  expect_found(run(EngineFamily::LlamaCpp, context()), metal, BinarySource::UserPreference, "b120", "metal");
  // mlx never reads the preference file, even one that cannot be read.
  fs::remove(pref);
  // A directory in place of the preference file is an Io error for llama.cpp, as the next test
  // shows; mlx gives NotFound because it never reads the file.
  fs::create_directory(pref);
  EXPECT_EQ(run(EngineFamily::Mlx, context()).kind, ResolveOutcome::Kind::NotFound);
}

TEST_F(Resolve, UnreadablePreferenceOrRootEndsTheSearchWithAnIoError) {
  install("b120", "cpu", "x");
  fs::path pref = root_ / ".user-variant-preference.json";
  fs::create_directory(pref);
  auto o = run(EngineFamily::LlamaCpp, context());
  ASSERT_EQ(o.kind, ResolveOutcome::Kind::Error);
  // debug() gives the path and then the OS error as its code, kind name and message text.
  EXPECT_EQ(o.error->debug(), "Io { path: \"" + pref.native() +
                                  "\", source: Os { code: 21, kind: IsADirectory, message: \"Is a directory\" } }");
  // The expected form carries the same error, with the offending path kept.
  auto plain = resolve(EngineFamily::LlamaCpp, root_, context());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().path, pref);

  TempDir other;
  fs::path file_root = other / "root";
  put_file(file_root, "not a directory");
  // A root that is a file is an Error even for mlx, which reads no preference, because listing the
  // versions fails.
  auto listed = resolve_impl(EngineFamily::Mlx, file_root, context(), false);
  ASSERT_EQ(listed.kind, ResolveOutcome::Kind::Error);
  EXPECT_EQ(listed.error->debug(), "Io { path: \"" + file_root.native() +
                                       "\", source: Os { code: 20, kind: NotADirectory, message: \"Not a directory\" } }");
  // A root that does not exist is no error: nothing is installed.
  EXPECT_EQ(resolve_impl(EngineFamily::LlamaCpp, other / "missing", context(), false).kind,
            ResolveOutcome::Kind::NotFound);
}

TEST(ResolveErrorText, DebugFormIsFixed) {
  // io takes an errno value; the kind name and message are derived from it.
  EXPECT_EQ(ResolveError::io("/x/y", quarn_base::IoError{13, {}}).debug(),
            R"(Io { path: "/x/y", source: Os { code: 13, kind: PermissionDenied, message: "Permission denied" } })");
  // io_custom takes a kind name and free text; quotes in the path are escaped in the debug form.
  EXPECT_EQ(ResolveError::io_custom("/e/\"q\"", "InvalidInput", "embedded binary path has no parent directory").debug(),
            R"(Io { path: "/e/\"q\"", source: Custom { kind: InvalidInput, error: "embedded binary path has no parent directory" } })");
  // message() is the path, a colon, and the OS error text.
  EXPECT_EQ(ResolveError::io("/x", quarn_base::IoError{2, {}}).message(), "/x: No such file or directory");
}

TEST_F(Resolve, EmbeddedCopyIsDeployedUnlessDeferredThenFoundAsAnInstall) {
  TempDir resources;
  fs::path embedded = resources / "bin" / "llama-server";
  // The source is mode 0700, while the deployed copy is checked below to be 0755, so deployment
  // sets its own mode instead of copying the source's.
  put_executable(embedded, self_contained_image(), 0700);
  // The library beside the embedded binary is copied along with it.
  put_file(resources / "bin" / "libllama.dylib", "lib");
  auto ctx = context();
  ctx.embedded = embedded;
  // The manifest's llama key supplies the floor b7000 and its variant id "metal"; together they
  // name the target directory.
  ctx.manifest = manifest_with("b7000", std::nullopt, {"metal"});

  EXPECT_EQ(resolve_deferring_embedded_deploy(EngineFamily::LlamaCpp, root_, ctx).kind,
            ResolveOutcome::Kind::DeployNeeded);
  EXPECT_FALSE(exists_nofollow(root_)) << "a deferred deploy writes nothing";

  fs::path target = root_ / "b7000" / "metal" / "llama-server";
  auto deployed = resolve(EngineFamily::LlamaCpp, root_, ctx);
  // The result is an expected holding an optional; the message shows the error, or "nothing" when
  // no binary was returned.
  ASSERT_TRUE(deployed && *deployed) << (deployed ? "nothing" : deployed.error().debug());
  EXPECT_EQ(**deployed, (ResolvedBinary{target, "b7000", "metal", BinarySource::Embedded}));
  EXPECT_EQ(slurp(target.parent_path() / "libllama.dylib"), "lib");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Once deployed, the copy is an ordinary versioned install, found with or without deferring and
  // with no second deploy.
  expect_found(resolve_deferring_embedded_deploy(EngineFamily::LlamaCpp, root_, ctx), target,
               BinarySource::VersionedInstall, "b7000", "metal");
  expect_found(run(EngineFamily::LlamaCpp, ctx), target, BinarySource::VersionedInstall, "b7000", "metal");
}

TEST_F(Resolve, DeferringAsksForARefreshOfAnInstallThatCannotLoadItsLibraries) {
  TempDir resources;
  fs::path embedded = resources / "llama-server";
  put_executable(embedded, self_contained_image());
  auto ctx = context();
  ctx.embedded = embedded;
  // No manifest: the copy goes to b0/embedded, and its record has no variant.
  fs::path target = install("b0", "embedded", stranded_image());
  // With no floor and no manifest variants, the target is b0/embedded.
  EXPECT_EQ(embedded_deploy_target(root_, "llama-server", std::nullopt, ctx).target, target);
  // The copy already there cannot load its libraries while the embedded one can, so a deferred
  // resolution asks for a deploy to replace it.
  EXPECT_EQ(run(EngineFamily::LlamaCpp, ctx, /*defer=*/true).kind, ResolveOutcome::Kind::DeployNeeded);
  // A replacement that cannot load its libraries either is no reason to wait for a deploy.
  put_executable(embedded, stranded_image());
  // Now both copies cannot load, so deploying again would gain nothing.
  EXPECT_NE(run(EngineFamily::LlamaCpp, ctx, /*defer=*/true).kind, ResolveOutcome::Kind::DeployNeeded);
}

TEST_F(Resolve, DeployTargetUsesOnlyPlainNames) {
  auto ctx = context();
  struct Case {
    std::optional<std::string> floor;
    std::vector<std::string> variants;
    fs::path target;
    std::optional<std::string> variant;
  };
  // A floor names the version directory only if it is a version name; otherwise b0 is used. A
  // manifest variant id is used only if it is one plain name; otherwise the directory is
  // "embedded" and no variant is recorded.
  const Case cases[] = {
      {"b7000", {"metal"}, "b7000/metal/Plovrix", "metal"},
      {std::nullopt, {}, "b0/embedded/Plovrix", std::nullopt},
      {"7000", {"metal"}, "b0/metal/Plovrix", "metal"},       // a floor that is no version name
      {"b7000/..", {"../x"}, "b0/embedded/Plovrix", std::nullopt},
  };
  for (const auto& c : cases) {
    ctx.manifest = manifest_with(std::nullopt, std::nullopt, c.variants);
    auto t = embedded_deploy_target(root_, "Plovrix", c.floor, ctx);
    EXPECT_EQ(t.target, root_ / c.target);
    EXPECT_EQ(t.variant_id, c.variant);
  }
}

TEST(ResolveContextFlags, OnlyTheValueOneDisablesATier) {
  struct Case {
    std::optional<std::string> embedded;
    std::optional<std::string> system;
    bool disable_embedded;
    bool disable_system;
  };
  // Only the exact value "1" disables a tier. Any other value, or an unset variable, clears the
  // flag.
  const Case cases[] = {
      {"1", "1", true, true},
      {std::nullopt, "1", false, true},
      {"true", "yes", false, false},
      {" 1", "", false, false},
      {"\xff", "01", false, false},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("QUARN_DISABLE_EMBEDDED_BINARY", c.embedded);
    env.set("QUARN_DISABLE_SYSTEM_BINARY", c.system);
    ResolveContext ctx;
    // Both flags start as true, so the results show that apply_disable_variables overwrites them
    // instead of only setting them.
    ctx.disable_embedded = ctx.disable_system = true;
    ctx.apply_disable_variables();
    EXPECT_EQ(ctx.disable_embedded, c.disable_embedded) << c.embedded.value_or("unset");
    EXPECT_EQ(ctx.disable_system, c.disable_system) << c.system.value_or("unset");
  }
}

TEST_F(Resolve, DisabledEmbeddedTierIsSkipped) {
  TempDir resources;
  fs::path embedded = resources / "Plovrix";
  put_executable(embedded, "x");
  auto ctx = context();
  ctx.embedded = embedded;
  ctx.disable_embedded = true;
  // With the tier disabled, nothing is deployed and the root is not even created.
  EXPECT_EQ(run(EngineFamily::Mlx, ctx).kind, ResolveOutcome::Kind::NotFound);
  EXPECT_FALSE(exists_nofollow(root_));
  // override lets a disabled tier be used; the system tests show the same for the system tier.
  ctx.override = true;
  EXPECT_EQ(run(EngineFamily::Mlx, ctx).found->source, BinarySource::Embedded);
  // An embedded path that does not exist skips the tier.
  ctx.embedded = resources / "gone";
  // The root is removed so the copy deployed just before cannot be found as a versioned install.
  fs::remove_all(root_);
  EXPECT_EQ(run(EngineFamily::Mlx, ctx).kind, ResolveOutcome::Kind::NotFound);
}

TEST_F(Resolve, LegacyFlatFileMovesUnderTheFloor) {
  put_executable(root_ / "llama-server", "legacy");
  auto ctx = context();
  // Without a floor it stays where it is.
  EXPECT_EQ(run(EngineFamily::LlamaCpp, ctx).kind, ResolveOutcome::Kind::NotFound);
  EXPECT_EQ(slurp(root_ / "llama-server"), "legacy");
  // A floor that is no version name cannot become a directory either.
  ctx.pinned_version = "../b7000";
  EXPECT_EQ(run(EngineFamily::LlamaCpp, ctx).kind, ResolveOutcome::Kind::NotFound);
  EXPECT_EQ(slurp(root_ / "llama-server"), "legacy");

  ctx.pinned_version = "b7000";
  fs::path moved = root_ / "b7000" / "legacy" / "llama-server";
  // The first run moves the flat file and reports LegacyMigration; the next run finds it as an
  // ordinary versioned install.
  expect_found(run(EngineFamily::LlamaCpp, ctx), moved, BinarySource::LegacyMigration, "b7000", "legacy");
  EXPECT_FALSE(exists_nofollow(root_ / "llama-server"));
  EXPECT_EQ(slurp(moved), "legacy");
  // The variant recorded for the moved file is "legacy".
  expect_found(run(EngineFamily::LlamaCpp, ctx), moved, BinarySource::VersionedInstall, "b7000", "legacy");

  // With a manifest the host's variant names the directory.
  TempDir other;
  put_executable(other / "Plovrix", "legacy");
  ctx.pinned_version.reset();
  // For mlx the floor comes from the manifest's mlx key, and the variant directory is named after
  // the manifest's variant.
  ctx.manifest = manifest_with(std::nullopt, "b8000", {"metal"});
  expect_found(resolve_impl(EngineFamily::Mlx, other.path(), ctx, false), other / "b8000" / "metal" / "Plovrix",
               BinarySource::LegacyMigration, "b8000", "metal");
}

TEST_F(Resolve, LegacyMigrationNeverReplacesAnExistingFile) {
  put_executable(root_ / "llama-server", "legacy");
  // Already there, but unusable, so the versioned tier passes it over.
  fs::path destination = install("b7000", "legacy", stranded_image());
  TempDir bin;
  fs::path system = bin / "llama-server";
  put_executable(system, "system");
  auto ctx = context();
  ctx.pinned_version = "b7000";
  ctx.disable_system = false;
  ctx.system_dirs = std::vector<fs::path>{bin.path()};
  EnvGuard env;
  // PATH is unset so that only the fixed directory is searched.
  env.set("PATH", std::nullopt);
  // The migration target already exists, so the flat file is not moved and the system tier wins;
  // both files keep their contents.
  expect_found(run(EngineFamily::LlamaCpp, ctx), system, BinarySource::SystemPath, std::nullopt, std::nullopt);
  EXPECT_EQ(slurp(root_ / "llama-server"), "legacy");
  EXPECT_EQ(slurp(destination), stranded_image());
}

TEST_F(Resolve, TwoConcurrentLegacyMigrationsBothFindTheMovedFile) {
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(root_);
    put_executable(root_ / "llama-server", "legacy");
    auto ctx = context();
    ctx.pinned_version = "b7000";
    // The latch releases both threads together, so their migrations race.
    std::latch start(2);
    ResolveOutcome outcomes[2];
    auto resolver = [&](int i) {
      start.arrive_and_wait();
      outcomes[i] = resolve_impl(EngineFamily::LlamaCpp, root_, ctx, false);
    };
    std::thread a(resolver, 0), b(resolver, 1);
    a.join();
    b.join();
    fs::path moved = root_ / "b7000" / "legacy" / "llama-server";
    for (const auto& o : outcomes) {
      ASSERT_EQ(o.kind, ResolveOutcome::Kind::Found) << "round " << round << ": " << (o.error ? o.error->debug() : "");
      EXPECT_EQ(o.found->path, moved);
      // Whichever thread moved the file reports a migration; the other may see it as a versioned
      // install.
      EXPECT_TRUE(o.found->source == BinarySource::LegacyMigration ||
                  o.found->source == BinarySource::VersionedInstall);
    }
    // The file was moved once and not lost or copied.
    EXPECT_EQ(slurp(moved), "legacy");
    EXPECT_FALSE(exists_nofollow(root_ / "llama-server"));
  }
}

class SystemPath : public Resolve {
 protected:
  ResolveContext system_context() {
    auto ctx = context();
    ctx.disable_system = false;
    ctx.system_dirs = std::vector<fs::path>{fixed_a_.path(), fixed_b_.path()};
    return ctx;
  }
  // path_a_ and path_b_ serve as PATH entries, and fixed_a_ and fixed_b_ are the fixed system
  // directories, searched in that order.
  TempDir path_a_, path_b_, fixed_a_, fixed_b_;
  // Restores the environment variables that the tests change.
  EnvGuard env_;
};

TEST_F(SystemPath, SearchesPathThenTheFixedDirectoriesForExecutableNames) {
  // Mode 0644 is not executable, so this file is passed over.
  put_executable(path_a_ / "llama-server", "not executable", 0644);
  // llama.cpp is accepted as a program name, as are llama-server and llama-cpp-server.
  put_executable(path_b_ / "llama.cpp", "x");
  put_executable(fixed_b_ / "llama-server", "x");
  env_.set("PATH", path_a_.path().native() + ":" + path_b_.path().native());
  // path_b_'s program wins over fixed_b_'s because PATH is searched before the fixed directories.
  expect_found(run(EngineFamily::LlamaCpp, system_context()), path_b_ / "llama.cpp", BinarySource::SystemPath,
               std::nullopt, std::nullopt);
  env_.set("PATH", path_a_.path().native());
  // With path_b_ gone from PATH, the fixed directories are searched.
  expect_found(run(EngineFamily::LlamaCpp, system_context()), fixed_b_ / "llama-server", BinarySource::SystemPath,
               std::nullopt, std::nullopt);
  put_executable(fixed_a_ / "llama-cpp-server", "x");
  // fixed_a_ is searched before fixed_b_, so its program wins even though its name differs.
  expect_found(run(EngineFamily::LlamaCpp, system_context()), fixed_a_ / "llama-cpp-server",
               BinarySource::SystemPath, std::nullopt, std::nullopt);
  // A directory under a program's name is no program.
  fs::create_directories(path_a_ / "llama.cpp");
  ::chmod((path_a_ / "llama.cpp").c_str(), 0755);
  // The 0755 directory named llama.cpp in path_a_ is skipped, so the fixed directory still wins.
  EXPECT_EQ(run(EngineFamily::LlamaCpp, system_context()).found->path, fixed_a_ / "llama-cpp-server");

  auto ctx = system_context();
  ctx.disable_system = true;
  // Disabling the system tier leaves nothing to find.
  EXPECT_EQ(run(EngineFamily::LlamaCpp, ctx).kind, ResolveOutcome::Kind::NotFound);
  ctx.override = true;
  // override lets the disabled system tier be used again.
  EXPECT_EQ(run(EngineFamily::LlamaCpp, ctx).kind, ResolveOutcome::Kind::Found);
  // mlx has no system tier.
  put_executable(fixed_a_ / "Plovrix", "x");
  // An executable under the mlx name in a fixed directory is still not found.
  EXPECT_EQ(run(EngineFamily::Mlx, system_context()).kind, ResolveOutcome::Kind::NotFound);
}

TEST_F(SystemPath, RelativeAndEmptyPathEntriesAreNeverSearched) {
  put_executable(path_a_ / "llama-server", "x");
  put_executable(path_a_ / "rel" / "llama-server", "x");
  fs::path cwd = fs::current_path();
  ASSERT_EQ(::chdir(path_a_.path().c_str()), 0);
  // The PATH holds an empty entry, a relative one and "."; from this working directory all three
  // would lead to a llama-server, yet none is used.
  env_.set("PATH", ":rel:.");
  auto ctx = system_context();
  auto o = run(EngineFamily::LlamaCpp, ctx);
  // The old working directory is restored before the result is checked, so a failure does not
  // leave the process inside the temporary directory.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(o.kind, ResolveOutcome::Kind::NotFound);
}

TEST_F(SystemPath, TiersAreTriedInOrder) {
  // Every tier has something to offer; taking away the winner each time shows the next one.
  TempDir resources;
  put_executable(resources / "llama-server", self_contained_image());
  put_executable(fixed_a_ / "llama-server", "x");
  env_.set("PATH", std::nullopt);
  auto ctx = system_context();
  ctx.embedded = resources / "llama-server";
  ctx.pinned_version = "b100";
  // The pinned version b100 is the floor for every tier below, including the version directory of
  // the deploy and of the migration.
  fs::path preferred = install("b100", "metal", self_contained_image());
  fs::path versioned = install("b100", "cpu", self_contained_image());
  put_file(root_ / ".user-variant-preference.json", R"({"variantId":"metal"})");
  put_executable(root_ / "llama-server", "legacy");

  expect_found(run(EngineFamily::LlamaCpp, ctx), preferred, BinarySource::UserPreference, "b100", "metal");
  fs::remove(root_ / ".user-variant-preference.json");
  expect_found(run(EngineFamily::LlamaCpp, ctx), versioned, BinarySource::VersionedInstall, "b100", "cpu");
  fs::remove_all(root_ / "b100");
  fs::path deployed = root_ / "b100" / "embedded" / "llama-server";
  // With no manifest, the embedded copy goes to b100/embedded and no variant is recorded.
  expect_found(run(EngineFamily::LlamaCpp, ctx), deployed, BinarySource::Embedded, "b100", std::nullopt);
  fs::remove_all(root_ / "b100");
  // Without an embedded path, the flat legacy file is moved under b100/legacy.
  ctx.embedded.reset();
  expect_found(run(EngineFamily::LlamaCpp, ctx), root_ / "b100" / "legacy" / "llama-server",
               BinarySource::LegacyMigration, "b100", "legacy");
  fs::remove_all(root_ / "b100");
  // With every other tier empty, the fixed system directory is what remains.
  expect_found(run(EngineFamily::LlamaCpp, ctx), fixed_a_ / "llama-server", BinarySource::SystemPath, std::nullopt,
               std::nullopt);
}

}  // namespace
}  // namespace quarn_binaries
