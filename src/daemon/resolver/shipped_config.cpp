/*
 * Loads two kinds of shipped JSON configuration: a per-family binary manifest, and the
 * "plovrix_extracted" pins of the checksum file. Each loader has three outcomes. A file that is
 * not found gives an empty optional, not an error. A file that is found but cannot be read or
 * parsed gives an error string naming the quoted path. Otherwise the parsed value is returned. The
 * "_or_degrade" wrappers log that error as a warning and return an empty optional, so their
 * callers see absent and broken files alike. File lookup and the once-per-name absence warning
 * come from find_config_file.
 */
#include "daemon/resolver/shipped_config.hpp"

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "daemon/resolver/resources.hpp"

namespace quarn_daemon::resolver {

namespace {

namespace json = quarn_base::json;
namespace log = quarn_base::log;

// Every member value must be a string, and the first one that is not aborts the whole map with its
// error. A repeated key keeps the later value, because each value is assigned over the previous
// one.
std::expected<quarn_binaries::DigestPins, json::Error> string_map(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  quarn_binaries::DigestPins out;
  for (const auto& m : v.members) {
    auto s = json::as_string(m.value);
    if (!s) return std::unexpected(s.error());
    out[m.key] = std::move(*s);
  }
  return out;
}

std::expected<std::optional<PlovrixPins>, json::Error> read_pins(const json::Value& doc) {
  auto file = json::ObjectReader::open(doc, "struct ChecksumsFile", {"plovrix_extracted"});
  if (!file) return std::unexpected(file.error());
  const json::Value* extracted = file->get_present("plovrix_extracted");
  // An absent key gives success with no pins, unlike "files" below, whose absence is an error.
  if (extracted == nullptr) return std::optional<PlovrixPins>{};
  auto record = json::ObjectReader::open(*extracted, "struct PlovrixExtracted", {"files", "content_hashes"});
  if (!record) return std::unexpected(record.error());
  PlovrixPins pins;
  const json::Value* files = record->get("files");
  if (files == nullptr) return std::unexpected(record->missing("files"));
  auto f = string_map(*files);
  if (!f) return std::unexpected(f.error());
  pins.files = std::move(*f);
  // "content_hashes" is optional and stays an empty map when it is left out.
  if (const json::Value* content = record->get("content_hashes")) {
    auto c = string_map(*content);
    if (!c) return std::unexpected(c.error());
    pins.content_hashes = std::move(*c);
  }
  return pins;
}

}  // namespace

std::string_view manifest_file_name(quarn_status::EngineFamily family) {
  // Every family other than LlamaCpp maps to the mlx manifest name.
  return family == quarn_status::EngineFamily::LlamaCpp ? "llama-binary-manifest.json" : "mlx-binary-manifest.json";
}

std::expected<std::optional<quarn_binaries::BinaryManifest>, std::string> find_manifest(
    quarn_status::EngineFamily family) {
  auto path = find_config_file(manifest_file_name(family), kManifestAbsentEffect);
  // Not found counts as success with no manifest. find_config_file has already logged the absence.
  if (!path) return std::optional<quarn_binaries::BinaryManifest>{};
  auto text = quarn_base::read_file(*path, /*require_utf8=*/true);
  if (!text) {
    return std::unexpected(
        fmt::format("failed to read manifest {}: {}", quarn_base::debug_quote(path->native()), text.error().message()));
  }
  auto manifest = quarn_binaries::BinaryManifest::from_json(*text);
  if (!manifest) {
    return std::unexpected(
        fmt::format("failed to parse manifest {}: {}", quarn_base::debug_quote(path->native()), manifest.error().message()));
  }
  return std::optional(std::move(*manifest));
}

std::optional<quarn_binaries::BinaryManifest> load_manifest_or_degrade(quarn_status::EngineFamily family) {
  auto manifest = find_manifest(family);
  // Success includes the not-found case, so the warning below is logged only when a file was found
  // but failed.
  if (manifest) return std::move(*manifest);
  log::warn("quarn_daemon::manifest",
            "binary manifest was found but could not be loaded (unreadable or invalid JSON); proceeding without a "
            "pinned floor",
            {log::display("family", quarn_status::family_debug(family)), log::display("error", manifest.error())});
  return std::nullopt;
}

std::expected<std::optional<PlovrixPins>, std::string> parse_plovrix_pins(std::string_view text) {
  auto doc = json::parse(text);
  // JSON syntax errors and structure errors both become plain message strings here, which
  // find_checksums then prefixes with the path.
  if (!doc) return std::unexpected(doc.error().message());
  auto pins = read_pins(*doc);
  if (!pins) return std::unexpected(pins.error().message());
  return std::move(*pins);
}

std::expected<std::optional<PlovrixPins>, std::string> find_checksums() {
  auto path = find_config_file(kChecksumsFileName, kChecksumsAbsentEffect);
  if (!path) return std::optional<PlovrixPins>{};
  auto text = quarn_base::read_file(*path, /*require_utf8=*/true);
  if (!text) {
    return std::unexpected(fmt::format("failed to read checksums {}: {}", quarn_base::debug_quote(path->native()),
                                       text.error().message()));
  }
  auto pins = parse_plovrix_pins(*text);
  if (!pins) {
    return std::unexpected(
        fmt::format("failed to parse checksums {}: {}", quarn_base::debug_quote(path->native()), pins.error()));
  }
  return std::move(*pins);
}

std::optional<PlovrixPins> load_plovrix_checksums_or_degrade() {
  auto pins = find_checksums();
  if (pins) return std::move(*pins);
  log::warn("quarn_daemon::checksums",
            "binary-checksums.json was found but could not be loaded (unreadable or invalid JSON); skipping WZ-208 "
            "embedded-deploy hash verification",
            {log::display("error", pins.error())});
  return std::nullopt;
}

}  // namespace quarn_daemon::resolver
