// The tar.gz reader: header forms, metadata records, the end-of-archive layout, the gzip
// member rules and the stream limits; plus archives made by the system's tar.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "binaries/archive/tar_reader.hpp"
#include "support/extract_sandbox.hpp"
#include "support/gzip.hpp"
#include "support/tar_writer.hpp"

namespace {

using quarn_binaries::Limits;
using quarn_binaries::archive::tarread::Meta;
using quarn_binaries::archive::tarread::parse_octal;
using quarn_binaries::archive::tarread::parse_pax;
using quarn_test_support::ExtractSandbox;
using quarn_test_support::gzip;
using quarn_test_support::pax_record;
using quarn_test_support::TarHeader;
using quarn_test_support::TarWriter;

// Sizes for the trailing-padding limit and the zero bombs below.
constexpr uint64_t kMiB = 1024 * 1024;

// Extraction looks for an entry named llama-server, so starting each archive with one keeps the
// case focused on the rule it tests.
TarWriter with_exe() { return std::move(TarWriter().file("llama-server", "EXE")); }

// Sets only name, typeflag and size. '0' marks a regular file, and the zero default size suits
// directories and special entries.
TarHeader header(std::string name, char flag = '0', uint64_t size = 0) {
  TarHeader h;
  h.name = std::move(name);
  h.typeflag = flag;
  h.size = size;
  return h;
}

// Octal fields may carry leading or trailing spaces and NULs, and an all-NUL or all-space field
// reads as 0. A leading 1 followed by 21 sevens is exactly UINT64_MAX, while a leading 2
// overflows. A first byte with its high bit set marks base-256, which this parser refuses.
TEST(TarFields, ParseOctal) {
  struct Case {
    std::string field;
    uint64_t value;
    std::string reason;
  } cases[] = {
      {"00000000017\0", 15, ""},
      {"  17 \0\0", 15, ""},
      {std::string(12, '\0'), 0, ""},
      {"            ", 0, ""},
      {"1777777777777777777777", UINT64_MAX, ""},
      {"2000000000000000000000", 0, "octal field overflows u64"},
      {"0000000001 8", 0, "non-octal character in numeric field"},
      {"12x", 0, "non-octal character in numeric field"},
      {"\x80\0\0\0\0\0\0\0\0\0\x01\x00", 0, "base-256 numeric field"},
  };
  for (const auto& c : cases) {
    auto got = parse_octal(c.field);
    // An empty reason means the parse must succeed with that value; otherwise the exact error text
    // must match.
    if (c.reason.empty()) {
      ASSERT_TRUE(got) << c.field << ": " << got.error();
      EXPECT_EQ(*got, c.value) << c.field;
    } else {
      ASSERT_FALSE(got) << c.field;
      EXPECT_EQ(got.error(), c.reason) << c.field;
    }
  }
}

TEST(TarFields, ParsePax) {
  // Each record is "<length> key=value\n", and the length counts the whole record including its
  // own digits. The allowed range runs from 4 up to the bytes left, so "99 a=b\n" reports 4..=7. A
  // global header may not set path, size must be decimal and fit in 64 bits, and sparse keys are
  // refused.
  struct Case {
    std::string data;
    bool global;
    std::string reason;
  } cases[] = {
      {pax_record("path", "a/b") + pax_record("mtime", "1.5") + pax_record("size", "42"), false, ""},
      {pax_record("comment", "anything"), true, ""},
      {"", false, ""},
      {"12path=x\n", false, "record without a length field"},
      {"1a path=x\n", false, "malformed record length"},
      {"00000000000000000009 a=b\n", false, "malformed record length"},
      {"3 a\n", false, "record length 3 is outside 4..=4"},
      {"99 a=b\n", false, "record length 99 is outside 4..=7"},
      {"7 a=bc!", false, "record is not terminated by a newline"},
      {"6 abc\n", false, "record without '='"},
      {"7 \xFF" "a=b\n", false, "key is not valid UTF-8"},
      {"7 a=\xFF" "b\n", false, "value is not valid UTF-8"},
      {"5 =b\n", false, "empty key or NUL byte in a record"},
      {std::string("7 a=\0b\n", 7), false, "empty key or NUL byte in a record"},
      {pax_record("path", "x"), true, "global header carries \"path\""},
      {pax_record("size", "1x"), false, "size is not a decimal number"},
      {pax_record("size", ""), false, "size is not a decimal number"},
      {pax_record("size", "18446744073709551616"), false, "size overflows u64"},
      {pax_record("GNU.sparse.map", "0,1"), false, "sparse file record \"GNU.sparse.map\""},
      {pax_record("SCHILY.realsize", "9"), false, "sparse file record \"SCHILY.realsize\""},
  };
  for (const auto& c : cases) {
    Meta meta;
    auto got = parse_pax(c.data, c.global, meta);
    if (c.reason.empty()) {
      EXPECT_TRUE(got) << c.data << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.data;
      EXPECT_EQ(got.error(), c.reason) << c.data;
    }
  }
  Meta meta;
  // A later record for the same key overrides an earlier one, and size is parsed into the Meta.
  ASSERT_TRUE(parse_pax(pax_record("path", "a") + pax_record("path", "b") + pax_record("size", "7"), false, meta));
  EXPECT_EQ(meta.path, "b");
  EXPECT_EQ(meta.size, 7u);
}

// One row of the stream table. It holds a label for failure output, the gzip file bytes, and the
// rejection text expected after "archive rejected: ". It may also hold limits that replace the
// defaults.
struct StreamCase {
  const char* what;
  std::string archive;  // the whole file, compressed already
  std::string message;  // empty: accepted
  std::optional<Limits> limits = std::nullopt;
};

// Puts raw bytes after the tar data but inside the gzip stream, to test what may follow the
// end-of-archive marker.
std::string with_tail(std::string tar, std::string_view tail) { return gzip(tar.append(tail)); }

std::vector<StreamCase> stream_cases() {
  // Each of these starts from for_compressed_len(0) and lowers one field, so a tiny archive
  // reaches just that limit.
  Limits small = Limits::for_compressed_len(0);
  small.max_file = 10;
  Limits total = Limits::for_compressed_len(0);
  total.max_total = 100000;

  std::string big(1000, 'd');
  // The first entry's header and 3-byte data take two 512-byte blocks, and the next header is the
  // third block. Cutting 100 bytes into the 1000-byte data makes the stream end inside entry data.
  std::string cut = with_exe().file("libz.dylib", big).bytes().substr(0, 1536 + 100);
  // Two complete gzip members back to back; only a single member is accepted.
  std::string two_members = gzip(with_exe().end().bytes()) + gzip(std::string(1024, '\0'));
  std::string bad_crc = gzip(with_exe().end().bytes());
  // The gzip trailer is an 8-byte CRC-32 followed by a length. Flipping a bit in the CRC's first
  // byte leaves the data intact but fails the check.
  bad_crc[bad_crc.size() - 8] ^= 0x01;

  TarHeader base256 = header("llama-server", '0', 3);
  // A size field starting with a high-bit byte is base-256. It is refused unless a pax size record
  // overrides it.
  base256.size_field = std::string("\x80\0\0\0\0\0\0\0\0\0\0\x03", 12);
  TarHeader bad_sum = header("llama-server", '0', 3);
  bad_sum.checksum_field = std::string("0000000\0", 8);
  TarHeader odd_sum = header("llama-server", '0', 3);
  odd_sum.checksum_field = std::string("12345x7\0", 8);
  TarHeader signed_sum = header("d\xC3\xA9j\xC3\xA0.txt", '0', 1);
  // The non-ASCII name makes signed and unsigned byte sums differ, and a checksum computed with
  // signed bytes is expected to pass.
  signed_sum.signed_checksum = true;
  TarHeader prefixed = header("llama-server", '0', 3);
  // The entry path is split between the ustar prefix field and the name field.
  prefixed.prefix = "pkg/bin";
  TarHeader gnu = header("llama-server", '0', 3);
  // GNU magic and headers with no magic at all are both expected to pass.
  gnu.magic = TarHeader::Magic::Gnu;
  TarHeader old = header("llama-server", '0', 3);
  old.magic = TarHeader::Magic::None;

  TarWriter many = with_exe();
  // Each round adds a pax header and an empty file, two headers per round. With the first file and
  // last, that makes 1 + 1998 + 1 = 2000.
  for (int i = 1; i < 1000; ++i) many.pax({{"comment", "c"}}).file("f" + std::to_string(i), "");
  many.file("last", "");  // 2000 headers, metadata headers included
  TarWriter too_many = many;
  // One header past the 2000 limit.
  too_many.file("one-more", "");

  // long_dir is 94 characters and long_link 119, so the full paths exceed the 100-byte name field.
  // They are carried by GNU L (long name) and K (long link) records.
  std::string long_dir = std::string(90, 'd') + "/bin";
  std::string long_link = "lib" + std::string(110, 'a') + ".dylib";

  // Rejections carry an R8 or R10 tag or a component prefix. Up to 1 MiB of zeros after the end
  // marker is accepted, while one more 512-byte block is refused, and any non-zero byte there is
  // refused.
  return {
      {"plain", gzip(with_exe().end().bytes()), ""},
      {"lone zero block", gzip(with_exe().end(1).bytes()),
       "R10 the end-of-archive marker is a lone zero block (two are required)"},
      {"zero block then data", gzip(with_exe().end(1).raw(std::string(511, '\0') + "x").bytes()),
       "R10 the end-of-archive marker is a lone zero block (two are required)"},
      {"no end marker", gzip(with_exe().bytes()), "R10 truncated: the archive ends without the end-of-archive marker"},
      {"cut in data", gzip(cut), "R10 truncated: the archive ends inside entry data"},
      {"partial header", gzip(with_exe().raw(std::string(100, 'x')).bytes()), "R10 truncated: partial header block"},
      {"1 MiB of trailing zeros", with_tail(with_exe().end().bytes(), std::string(kMiB, '\0')), ""},
      {"one more zero block", with_tail(with_exe().end().bytes(), std::string(kMiB + 512, '\0')),
       "R10 more than 1048576 bytes of padding after the end-of-archive marker"},
      {"trailing non-zero", with_tail(with_exe().end().bytes(), std::string(600, '\0') + "x"),
       "R10 non-zero data after the end-of-archive marker"},
      {"two gzip members", two_members, "R10 bytes follow the gzip stream (concatenated members or trailing data)"},
      {"garbage after gzip", gzip(with_exe().end().bytes()) + "xyz",
       "R10 bytes follow the gzip stream (concatenated members or trailing data)"},
      {"gzip cut", gzip(with_exe().end().bytes()).substr(0, 30), "R10 gzip stream: unexpected end of file"},
      {"gzip bad crc", bad_crc, "R10 gzip stream: incorrect data check"},
      {"not gzip", with_exe().end().bytes(), "R10 gzip stream: incorrect header check"},
      {"empty file", "", "R10 gzip stream: unexpected end of file"},
      {"bad checksum", gzip(TarWriter().entry(bad_sum, "EXE").end().bytes()), "tar header: bad header checksum"},
      {"checksum field", gzip(TarWriter().entry(odd_sum, "EXE").end().bytes()),
       "tar header: checksum: non-octal character in numeric field"},
      {"signed checksum", gzip(with_exe().entry(signed_sum, "x").end().bytes()), ""},
      {"name junk", gzip(TarWriter().entry(header(std::string("llama-server\0x", 14), '0', 3), "EXE").end().bytes()),
       "tar header: name field: non-NUL bytes after the terminating NUL"},
      {"base-256 size", gzip(TarWriter().entry(base256, "EXE").end().bytes()), "tar header: size: base-256 numeric field"},
      {"pax size over base-256", gzip(TarWriter().pax({{"size", "3"}}).entry(base256, "EXE").end().bytes()), ""},
      {"ustar prefix", gzip(TarWriter().entry(prefixed, "EXE").end().bytes()), ""},
      {"gnu magic", gzip(TarWriter().entry(gnu, "EXE").end().bytes()), ""},
      {"old header", gzip(TarWriter().entry(old, "EXE").end().bytes()), ""},
      {"char device", gzip(with_exe().entry(header("dev", '3')).end().bytes()),
       "tar: unsupported typeflag '3' (sparse, device, FIFO, multi-volume and unknown entries are rejected)"},
      {"gnu sparse", gzip(with_exe().entry(header("sparse", 'S')).end().bytes()),
       "tar: unsupported typeflag 'S' (sparse, device, FIFO, multi-volume and unknown entries are rejected)"},
      {"directory with data", gzip(with_exe().entry(header("d/", '5', 4), "data").end().bytes()),
       "tar: directory or link entry \"d/\" has a non-zero size"},
      {"file named like a directory", gzip(with_exe().file("f/", "x").end().bytes()),
       "tar: file entry \"f/\" has a name ending in '/'"},
      {"max_file", gzip(with_exe().file("big", std::string(11, 'b')).end().bytes()),
       "R8 max_file: entry size 11 exceeds 10", small},
      {"2000 headers", gzip(many.end().bytes()), ""},
      {"2001 headers", gzip(too_many.end().bytes()), "R8 entries: more than 2000 tar headers"},
      {"metadata over 64 KiB",
       gzip(with_exe()
                .pax({{"comment", std::string(40000, 'c')}})
                .pax({{"comment", std::string(40000, 'c')}})
                .file("x", "")
                .end()
                .bytes()),
       "R8 metadata: pax/GNU data of one entry exceeds 65536 bytes"},
      {"metadata then end", gzip(with_exe().pax({{"comment", "c"}}).end().bytes()),
       "tar: pax/GNU metadata header with no entry after it"},
      {"bad pax", gzip(with_exe().meta('x', "6 abc\n").file("x", "").end().bytes()), "pax: record without '='"},
      {"global path", gzip(TarWriter().pax({{"path", "x"}}, true).file("llama-server", "E").end().bytes()),
       "pax global: global header carries \"path\""},
      {"global is dropped",
       gzip(TarWriter().pax({{"comment", "x"}}, true).file("llama-server", "E").end().bytes()), ""},
      {"gnu long name junk", gzip(with_exe().meta('L', std::string("x\0y", 3)).file("x", "").end().bytes()),
       "tar: GNU long name: non-NUL bytes after the terminating NUL"},
      {"gnu long names",
       gzip(TarWriter()
                .meta('L', long_dir + "/llama-server")
                .file("truncated", "EXE")
                .meta('L', long_dir + "/" + long_link)
                .file("truncated-too", "LIB")
                .meta('L', long_dir + "/libq.dylib")
                .meta('K', long_link)
                .symlink("truncated-link", "x")
                .end()
                .bytes()),
       ""},
      {"max_total", gzip(with_exe().file("big", std::string(200000, 'b')).end().bytes()),
       "R8 max_total: more than 100000 bytes of decompressed data", total},
  };
}

TEST(TarStream, RulesOfTheStream) {
  for (const auto& c : stream_cases()) {
    ExtractSandbox box;
    // Every row extracts with llama-server as the target, using the row's limits when it has them.
    auto got = box.extract(false, c.archive, "llama-server", c.limits);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message(), "archive rejected: " + c.message) << c.what;
      // A rejected archive must leave nothing in staging, even when earlier entries were already
      // read.
      EXPECT_TRUE(box.staged().empty()) << c.what;
    }
    // Checked for both outcomes, not only for rejections.
    EXPECT_TRUE(box.stray().empty()) << c.what;
  }
}

