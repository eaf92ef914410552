/*
 * Turns the shipped engine manifest's JSON into a BinaryManifest and answers lookups on it.
 * from_json parses the text and opens the top object with its four known keys. It then reads the
 * two version strings, the required "binaries" array through read_asset, and, when present,
 * "preference_order" through read_preference_order. Assets are read strictly, field by field. The
 * preference order drops unusable entries with a line on standard error instead of failing.
 * stable_version and preferred only look into the finished result.
 */
#include "binaries/manifest.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/log.hpp"
#include "base/try.hpp"
#include "base/text.hpp"

namespace quarn_binaries {

namespace json = quarn_base::json;

namespace {

// An absent key gives the reader's missing-key error; a present value goes to json::as_string,
// which decides what a non-string yields.
std::expected<std::string, json::Error> required_string(const json::ObjectReader& r, std::string_view key) {
  const json::Value* v = r.get(key);
  if (v == nullptr) return std::unexpected(r.missing(key));
  return json::as_string(*v);
}

std::expected<std::optional<std::uint32_t>, json::Error> optional_u32(const json::ObjectReader& r,
                                                                     std::string_view key) {
  // Read as u64 first, so an absent key still comes back as an empty optional rather than an
  // error.
  auto wide = r.optional_u64(key);
  if (!wide) return std::unexpected(wide.error());
  if (!*wide) return std::optional<std::uint32_t>{};
  // Only values above 4294967295 are refused here; 4294967296 passes optional_u64 but stops at
  // this check.
  if (**wide > std::numeric_limits<std::uint32_t>::max()) {
    const json::Value* v = r.get(key);
    // The message quotes the value as written in the document and points at where it ends.
    return std::unexpected(json::Error{fmt::format("invalid value: integer `{}`, expected u32", v->text), v->end});
  }
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(**wide)};
}

std::expected<ReleaseAsset, json::Error> read_asset(const json::Value& v) {
  // The list names every key an asset may carry; "_note" is stored in `note`.
  auto r = QUARN_TRY(json::ObjectReader::open(v, "struct ReleaseAsset",
                                              {"id", "platform", "architecture", "acceleration", "binary_name",
                                               "format", "size_mb", "bundled", "url_template", "unpublished", "_note",
                                               "protocol_version"}));
  ReleaseAsset a;
  // Only these four fields are required; the remaining ones stay empty when their key is absent.
  a.id = QUARN_TRY(required_string(r, "id"));
  a.platform = QUARN_TRY(required_string(r, "platform"));
  a.architecture = QUARN_TRY(required_string(r, "architecture"));
  a.acceleration = QUARN_TRY(required_string(r, "acceleration"));
  a.binary_name = QUARN_TRY(r.optional_string("binary_name"));
  a.format = QUARN_TRY(r.optional_string("format"));
  a.size_mb = QUARN_TRY(r.optional_u64("size_mb"));
  a.bundled = QUARN_TRY(r.optional_bool("bundled"));
  a.url_template = QUARN_TRY(r.optional_string("url_template"));
  a.unpublished = QUARN_TRY(r.optional_bool("unpublished"));
  a.note = QUARN_TRY(r.optional_string("_note"));
  a.protocol_version = QUARN_TRY(optional_u32(r, "protocol_version"));
  return a;
}

// How a dropped value is shown: its compact JSON text.
std::string shown(const json::Value& v) { return json::to_ordered(v).dump(); }

// One bad platform entry must not cost the whole manifest (and with it every install), so
// what cannot be used is dropped and said on standard error.
std::expected<std::map<std::string, std::vector<std::string>, std::less<>>, json::Error> read_preference_order(
    const json::Value& v) {
  // A "preference_order" that is not an object is the only case that fails the whole read.
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  for (const auto& member : v.members) {
    // Keys beginning with '_' are treated like any other key, except that nothing is logged for
    // them.
    bool annotation = member.key.starts_with('_');
    if (member.value.kind != json::Value::Kind::Array) {
      // Erasing means a key given twice is decided by its last occurrence: {"a":["x"],"a":1} ends
      // with no "a" at all.
      out.erase(member.key);
      if (!annotation) {
        quarn_base::log::stderr_line(fmt::format(
            "quarn-binaries: manifest preference_order[{}] is not an array ({}) — dropping this platform/arch's "
            "preference order entirely, not just an annotation",
            quarn_base::debug_quote(member.key), shown(member.value)));
      }
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& item : member.value.items) {
      if (item.kind == json::Value::Kind::String) {
        // Elements keep their order, and only non-strings are skipped: ["x",3,"y"] keeps
        // ["x","y"].
        ids.push_back(item.text);
      } else if (!annotation) {
        quarn_base::log::stderr_line(
            fmt::format("quarn-binaries: manifest preference_order[{}] has a non-string entry ({}) — dropping it, "
                        "not the whole key",
                        quarn_base::debug_quote(member.key), shown(item)));
      }
    }
    // Assignment rather than insert, so a later duplicate key replaces the earlier list.
    out[member.key] = std::move(ids);
  }
  return out;
}

}  // namespace

std::expected<BinaryManifest, json::Error> BinaryManifest::from_json(std::string_view text) {
  auto doc = QUARN_TRY(json::parse(text));
  auto r = QUARN_TRY(json::ObjectReader::open(doc, "struct BinaryManifest",
                                              {"_llama_version", "_mlx_version", "binaries", "preference_order"}));
  BinaryManifest m;
  m.llama_version = QUARN_TRY(r.optional_string("_llama_version"));
  m.mlx_version = QUARN_TRY(r.optional_string("_mlx_version"));
  const json::Value* binaries = r.get("binaries");
  if (binaries == nullptr) return std::unexpected(r.missing("binaries"));
  // Unlike "preference_order", a malformed "binaries" fails the manifest; its elements are read in
  // file order.
  if (binaries->kind != json::Value::Kind::Array) return std::unexpected(json::invalid_type(*binaries, "a sequence"));
  m.binaries.reserve(binaries->items.size());
  for (const auto& item : binaries->items) m.binaries.push_back(QUARN_TRY(read_asset(item)));
  // When "preference_order" is absent the map stays empty, so preferred answers nullptr for every
  // host.
  if (const json::Value* order = r.get("preference_order")) {
    m.preference_order = QUARN_TRY(read_preference_order(*order));
  }
  return m;
}

// Every family other than LlamaCpp reads the mlx key first.
std::optional<std::string> BinaryManifest::stable_version(quarn_status::EngineFamily family) const {
  const bool llama = family == quarn_status::EngineFamily::LlamaCpp;
  const auto& own = llama ? llama_version : mlx_version;
  // Falls back to the other family's key: with no "_llama_version" and "_mlx_version" "0.2",
  // llama-cpp also gets "0.2". With both keys absent the result is empty.
  return own ? own : (llama ? mlx_version : llama_version);
}

const std::vector<std::string>* BinaryManifest::preferred(std::string_view host_key) const {
  auto it = preference_order.find(host_key);
  // The pointer refers into the map and is valid only while this manifest is alive and unchanged.
  return it == preference_order.end() ? nullptr : &it->second;
}

}  // namespace quarn_binaries
