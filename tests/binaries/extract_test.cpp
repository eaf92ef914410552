// Extraction as a whole: the limits, the path and name rules, the plan, links, the
// staging preconditions and the two-pass check, through both archive formats.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "binaries/archive/path.hpp"
#include "binaries/archive/staging.hpp"
#include "binaries/extract.hpp"
#include "support/extract_sandbox.hpp"
#include "support/gzip.hpp"
#include "support/tar_writer.hpp"
#include "support/zip_writer.hpp"

namespace {

using quarn_binaries::ExtractedFile;
using quarn_binaries::Limits;
using quarn_binaries::archive::path::check_kept_name;
using quarn_binaries::archive::path::is_sibling_name;
using quarn_binaries::archive::path::normalize;
using quarn_test_support::ExtractSandbox;
using quarn_test_support::gzip;
using quarn_test_support::TarWriter;
using quarn_test_support::ZipWriter;

constexpr uint64_t kMiB = 1024 * 1024;
const Limits kLimits = Limits::for_compressed_len(0);

std::string tgz(TarWriter w) { return gzip(w.end().bytes()); }

TEST(Limits, DerivedFromTheCompressedLength) {
  struct Case {
    uint64_t len, max_total;
  } cases[] = {
      {0, 256 * kMiB},           {10 * kMiB, 256 * kMiB},      {32 * kMiB, 256 * kMiB},
      {100 * kMiB, 800 * kMiB},  {2048 * kMiB, 16384 * kMiB},  {UINT64_MAX, 16384 * kMiB},
  };
  for (const auto& c : cases) EXPECT_EQ(Limits::for_compressed_len(c.len).max_total, c.max_total) << c.len;
  const Limits l = Limits::for_compressed_len(1);
  EXPECT_EQ(l.max_entries, 2000u);
  EXPECT_EQ(l.max_file, 4096 * kMiB);
  EXPECT_EQ(l.ratio_floor, 64 * kMiB);
  EXPECT_EQ(l.max_ratio, 50u);
  EXPECT_EQ(l.max_metadata, 65536u);
  EXPECT_EQ(l.max_path_bytes, 512u);
  EXPECT_EQ(l.max_path_depth, 8u);
  EXPECT_EQ(l.max_binary_depth, 4u);
  EXPECT_EQ(l.max_name_bytes, 128u);
  EXPECT_EQ(l.max_link_hops, 4u);
  EXPECT_EQ(l.max_link_target, 4096u);
  EXPECT_EQ(l.max_trailing_zeros, kMiB);
}

TEST(PathRules, Normalize) {
  struct Case {
    std::string raw;
    std::vector<std::string> components;  // when accepted
    std::string reason;                   // when refused
    bool slash = false;
  } cases[] = {
      {"./bin/x", {"bin", "x"}, ""},
      {"a//b/", {"a", "b"}, "", true},
      {"dir/", {"dir"}, "", true},
      {"./", {}, "", true},
      {std::string(512, 'a'), {std::string(512, 'a')}, ""},
      {"a\xFF" "b", {"a\xEF\xBF\xBD" "b"}, ""},
      {"1/2/3/4/5/6/7/8", {"1", "2", "3", "4", "5", "6", "7", "8"}, ""},
      {"", {}, "empty path"},
      {std::string(513, 'a'), {}, "path longer than 512 bytes"},
      {std::string("a\0b", 3), {}, "NUL byte in path"},
      {"a\\b", {}, "backslash in path"},
      {"/x", {}, "absolute path"},
      {"bin/./x", {}, "`.` component"},
      {"././x", {}, "`.` component"},
      {"../x", {}, "`..` component"},
      {"a/../x", {}, "`..` component"},
      {"C:x", {}, "Windows drive prefix"},
      {"c:/x", {}, "Windows drive prefix"},
      {"1/2/3/4/5/6/7/8/9", {}, "path deeper than 8 components"},
  };
  for (const auto& c : cases) {
    auto got = normalize(c.raw, kLimits);
    if (c.reason.empty()) {
      ASSERT_TRUE(got) << c.raw << ": " << got.error();
      EXPECT_EQ(got->components, c.components) << c.raw;
      EXPECT_EQ(got->trailing_slash, c.slash) << c.raw;
    } else {
      ASSERT_FALSE(got) << c.raw;
      EXPECT_EQ(got.error(), c.reason) << c.raw;
    }
  }
}

TEST(PathRules, KeptNamesAndSiblings) {
  struct Case {
    std::string name;
    std::string reason;  // empty when accepted
  } names[] = {
      {"libggml.dylib", ""},
      {"llama-server", ""},
      {"lib_x+y-1.so.2", ""},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "longer than 128 bytes"},
      {"", "longer than 128 bytes"},
      {"_lib.dylib", "must start with an ASCII letter or digit"},
      {"lib x.dylib", "characters outside [A-Za-z0-9._+-]"},
      {"lib\xC3\xA9.dylib", "characters outside [A-Za-z0-9._+-]"},
      {"libx.", "trailing dot"},
      {"con.dylib", "reserved device name CON"},
      {"Lpt7.dll", "reserved device name LPT7"},
      {"nul", "reserved device name NUL"},
      {"com0.dll", ""},
      {"console.dll", ""},
  };
  for (const auto& c : names) {
    auto got = check_kept_name(c.name, kLimits);
    if (c.reason.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.reason) << c.name;
    }
  }
  for (const char* yes : {"libggml.dylib", "LIBY.DYLIB", "x.dll", "default.metallib", "s.metal", "libx.so",
                          "libx.so.1", "libx.so.1.2.3"}) {
    EXPECT_TRUE(is_sibling_name(yes)) << yes;
  }
  for (const char* no : {"README.md", "libx.SO", "libx.so.1a", "so", "libx.dylib.bak", "llama-server"}) {
    EXPECT_FALSE(is_sibling_name(no)) << no;
  }
}

