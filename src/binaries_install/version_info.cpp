/*
 * Builds the version record's text and its UTC timestamp with integer arithmetic, without
 * time-zone libraries; render drops each string in as a JSON literal.
 */
#include "binaries_install/version_info.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quarn_binaries_install::version_info {

namespace {

std::string json_string(std::string_view s) {
  // Invalid UTF-8 is written replaced rather than refused: the record is informational.
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Rounds towards minus infinity, which C++ / does not: floor_div(-1, 86,400,000) is -1, while -1 /
// 86,400,000 is 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string render(std::string_view version, std::string_view variant, std::string_view installed_at,
                   std::string_view url, std::uint64_t size_bytes) {
  return fmt::format(
      "{{\n  \"version\": {},\n  \"variant\": {},\n  \"installedAt\": {},\n  \"source\": \"downloaded\",\n"
      "  \"url\": {},\n  \"size_bytes\": {}\n}}",
      json_string(version), json_string(variant), json_string(installed_at), json_string(url), size_bytes);
}

std::string iso8601_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Milliseconds since the epoch, towards the past; system_clock's range fits in 64 bits.
  std::int64_t ms = floor<milliseconds>(when.time_since_epoch()).count();
  // Flooring keeps ms_of_day in 0..86,399,999 before the epoch too: ms = -1 gives day -1 and
  // 86,399,999 ms, which is 1969-12-31 23:59:59.999.
  std::int64_t days = floor_div(ms, 86'400'000);
  std::int64_t ms_of_day = ms - days * 86'400'000;
  // Civil from days (400-year eras of 146,097 days).
  std::int64_t z = days + 719'468;
  std::int64_t era = floor_div(z, 146'097);
  std::int64_t doe = z - era * 146'097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  std::int64_t hour = ms_of_day / 3'600'000;
  std::int64_t minute = ms_of_day / 60'000 % 60;
  std::int64_t second = ms_of_day / 1000 % 60;
  std::int64_t milli = ms_of_day % 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, hour, minute, second, milli);
}

}  // namespace quarn_binaries_install::version_info
