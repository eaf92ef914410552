/*
 * Reads a build number out of a version name and orders versions by it. Numbered names sort after
 * unnumbered ones, so any numbered build counts as newer.
 */
#include "binaries/version.hpp"

#include <charconv>

#include "base/white_space.hpp"

namespace quarn_binaries {

std::optional<std::uint64_t> build_number_of(std::string_view text) {
  std::string_view rest = quarn_base::trim_white_space(text);
  if (rest.starts_with('b')) rest.remove_prefix(1);
  // One "b" is dropped, then one "+": "b+42" gives 42, but "+b42" gives none.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  // The digit check has already rejected signs. from_chars fails for values above 2^64-1, so those
  // give none.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc{} || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> Version::build_number() const { return build_number_of(text_); }

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  auto na = a.build_number();
  auto nb = b.build_number();
  if (na && nb) return *na <=> *nb;
  if (na) return std::strong_ordering::greater;
  if (nb) return std::strong_ordering::less;
  // compare returns an int; "<=> 0" turns it into a strong_ordering.
  return a.text_.compare(b.text_) <=> 0;
}

}  // namespace quarn_binaries
