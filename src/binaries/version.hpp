#pragma once
// Version names of engine builds ("b7890"): their build numbers and the order that picks the
// newest installed build.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_binaries {

class Version {
 public:
  Version() = default;
  explicit Version(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  // Trimmed, one leading "b" dropped, then an unsigned decimal with an optional single "+".
  // "b7890" and "7890" both give 7890; anything else (empty, a sign alone, "-", other
  // characters, overflow) gives none.
  std::optional<std::uint64_t> build_number() const;

  // Build numbers decide; a name without one sorts before every name with one; two names
  // without one compare byte by byte. Equal build numbers are equal ("b12" and "b012").
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

 private:
  std::string text_;
};

// The build number of a version name, as `Version::build_number` reads it.
std::optional<std::uint64_t> build_number_of(std::string_view text);

}  // namespace quarn_binaries
