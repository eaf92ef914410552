/*
 * Tests how a staged build is checked and published into the engine root: the install marker and
 * its strict reader, the image-magic and install-validity checks, verification of a staged tree,
 * and publish, which moves a staged tree to root/version/variant. make_tree builds one complete
 * install, which most tests then damage in exactly one way. The Publish fixture owns a temporary
 * engine root and keeps every StagingGuard in guards_, so staging directories live until the test
 * or round clears them. Errors are compared as exact strings, so rewording a message in publish
 * breaks these tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "binaries/marker.hpp"
#include "binaries/publish.hpp"
#include "binaries/root.hpp"
#include "root_fixture.hpp"

namespace quarn_binaries {
namespace {

namespace fs = std::filesystem;
using testing::exists_nofollow;
using testing::kMachOHead;
using testing::put_file;
using testing::slurp;
using testing::TempDir;

// The binary name every tree here uses; the validity and publish tests pass it as the binary to
// check.
constexpr std::string_view kBinary = "llama-server";

// A complete staged build: the binary, a library beside it and a marker listing both.
Marker make_tree(const fs::path& dir, std::string_view binary_tail = "payload") {
  // Starting with kMachOHead lets the Mach-O image check pass; the tail lets a test tell which
  // tree reached the destination, since binary_at_dest strips the head again.
  std::string binary = std::string(kMachOHead) + std::string(binary_tail);
  put_file(dir / kBinary, binary);
  put_file(dir / "libggml.dylib", "library");
  // The library is listed at 7 bytes because "library" is 7 bytes, and the binary's size comes
  // from the string actually written, so the marker matches the files on disk and the tree is
  // valid as built.
  Marker marker{"ab" + std::string(62, '0'), "b1234", "metal",
                {{"libggml.dylib", 7}, {std::string(kBinary), binary.size()}}};
  // EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions returning
  // void; a failed write is recorded and the caller carries on with a tree that has no marker.
  EXPECT_TRUE(marker.write(dir).has_value());
  return marker;
}

// Sorted so that tests can compare against an exact list, for example to show that publishing left
// only the version directory in the root and no staging or trash directories.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- marker ------------------------------------------------------------------------------

TEST(Marker, WritesPrettyJsonOnceAndReadsItBack) {
  TempDir dir;
  // Fields in order: archive hash, version, variant, and the list of name and size pairs.
  Marker marker{"ff", "b1", "cpu", {{"a", 1}, {"llama-server", 20}}};
  ASSERT_TRUE(marker.write(dir.path()).has_value());
  // Pins the exact serialization: two-space indent, keys in a fixed order, files in list order and
  // no trailing newline.
  EXPECT_EQ(slurp(dir / ".quarn-install.json"),
            "{\n"
            "  \"archive_sha256\": \"ff\",\n"
            "  \"version\": \"b1\",\n"
            "  \"variant\": \"cpu\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"name\": \"a\",\n"
            "      \"size\": 1\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"llama-server\",\n"
            "      \"size\": 20\n"
            "    }\n"
            "  ]\n"
            "}");
  // Reading back must give an equal Marker, so write and read_marker agree on every field.
  MarkerRead read = read_marker(dir.path());
  ASSERT_EQ(read.state, MarkerState::Present);
  EXPECT_EQ(*read.marker, marker);

  // A second write to the same directory fails with the EEXIST text instead of overwriting the
  // existing marker.
  auto again = marker.write(dir.path());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "File exists");
}

TEST(Marker, ReadRules) {
  const std::string good = R"({"archive_sha256":"ff","version":"b1","variant":"cpu","files":[{"name":"a","size":1}]})";
  // Pads good with spaces to exactly total bytes, so total must be at least good.size().
  // padded(1'048'576) makes a file of exactly 1 MiB, which is still Present; one byte more is
  // Invalid.
  auto padded = [&](size_t total) { return good + std::string(total - good.size(), ' '); };
  struct Case {
    const char* what;
    std::string text;
    MarkerState state;
  };
  // Only unknown keys are tolerated. Duplicate keys at either level, a missing field, a negative
  // size, a null string and text that is not JSON are all Invalid, never Absent.
  const Case cases[] = {
      {"plain", good, MarkerState::Present},
      {"exactly 1 MiB", padded(1'048'576), MarkerState::Present},
      {"one byte over", padded(1'048'577), MarkerState::Invalid},
      {"unknown keys ignored",
       R"({"archive_sha256":"ff","version":"b1","variant":"cpu","files":[{"name":"a","size":1,"mode":7}],"x":1})",
       MarkerState::Present},
      {"duplicate key", R"({"archive_sha256":"ff","version":"b1","version":"b2","variant":"cpu","files":[]})",
       MarkerState::Invalid},
      {"duplicate file key", R"({"archive_sha256":"ff","version":"b1","variant":"cpu","files":[{"name":"a","size":1,"size":2}]})",
       MarkerState::Invalid},
      {"missing key", R"({"archive_sha256":"ff","version":"b1","files":[]})", MarkerState::Invalid},
      {"missing file size", R"({"archive_sha256":"ff","version":"b1","variant":"cpu","files":[{"name":"a"}]})",
       MarkerState::Invalid},
      {"negative size", R"({"archive_sha256":"ff","version":"b1","variant":"cpu","files":[{"name":"a","size":-1}]})",
       MarkerState::Invalid},
      {"null text", R"({"archive_sha256":null,"version":"b1","variant":"cpu","files":[]})", MarkerState::Invalid},
      {"not json", "{", MarkerState::Invalid},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put_file(dir / ".quarn-install.json", c.text);
    // The row's name goes into the failure output so the failing case can be found.
    EXPECT_EQ(read_marker(dir.path()).state, c.state) << c.what;
  }
}

TEST(Marker, OnlyARegularFileCounts) {
  TempDir dir;
  // An empty directory has no marker at all, which is Absent and not Invalid.
  EXPECT_EQ(read_marker(dir.path()).state, MarkerState::Absent);

  TempDir linked;
  // A real marker is written in dir, so the link in linked points at a good file; the Invalid
  // result then comes from the link itself and not from the target's contents.
  Marker{"ff", "b1", "cpu", {}}.write(dir.path());
  ASSERT_EQ(::symlink((dir / ".quarn-install.json").c_str(), (linked / ".quarn-install.json").c_str()), 0);
  EXPECT_EQ(read_marker(linked.path()).state, MarkerState::Invalid);

  TempDir fifo;
  // Reaching the next line at all shows that the FIFO was refused and not read, since reading a
  // FIFO with no writer would block.
  ASSERT_EQ(::mkfifo((fifo / ".quarn-install.json").c_str(), 0600), 0);
  EXPECT_EQ(read_marker(fifo.path()).state, MarkerState::Invalid);

  TempDir directory;
  fs::create_directory(directory / ".quarn-install.json");
  EXPECT_EQ(read_marker(directory.path()).state, MarkerState::Invalid);
}

// ---- image check and validity ------------------------------------------------------------

TEST(ImageMagic, Table) {
  using namespace std::string_literals;
  struct Case {
    std::string head;
    ImageKind kind;
    bool matches;
  };
  // Each row writes head followed by more bytes and asks whether has_image_magic accepts it for
  // the given kind; the same head can match one kind and not another.
  const Case cases[] = {
      {"\xCF\xFA\xED\xFE"s, ImageKind::MachO, true},
      {"\xCE\xFA\xED\xFE"s, ImageKind::MachO, true},
      {"\xFE\xED\xFA\xCF"s, ImageKind::MachO, true},
      {"\xFE\xED\xFA\xCE"s, ImageKind::MachO, true},
      {"\xCA\xFE\xBA\xBE\x00\x00\x00\x00"s, ImageKind::MachO, false},
      {"\xCA\xFE\xBA\xBE\x00\x00\x00\x01"s, ImageKind::MachO, true},
      {"\xCA\xFE\xBA\xBF\x00\x00\x00\x08"s, ImageKind::MachO, true},
      {"\xCA\xFE\xBA\xBE\x00\x00\x00\x09"s, ImageKind::MachO, false},
      {"\xCA\xFE\xBA\xBE\x00\x00\x00\x34"s, ImageKind::MachO, false},  // a Java class file
      {"\xCA\xFE\xBA\xBE\x00\x00\x00"s, ImageKind::MachO, false},      // count cut short
      {"\xCF\xFA\xED"s, ImageKind::MachO, false},
      {"\x7F" "ELF\x02"s, ImageKind::MachO, false},
      {"\x7F" "ELF\x02"s, ImageKind::Elf, true},
      {"MZ\x90\x00"s, ImageKind::Pe, true},
      {"#!/bin/sh"s, ImageKind::Elf, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put_file(dir / "bin", c.head + "rest of the file");
    // Short heads that are expected to fail are written again without the tail, so the file really
    // ends inside the header and the check must report no match instead of reading past the end.
    if (c.head.size() < 8 && !c.matches) put_file(dir / "bin", c.head);  // the file ends there
    // PrintToString escapes the raw bytes so a failing row is readable.
    EXPECT_EQ(has_image_magic(dir / "bin", c.kind), c.matches) << ::testing::PrintToString(c.head);
  }
  // This label is the one that appears in verify_staged's "not a Mach-O executable" message.
  EXPECT_EQ(image_kind_label(ImageKind::MachO), "Mach-O");
}

TEST(ValidInstall, Table) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    bool valid;
  };
  // Each row starts from a fresh complete tree. When a marker is present, every listed file must
  // be a regular file of the listed size. Without a marker, only the binary is judged.
  const Case cases[] = {
      {"complete", [](const fs::path&) {}, true},
      {"no marker (an embedded deploy)", [](const fs::path& d) { fs::remove(d / ".quarn-install.json"); }, true},
      {"listed size differs", [](const fs::path& d) { put_file(d / "libggml.dylib", "library!"); }, false},
      {"listed file missing", [](const fs::path& d) { fs::remove(d / "libggml.dylib"); }, false},
      {"listed file is a link",
       [](const fs::path& d) {
         // The link points at a file of the right size, so the result shows that links are
         // refused, not that a size differs.
         fs::rename(d / "libggml.dylib", d / "real.dylib");
         fs::create_symlink("real.dylib", d / "libggml.dylib");
       },
       false},
      {"marker is a link",
       [](const fs::path& d) {
         fs::rename(d / ".quarn-install.json", d / "m.json");
         fs::create_symlink("m.json", d / ".quarn-install.json");
       },
       false},
      {"binary is not an image",
       [](const fs::path& d) {
         // The marker is removed first so that the binary's own image check decides the result;
         // the listed size of the script would not match anyway.
         fs::remove(d / ".quarn-install.json");
         put_file(d / "llama-server", "#!/bin/sh\n");
       },
       false},
      {"binary is a link",
       [](const fs::path& d) {
         fs::remove(d / ".quarn-install.json");
         fs::rename(d / "llama-server", d / "real");
         fs::create_symlink("real", d / "llama-server");
       },
       false},
      // A FIFO must be refused, not waited on.
      {"marker is a FIFO",
       [](const fs::path& d) {
         fs::remove(d / ".quarn-install.json");
         // ASSERT is allowed here because the lambda returns void.
         ASSERT_EQ(::mkfifo((d / ".quarn-install.json").c_str(), 0600), 0);
       },
       false},
      {"binary is a FIFO",
       [](const fs::path& d) {
         fs::remove(d / ".quarn-install.json");
         fs::remove(d / "llama-server");
         ASSERT_EQ(::mkfifo((d / "llama-server").c_str(), 0600), 0);
       },
       false},
      {"binary is a socket",
       [](const fs::path& d) {
         fs::remove(d / ".quarn-install.json");
         fs::remove(d / "llama-server");
         testing::put_socket(d / "llama-server");
       },
       false},
  };
  // The case name is streamed into any failure so the failing row can be identified.
  for (const auto& c : cases) {
    TempDir dir;
    make_tree(dir.path());
    c.damage(dir.path());
    EXPECT_EQ(is_valid_install(dir.path(), kBinary, ImageKind::MachO), c.valid) << c.what;
  }

  TempDir dir;
  make_tree(dir / "tree");
  // A binary name with a parent step is refused, even though it leads back to a real binary in the
  // same tree.
  EXPECT_FALSE(is_valid_install(dir / "tree", "../tree/llama-server", ImageKind::MachO));
  fs::create_directory_symlink("tree", dir / "link");
  // The install directory itself must not be a symlink, even one that leads to a valid tree.
  EXPECT_FALSE(is_valid_install(dir / "link", kBinary, ImageKind::MachO));
  // A directory that does not exist is just not a valid install; no error is raised.
  EXPECT_FALSE(is_valid_install(dir / "missing", kBinary, ImageKind::MachO));
}

TEST(VerifyStaged, OneRowPerMessage) {
  struct Case {
    std::string binary;
    std::function<void(const fs::path&)> damage;
    std::vector<MarkerFile> extracted;
    std::string message;  // "{s}" stands for the staging path
  };
  // Matches the library that make_tree writes (7 bytes), so rows that keep this list reach the
  // check their damage is aimed at.
  const std::vector<MarkerFile> listed = {{"libggml.dylib", 7}};
  // Every row fails with kind Invalid. A size mismatch reports both sizes (7 on disk, 9 recorded).
  // An extracted file that is missing adds the OS error text. Bad names are quoted.
  const Case cases[] = {
      {"a/b", [](const fs::path&) {}, listed, R"(binary name "a/b" is not a plain path component)"},
      {"llama-server", [](const fs::path& d) { fs::remove_all(d); }, listed, "staging {s} is not a directory"},
      {"llama-server", [](const fs::path& d) { fs::remove(d / "llama-server"); }, listed,
       "llama-server is missing from the staged install"},
      {"llama-server", [](const fs::path& d) { put_file(d / "llama-server", ""); }, listed, "staged llama-server is empty"},
      {"llama-server",
       [](const fs::path& d) {
         // A directory under the binary's name exists but is not a regular file, so the existence
         // check passes and the regular-file check fails.
         fs::remove(d / "llama-server");
         fs::create_directory(d / "llama-server");
       },
       listed, "staged llama-server is not a regular file"},
      {"llama-server", [](const fs::path& d) { put_file(d / "llama-server", "\x7F" "ELF...."); }, listed,
       "staged llama-server is not a Mach-O executable (bad image magic)"},
      {"llama-server", [](const fs::path&) {}, {{"..", 1}}, R"(extracted file name ".." is not a plain path component)"},
      {"llama-server", [](const fs::path&) {}, {{"gone.dylib", 1}},
       "extracted file gone.dylib is not in the staged install: No such file or directory"},
      {"llama-server", [](const fs::path& d) { fs::create_directory(d / "sub"); }, {{"sub", 0}},
       "staged sub is not a regular file"},
      {"llama-server", [](const fs::path&) {}, {{"libggml.dylib", 9}},
       "staged libggml.dylib is 7 bytes but extraction recorded 9 bytes"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path staging = dir / "staging";
    make_tree(staging);
    c.damage(staging);
    auto result = verify_staged(staging, c.binary, c.extracted, ImageKind::MachO);
    std::string expected = c.message;
    // The staging path differs for each TempDir, so it is put into the expected text here.
    if (auto at = expected.find("{s}"); at != std::string::npos) expected.replace(at, 3, staging.string());
    ASSERT_FALSE(result.has_value()) << expected;
    EXPECT_EQ(result.error().kind, PublishErrorKind::Invalid);
    EXPECT_EQ(result.error().message(), expected);
  }

  TempDir dir;
  make_tree(dir.path());
  // With a matching list, a complete tree verifies; the binary does not need to be in the
  // extracted list.
  EXPECT_TRUE(verify_staged(dir.path(), kBinary, listed, ImageKind::MachO).has_value());
}

// ---- publish -----------------------------------------------------------------------------

class Publish : public ::testing::Test {
 protected:
  // Staging is created under root_ by StagingGuard, so it is on the same file system as the
  // destination, which publish requires. The guard is kept in guards_ so that it outlives this
  // call. The tree's binary tail is "staged".
  fs::path stage() {
    auto guard = StagingGuard::create(root_.path());
    EXPECT_TRUE(guard.has_value());
    guards_.push_back(std::move(*guard));
    make_tree(guards_.back().path(), "staged");
    return guards_.back().path();
  }
  // Publishes as version b1234 with a CancelFlag that is never cancelled.
  std::expected<Published, PublishError> run(const fs::path& staging, std::string_view variant = "metal") {
    return publish(staging, root_.path(), "b1234", variant, kBinary, ImageKind::MachO, CancelFlag());
  }
  // Assumes the default variant "metal" that run uses.
  fs::path dest() const { return root_ / "b1234/metal"; }
  // Returns only the tail given to make_tree, such as "staged", "original" or "broken".
  std::string binary_at_dest() const { return slurp(dest() / kBinary).substr(kMachOHead.size()); }

  TempDir root_;
  // Clearing this vector releases the staging guards; the concurrency test does so after each
  // round.
  std::vector<StagingGuard> guards_;
};

TEST_F(Publish, IntoAnEmptyPlace) {
  fs::path staging = stage();
  auto result = run(staging);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_FALSE(result->already_present);
  EXPECT_EQ(result->dest, dest());
  // The staging tree was moved and not copied, so nothing is left at its old path.
  EXPECT_FALSE(exists_nofollow(staging));
  EXPECT_EQ(binary_at_dest(), "staged");
  EXPECT_TRUE(is_valid_install(dest(), kBinary, ImageKind::MachO));
  // Staging lived under the root, so its disappearance is also why b1234 is the only entry left.
  EXPECT_EQ(names_in(root_.path()), std::vector<std::string>{"b1234"});
}

TEST_F(Publish, AValidBuildAlreadyThereWins) {
  // Building the tree at dest creates b1234/metal first, so the publish below finds a valid build
  // already there.
  make_tree(dest(), "original");
  fs::path staging = stage();
  auto result = run(staging);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(result->already_present);
  EXPECT_EQ(binary_at_dest(), "original");
  // The losing staged tree is still removed, even though nothing from it was published.
  EXPECT_FALSE(exists_nofollow(staging));
}

TEST_F(Publish, RepairsWhatIsNotAValidBuild) {
  // Holds a file that must survive: replacing a link at dest has to remove the link, not what it
  // points to.
  TempDir outside;
  put_file(outside / "keep", "precious");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> place;
  };
  const Case cases[] = {
      {"invalid tree",
       [](const fs::path& d) {
         make_tree(d, "broken");
         fs::remove(d / "libggml.dylib");
       }},
      {"a file", [](const fs::path& d) { put_file(d, "not a directory"); }},
      {"a link to a directory elsewhere", [&](const fs::path& d) { fs::create_directory_symlink(outside.path(), d); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts with no version directory and then places one kind of non-install at dest.
    remove_any(root_ / "b1234");
    fs::create_directories(dest().parent_path());
    c.place(dest());
    auto result = run(stage());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_FALSE(result->already_present);
    EXPECT_EQ(binary_at_dest(), "staged");
    // The moved-aside tree is gone and nothing else was left behind.
    EXPECT_EQ(names_in(root_.path()), std::vector<std::string>{"b1234"});
  }
  // Deleting through the link while clearing dest would have removed this file.
  EXPECT_EQ(slurp(outside / "keep"), "precious");
}

TEST_F(Publish, ConcurrentPublishersAgreeOnOneWinner) {
  for (int round = 0; round < 20; ++round) {
    remove_any(root_ / "b1234");
    // Both staging trees are made on this thread before the threads start, so guards_ is only
    // touched here.
    fs::path a = stage(), b = stage();
    std::expected<Published, PublishError> ra, rb;
    std::thread ta([&] { ra = run(a); });
    std::thread tb([&] { rb = run(b); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra.has_value()) << ra.error().message();
    ASSERT_TRUE(rb.has_value()) << rb.error().message();
    // Both calls succeed but the flags differ: one publisher placed its tree and the other found a
    // valid build already present.
    EXPECT_NE(ra->already_present, rb->already_present);
    EXPECT_TRUE(is_valid_install(dest(), kBinary, ImageKind::MachO));
    EXPECT_EQ(names_in(root_.path()), std::vector<std::string>{"b1234"});
    // Releases this round's guards before b1234 is removed and staged again.
    guards_.clear();
  }
}

TEST_F(Publish, AcrossFileSystemsFailsWithoutCopying) {
  TempDir other("/dev/shm");
  struct stat a {}, b {};
  ASSERT_EQ(::stat(root_.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(other.path().c_str(), &b), 0);
  // With equal st_dev a rename would succeed, so the cross-device path cannot be exercised and the
  // test is skipped.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system here";
  // An invalid tree at dest would normally be replaced; here it must survive because the move
  // fails before anything is put aside.
  make_tree(dest(), "broken");
  fs::remove(dest() / "libggml.dylib");  // an invalid tree stays where it was
  const fs::path staging = other / "staging";
  make_tree(staging);
  // Staging is built directly in /dev/shm, outside the root, instead of through stage().
  auto result = run(staging);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, PublishErrorKind::Io);
  EXPECT_EQ(result.error().message(),
            "cannot publish " + staging.string() + " to " + dest().string() +
                ": staging and the engine root are on different filesystems (no copy fallback): Invalid cross-device link");
  // The staged tree is left whole, showing that nothing was copied from it or removed.
  EXPECT_TRUE(is_valid_install(staging, kBinary, ImageKind::MachO));
  EXPECT_EQ(binary_at_dest(), "broken");
}

TEST_F(Publish, RefusesBeforeTouchingTheDisk) {
  CancelFlag cancelled;
  cancelled.cancel();
  fs::path staging = stage();
  struct Case {
    std::string version, variant, binary;
    const CancelFlag* cancel;
    PublishErrorKind kind;
    std::string message;
  };
  CancelFlag clear;
  // Cancellation, a version or variant that is not one plain name (".." or a name with ':'), an
  // empty binary name, and a staged tree without the named binary each fail before the root is
  // touched. The last one is Invalid and the others are Io.
  const Case cases[] = {
      {"b1234", "metal", "llama-server", &cancelled, PublishErrorKind::Cancelled, "publish cancelled"},
      {"..", "metal", "llama-server", &clear, PublishErrorKind::Io, R"(version ".." is not a plain path component)"},
      {"b1234", "..", "llama-server", &clear, PublishErrorKind::Io, R"(variant ".." is not a plain path component)"},
      {"b1234", "a:b", "llama-server", &clear, PublishErrorKind::Io, R"(variant "a:b" is not a plain path component)"},
      {"b1234", "metal", "", &clear, PublishErrorKind::Io, R"(binary name "" is not a plain path component)"},
      {"b1234", "metal", "other-binary", &clear, PublishErrorKind::Invalid,
       "staged tree " + staging.string() +
           " is not a valid install (marker, listed files or Mach-O image check failed); not publishing"},
  };
  for (const auto& c : cases) {
    // All rows share one staging tree; since none of them publishes, it stays in place for the
    // next row.
    auto result = publish(staging, root_.path(), c.version, c.variant, c.binary, ImageKind::MachO, *c.cancel);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_FALSE(exists_nofollow(root_ / "b1234"));
  }
}

TEST_F(Publish, NeverPublishesThroughALinkedVersionDirectory) {
  TempDir outside;
  // The version directory is a link to a directory outside the root.
  fs::create_directory_symlink(outside.path(), root_ / "b1234");
  auto result = run(stage());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, PublishErrorKind::Io);
  EXPECT_EQ(result.error().message(),
            (root_ / "b1234").string() + " is a symlink or file, not a directory; refusing to publish through it");
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(Publish, AFileWhereTheVersionDirectoryBelongs) {
  put_file(root_ / "b1234", "not a directory");
  auto result = run(stage());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, PublishErrorKind::Io);
  // Creating the version directory fails with EEXIST, and the file that is in its way is left
  // unchanged.
  EXPECT_EQ(result.error().message(), "cannot create " + (root_ / "b1234").string() + ": File exists");
  EXPECT_EQ(slurp(root_ / "b1234"), "not a directory");
}

TEST_F(Publish, EveryAttemptFailingPutsTheOldTreeBack) {
  // A staging directory that is the version directory itself can never be renamed into its
  // own child (EINVAL), so every attempt fails while the invalid tree at dest is moved aside.
  const fs::path staging = root_ / "b1234";
  // The staging tree is the version directory itself, and the broken tree at dest lives inside it.
  make_tree(staging, "staged");
  make_tree(dest(), "broken");
  fs::remove(dest() / "libggml.dylib");
  auto result = run(staging);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, PublishErrorKind::Io);
  // The attempt count and the last errno text are part of the message.
  EXPECT_EQ(result.error().message(),
            "could not publish " + dest().string() + " after 3 attempts: Invalid argument");
  // After the last attempt fails, the tree that was moved aside is put back at dest.
  EXPECT_EQ(binary_at_dest(), "broken");
  // No trash directory from the attempts is left in the root.
  EXPECT_EQ(names_in(root_.path()), std::vector<std::string>{"b1234"});
}

// settle_after_failure takes the trees that were moved aside, oldest first. It restores the first
// one only when the destination does not exist, and deletes the rest.
TEST(SettleAfterFailure, PutsTheFirstTreeBackOnlyWhenTheDestinationIsEmpty) {
  TempDir root;
  put_file(root / ".trash-1-a/file", "first");
  put_file(root / ".trash-1-b/file", "second");
  // dest does not exist yet, so .trash-1-a is renamed to dest and .trash-1-b is deleted.
  settle_after_failure({root / ".trash-1-a", root / ".trash-1-b"}, root / "dest");
  EXPECT_EQ(slurp(root / "dest/file"), "first");
  EXPECT_FALSE(exists_nofollow(root / ".trash-1-a"));
  EXPECT_FALSE(exists_nofollow(root / ".trash-1-b"));

  put_file(root / ".trash-1-c/file", "third");
  // dest is now taken, so this tree is deleted instead of restored.
  settle_after_failure({root / ".trash-1-c"}, root / "dest");
  EXPECT_EQ(slurp(root / "dest/file"), "first");
  EXPECT_FALSE(exists_nofollow(root / ".trash-1-c"));

  // The destination is empty but the tree cannot go back (its version directory is gone):
  // the old tree stays aside for the sweep rather than being thrown away; the others go.
  put_file(root / ".trash-1-d/file", "fourth");
  put_file(root / ".trash-1-e/file", "fifth");
  // The parent directory root/gone does not exist, so moving the first tree back into place fails.
  settle_after_failure({root / ".trash-1-d", root / ".trash-1-e"}, root / "gone" / "dest");
  EXPECT_EQ(slurp(root / ".trash-1-d/file"), "fourth");
  EXPECT_FALSE(exists_nofollow(root / ".trash-1-e"));
}

}  // namespace
}  // namespace quarn_binaries
