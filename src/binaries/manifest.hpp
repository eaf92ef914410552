#pragma once
// The engine manifest shipped with the application: the installable build variants of one
// engine family, the pinned versions and the preferred variants per host.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "status/vocabulary.hpp"

namespace quarn_binaries {

// One installable build variant.
struct ReleaseAsset {
  std::string id{};  // also the variant directory an install creates
  std::string platform{};
  std::string architecture{};
  std::string acceleration{};
  std::optional<std::string> binary_name{};
  std::optional<std::string> format{};  // "tar.gz" or "zip"
  std::optional<std::uint64_t> size_mb{};
  std::optional<bool> bundled{};
  std::optional<std::string> url_template{};  // every "{version}" becomes the pinned version
  std::optional<bool> unpublished{};
  std::optional<std::string> note{};
  std::optional<std::uint32_t> protocol_version{};

  bool operator==(const ReleaseAsset&) const = default;
};

struct BinaryManifest {
  std::optional<std::string> llama_version;  // "_llama_version"
  std::optional<std::string> mlx_version;    // "_mlx_version"
  std::vector<ReleaseAsset> binaries;        // file order
  // "{platform}-{arch}" -> variant ids, most preferred first.
  std::map<std::string, std::vector<std::string>, std::less<>> preference_order;

  // Reads a manifest. "preference_order" is read leniently: entries that are not arrays and
  // elements that are not strings are dropped with a line on standard error (none for keys
  // beginning with "_", which are annotations).
  static std::expected<BinaryManifest, quarn_base::json::Error> from_json(std::string_view text);

  // The pinned version of an engine family: its own key ("_llama_version" for llama-cpp,
  // "_mlx_version" for mlx), else the other one. Both the resolution floor and the status
  // answer's "pinnedVersion" take it from here, so the two never disagree.
  std::optional<std::string> stable_version(quarn_status::EngineFamily family) const;

  // The preferred ids for a host key, or nullptr.
  const std::vector<std::string>* preferred(std::string_view host_key) const;
};

}  // namespace quarn_binaries