// ---- whole extractions ----

class Extract : public ::testing::Test {
 protected:
  ExtractSandbox box;
};

TEST_F(Extract, KeepsTheExecutableAndItsLibrariesWithFixedModes) {
  mode_t old = ::umask(077);
  auto got = box.extract(false, tgz(TarWriter()
                                        .dir("pkg/")
                                        .dir("pkg/bin/")
                                        .file("pkg/bin/llama-server", "EXE", 0700)
                                        .file("pkg/bin/libggml.dylib", "GGML")
                                        .file("pkg/bin/default.metallib", "M")
                                        .file("pkg/bin/libx.so.1", "X1")
                                        .file("pkg/bin/LIBY.DYLIB", "Y")
                                        .file("pkg/bin/README.md", "readme")
                                        .file("pkg/bin/libx.SO", "no")
                                        .file("pkg/bin/sub/libz.dylib", "deeper")
                                        .file("pkg/other.dylib", "elsewhere")
                                        .file("pkg/deeper/bin/x/llama-server", "deeper same name")));
  ::umask(old);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->payload_dir, "pkg/bin");
  std::vector<ExtractedFile> want = {
      {"LIBY.DYLIB", 1}, {"default.metallib", 1}, {"libggml.dylib", 4}, {"libx.so.1", 2}, {"llama-server", 3}};
  EXPECT_EQ(got->files, want);
  EXPECT_EQ(got->total_bytes, 11u);
  EXPECT_EQ(ExtractSandbox::get(box.staging() / "libggml.dylib"), "GGML");
  struct stat st {};
  ASSERT_EQ(::stat((box.staging() / "llama-server").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((box.staging() / "libx.so.1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(box.stray().empty());
}

TEST_F(Extract, TheShallowestExecutableWins) {
  auto got = box.extract(false, tgz(TarWriter().file("bin/llama-server", "deep").file("llama-server", "root")));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->payload_dir, "");
  EXPECT_EQ(ExtractSandbox::get(box.staging() / "llama-server"), "root");
}

TEST_F(Extract, LinksBecomeCopiesOfKeptFiles) {
  for (bool zip : {false, true}) {
    ExtractSandbox sandbox;
    std::string bytes;
    if (zip) {
      bytes = ZipWriter()
                  .file("b/llama-server", "EXE")
                  .file("b/libx.1.dylib", "LIBRARY")
                  .symlink("b/libx.dylib", "libx.1.dylib")
                  .symlink("b/liby.dylib", "./libx.dylib")
                  .bytes();
    } else {
      bytes = tgz(TarWriter()
                      .file("b/llama-server", "EXE")
                      .file("b/libx.1.dylib", "LIBRARY")
                      .symlink("b/libx.dylib", "libx.1.dylib")
                      .hardlink("b/libh.dylib", "./b/libx.1.dylib")
                      .symlink("b/liby.dylib", "libx.dylib"));
    }
    auto got = sandbox.extract(zip, bytes);
    ASSERT_TRUE(got) << got.error().message();
    for (const char* name : {"libx.dylib", "liby.dylib"}) {
      EXPECT_EQ(ExtractSandbox::get(sandbox.staging() / name), "LIBRARY") << name;
      EXPECT_FALSE(std::filesystem::is_symlink(sandbox.staging() / name));
    }
    EXPECT_EQ(got->total_bytes, zip ? 3u + 7 * 3 : 3u + 7 * 4);
    EXPECT_TRUE(sandbox.stray().empty());
  }
}

// An archive that breaks a rule is refused with the rule's text, before anything is
// written, and nothing appears outside staging.
struct Refusal {
  const char* what;
  bool zip;
  std::string bytes;
  std::string message;
};

std::vector<Refusal> refusals() {
  const std::string exe = "bin/llama-server";
  auto with = [&](TarWriter w) { return tgz(w.file(exe, "EXE")); };
  std::vector<Refusal> out = {
      {"parent", false, with(TarWriter().file("../evil", "x")),
       "archive rejected: R2 path \"../evil\": `..` component"},
      {"absolute", false, with(TarWriter().file("/etc/evil", "x")),
       "archive rejected: R2 path \"/etc/evil\": absolute path"},
      {"dot", false, with(TarWriter().file("bin/./x", "x")), "archive rejected: R2 path \"bin/./x\": `.` component"},
      {"drive", false, with(TarWriter().file("C:x", "x")), "archive rejected: R2 path \"C:x\": Windows drive prefix"},
      {"backslash", false, with(TarWriter().file("bin\\..\\..\\x", "x")),
       "archive rejected: R2 path \"bin\\\\..\\\\..\\\\x\": backslash in path"},
      {"nul", true, ZipWriter().file(exe, "EXE").file(std::string("bin/a\0b", 7), "x").bytes(),
       "archive rejected: R2 path \"bin/a\\0b\": NUL byte in path"},
      {"long", false,
       with(TarWriter().pax({{"path", "bin/" + std::string(509, 'a')}}).file("ignored", "x")),
       "archive rejected: R2 path \"bin/" + std::string(509, 'a') + "\": path longer than 512 bytes"},
      {"deep elsewhere", false, with(TarWriter().file("1/2/3/4/5/6/7/8/9", "x")),
       "archive rejected: R2 path \"1/2/3/4/5/6/7/8/9\": path deeper than 8 components"},
      {"root file", true, ZipWriter().file(exe, "EXE").add(quarn_test_support::ZipEntrySpec::of(".", "x")).bytes(),
       "archive rejected: R2 path \".\": names the archive root but is not a directory"},
      {"two executables", false, tgz(TarWriter().file("a/llama-server", "1").file("b/llama-server", "2")),
       "archive rejected: R9 ambiguous: several entries named \"llama-server\" at depth 2"},
      {"too deep", false, tgz(TarWriter().file("a/b/c/d/llama-server", "1")),
       "archive has no usable binary: no regular file named \"llama-server\" within 4 path components"},
      {"only a link", false, tgz(TarWriter().file("x", "1").symlink("llama-server", "x")),
       "archive has no usable binary: no regular file named \"llama-server\" within 4 path components"},
      {"case duplicate", false, with(TarWriter().file("bin/libA.dylib", "a").file("bin/liba.dylib", "b")),
       "archive rejected: R7 duplicate name \"liba.dylib\" (compared ASCII case-insensitively)"},
      {"device name", false, with(TarWriter().file("bin/con.dylib", "a")),
       "archive rejected: R7 name \"con.dylib\": reserved device name CON"},
      {"long name", false, with(TarWriter().pax({{"path", "bin/" + std::string(123, 'a') + ".dylib"}}).file("x", "a")),
       "archive rejected: R7 name \"" + std::string(123, 'a') + ".dylib\": longer than 128 bytes"},
      {"also a directory", false, with(TarWriter().dir("bin/libd.dylib/").file("bin/libd.dylib", "a")),
       "archive rejected: R7 name \"bin/libd.dylib\" is also a directory entry"},
      {"symlink out", false, with(TarWriter().symlink("bin/libx.dylib", "../lib/libx.dylib")),
       "archive rejected: R3 link \"libx.dylib\": target \"../lib/libx.dylib\": `..` component"},
      {"symlink absolute", false, with(TarWriter().symlink("bin/libx.dylib", "/usr/lib/libx.dylib")),
       "archive rejected: R3 link \"libx.dylib\": target \"/usr/lib/libx.dylib\": absolute path"},
      {"symlink into subdir", false,
       with(TarWriter().file("bin/sub/liby.dylib", "y").symlink("bin/libx.dylib", "sub/liby.dylib")),
       "archive rejected: R3 link \"libx.dylib\": symlink target \"sub/liby.dylib\" is not a single name in the "
       "payload directory"},
      {"hardlink out", false, with(TarWriter().file("lib/liby.dylib", "y").hardlink("bin/libx.dylib", "lib/liby.dylib")),
       "archive rejected: R3 link \"libx.dylib\": hardlink target \"lib/liby.dylib\" is outside the payload "
       "directory"},
      {"link to a directory", false, with(TarWriter().dir("bin/sub").symlink("bin/libx.dylib", "sub")),
       "archive rejected: R3 link \"libx.dylib\": target \"sub\" is a directory"},
      {"link with a slash", false, with(TarWriter().symlink("bin/libx.dylib", "liby.dylib/")),
       "archive rejected: R3 link \"libx.dylib\": target \"liby.dylib/\" names a directory"},
      {"link to an unkept file", false, with(TarWriter().file("bin/README", "r").symlink("bin/libx.dylib", "README")),
       "archive rejected: R3 link \"libx.dylib\": target \"README\" is not a kept file of the payload directory"},
      {"link to itself", false, with(TarWriter().symlink("bin/libx.dylib", "libx.dylib")),
       "archive rejected: R3 link \"libx.dylib\": cycle through \"libx.dylib\""},
      {"link cycle", false,
       with(TarWriter().symlink("bin/liba.dylib", "libb.dylib").symlink("bin/libb.dylib", "liba.dylib")),
       "archive rejected: R3 link \"liba.dylib\": cycle through \"liba.dylib\""},
      {"five links", false,
       with(TarWriter()
                .symlink("bin/l1.dylib", "l2.dylib")
                .symlink("bin/l2.dylib", "l3.dylib")
                .symlink("bin/l3.dylib", "l4.dylib")
                .symlink("bin/l4.dylib", "l5.dylib")
                .symlink("bin/l5.dylib", "l6.dylib")
                .file("bin/l6.dylib", "x")),
       "archive rejected: R3 link \"l1.dylib\": chain longer than 4 hops"},
      {"zip symlink out", true, ZipWriter().file(exe, "EXE").symlink("bin/libx.dylib", "../../etc/passwd").bytes(),
       "archive rejected: R3 link \"libx.dylib\": target \"../../etc/passwd\": `..` component"},
  };
  return out;
}

TEST_F(Extract, HostileArchivesAreRefusedAndLeaveNothingOutsideStaging) {
  for (const auto& c : refusals()) {
    ExtractSandbox sandbox;
    auto got = sandbox.extract(c.zip, c.bytes);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.message) << c.what;
    EXPECT_TRUE(sandbox.staged().empty()) << c.what;
    EXPECT_TRUE(sandbox.stray().empty()) << c.what;
  }
}

TEST_F(Extract, FourLinksInAChainAreFollowed) {
  auto got = box.extract(false, tgz(TarWriter()
                                        .file("llama-server", "E")
                                        .symlink("l1.dylib", "l2.dylib")
                                        .symlink("l2.dylib", "l3.dylib")
                                        .symlink("l3.dylib", "l4.dylib")
                                        .symlink("l4.dylib", "l5.dylib")
                                        .file("l5.dylib", "five")));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ExtractSandbox::get(box.staging() / "l1.dylib"), "five");
}

