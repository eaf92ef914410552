// The zip reader: the central directory and Zip64, entry classification, encryption and
// methods, the size and CRC-32 checks and the stream limits; plus an archive made by the
// system's zip.
#include <cstdlib>

#include <gtest/gtest.h>

#include "binaries/archive/zip_reader.hpp"
#include "support/extract_sandbox.hpp"
#include "support/zip_writer.hpp"

namespace {

using quarn_binaries::Limits;
using quarn_binaries::archive::zipread::is_contained;
using quarn_test_support::ExtractSandbox;
using quarn_test_support::ZipEntrySpec;
using quarn_test_support::ZipWriter;

// Mebibyte multiplier: 5 * 1024 * kMiB below is 5368709120, the 5 GiB the max_file case declares.
constexpr uint64_t kMiB = 1024 * 1024;

// Every case archive starts from this builder, so the executable the extraction asks for is entry
// 0 and added entries count from 1, which is why most expected messages name "zip entry 1".
ZipWriter with_exe() { return std::move(ZipWriter().file("llama-server", "EXE")); }

// The method defaults to 8 (deflate). 0 stores the data uncompressed, and 12 is a method number
// the reader refuses.
ZipEntrySpec spec(std::string_view name, std::string_view data, uint16_t method = 8) {
  return ZipEntrySpec::of(name, data, method);
}
// Sets the Unix mode bits of the entry, so a test can give a name a file type that disagrees with
// it: 0100644 regular, 0120777 symlink, 0010644 FIFO, 0020644 character device.
ZipEntrySpec with_mode(ZipEntrySpec s, uint32_t mode) {
  s.unix_mode = mode;
  return s;
}

// One table row: a label for failure output, the archive bytes, the expected rejection text
// without its "archive rejected: " prefix, and limits that replace the sandbox default when set.
struct Case {
  const char* what;
  std::string archive;
  std::string message;  // empty: accepted
  std::optional<Limits> limits = std::nullopt;
};

std::vector<Case> cases() {
  ZipWriter many = with_exe();
  // with_exe already holds one entry, so i from 1 to 1999 adds 1999 directories for 2000 in all;
  // too_many adds one more for 2001.
  for (int i = 1; i < 2000; ++i) many.dir("d" + std::to_string(i) + "/");
  ZipWriter too_many = many;
  too_many.dir("one-more/");

  auto bad_crc = spec("libx.dylib", "DATA");
  // The declared CRC does not match "DATA". The same entry renamed to README is expected to pass,
  // as only a kept file's data is checked.
  bad_crc.crc = 0x12345678;
  auto bad_crc_unkept = bad_crc;
  bad_crc_unkept.name = "README";
  auto longer = spec("libx.dylib", "DATA!");
  // Four declared bytes against five of data must be reported for both deflated and stored data;
  // shorter declares 4 over 3 bytes.
  longer.declared_size = 4;
  auto longer_stored = longer;
  longer_stored.method = 0;
  auto shorter = spec("libx.dylib", "DAT");
  shorter.declared_size = 4;
  auto huge = spec("bin/huge", "x", 0);
  // Only the declared size is large and the entry holds one byte, so the rejection comes from the
  // header. Zip64 lets a size above 32 bits be recorded.
  huge.declared_size = 5 * 1024 * kMiB;
  huge.zip64 = true;
  auto encrypted = spec("README", "secret", 0);
  // General-purpose flag bit 0 marks a zip entry as encrypted.
  encrypted.flags = 1;
  auto bzip2 = spec("README", "x", 12);
  auto z64 = spec("libz.dylib", "ZIP64 DATA");
  z64.zip64 = true;
  auto exe64 = spec("llama-server", "EXE");
  exe64.zip64 = true;

  // total and declared are the same limits: the sum of sizes is capped at 100000, which the
  // 200000-byte file of the last case but one exceeds.
  Limits total = Limits::for_compressed_len(0);
  total.max_total = 100000;
  Limits declared = total;

  // Only an end record: it fails as having no usable binary rather than as a malformed archive.
  std::string eocd_only = ZipWriter().bytes();
  // One entry, but the end record claims everything before it as the central directory.
  std::string vast_cd = ZipWriter().file("llama-server", std::string(300000, 'x'), 0).bytes();
  // An end record without a comment is 22 bytes. Its central-directory size field at offset 12
  // becomes eocd_pos, all bytes before it, and the offset field at 16 becomes 0. One entry's
  // directory would then have to span its own local header and 300000 bytes of data.
  const uint64_t eocd_pos = vast_cd.size() - 22;
  for (int i = 0; i < 4; ++i) {
    vast_cd[eocd_pos + 12 + i] = static_cast<char>((eocd_pos >> (8 * i)) & 0xFF);
    vast_cd[eocd_pos + 16 + i] = 0;
  }
  std::string damaged = with_exe().bytes();
  // Changing the first byte breaks the local header signature of entry 0, while the central
  // directory still points at it.
  damaged[0] = 'Q';

  return {
      {"plain", with_exe().file("libx.dylib", "LIB", 0).bytes(), ""},
      {"2000 entries", many.bytes(), ""},
      {"2001 entries", too_many.bytes(), "R8 entry count: 2001 entries, over 2000"},
      {"5 GiB declared", with_exe().add(huge).bytes(),
       "R8 max_file: entry \"bin/huge\" declares 5368709120 bytes, over 4294967296"},
      {"wrong CRC of a kept file", with_exe().add(bad_crc).bytes(), "R10 zip entry 1: CRC32 mismatch"},
      {"wrong CRC of an ignored file", with_exe().add(bad_crc_unkept).bytes(), ""},
      {"one byte longer", with_exe().add(longer).bytes(),
       "R10 zip entry 1: data is longer than the 4 bytes it declares"},
      {"one byte longer, stored", with_exe().add(longer_stored).bytes(),
       "R10 zip entry 1: data is longer than the 4 bytes it declares"},
      {"one byte shorter", with_exe().add(shorter).bytes(), "R10 zip entry 1: data is 3 bytes but it declares 4"},
      {"regular mode on a directory name", with_exe().add(with_mode(spec("d/", "", 0), 0100644)).bytes(),
       "zip entry \"d/\": regular-file mode on a name ending in '/'"},
      {"directory by its name", with_exe().add(spec("d/", "", 0)).add(with_mode(spec("e/", "", 0), 0644)).bytes(), ""},
      {"directory with data", with_exe().add(spec("d/", "x", 0)).bytes(),
       "zip entry \"d/\": directory with a non-zero size"},
      {"symlink with a slash", with_exe().add(with_mode(spec("l/", "x", 0), 0120777)).bytes(),
       "zip entry \"l/\": symlink with a trailing '/'"},
      {"fifo", with_exe().add(with_mode(spec("pipe", "", 0), 0010644)).bytes(),
       "zip entry \"pipe\": unsupported file type 10000 (devices, FIFOs and sockets are rejected)"},
      {"char device", with_exe().add(with_mode(spec("tty", "", 0), 0020644)).bytes(),
       "zip entry \"tty\": unsupported file type 20000 (devices, FIFOs and sockets are rejected)"},
      {"long symlink target", with_exe().file("liby.dylib", "Y").symlink("libx.dylib", std::string(4097, 'y')).bytes(),
       "R3 link: zip symlink target of entry 2 is 4097 bytes, over 4096"},
      {"symlink target with NUL", with_exe().symlink("libx.dylib", std::string("liby\0.dylib", 11)).bytes(),
       "R3 link: zip symlink target of entry 1 is not valid UTF-8 without NUL"},
      {"encrypted", with_exe().add(encrypted).bytes(), "zip entry 1: entry is encrypted"},
      {"unknown method", with_exe().add(bzip2).bytes(),
       "zip entry 1: unsupported zip archive: compression method 12 is not supported"},
      {"zip64 entries", ZipWriter().add(exe64).add(z64).bytes(true), ""},
      {"not a zip", "just some text that is long enough",
       "zip central directory: invalid zip archive: could not find the end of central directory record"},
      {"no entries", eocd_only, "archive has no usable binary"},
      {"central directory larger than its entries", vast_cd,
       "zip central directory: invalid zip archive: the central directory is larger than its entries can fill"},
      {"damaged local header", damaged, "zip entry 0: invalid zip archive: invalid local file header"},
      {"decompressed total", with_exe().file("libx.dylib", std::string(200000, 'x')).bytes(),
       "R8 max_total: declared sizes add up to more than 100000 bytes", declared},
      {"root name", with_exe().add(spec("/", "", 0)).bytes(), "R2 path \"/\": absolute path"},
  };
}

// Accepted cases must extract. The no-binary case is matched by prefix alone, as it lacks the
// "archive rejected: " prefix. Every other rejection must match exactly and leave nothing staged,
// and no case may leave stray files.
TEST(ZipReader, RulesOfTheFormat) {
  for (const auto& c : cases()) {
    ExtractSandbox box;
    auto got = box.extract(true, c.archive, "llama-server", c.limits);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().message();
    } else if (c.message == "archive has no usable binary") {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().message().starts_with(c.message)) << c.what << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message(), "archive rejected: " + c.message) << c.what;
      EXPECT_TRUE(box.staged().empty()) << c.what;
    }
    EXPECT_TRUE(box.stray().empty()) << c.what;
  }
}

