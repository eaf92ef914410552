#pragma once
// The SHA-256 pins of release archives ("github_release_assets" of the shipped
// "binary-checksums.json") and the pinned archive of one build variant.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "binaries/manifest.hpp"

namespace quarn_binaries {

class ArchivePins {
 public:
  // owner/repo -> tag -> archive file name -> 64 lowercase hex digits.
  using Files = std::map<std::string, std::string, std::less<>>;
  using Tags = std::map<std::string, Files, std::less<>>;
  using Repos = std::map<std::string, Tags, std::less<>>;

  // Only digests written as 64 lowercase hex digits are kept; values of other shapes are
  // dropped silently. The texts of failures: "not valid JSON: {}", "top level is not a JSON
  // object", "github_release_assets is not a JSON object".
  static std::expected<ArchivePins, std::string> from_json_str(std::string_view text);

  std::optional<std::string> lookup(std::string_view owner_repo, std::string_view tag, std::string_view file) const;

  const Repos& repos() const { return repos_; }

 private:
  Repos repos_;
};

struct Pinned {
  std::string url;           // the template with "{version}" filled in, query and fragment kept
  std::string archive_name;  // the file segment of the URL
  std::string sha256;
};

// The archive of `asset` at `version` and its pin. The URL must be an http(s) release URL
// "/owner/repo/releases/download/tag/file".
std::expected<Pinned, std::string> pin_for(const ReleaseAsset& asset, std::string_view version,
                                           const ArchivePins& pins);

}  // namespace quarn_binaries