TEST_F(Extract, TotalsCountLinkCopies) {
  Limits limits = kLimits;
  limits.max_total = 4096;  // the tar stream itself is 3 KiB with its end marker
  std::string data(1000, 'x');
  TarWriter w;
  w.file("llama-server", "E").file("liba.dylib", data).symlink("libb.dylib", "liba.dylib");
  auto got = box.extract(false, tgz(w), "llama-server", limits);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "archive rejected: R8 max_total 4096: stream of 4096 bytes plus 1000 bytes of link copies");
}

TEST_F(Extract, StagingMustBeAnEmptyRealDirectory) {
  const std::string archive = tgz(TarWriter().file("llama-server", "E"));
  ExtractSandbox::put(box.staging() / "old", "x");
  auto got = box.extract(false, archive);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "archive I/O error: staging " + box.staging().string() + " is not empty");

  std::filesystem::remove_all(box.staging());
  std::filesystem::create_directory(box.root() / "empty");
  std::filesystem::create_directory_symlink(box.root() / "empty", box.staging());
  got = box.extract(false, archive);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "archive I/O error: staging " + box.staging().string() + " is not a real directory");
  EXPECT_TRUE(std::filesystem::is_empty(box.root() / "empty"));

  std::filesystem::remove(box.staging());
  got = box.extract(false, archive);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "archive I/O error: staging " + box.staging().string() + ": No such file or directory");
}

