#pragma once
// What to install for an engine family: the shipped manifest and archive pins narrowed to
// one archive to fetch, check and unpack.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "binaries/hardware.hpp"
#include "binaries/manifest.hpp"
#include "binaries/pins.hpp"
#include "status/vocabulary.hpp"

namespace quarn_binaries {

using quarn_status::EngineFamily;

// The shipped files an install is planned from.
struct LocalConfig {
  BinaryManifest manifest;
  ArchivePins pins;

  // "binary manifest is unusable: {}" or "binary-checksums.json is unusable: {}".
  static std::expected<LocalConfig, std::string> from_json_strs(std::string_view manifest_text,
                                                                std::string_view checksums_text);
};

enum class ArchiveFormat { TarGz = 0, Zip = 1 };

enum class PlanErrorKind { General = 0, BadPinnedVersion = 1, BadVariantId = 2 };

struct PlanError {
  PlanErrorKind kind = PlanErrorKind::General;
  std::string text;
  const std::string& message() const { return text; }
};

struct InstallPlan {
  std::optional<std::uint64_t> size_mb;
  std::string version;
  std::string variant_id;
  std::string url;
  std::string sha256;
  std::string binary_name;
  std::string archive_name;
  EngineFamily engine = EngineFamily::LlamaCpp;
  ArchiveFormat format = ArchiveFormat::TarGz;

  // The archive to install: the variant asked for, or the one the host prefers among the
  // published, pinned and supported ones. `is_windows` only changes the executable's name.
  static std::expected<InstallPlan, PlanError> from_local_config(EngineFamily engine,
                                                                 const std::optional<std::string>& variant_id,
                                                                 const HardwareInfo& hw, const LocalConfig& config,
                                                                 bool is_windows);
};

}  // namespace quarn_binaries