// A pax path applies only to the entry right after it. The first file lands as pkg/llama-server
// despite its header name, and the next keeps its own name.
TEST(TarStream, MetadataAppliesToTheNextEntryOnly) {
  ExtractSandbox box;
  auto got = box.extract(false, gzip(TarWriter()
                                         .pax({{"path", "pkg/llama-server"}})
                                         .file("ignored-name", "EXE")
                                         .file("pkg/libz.dylib", "Z")
                                         .end()
                                         .bytes()));
  ASSERT_TRUE(got) << got.error().message();
  // payload_dir is the directory that holds the target, here taken from the pax path.
  EXPECT_EQ(got->payload_dir, "pkg");
  // Files are staged by base name from payload_dir only.
  EXPECT_EQ(box.staged(), (std::vector<std::string>{"libz.dylib", "llama-server"}));
}

TEST(TarStream, LongNamesReachTheirEntries) {
  ExtractSandbox box;
  auto cases = stream_cases();
  // Reuses the archive built for the gnu long names row.
  auto it = std::find_if(cases.begin(), cases.end(), [](const auto& c) { return std::string(c.what) == "gnu long names"; });
  auto got = box.extract(false, it->archive);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->payload_dir, std::string(90, 'd') + "/bin");
  std::string long_link = "lib" + std::string(110, 'a') + ".dylib";
  EXPECT_EQ(ExtractSandbox::get(box.staging() / long_link), "LIB");
  // libq.dylib is the symlink named by the L record. Reading it yields LIB, so the K record
  // replaced the header's link target "x".
  EXPECT_EQ(ExtractSandbox::get(box.staging() / "libq.dylib"), "LIB");
}