TEST_F(Extract, AMissingArchiveIsAnIoError) {
  auto got = quarn_binaries::extract_archive(false, box.root() / "absent", box.staging(), "llama-server", kLimits,
                                             quarn_binaries::CancelFlag());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "archive I/O error: opening archive " + (box.root() / "absent").string() +
                                       ": No such file or directory");
}

TEST_F(Extract, AnArchiveThatIsNotARegularFileIsRefused) {
  // A FIFO with no writer: opening it must not wait for one.
  ASSERT_EQ(::mkfifo(box.archive().c_str(), 0600), 0);
  auto got = quarn_binaries::extract_archive(false, box.archive(), box.staging(), "llama-server", kLimits,
                                             quarn_binaries::CancelFlag());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "archive I/O error: archive " + box.archive().string() + " is not a regular file");
}

// An archive with a link whose target (data the second pass never reads) is retargeted to one
// `longer` bytes longer: its declared size and its checksum change while every entry stays
// the same. A stored README becomes compressed to give the bytes back, so the file keeps its
// length.
std::pair<std::string, std::string> zip_with_retargeted_link() {
  auto with_link = [](std::string_view target, uint16_t readme_method) {
    return ZipWriter()
        .file("llama-server", "E", 0)
        .file("liba.dylib", "A", 0)
        .file("README", std::string(200, 'r'), readme_method)
        .symlink("libb.dylib", target)
        .bytes();
  };
  std::string first = with_link("liba.dylib", 0);
  const size_t longer = first.size() - with_link("liba.dylib", 8).size();
  return {std::move(first), with_link("liba.dylib" + std::string(longer, 'x'), 8)};
}

