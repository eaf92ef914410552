#pragma once
// The two ways an engine executable gets installed, and the pieces they are made of:
// - from a development host (QUARN_BINARY_HOST_BASE_URL): a small manifest names one plain
//   executable per variant, downloaded straight into the versioned layout;
// - production: the shipped manifest and checksum file give a plan that the install pipeline
//   runs under its guard, followed by a check that the engine now resolves.
// Both end by announcing the new selection of each role that runs the family.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "binaries/hardware.hpp"
#include "config/config.hpp"
#include "download/types.hpp"
#include "status/status.hpp"
#include "status/vocabulary.hpp"

namespace quarn_daemon::resolver {

inline constexpr const char* kHostBaseUrlVar = "QUARN_BINARY_HOST_BASE_URL";
inline constexpr const char* kMockHardwareVar = "QUARN_MOCK_HARDWARE_PROBE";
inline constexpr const char* kMockStallVar = "QUARN_MOCK_DOWNLOAD_STALL_MS";

// The development host's manifest carries the digests that authenticate what gets run, so
// it is read under a size cap rather than whatever the host sends.
inline constexpr std::uint64_t kMockManifestMaxBytes = 1 << 20;

struct MockVariant {
  std::string url;
  std::string sha256;
};

struct MockManifest {
  std::string pinned_version;
  std::map<std::string, MockVariant> variants;  // ascending byte order of the id
};

// Reads "{"pinnedVersion": ..., "variants": {id: {"url", "sha256"}}}"; other keys ignored.
std::expected<MockManifest, std::string> parse_mock_manifest(std::string_view text);

// The production download behaviour, or with a stall of `raw` milliseconds (a positive
// unsigned decimal, one leading "+" allowed) a 10 ms × attempt backoff.
std::expected<quarn_download::DownloadOptions, std::string> mock_download_options(
    const std::optional<std::string>& raw);

// The facts of QUARN_MOCK_HARDWARE_PROBE's JSON text: "platform" and "arch" required,
// "hasNvidia", "hasAmdGpu", "hasVulkan" (default false), "cudaVersion" (string or null).
std::expected<quarn_binaries::HardwareInfo, std::string> parse_mock_hardware(std::string_view text);

// The test host's hardware: QUARN_MOCK_HARDWARE_PROBE when set and not empty, else the real
// probe.
std::expected<quarn_binaries::HardwareInfo, std::string> probe_hardware();

// The best variant of a test-host manifest for this hardware: ids "os-arch[-rest]", scored by
// the rest, a CUDA build matching the CUDA major version winning a tie.
std::expected<std::string, std::string> select_mock_variant(const std::map<std::string, MockVariant>& variants,
                                                            const quarn_binaries::HardwareInfo& hw);

// GET "{base_url}/manifest/{family}.json" with the downloader's redirect and protocol
// policy, `options.stall` for connecting and for gaps, and a size cap.
boost::asio::awaitable<std::expected<MockManifest, std::string>> fetch_mock_manifest(
    std::string base_url, quarn_status::EngineFamily family, quarn_download::DownloadOptions options);

// The plain-component check of install paths, as an error text.
std::expected<void, std::string> ensure_plain_path_component(std::string_view label, std::string_view value);

// Only a version directory name ("b" and digits) is ever looked at by the versioned tiers: a
// build installed under any other name would never run while its install reported success.
std::expected<void, std::string> ensure_version_directory_name(std::string_view version);

// The family's shipped manifest text and checksum file text, manifest first.
std::expected<std::pair<std::string, std::string>, std::string> load_shipped_config(
    quarn_status::EngineFamily family);

using HardwareProbeFn = std::function<quarn_binaries::HardwareInfo()>;
inline constexpr std::string_view kProbeThreadName = "quarn-hw-probe";  // 15 bytes at most

// Runs `probe` on a short-lived thread of its own and waits for it without blocking the
// runtime. A probe that throws counts as a probe that died.
boost::asio::awaitable<std::expected<quarn_binaries::HardwareInfo, std::string>> detect_real_hardware(
    HardwareProbeFn probe);

// The roles whose selection follows an install: the hint alone; else every role whose route
// runs the family; else, when the configuration could not be read, both.
std::vector<quarn_status::Role> resolve_roles_to_notify(
    std::optional<quarn_status::Role> role_hint,
    const std::expected<quarn_config::ActiveInferenceConfig, quarn_config::ConfigError>* config,
    quarn_status::EngineFamily family);

// Announces `variant_id` of the family as the new selection of each role to notify; never
// fails (an unreadable configuration is logged and both roles are told).
void publish_install_selections(const std::filesystem::path& home, quarn_status::StatusStore& store,
                                quarn_status::EngineFamily family, std::optional<quarn_status::Role> role_hint,
                                const std::string& variant_id);

}  // namespace quarn_daemon::resolver