TEST(TarStream, BombsStopAtTheLimits) {
  // A stream of zeros compresses about a thousandfold, far past the allowed ratio.
  Limits ratio = Limits::for_compressed_len(0);
  // The ratio check only engages once decompressed bytes pass ratio_floor; 256 KiB lets it trip
  // well before the 4 MiB of zeros ends.
  ratio.ratio_floor = 256 * 1024;
  ExtractSandbox box;
  const std::string bomb = gzip(with_exe().file("zeros", std::string(4 * kMiB, '\0')).end().bytes(), 9);
  auto got = box.extract(false, bomb, "llama-server", ratio);
  ASSERT_FALSE(got);
  const std::string msg = got.error().message();
  // The message gives decompressed and compressed byte counts, then the 50:1 limit.
  EXPECT_TRUE(msg.starts_with("archive rejected: R8 ratio: ") && msg.ends_with(" compressed exceeds 50:1")) << msg;
  // The figures are what the decoder has used, not what was read ahead: the whole small file
  // is read at once, yet the bound trips long before the gzip trailer is consumed.
  unsigned long long decompressed = 0, compressed = 0;
  // Pulls both counts out of the message, so they can be checked against the limits.
  ASSERT_EQ(std::sscanf(msg.c_str(), "archive rejected: R8 ratio: %llu decompressed bytes from %llu compressed",
                        &decompressed, &compressed),
            2)
      << msg;
  EXPECT_GT(decompressed, ratio.ratio_floor);
  EXPECT_LT(compressed * 50, decompressed);
  // Fewer compressed bytes were counted than the file minus its 8-byte trailer, so the limit
  // tripped before the decoder reached the trailer.
  EXPECT_LT(compressed, bomb.size() - 8) << msg;

  // With the real limits: a small archive of zeros trips the ratio once past 64 MiB.
  ExtractSandbox real;
  got = real.extract(false, gzip(with_exe().file("zeros", std::string(65 * kMiB, '\0')).end().bytes(), 9));
  ASSERT_FALSE(got);
  // Only the prefix is compared, since the exact counts depend on the compressor.
  EXPECT_TRUE(got.error().message().starts_with("archive rejected: R8 ratio: ")) << got.error().message();
}