TEST_F(Extract, AnArchiveThatChangesBetweenThePassesIsRefused) {
  const auto [linked, retargeted] = zip_with_retargeted_link();
  struct Case {
    const char* what;
    bool zip;
    std::string first, second;
    std::string message;
  } cases[] = {
      {"tar grows", false, tgz(TarWriter().file("llama-server", "E")), "", "file length"},
      {"tar renamed", false, gzip(TarWriter().file("llama-server", "E").file("liba.dylib", "A").end().bytes(), 0),
       gzip(TarWriter().file("llama-server", "E").file("libb.dylib", "A").end().bytes(), 0), "entry 1"},
      {"zip renamed", true, ZipWriter().file("llama-server", "E", 0).file("liba.dylib", "A", 0).bytes(),
       ZipWriter().file("llama-server", "E", 0).file("libb.dylib", "A", 0).bytes(), "entries"},
      {"zip content", true, ZipWriter().file("llama-server", "E", 0).file("liba.dylib", "A", 0).bytes(),
       ZipWriter().file("llama-server", "E", 0).file("liba.dylib", "B", 0).bytes(), "entries"},
      {"zip link retargeted", true, linked, retargeted, "declared sizes"},
  };
  for (auto& c : cases) {
    ExtractSandbox sandbox;
    if (c.second.empty()) c.second = c.first + "more";
    ASSERT_TRUE(c.first.size() == c.second.size() || std::string(c.what) == "tar grows") << c.what;
    quarn_binaries::Probe probe;
    probe.after_pass = [&](int pass) {
      if (pass == 1) ExtractSandbox::put(sandbox.archive(), c.second);
    };
    auto got = sandbox.extract(c.zip, c.first, "llama-server", std::nullopt, probe);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), std::string("archive rejected: the archive changed between passes: ") + c.message)
        << c.what;
  }
}

