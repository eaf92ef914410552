#pragma once
// The real binary resolver: gathers the inputs of resolution from the shipped resources,
// runs the five tiers for an engine family, answers the binary status route and installs
// (install.cpp); and the executable lookup that engine starts use.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/cancel_token.hpp"
#include "binaries/resolve.hpp"
#include "binaries_install/guard.hpp"
#include "daemon/services.hpp"
#include "daemon/resolver/shipped_config.hpp"
#include "daemon/engine/spawn_spec.hpp"
#include "status/status.hpp"

namespace quarn_daemon::resolver {

struct ResolveInputs {
  std::optional<std::filesystem::path> embedded;
  std::optional<quarn_binaries::BinaryManifest> manifest;
  std::optional<PlovrixPins> pins;  // mlx only
  quarn_status::EngineFamily family;
};

// The embedded copy, then the manifest, then (mlx only) the pins: each reads the disk anew.
ResolveInputs resolve_inputs(quarn_status::EngineFamily family);

// home/"llama_binaries" or home/"mlx_binaries".
std::filesystem::path binaries_root(const std::filesystem::path& home, quarn_status::EngineFamily family);

// The context of a resolution from its inputs and the two disable variables (each on only
// when exactly "1").
quarn_binaries::ResolveContext resolve_context(const ResolveInputs& inputs);

using ResolveResult = std::expected<std::optional<quarn_binaries::ResolvedBinary>, quarn_binaries::ResolveError>;

// All five tiers without deferring (may deploy the embedded copy).
ResolveResult resolve_with(const std::filesystem::path& home, quarn_status::EngineFamily family,
                           const ResolveInputs& inputs);

BinaryTier tier_of(quarn_binaries::BinarySource source);
// "user_preference", "versioned_install", "embedded", "legacy_migration", "system_path".
std::string_view source_label(quarn_binaries::BinarySource source);

// What an install's last check finds.
using quarn_binaries_install::PostInstallResolution;

// The lookup of engine starts: the real tiers over freshly gathered inputs.
std::shared_ptr<const BinaryLookup> resolving_binary_lookup();

class RealBinaryResolver final : public BinaryResolver, public std::enable_shared_from_this<RealBinaryResolver> {
 public:
  // The resolution a status answer runs; replaceable so tests can hold it.
  using Resolve = std::function<ResolveResult(const std::filesystem::path& home, quarn_status::EngineFamily family,
                                              const ResolveInputs& inputs)>;

  RealBinaryResolver(std::filesystem::path home, std::shared_ptr<quarn_status::StatusStore> status,
                     Resolve resolve = resolve_with);

  boost::asio::awaitable<std::expected<BinaryStatus, std::string>> status(EngineFamily family) override;
  // From the development host when QUARN_BINARY_HOST_BASE_URL is set and not empty, else
  // the production install; the outcome becomes the family's last error (or clears it).
  boost::asio::awaitable<VoidResult> install(EngineFamily family, std::optional<std::string> variant_id,
                                             std::optional<quarn_status::Role> role_hint) override;
  // Cancels a production install through its flag, the way its time-out does, and a
  // development-host download through its token.
  void cancel_installs() override;

  // The blocking part of a status answer (it may deploy and hash a whole engine).
  std::expected<BinaryStatus, std::string> status_blocking(EngineFamily family) const;

  PostInstallResolution post_install_resolution(EngineFamily family) const;

  void set_last_error(EngineFamily family, std::string message);
  void clear_last_error(EngineFamily family);
  std::optional<std::string> last_error(EngineFamily family) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  boost::asio::awaitable<VoidResult> install_inner(EngineFamily family, std::optional<std::string> variant_id,
                                                   std::optional<quarn_status::Role> role_hint);
  boost::asio::awaitable<VoidResult> install_from_host(std::string base_url, EngineFamily family,
                                                       std::optional<std::string> variant_id,
                                                       std::optional<quarn_status::Role> role_hint);
  boost::asio::awaitable<VoidResult> install_production(EngineFamily family, std::optional<std::string> variant_id,
                                                        std::optional<quarn_status::Role> role_hint);

  std::filesystem::path root_;
  std::shared_ptr<quarn_status::StatusStore> status_;
  Resolve resolve_;
  // Cancelled once, at shutdown; every install links its own cancellation to it.
  quarn_base::CancelToken stopping_;
  mutable std::mutex errors_mu_;
  std::map<EngineFamily, std::string> last_errors_;
};

}  // namespace quarn_daemon::resolver
