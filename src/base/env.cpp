/*
 * Three lookups, each narrowing the previous: raw bytes, then only valid UTF-8, then only
 * non-empty valid UTF-8.
 */
#include "base/env.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace quarn_base {

std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_text(const char* name) {
  auto v = env_raw(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_text(name);
  // An empty value is refused only at this layer; env_text still returns it as set.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace quarn_base
