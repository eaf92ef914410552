#pragma once
// The shipped files resolution reads: the family's binary manifest and the pins of the
// embedded mlx files. A missing file is no error; a broken one is logged and left out, so
// resolution always goes on.

#include <expected>
#include <optional>
#include <string>

#include "binaries/manifest.hpp"
#include "binaries/resolve_types.hpp"
#include "status/vocabulary.hpp"

namespace quarn_daemon::resolver {

inline constexpr std::string_view kManifestAbsentEffect = "no pinned-version floor, so pinnedVersion is null";
inline constexpr std::string_view kChecksumsAbsentEffect =
    "embedded-deploy hash and Mach-O content pin verification is skipped";
inline constexpr std::string_view kChecksumsFileName = "binary-checksums.json";

// "llama-binary-manifest.json" or "mlx-binary-manifest.json".
std::string_view manifest_file_name(quarn_status::EngineFamily family);

// The manifest when it is shipped; an error when it is found but cannot be read or parsed.
std::expected<std::optional<quarn_binaries::BinaryManifest>, std::string> find_manifest(
    quarn_status::EngineFamily family);
std::optional<quarn_binaries::BinaryManifest> load_manifest_or_degrade(quarn_status::EngineFamily family);

// The pins of the shipped mlx files: SHA-256 per file name, and Mach-O content digests.
struct PlovrixPins {
  quarn_binaries::DigestPins files;
  quarn_binaries::DigestPins content_hashes;
};

// "plovrix_extracted" of a checksum file's text; none when the key is absent or null.
std::expected<std::optional<PlovrixPins>, std::string> parse_plovrix_pins(std::string_view text);

std::expected<std::optional<PlovrixPins>, std::string> find_checksums();
std::optional<PlovrixPins> load_plovrix_checksums_or_degrade();

}  // namespace quarn_daemon::resolver