TEST_F(Extract, CancellationIsSeenAtTheStartAndWhileReading) {
  quarn_binaries::CancelFlag flag;
  flag.cancel();
  auto got = box.extract(false, tgz(TarWriter().file("llama-server", "E")), "llama-server", std::nullopt, {}, flag);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "extraction cancelled");

  for (bool zip : {false, true}) {
    ExtractSandbox sandbox;
    quarn_binaries::CancelFlag during;
    quarn_binaries::Probe probe;
    probe.on_growth = [&](uint64_t) { during.cancel(); };
    std::string big(200000, 'z');
    std::string bytes = zip ? ZipWriter().file("llama-server", big).bytes()
                            : tgz(TarWriter().file("llama-server", big));
    got = sandbox.extract(zip, bytes, "llama-server", std::nullopt, probe, during);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, quarn_binaries::ExtractError::Kind::Cancelled);
  }
}

TEST_F(Extract, EveryFileIsFlushedInNameOrder) {
  std::vector<std::string> flushed;
  quarn_binaries::Probe probe;
  probe.after_flush = [&](const std::string& name) { flushed.push_back(name); };
  auto got = box.extract(true,
                         ZipWriter().file("llama-server", "E").file("b.dylib", "B").symlink("a.dylib", "b.dylib").bytes(),
                         "llama-server", std::nullopt, probe);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(flushed, (std::vector<std::string>{"a.dylib", "b.dylib", "llama-server"}));
}

TEST(StagingFiles, CreatedNewWithoutFollowingLinks) {
  ExtractSandbox box;
  using quarn_binaries::archive::create_file_in_staging;
  auto f = create_file_in_staging(box.staging(), "a", 0600);
  ASSERT_TRUE(f);
  EXPECT_FALSE(create_file_in_staging(box.staging(), "a", 0644));  // exists already
  std::filesystem::create_symlink(box.root() / "sentinel" / "keep", box.staging() / "link");
  EXPECT_FALSE(create_file_in_staging(box.staging(), "link", 0644));
  std::filesystem::create_directory_symlink(box.root() / "sentinel", box.staging() / "dirlink");
  auto through = create_file_in_staging(box.staging(), "dirlink/x", 0644);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(),
            "refusing to descend through the symlink " + (box.staging() / "dirlink").string());
  auto parent = create_file_in_staging(box.staging(), "../x", 0644);
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().message(), "staging path \"../x\" has a non-normal component");
  EXPECT_EQ(create_file_in_staging(box.staging(), "", 0644).error().message(), "empty staging path");
  EXPECT_EQ(create_file_in_staging(box.staging(), "a/b", 0644).error().message(),
            (box.staging() / "a").string() + " exists and is not a directory");
  auto nested = create_file_in_staging(box.staging(), "d/e", 0640);
  ASSERT_TRUE(nested);
  struct stat st {};
  ASSERT_EQ(::stat((box.staging() / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((box.staging() / "d" / "e").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A directory that was already there is walked through as it is; only new ones get 0755.
  std::filesystem::create_directory(box.staging() / "kept");
  ASSERT_EQ(::chmod((box.staging() / "kept").c_str(), 0700), 0);
  ASSERT_TRUE(create_file_in_staging(box.staging(), "kept/f", 0644));
  ASSERT_EQ(::stat((box.staging() / "kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(ExtractSandbox::get(box.root() / "sentinel" / "keep"), "untouched");
}

}  // namespace
