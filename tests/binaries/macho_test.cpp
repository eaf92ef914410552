/*
 * Tests Mach-O reading: read_macho_info collects library and run path strings from load commands,
 * is_self_contained judges whether @rpath libraries resolve next to the image, and
 * macho_content_sha256_hex hashes an image while leaving out what re-signing changes. Images are
 * built in memory with MachOBuilder, written into the fixture's temporary directory and read back
 * from there. Many expected offsets assume the builder's layout: a 32-byte header followed by the
 * load commands. Later tests check exact error messages, that only regular files are opened, and,
 * in sanitizer builds, that the largest allocation stays bounded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "binaries/macho.hpp"
#include "root_fixture.hpp"
#include "support/macho_builder.hpp"

namespace quarn_binaries {
namespace {

namespace fs = std::filesystem;
using quarn_test_support::MachOBuilder;
using testing::put_file;
using testing::TempDir;

class MachO : public ::testing::Test {
 protected:
  // Writes the bytes under dir_ and returns the path. Calls that use the default name reuse the
  // same path, so each result is read before the next write.
  fs::path write(const std::string& bytes, std::string_view name = "image") {
    fs::path path = dir_ / name;
    put_file(path, bytes);
    return path;
  }
  // read_macho_info gives nullopt when the file cannot be read as an image. Tests use has_value as
  // the outcome.
  std::optional<MachOInfo> info(const std::string& bytes) { return read_macho_info(write(bytes)); }
  std::expected<std::string, std::string> digest(const std::string& bytes) {
    return macho_content_sha256_hex(write(bytes));
  }
  TempDir dir_;
};

// ---- run paths and libraries ---------------------------------------------------------------

TEST(MachOInfoRule, SelfContainment) {
  struct Case {
    std::vector<std::string> dylibs;
    std::vector<std::string> rpaths;
    bool self_contained;
  };
  // From the table: an image with no @rpath library is self-contained. An @rpath library needs one
  // run path that is exactly @loader_path or @executable_path, optionally with one trailing slash.
  // Subdirectories, other letter case and other directories do not count, and any one qualifying
  // run path is enough. "@rpathx/" is not taken as @rpath.
  const Case cases[] = {
      {{}, {}, true},
      {{"/usr/lib/libSystem.B.dylib", "@loader_path/libggml.dylib"}, {}, true},
      {{"@rpath/libggml.dylib"}, {}, false},
      {{"@rpath/libggml.dylib"}, {"@loader_path/../lib"}, false},
      {{"@rpath/libggml.dylib"}, {"/opt/lib", "@loader_path"}, true},
      {{"@rpath/libggml.dylib"}, {"@loader_path/"}, true},
      {{"@rpath/libggml.dylib"}, {"@executable_path"}, true},
      {{"@rpath/libggml.dylib"}, {"@executable_path/"}, true},
      {{"@rpath/libggml.dylib"}, {"@Loader_path"}, false},
      {{"@rpathx/libggml.dylib"}, {}, true},
  };
  for (const auto& c : cases) {
    // Aggregate initialization puts run paths first, then libraries, in MachOInfo's member order.
    MachOInfo info{c.rpaths, c.dylibs};
    EXPECT_EQ(info.is_self_contained(), c.self_contained)
        << ::testing::PrintToString(c.dylibs) << " " << ::testing::PrintToString(c.rpaths);
  }
}

TEST_F(MachO, CollectsTheFivePathCommandsInOrder) {
  // The same image is built in both byte orders; true selects big-endian, as the big-endian case
  // in DigestErrors also relies on.
  for (bool big : {false, true}) {
    auto got = info(MachOBuilder(big)
                        .dylib("/usr/lib/libSystem.B.dylib")
                        .rpath("@loader_path")
                        .dylib("@rpath/weak.dylib", kLcLoadWeakDylib)
                        .dylib("@rpath/id.dylib", 0xD)     // the image's own name: not a load
                        .dylib("@rpath/lazy.dylib", 0x20)  // lazy loads are not looked at
                        .dylib("@rpath/reexport.dylib", kLcReexportDylib)
                        .rpath("@executable_path/../lib")
                        .dylib("@rpath/upward.dylib", kLcLoadUpwardDylib)
                        .build());
    ASSERT_TRUE(got.has_value()) << big;
    // Only plain, weak, re-export and upward loads are kept, in file order. The image's own name
    // and lazy loads are dropped.
    EXPECT_EQ(got->dylibs, (std::vector<std::string>{"/usr/lib/libSystem.B.dylib", "@rpath/weak.dylib",
                                                      "@rpath/reexport.dylib", "@rpath/upward.dylib"}));
    // Run paths are collected separately, also in file order.
    EXPECT_EQ(got->rpaths, (std::vector<std::string>{"@loader_path", "@executable_path/../lib"}));
  }
}

TEST_F(MachO, PathTextRules) {
  // Builds an LC_RPATH body: a 4-byte offset to the string, least significant byte first, measured
  // from the command start, followed by the text. After the 8-byte command header and this field
  // the text begins at 12, so offset 12 points at its first byte. Offset 4 lies inside the header
  // and 200 lies past the command, so both are rejected.
  auto body = [](std::uint32_t offset, std::string_view tail) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<char>(offset >> (8 * i));
    return b + std::string(tail);
  };
  // The two-byte body gives a command of 10 bytes, too small to hold the offset field.
  auto got = info(MachOBuilder()
                      .command(kLcRpath, body(12, "no-terminator"))    // runs to the end of the command
                      .command(kLcRpath, body(12, "bad\xFF\xC3utf8")) // invalid bytes become U+FFFD
                      .command(kLcRpath, body(4, "offset-too-small"))
                      .command(kLcRpath, body(200, "offset-past-end"))
                      .command(kLcRpath, body(12, ""))                 // offset 12 is not inside cmdsize 12
                      .command(kLcRpath, std::string("\x0c\x00", 2))   // cmdsize below 12: skipped
                      .command(kLcRpath, body(12, "after-short"))
                      .build());
  // The command of size 10 ends no walk: it is at least 8, so the next one is read at +10.
  ASSERT_TRUE(got.has_value());
  // Each of the two invalid bytes is replaced by its own U+FFFD, and the rejected offsets and the
  // empty string leave no entry.
  EXPECT_EQ(got->rpaths,
            (std::vector<std::string>{"no-terminator", "bad\xEF\xBF\xBD\xEF\xBF\xBDutf8", "after-short"}));
}

TEST_F(MachO, DamagedCommandListKeepsWhatCameBefore) {
  // A cmdsize of 4 is below the 8-byte header, so the walk stops there. b is lost, but the image
  // still reads and keeps a.
  auto short_size = info(MachOBuilder().dylib("@rpath/a.dylib").command(0x2, "", 4).dylib("@rpath/b.dylib").build());
  ASSERT_TRUE(short_size.has_value());
  EXPECT_EQ(short_size->dylibs, std::vector<std::string>{"@rpath/a.dylib"});

  // A command claiming 4096 bytes runs past the command area, which also ends the walk without
  // failing the read.
  auto past_end = info(MachOBuilder().dylib("@rpath/a.dylib").command(0x2, "", 4096).build());
  ASSERT_TRUE(past_end.has_value());
  EXPECT_EQ(past_end->dylibs, std::vector<std::string>{"@rpath/a.dylib"});

  // ncmds limits the walk even though a second command is present in the file.
  auto fewer = info(MachOBuilder().dylib("@rpath/a.dylib").dylib("@rpath/b.dylib").ncmds(1).build());
  ASSERT_TRUE(fewer.has_value());
  EXPECT_EQ(fewer->dylibs, std::vector<std::string>{"@rpath/a.dylib"});
}

TEST_F(MachO, CommandAreaCap) {
  auto area = [](std::uint32_t size) {
    // area declares the given sizeofcmds and puts one byte at its last offset, 32 + size - 1, so
    // the file really holds the whole area.
    return MachOBuilder().dylib("@rpath/a.dylib").sizeofcmds(size).data(32 + size - 1, "x").build();
  };
  // 4,194,304 bytes (4 MiB) is the largest area accepted. One byte more fails the whole read,
  // unlike a damaged command, which keeps earlier entries.
  auto at_cap = info(area(4'194'304));
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(at_cap->dylibs, std::vector<std::string>{"@rpath/a.dylib"});
  EXPECT_FALSE(info(area(4'194'305)).has_value());
  // A command area the file does not hold is a short read.
  EXPECT_FALSE(info(MachOBuilder().dylib("@rpath/a.dylib").sizeofcmds(4096).build()).has_value());
}

TEST_F(MachO, FatFilesAreJudgedByTheArmSlice) {
  const std::string arm = MachOBuilder().dylib("@rpath/arm.dylib").rpath("@loader_path").build();
  const std::string intel = MachOBuilder(false, MachOBuilder::kX86_64).dylib("@rpath/intel.dylib").build();
  const std::string other = MachOBuilder(true, 0x12).dylib("@rpath/other.dylib").build();

  // The arm64 slice is chosen even when it is not the first.
  auto second = info(MachOBuilder::fat({{MachOBuilder::kX86_64, intel}, {MachOBuilder::kArm64, arm}}));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->dylibs, std::vector<std::string>{"@rpath/arm.dylib"});
  EXPECT_TRUE(second->is_self_contained());

  // With no arm64 slice, the first slice is used, whatever its CPU type.
  auto first = info(MachOBuilder::fat({{0x12, other}, {MachOBuilder::kX86_64, intel}}));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->dylibs, std::vector<std::string>{"@rpath/other.dylib"});

  // Sixteen x86_64 slices followed by arm64 as the seventeenth: only the first 16 records are
  // looked at, so the first slice is used.
  std::vector<std::pair<std::uint32_t, std::string>> seventeen(16, {MachOBuilder::kX86_64, intel});
  seventeen.emplace_back(MachOBuilder::kArm64, arm);
  auto capped = info(MachOBuilder::fat(seventeen));
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->dylibs, std::vector<std::string>{"@rpath/intel.dylib"});

  // The second argument sets the declared record count. Zero records, three declared but absent,
  // and an arm64 slice that is not an image all fail, with no fallback to another slice.
  EXPECT_FALSE(info(MachOBuilder::fat({{MachOBuilder::kArm64, arm}}, 0)).has_value());
  EXPECT_FALSE(info(MachOBuilder::fat({}, 3)).has_value());  // records cut short
  EXPECT_FALSE(info(MachOBuilder::fat({{MachOBuilder::kArm64, "not an image"}})).has_value());
}

TEST_F(MachO, SelfContainedOutcomes) {
  struct Case {
    const char* what;
    std::string bytes;
    SelfContained outcome;
  };
  // CannotTell covers short files, non-images, 32-bit images, 64-bit fat headers and missing
  // files. The 32-bit image has an @rpath library yet still gives CannotTell, not No.
  const Case cases[] = {
      {"no @rpath library", MachOBuilder().dylib("/usr/lib/libc++.1.dylib").build(), SelfContained::Yes},
      {"@rpath library, run path in a subdirectory",
       MachOBuilder().dylib("@rpath/libggml.dylib").rpath("@loader_path/lib").build(), SelfContained::No},
      {"the same with @executable_path/ added",
       MachOBuilder().dylib("@rpath/libggml.dylib").rpath("@loader_path/lib").rpath("@executable_path/").build(),
       SelfContained::Yes},
      {"five bytes", "\xCF\xFA\xED\xFE\x0C", SelfContained::CannotTell},
      {"a text file", "#!/bin/sh\necho this is not an image at all\n", SelfContained::CannotTell},
      {"32-bit Mach-O", MachOBuilder().magic(0xFEEDFACE).dylib("@rpath/x.dylib").build(), SelfContained::CannotTell},
      {"64-bit fat header", "\xCA\xFE\xBA\xBF" + std::string(60, '\0'), SelfContained::CannotTell},
  };
  for (const auto& c : cases) EXPECT_EQ(is_self_contained(write(c.bytes)), c.outcome) << c.what;
  EXPECT_EQ(is_self_contained(dir_ / "missing"), SelfContained::CannotTell);
}

// ---- content digest ------------------------------------------------------------------------

constexpr std::uint64_t kData = 0x400;

// A signed executable laid out like a real one: __PAGEZERO, __TEXT from offset 0 with one
// section at kData, __LINKEDIT whose sizes include the signature, libraries and run paths.
MachOBuilder signed_image(const std::string& signature, std::size_t zeros_before = 0,
                          const std::string& code = "\x1F\x20\x03\xD5 machine code \x01\x02\x03") {
  // __LINKEDIT starts 0x100 past kData. Its vmsize and file size grow with the signature and its
  // zero padding, so both change on every re-signing, and the digest has to zero them.
  const std::uint64_t linkedit_off = kData + 0x100;
  return MachOBuilder()
      .segment("__PAGEZERO", 0x100000000, 0, 0)
      .segment("__TEXT", 0x4000, 0, kData + code.size(), {static_cast<std::uint32_t>(kData)})
      .segment("__LINKEDIT", 0x4000 + signature.size(), linkedit_off, 0x100 + zeros_before + signature.size())
      .dylib("@rpath/libggml.dylib")
      .rpath("@loader_path")
      .code_signature()
      .data(kData, code)
      .signature(signature, zeros_before);
}

TEST_F(MachO, DigestIgnoresWhatResigningChanges) {
  // A SHA-256 result in hex is 64 characters.
  auto base = digest(signed_image(std::string(300, 'S')).build());
  ASSERT_TRUE(base.has_value()) << base.error();
  EXPECT_EQ(base->size(), 64u);

  // Each of these changes only the signature area or its padding, so the digest must equal base.
  const std::pair<const char*, std::string> same[] = {
      {"other signature bytes and size", signed_image(std::string(1234, 'T')).build()},
      {"zero padding before the signature", signed_image(std::string(300, 'S'), 4096 * 3 + 7).build()},
      {"no signature at all", signed_image("").build()},
  };
  for (const auto& [what, bytes] : same) {
    auto d = digest(bytes);
    ASSERT_TRUE(d.has_value()) << what << ": " << d.error();
    EXPECT_EQ(*d, *base) << what;
  }

  // Without a code signature command, trailing zeros of the data are trimmed as well.
  auto plain = MachOBuilder()
                   .segment("__TEXT", 0x4000, 0, kData + 8, {static_cast<std::uint32_t>(kData)})
                   .data(kData, "12345678")
                   .build();
  // Without LC_CODE_SIGNATURE, 5000 appended zero bytes still leave the digest unchanged.
  EXPECT_EQ(digest(plain), digest(plain + std::string(5000, '\0')));
}

TEST_F(MachO, DigestCoversEveryHashedByte) {
  const std::string bytes = signed_image(std::string(300, 'S')).build();
  auto base = digest(bytes);
  ASSERT_TRUE(base.has_value()) << base.error();
  auto find = [&](std::string_view needle) { return bytes.find(needle); };
  struct Case {
    const char* what;
    std::size_t offset;
  };
  // The header is 32 bytes, with the CPU type at 4 and the flags at 24. __PAGEZERO is a 72-byte
  // command with no sections, so __TEXT starts at 32 + 72, with vmsize 32 bytes into the command.
  // __TEXT is 72 bytes plus one 80-byte section, so __LINKEDIT starts at 32 + 72 + 152, with
  // fileoff at +40.
  const Case cases[] = {
      {"header flags", 24},
      {"cpu type", 4},
      {"__TEXT vmsize", 32 + 72 + 32},
      {"__LINKEDIT fileoff", 32 + 72 + 72 + 80 + 40},
      {"a library path", find("libggml")},
      {"a run path", find("@loader_path")},
      {"first data byte", kData},
      {"a machine code byte", find("machine")},
      {"last non-zero data byte", find("\x01\x02\x03") + 2},
  };
  for (const auto& c : cases) {
    std::string changed = bytes;
    // Flipping one bit keeps the file structurally valid, so the digest must still succeed and
    // must differ.
    changed[c.offset] = static_cast<char>(changed[c.offset] ^ 0x40);
    auto d = digest(changed);
    ASSERT_TRUE(d.has_value()) << c.what << ": " << d.error();
    EXPECT_NE(*d, *base) << c.what;
  }
}

TEST_F(MachO, GoldenDigest) {
  // Computed independently from the layout: the tag, the header with ncmds 5 and sizeofcmds
  // 376, the commands without the signature's and with __LINKEDIT's sizes zeroed, then the
  // data from 0x400 to its last non-zero byte.
  auto d = digest(signed_image(std::string(300, 'S'), 16).build());
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(*d, "4fc9b11d14707f6a2a20e1bb1b3646b7591fc47e93dec81ef5713a49a5728133");
}

// Builds an LC_SEGMENT_64 body: everything after the 8-byte command header, the name at the start,
// and nsects least significant byte first at body offset 56, which is command offset 64. cmdsize
// must be at least 68 for these writes to fit. With 152, only one 80-byte section follows the
// 72-byte command, so a count of 2 overflows it.
std::string segment_with_sections(std::uint32_t cmdsize, std::uint32_t nsects) {
  std::string body(cmdsize - 8, '\0');
  std::copy_n("__TEXT", 6, body.begin());
  for (int i = 0; i < 4; ++i) body[56 + static_cast<size_t>(i)] = static_cast<char>(nsects >> (8 * i));
  return body;
}

TEST_F(MachO, DigestErrors) {
  auto with_data = [](MachOBuilder b) { return b.data(kData, "code").build(); };
  // One __TEXT command with one section at kData, 152 bytes of commands, which is why the area
  // cases below use 152.
  auto text = [] { return MachOBuilder().segment("__TEXT", 0x4000, 0, kData + 4, {kData}); };
  std::string stray = signed_image("SIG").build();
  // This offset falls in the zero gap between the end of the commands and the start of the data.
  stray[kData - 0x80] = 1;

  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // after "macho-content-hash: "
  };
  // Each expected message is matched in full after the prefix. The 4 extra bytes with ncmds 2
  // leave a second command shorter than its 8-byte header, and a section at offset 64 lies inside
  // the command area.
  const Case cases[] = {
      {"31 bytes", std::string(31, '\0'), "file too small to be a Mach-O"},
      {"fat", MachOBuilder::fat({{MachOBuilder::kArm64, signed_image("S").build()}}),
       "not a thin 64-bit little-endian Mach-O (fat/32-bit/other formats are not supported)"},
      {"big-endian", MachOBuilder(true).segment("__TEXT", 1, 0, 1, {kData}).data(kData, "x").build(),
       "not a thin 64-bit little-endian Mach-O (fat/32-bit/other formats are not supported)"},
      {"32-bit", with_data(text().magic(0xFEEDFACE)),
       "not a thin 64-bit little-endian Mach-O (fat/32-bit/other formats are not supported)"},
      {"commands past the end", MachOBuilder().dylib("x").sizeofcmds(100'000).build(),
       "load commands run past end of file"},
      {"command header cut short", with_data(text().sizeofcmds(152 + 4).ncmds(2)), "truncated load command header"},
      {"cmdsize below 8", with_data(text().command(0x2, "", 4)), "malformed load command size"},
      {"cmdsize not a multiple of 4", with_data(text().command(0x2, "ab", 10)), "malformed load command size"},
      {"cmdsize past the area", with_data(text().command(0x2, "abcd", 16)), "malformed load command size"},
      {"short segment", with_data(text().command(kLcSegment64, std::string(56, '\0'))), "malformed LC_SEGMENT_64"},
      {"sections beyond the segment", with_data(text().command(kLcSegment64, segment_with_sections(152, 2))),
       "malformed LC_SEGMENT_64 section count"},
      {"two signatures", signed_image("SIG").code_signature().build(), "more than one LC_CODE_SIGNATURE"},
      {"signature command of 24 bytes", with_data(text().command(kLcCodeSignature, std::string(16, '\0'))),
       "malformed LC_CODE_SIGNATURE"},
      {"no commands but an area", with_data(text().ncmds(0)), "load commands do not fill sizeofcmds"},
      {"area longer than the commands", with_data(text().sizeofcmds(152 + 8)), "load commands do not fill sizeofcmds"},
      {"no segment data", with_data(MachOBuilder().segment("__PAGEZERO", 1, 0, 0).dylib("x")), "no segment data found"},
      {"data inside the commands", with_data(MachOBuilder().segment("__TEXT", 1, 0, 1, {64})),
       "segment data overlaps the load commands"},
      {"bytes after the signature", signed_image("SIG").trailer("x").build(),
       "code signature is not the last thing in the file"},
      {"stray byte before the data", stray, "non-zero bytes between load commands and segment data"},
  };
  for (const auto& c : cases) {
    auto d = digest(c.bytes);
    ASSERT_FALSE(d.has_value()) << c.what;
    EXPECT_EQ(d.error(), "macho-content-hash: " + c.message) << c.what;
  }
}

TEST_F(MachO, DigestSignatureMustEndTheFile) {
  // dataoff before the data start, with dataoff + datasize still the file's length.
  std::string bytes = MachOBuilder()
                          .segment("__TEXT", 0x4000, 0, kData + 4, {kData})
                          .code_signature(std::pair{0x200u, static_cast<std::uint32_t>(kData + 4 - 0x200)})
                          .data(kData, "code")
                          .build();
  auto d = digest(bytes);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), "macho-content-hash: code signature is not the last thing in the file");
}

TEST_F(MachO, OnlyRegularFilesAreRead) {
  const std::string image = signed_image("SIG").build();
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool readable;
  };
  // Non-regular paths fail all three functions the same way, and the digest reports "not a regular
  // file". A symlink is followed to its target and read like a regular file.
  const Case cases[] = {
      // Opening a FIFO for reading once waited for a writer that never came.
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false},
      {"a socket", [](const fs::path& at) { testing::put_socket(at); }, false},
      {"a directory", [](const fs::path& at) { fs::create_directory(at); }, false},
      // Executables found on the search path are often links: those are followed.
      {"a link to an image",
       [&](const fs::path& at) {
         put_file(at.parent_path() / "real", image);
         fs::create_symlink("real", at);
       },
       true},
  };
  for (const auto& c : cases) {
    // A fresh directory per case, so each node is made at an unused path.
    TempDir dir;
    const fs::path at = dir / "llama-server";
    c.make(at);
    EXPECT_EQ(read_macho_info(at).has_value(), c.readable) << c.what;
    EXPECT_EQ(is_self_contained(at), c.readable ? SelfContained::Yes : SelfContained::CannotTell) << c.what;
    auto d = macho_content_sha256_hex(at);
    if (c.readable) {
      EXPECT_TRUE(d.has_value()) << c.what << ": " << d.error();
    } else {
      ASSERT_FALSE(d.has_value()) << c.what;
      EXPECT_EQ(d.error(), "macho-content-hash: cannot open " + at.string() + ": not a regular file") << c.what;
    }
  }
}

// ---- bounded memory ----------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
#define QUARN_ALLOCATION_HOOKS 1
#endif

// The largest single allocation `run` makes, from the sanitizer runtime's allocation hooks.
std::optional<std::size_t> largest_allocation(const std::function<void()>& run) {
#ifdef QUARN_ALLOCATION_HOOKS
  // The hooks are installed once per process by the static initializer. watching limits recording
  // to the span of run, and the free hook does nothing. If installed is zero, no measurement is
  // made and callers skip their size check.
  static std::atomic<bool> watching{false};
  static std::atomic<std::size_t> largest{0};
  static const int installed = __sanitizer_install_malloc_and_free_hooks(
      [](const volatile void*, std::size_t size) {
        if (!watching.load(std::memory_order_relaxed)) return;
        std::size_t seen = largest.load(std::memory_order_relaxed);
        // On failure, compare_exchange_weak reloads seen, so the loop ends once the stored maximum
        // is at least size, even when other threads allocate at the same time.
        while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
        }
      },
      [](const volatile void*) {});
  if (installed == 0) return std::nullopt;
  largest = 0;
  watching = true;
  run();
  watching = false;
  return largest.load();
#else
  run();
  return std::nullopt;
#endif
}

// 2 MiB bound for the largest allocation, well below both the forged 1 GiB area and the real 6 MiB
// one.
constexpr std::size_t kFewMiB = 2 * 1'048'576;

TEST_F(MachO, DigestOfAForgedCommandAreaStaysSmall) {
  // 1 GiB of declared load commands, really there (as a sparse file), with a broken first one:
  // refused after reading one window, not after taking the whole area into memory.
  const std::uint32_t forged = 1u << 30;
  // sizeofcmds declares 1 GiB. Resizing the file makes that area really present, so the failure
  // comes from the broken first command, not from a short read. Unlike read_macho_info's 4 MiB
  // cap, the digest must stream.
  const fs::path path = write(MachOBuilder().command(0x2, "", 4).sizeofcmds(forged).build());
  fs::resize_file(path, 32 + std::uint64_t{forged} + 4096);
  std::expected<std::string, std::string> d;
  auto largest = largest_allocation([&] { d = macho_content_sha256_hex(path); });
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), "macho-content-hash: malformed load command size");
  if (!largest) GTEST_SKIP() << "allocations are only seen in sanitizer builds";
  EXPECT_LE(*largest, kFewMiB);
}

TEST_F(MachO, DigestOfALargeCommandAreaIsStreamedWhole) {
  // A command area of 6 MiB: one long command that spans many read windows, with commands on
  // either side of it. No signature and no __LINKEDIT, so the digest is plainly the tag, the
  // header and commands as they stand, and the data from its start to its end.
  std::string filler(6 * 1'048'576, '\0');
  // Each value is i * 131 % 251 + 1, which lies from 1 to 251, so the filler holds no zero byte.
  for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>(i * 131 % 251 + 1);
  auto make = [&](std::uint32_t data_start) {
    return MachOBuilder()
        .segment("__TEXT", 0x4000, 0, data_start + 8, {data_start})
        .command(0x7A, filler)
        .dylib("@rpath/libggml.dylib")
        .data(data_start, "code\x01\x02\x03\x04");
  };
  const std::size_t commands_end = make(0).build().size() - 8;
  // Rounds the commands' end up to a multiple of 4096, e.g. an end of 6,291,700 gives 6,295,552.
  const std::uint32_t data_start = static_cast<std::uint32_t>((commands_end + 4095) / 4096 * 4096);
  const std::string bytes = make(data_start).build();

  // The expected input: the tag with its NUL terminator (23 bytes), the header and commands as
  // they stand, then everything from data_start. The zero gap between them is left out.
  std::string hashed = std::string("quarn-macho-content-v1\0", 23) + bytes.substr(0, commands_end) +
                       bytes.substr(data_start);
  unsigned char md[32];
  unsigned int md_len = 0;
  ASSERT_EQ(EVP_Digest(hashed.data(), hashed.size(), md, &md_len, EVP_sha256(), nullptr), 1);
  std::string expected;
  // Lowercase two-digit hex per byte, the same form as the digest under test.
  for (unsigned char b : md) expected += fmt::format("{:02x}", b);

  const fs::path path = write(bytes);
  std::expected<std::string, std::string> d;
  auto largest = largest_allocation([&] { d = macho_content_sha256_hex(path); });
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(*d, expected);
  if (!largest) GTEST_SKIP() << "allocations are only seen in sanitizer builds";
  EXPECT_LE(*largest, kFewMiB);
}

TEST_F(MachO, DigestIoErrors) {
  auto missing = macho_content_sha256_hex(dir_ / "missing");
  ASSERT_FALSE(missing.has_value());
  // The error text ends with the system's message for the failed open.
  EXPECT_EQ(missing.error(),
            "macho-content-hash: cannot open " + (dir_ / "missing").string() + ": No such file or directory");

  // An fd of -1 fails at the first step, the stat.
  auto stat = detail::macho_content_sha256_hex_fd(-1);
  EXPECT_EQ(stat.error(), "macho-content-hash: stat failed: Bad file descriptor");

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The _len variant is given a length and seeks, which a pipe cannot do.
  auto seek = detail::macho_content_sha256_hex_len(fds[0], 64);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(seek.error(), "macho-content-hash: seek failed: Illegal seek");

  UniqueFd directory(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory opens and seeks, but its read fails.
  EXPECT_EQ(detail::macho_content_sha256_hex_len(directory.get(), 64).error(),
            "macho-content-hash: read failed: Is a directory");

  // The file ends before the length its metadata gave.
  const std::string image = MachOBuilder().segment("__TEXT", 1, 0, 1, {kData}).data(kData, "code").build();
  UniqueFd shorter(::open(write(image).c_str(), O_RDONLY | O_CLOEXEC));
  // A length of 100,000 exceeds the real file, so filling the read buffer fails.
  EXPECT_EQ(detail::macho_content_sha256_hex_len(shorter.get(), 100'000).error(),
            "macho-content-hash: read failed: failed to fill whole buffer");
}

}  // namespace
}  // namespace quarn_binaries
