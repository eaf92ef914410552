/*
 * Compresses test fixtures with zlib in one deflate call, letting the window bits choose the
 * wrapper: 16 + MAX_WBITS gives a gzip member, -MAX_WBITS gives bare DEFLATE. crc32_of gives the
 * CRC-32 that zip entries record.
 */
#include "support/gzip.hpp"

#include <stdexcept>
#include <zlib.h>

namespace quarn_test_support {

namespace {

std::string deflate_with(std::string_view data, int level, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  // The buffer is deflateBound plus slack so a single Z_FINISH call can finish. A return other
  // than Z_STREAM_END therefore throws.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int ret = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (ret != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

}  // namespace

std::string gzip(std::string_view data, int level) { return deflate_with(data, level, 16 + MAX_WBITS); }

std::string raw_deflate(std::string_view data, int level) { return deflate_with(data, level, -MAX_WBITS); }

uint32_t crc32_of(std::string_view data) {
  return static_cast<uint32_t>(
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace quarn_test_support