// Both entries carry Zip64 fields and the archive is written with bytes(true). The stored library
// must come out byte for byte.
TEST(ZipReader, Zip64EntriesAreRead) {
  ExtractSandbox box;
  auto exe = spec("llama-server", "EXE");
  exe.zip64 = true;
  auto lib = spec("libz.dylib", "ZIP64 DATA", 0);
  lib.zip64 = true;
  auto got = box.extract(true, ZipWriter().add(exe).add(lib).bytes(true));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ExtractSandbox::get(box.staging() / "libz.dylib"), "ZIP64 DATA");
}

// ratio_floor is lowered to 256 KiB, far under the 4 MiB of zeros, which deflate well past the
// 50:1 bound, so extraction must stop with the ratio rejection.
TEST(ZipReader, RatioIsCheckedOnEveryBlock) {
  Limits limits = Limits::for_compressed_len(0);
  limits.ratio_floor = 256 * 1024;
  ExtractSandbox box;
  auto got = box.extract(true, with_exe().file("libzero.dylib", std::string(4 * kMiB, '\0')).bytes(), "llama-server",
                         limits);
  ASSERT_FALSE(got);
  const std::string msg = got.error().message();
  EXPECT_TRUE(msg.starts_with("archive rejected: R8 ratio: ") && msg.ends_with(" compressed exceeds 50:1")) << msg;
}

