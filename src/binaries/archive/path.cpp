// Entry path and kept-name rules of archive extraction.
#include "binaries/archive/path.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8_lossy.hpp"

namespace quarn_binaries::archive::path {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Callers pass an already lowercased name, so this plain suffix match is case-insensitive.
bool ends_with_ci(std::string_view lower_name, std::string_view suffix) {
  return lower_name.size() >= suffix.size() && lower_name.substr(lower_name.size() - suffix.size()) == suffix;
}

}  // namespace

// Invalid bytes become U+FFFD before quoting, so messages never carry the raw bytes.
std::string quoted(std::string_view raw) { return quarn_base::debug_quote(quarn_base::utf8_lossy(raw)); }

std::string joined(const std::vector<std::string>& components) {
  std::string out;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i) out.push_back('/');
    out += components[i];
  }
  return out;
}

std::expected<NormPath, std::string> normalize(std::string_view raw, const Limits& limits) {
  if (raw.empty()) return std::unexpected(std::string("empty path"));
  if (raw.size() > limits.max_path_bytes) {
    return std::unexpected(fmt::format("path longer than {} bytes", limits.max_path_bytes));
  }
  // These byte checks run on the raw input before any decoding, so a NUL or backslash is refused
  // even inside invalid UTF-8.
  if (raw.find('\0') != std::string_view::npos) return std::unexpected(std::string("NUL byte in path"));
  if (raw.find('\\') != std::string_view::npos) return std::unexpected(std::string("backslash in path"));
  if (raw.front() == '/') return std::unexpected(std::string("absolute path"));

  // Decoding before splitting means components hold replacement characters, never invalid bytes;
  // '/' is ASCII and passes through unchanged.
  std::string text = quarn_base::utf8_lossy(raw);
  NormPath out;
  size_t start = 0;
  // The `<=` lets the piece after the last slash be taken, and empty pieces are skipped, so
  // "a//b/" gives the components a and b.
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    if (slash > start) out.components.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  // Only a leading "." is dropped: "./bin/x" equals "bin/x", while "bin/./x" is refused below.
  if (!out.components.empty() && out.components.front() == ".") out.components.erase(out.components.begin());
  for (const auto& c : out.components) {
    if (c == ".") return std::unexpected(std::string("`.` component"));
    if (c == "..") return std::unexpected(std::string("`..` component"));
  }
  if (!out.components.empty()) {
    const std::string& first = out.components.front();
    // A first component such as "C:" or "c:foo" is refused.
    if (first.size() >= 2 && is_ascii_alpha(first[0]) && first[1] == ':') {
      return std::unexpected(std::string("Windows drive prefix"));
    }
  }
  if (out.components.size() > limits.max_path_depth) {
    return std::unexpected(fmt::format("path deeper than {} components", limits.max_path_depth));
  }
  // The trailing slash is read from the raw text because splitting drops empty pieces.
  out.trailing_slash = raw.back() == '/';
  return out;
}

std::expected<void, std::string> check_kept_name(std::string_view name, const Limits& limits) {
  // An empty name gets the same length message as an over-long one.
  if (name.empty() || name.size() > limits.max_name_bytes) {
    return std::unexpected(fmt::format("longer than {} bytes", limits.max_name_bytes));
  }
  if (!is_ascii_alpha(name.front()) && !is_ascii_digit(name.front())) {
    return std::unexpected(std::string("must start with an ASCII letter or digit"));
  }
  for (char c : name) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '.' && c != '_' && c != '+' && c != '-') {
      return std::unexpected(std::string("characters outside [A-Za-z0-9._+-]"));
    }
  }
  if (name.back() == '.') return std::unexpected(std::string("trailing dot"));
  // The stem is everything before the first dot, uppercased, so "con.txt" and "Com1.dll" are both
  // refused.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  bool reserved = stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL";
  // Only COM1 to COM9 and LPT1 to LPT9 count; "COM0" and "COM10" pass.
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9') {
    reserved = true;
  }
  if (reserved) return std::unexpected(fmt::format("reserved device name {}", stem));
  return {};
}

bool is_sibling_name(std::string_view name) {
  std::string lower = quarn_base::ascii_lower(name);
  // The suffixes are compared against the lowercased name, so "Foo.DLL" is kept.
  for (std::string_view suffix : {".dylib", ".dll", ".metal", ".metallib"}) {
    if (ends_with_ci(lower, suffix)) return true;
  }
  // Versioned shared objects: libx.so, libx.so.1, libx.so.1.2.3.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(name.substr(start));
      break;
    }
    parts.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  // Trailing all-digit parts are skipped, and the name is kept when the part just before them is
  // "so" with at least one part ahead of it: "libx.so.1.2" splits into libx, so, 1, 2, `i` stops
  // at 2 and parts[1] is "so", while "so.1" stops at 1 and fails.
  size_t i = parts.size();
  while (i > 0 && quarn_base::is_ascii_decimal(parts[i - 1])) --i;
  return i >= 2 && parts[i - 1] == "so";
}

}  // namespace quarn_binaries::archive::path
