#pragma once
// What resolution works with and gives back: the context a caller builds, the located
// executable, and the error that ends a search.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "binaries/hardware.hpp"
#include "binaries/manifest.hpp"
#include "status/vocabulary.hpp"

namespace quarn_binaries {

using quarn_status::EngineFamily;

// Which tier found an executable, in tier order.
enum class BinarySource : unsigned char {
  UserPreference = 0,
  VersionedInstall = 1,
  Embedded = 2,
  LegacyMigration = 3,
  SystemPath = 4,
};

struct ResolvedBinary {
  std::filesystem::path path;          // as built from its parts, not canonicalised
  std::optional<std::string> version;  // the version directory name
  std::optional<std::string> variant;  // the variant directory name
  BinarySource source = BinarySource::VersionedInstall;

  bool operator==(const ResolvedBinary&) const = default;
};

// The error that ends a search. Its debug text reaches API error bodies, so it has one fixed
// form: `Io { path: "/x/y", source: Os { code: 13, kind: PermissionDenied, message: "Permission
// denied" } }`, or `source: Custom { kind: InvalidInput, error: "..." }` for our own texts.
struct ResolveError {
  enum class Kind { Io, Parse };
  Kind kind = Kind::Io;
  std::filesystem::path path;
  quarn_base::IoError source;  // Io: errno, or code 0 with our own text in `detail`
  // The error kind of a failure of our own (code 0), e.g. "InvalidInput", "NotFound".
  std::string custom_kind = "Other";

  // An I/O failure of a system call at `path`.
  static ResolveError io(std::filesystem::path path, quarn_base::IoError source);
  // An I/O failure of our own, e.g. io_custom(p, "InvalidInput", "directory entry has no file name").
  static ResolveError io_custom(std::filesystem::path path, std::string_view kind, std::string text);

  std::string debug() const;
  // "{path}: {error}"
  std::string message() const;
};

// The name of a system error's kind as the debug text shows it ("NotFound", "PermissionDenied").
std::string_view io_kind_name(int code);

using DigestPins = std::map<std::string, std::string, std::less<>>;

struct ResolveContext {
  std::optional<std::string> pinned_version;  // a floor of the caller's; callers leave it unset
  // Hardware facts for variant choice; a null probe means `RealHardwareProbe`.
  std::shared_ptr<const HardwareProbe> probe;
  std::optional<BinaryManifest> manifest;
  std::optional<std::filesystem::path> embedded;  // the shipped executable
  std::optional<DigestPins> file_pins;            // SHA-256 of shipped files (mlx)
  std::optional<DigestPins> content_pins;         // Mach-O content digests (mlx)
  bool override = false;                          // set: the two disable flags do nothing
  bool disable_embedded = false;                  // QUARN_DISABLE_EMBEDDED_BINARY=1
  bool disable_system = false;                    // QUARN_DISABLE_SYSTEM_BINARY=1
  // The fixed directories searched after PATH; unset means "/usr/local/bin",
  // "/opt/homebrew/bin" and, when HOME is set, "$HOME/.local/bin". Tests point it elsewhere.
  std::optional<std::vector<std::filesystem::path>> system_dirs;

  HardwareInfo detect_hardware() const;

  // Sets `disable_embedded` and `disable_system` from QUARN_DISABLE_EMBEDDED_BINARY and
  // QUARN_DISABLE_SYSTEM_BINARY as they are now: only the exact value "1" switches a tier off.
  void apply_disable_variables();
};

// "b" followed by one or more ASCII digits: the names of version directories.
bool is_version_dir_name(std::string_view name);

// A floor used as a directory name (deploy target, legacy destination): only a version
// directory name qualifies; anything else counts as no floor there.
std::optional<std::string> floor_as_directory(const std::optional<std::string>& floor);

// The id of a chosen variant used as a directory name: only a plain component qualifies.
std::optional<std::string> variant_as_directory(const ReleaseAsset* chosen);

// True when `path`, links followed, is a regular file.
bool is_file_following_links(const std::filesystem::path& path);

}  // namespace quarn_binaries