// ---- archives made by the system's tar ----

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

TEST(TarStream, SystemTarArchivesPass) {
  // The case builds real archives with tar, so it is skipped where that tool is absent.
  if (!have("tar")) GTEST_SKIP() << "the system's tar is not installed";
  for (const char* format : {"gnu", "posix", "ustar"}) {
    ExtractSandbox box;
    auto src = box.root() / "src";
    const std::string dir = std::string("release-") + std::string(60, 'v') + "/bin";
    std::filesystem::create_directories(src / dir / "sub");
    ExtractSandbox::put(src / dir / "llama-server", "#!/bin/sh\n");
    ExtractSandbox::put(src / dir / "libggml.dylib", std::string(70000, 'g'));
    // A file in a subdirectory and a non-library file must both stay out of staging, per the
    // expected list below.
    ExtractSandbox::put(src / dir / "sub" / "ignored.dylib", "x");
    ExtractSandbox::put(src / dir / "README.md", "readme");
    // A relative symlink. Its staged copy is expected to read back the library's full contents.
    std::filesystem::create_symlink("libggml.dylib", src / dir / "libggml.1.dylib");
    std::string cmd = "cd '" + src.string() + "' && tar --format=" + format + " -czf ../archive release-*";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Removing the sources means anything staged can only have come from the archive.
    std::filesystem::remove_all(src);
    // Calls extract_archive directly, with limits scaled to the archive's real size and a fresh
    // CancelFlag.
    auto got = quarn_binaries::extract_archive(false, box.archive(), box.staging(), "llama-server",
                                               Limits::for_compressed_len(std::filesystem::file_size(box.archive())),
                                               quarn_binaries::CancelFlag());
    ASSERT_TRUE(got) << format << ": " << got.error().message();
    EXPECT_EQ(got->payload_dir, dir) << format;
    // The same three names must come out for the gnu, posix and ustar formats alike.
    EXPECT_EQ(box.staged(), (std::vector<std::string>{"libggml.1.dylib", "libggml.dylib", "llama-server"})) << format;
    EXPECT_EQ(ExtractSandbox::get(box.staging() / "libggml.1.dylib"), std::string(70000, 'g')) << format;
  }
}

}  // namespace
