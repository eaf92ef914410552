#pragma once
// gzip and raw DEFLATE compression for archive fixtures.

#include <string>
#include <string_view>

namespace quarn_test_support {

// One gzip member holding `data`.
std::string gzip(std::string_view data, int level = 6);
// Raw DEFLATE data (no wrapper), as zip entries hold it.
std::string raw_deflate(std::string_view data, int level = 6);
uint32_t crc32_of(std::string_view data);

}  // namespace quarn_test_support