TEST(ZipReader, Containment) {
  // A .. that stays inside passes. One that climbs above the root fails, as do an absolute or
  // backslash-rooted path and a drive-letter prefix, while a colon later in a name (ab:c) passes.
  // Backslashes count as separators too.
  for (const char* ok : {"a", "a/b", "a/../b", "./a", "a/", "ab:c"}) EXPECT_TRUE(is_contained(ok)) << ok;
  for (const char* bad : {"../a", "a/../../b", "/a", "\\a", "C:a", "a\\..\\..\\b"}) {
    EXPECT_FALSE(is_contained(bad)) << bad;
  }
}

TEST(ZipReader, SystemZipArchivePasses) {
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "the system's zip is not installed";
  ExtractSandbox box;
  auto src = box.root() / "src";
  std::filesystem::create_directories(src / "build" / "bin" / "sub");
  ExtractSandbox::put(src / "build" / "bin" / "llama-server", "#!/bin/sh\n");
  ExtractSandbox::put(src / "build" / "bin" / "libggml.dylib", std::string(70000, 'g'));
  ExtractSandbox::put(src / "build" / "bin" / "empty.metal", "");
  ExtractSandbox::put(src / "build" / "bin" / "sub" / "ignored.dylib", "x");
  std::filesystem::create_symlink("libggml.dylib", src / "build" / "bin" / "libggml.1.dylib");
  // -r recurses and -y stores symlinks as links, so libggml.1.dylib goes in as a link to
  // libggml.dylib.
  std::string cmd = "cd '" + src.string() + "' && zip -q -r -y ../archive.zip build";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // The source tree is gone before extraction, so staged content can come only from the archive.
  std::filesystem::remove_all(src);
  std::filesystem::rename(box.root() / "archive.zip", box.archive());
  auto got = quarn_binaries::extract_archive(true, box.archive(), box.staging(), "llama-server",
                                             Limits::for_compressed_len(std::filesystem::file_size(box.archive())),
                                             quarn_binaries::CancelFlag());
  ASSERT_TRUE(got) << got.error().message();
  // build/bin holds the executable and becomes the payload directory. The file in sub/ below it is
  // not staged, the empty file is, and the link is staged holding its target's 70000 bytes.
  EXPECT_EQ(got->payload_dir, "build/bin");
  EXPECT_EQ(box.staged(),
            (std::vector<std::string>{"empty.metal", "libggml.1.dylib", "libggml.dylib", "llama-server"}));
  EXPECT_EQ(ExtractSandbox::get(box.staging() / "libggml.1.dylib"), std::string(70000, 'g'));
}

}  // namespace
