#pragma once
// The version record "version-info.json" published with every downloaded build.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_binaries_install::version_info {

// Eight lines, no final line feed: the version, variant, install time, "downloaded", the URL
// and the archive's size in bytes.
std::string render(std::string_view version, std::string_view variant, std::string_view installed_at,
                   std::string_view url, std::uint64_t size_bytes);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, rounded towards the past to the millisecond.
std::string iso8601_utc(std::chrono::system_clock::time_point when);

}  // namespace quarn_binaries_install::version_info
