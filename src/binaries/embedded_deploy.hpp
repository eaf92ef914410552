#pragma once
// Deploying the executable shipped in the application's resources into the versioned layout
// of an engine root (root/version/variant/binary), with the library files beside it, so it
// runs from the same kind of place as a downloaded build. Synchronous file work.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "binaries/resolve_types.hpp"

namespace quarn_binaries {

struct EmbeddedDeployTarget {
  std::string version;                    // the floor as a directory name, else "b0"
  std::optional<std::string> variant_id;  // the host's variant of the manifest, if any
  std::filesystem::path target;           // root/version/(variant or "embedded")/binary name
};

// Where the embedded copy goes for this floor and context.
EmbeddedDeployTarget embedded_deploy_target(const std::filesystem::path& root, std::string_view binary_name,
                                            const std::optional<std::string>& floor, const ResolveContext& ctx);

// Deploys (or, for an existing target, checks) the embedded copy. Gives the deployed
// executable (source `Embedded`), nothing when resolution should go on with the next tier,
// or an error that ends resolution.
std::expected<std::optional<ResolvedBinary>, ResolveError> deploy_embedded(EngineFamily family,
                                                                           const std::filesystem::path& root,
                                                                           std::string_view binary_name,
                                                                           const std::optional<std::string>& floor,
                                                                           const std::filesystem::path& embedded,
                                                                           const ResolveContext& ctx);

// Checks the pinned files present in `dir` against their SHA-256 pins, or, for a Mach-O file
// whose plain digest differs, against its content pin. Gives the first mismatch's message.
std::expected<void, std::string> verify_staged_checksums(const std::filesystem::path& dir, const DigestPins& files,
                                                         const std::optional<DigestPins>& content);

// Whether a file beside the embedded executable is a library to deploy with it.
bool is_embedded_deploy_sibling(bool allow_metallib, std::string_view name);

}  // namespace quarn_binaries
