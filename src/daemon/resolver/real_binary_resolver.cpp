/*
 * Implements the real resolver and the lookup used by engine starts. resolve_inputs reads the
 * embedded copy, the manifest and, for mlx only, the pins from disk on every call. resolve_context
 * turns those inputs into a context with a fresh hardware probe, and resolve_with runs every tier
 * under the family's binaries root. RealBinaryResolver answers status on a blocking thread through
 * its replaceable resolve function, checks resolution after an install, and keeps the last error
 * of each family in a map guarded by a mutex.
 */
#include "daemon/resolver/real_binary_resolver.hpp"

#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/utf8_lossy.hpp"
#include "binaries/hardware.hpp"
#include "daemon/engine/errors.hpp"
#include "daemon/resolver/resources.hpp"

namespace quarn_daemon::resolver {

namespace fs = std::filesystem;
namespace qb = quarn_binaries;

namespace {

// Each lookup gathers its inputs again, so a manifest or binary installed since the last start is
// seen at the next one.
class ResolvingLookup final : public BinaryLookup {
 public:
  std::expected<BinaryLookupResult, std::string> lookup(EngineFamily family, const fs::path& engine_root,
                                                        bool defer) const override {
    auto ctx = resolve_context(resolve_inputs(family));
    using Kind = qb::ResolveOutcome::Kind;
    // Without deferring, the full resolution may deploy the embedded copy. An error becomes its
    // debug text, and an empty result means NotFound.
    if (!defer) {
      auto found = qb::resolve(family, engine_root, ctx);
      if (!found) return std::unexpected(found.error().debug());
      if (!*found) return BinaryLookupResult{BinaryLookupResult::Kind::NotFound, {}};
      return BinaryLookupResult{BinaryLookupResult::Kind::Found, (*found)->path};
    }
    // Deferring reports DeployNeeded instead of deploying. Error leaves the switch and reaches the
    // error return below.
    auto outcome = qb::resolve_deferring_embedded_deploy(family, engine_root, ctx);
    switch (outcome.kind) {
      case Kind::Found: return BinaryLookupResult{BinaryLookupResult::Kind::Found, outcome.found->path};
      case Kind::DeployNeeded: return BinaryLookupResult{BinaryLookupResult::Kind::DeployNeeded, {}};
      case Kind::NotFound: return BinaryLookupResult{BinaryLookupResult::Kind::NotFound, {}};
      case Kind::Error: break;
    }
    return std::unexpected(outcome.error->debug());
  }
};

}  // namespace

ResolveInputs resolve_inputs(quarn_status::EngineFamily family) {
  // The optional fields start empty. For any family but Mlx, pins stays empty.
  ResolveInputs inputs{{}, {}, {}, family};
  inputs.embedded = find_embedded_binary(family);
  inputs.manifest = load_manifest_or_degrade(family);
  if (family == quarn_status::EngineFamily::Mlx) inputs.pins = load_plovrix_checksums_or_degrade();
  return inputs;
}

fs::path binaries_root(const fs::path& home, quarn_status::EngineFamily family) {
  return home / std::string(quarn_status::family_root_dir(family));
}

qb::ResolveContext resolve_context(const ResolveInputs& inputs) {
  qb::ResolveContext ctx;
  // Every context gets a new RealHardwareProbe of its own.
  ctx.probe = std::make_shared<qb::RealHardwareProbe>();
  ctx.manifest = inputs.manifest;
  ctx.embedded = inputs.embedded;
  // Only present pins are copied, which in practice means only for mlx.
  if (inputs.pins) {
    ctx.file_pins = inputs.pins->files;
    ctx.content_pins = inputs.pins->content_hashes;
  }
  // The disable variables are applied last, after every field of the context has been filled from
  // the inputs.
  ctx.apply_disable_variables();
  return ctx;
}

ResolveResult resolve_with(const fs::path& home, quarn_status::EngineFamily family, const ResolveInputs& inputs) {
  return qb::resolve(family, binaries_root(home, family), resolve_context(inputs));
}

BinaryTier tier_of(qb::BinarySource source) {
  switch (source) {
    case qb::BinarySource::UserPreference: return BinaryTier::UserPreference;
    case qb::BinarySource::VersionedInstall: return BinaryTier::VersionedInstall;
    case qb::BinarySource::Embedded: return BinaryTier::Embedded;
    case qb::BinarySource::LegacyMigration: return BinaryTier::LegacyMigration;
    case qb::BinarySource::SystemPath: return BinaryTier::SystemPath;
  }
  // Every enumerator returns inside the switch. This line is reached only by a value outside the
  // enum, which is treated as SystemPath.
  return BinaryTier::SystemPath;
}

std::string_view source_label(qb::BinarySource source) {
  switch (source) {
    case qb::BinarySource::UserPreference: return "user_preference";
    case qb::BinarySource::VersionedInstall: return "versioned_install";
    case qb::BinarySource::Embedded: return "embedded";
    case qb::BinarySource::LegacyMigration: return "legacy_migration";
    case qb::BinarySource::SystemPath: return "system_path";
  }
  // The same fallback as tier_of: a value outside the enum is labelled as the system path.
  return "system_path";
}

std::shared_ptr<const BinaryLookup> resolving_binary_lookup() {
  // A function-local static, so one shared instance is built on the first call and handed to every
  // caller. The lookup holds no state.
  static const auto lookup = std::make_shared<const ResolvingLookup>();
  return lookup;
}

RealBinaryResolver::RealBinaryResolver(fs::path home, std::shared_ptr<quarn_status::StatusStore> status,
                                       Resolve resolve)
    : root_(std::move(home)), status_(std::move(status)), resolve_(std::move(resolve)) {}

std::expected<BinaryStatus, std::string> RealBinaryResolver::status_blocking(EngineFamily family) const {
  auto inputs = resolve_inputs(family);
  BinaryStatus answer;
  // The pinned version is filled in whenever a manifest loads, even when nothing resolves.
  if (inputs.manifest) answer.pinned_version = inputs.manifest->stable_version(inputs.family);
  auto found = resolve_(root_, inputs.family, inputs);
  // A resolution error returns at once, without the family's last error.
  if (!found) return std::unexpected(engine_errors::binary_resolution_failed(found.error().debug()));
  if (*found) {
    const auto& binary = **found;
    answer.resolved = true;
    answer.tier = tier_of(binary.source);
    answer.path = quarn_base::utf8_lossy(binary.path.native());
    answer.installed_version = binary.version;
  }
  // The last error is attached whether or not a binary resolved.
  answer.last_error = last_error(family);
  return answer;
}

boost::asio::awaitable<std::expected<BinaryStatus, std::string>> RealBinaryResolver::status(EngineFamily family) {
  // Resolution may deploy and hash a whole engine: never on a worker of the runtime.
  auto task = [self = shared_from_this(), family] { return self->status_blocking(family); };
  co_return co_await quarn_base::run_blocking(std::move(task));
}

PostInstallResolution RealBinaryResolver::post_install_resolution(EngineFamily family) const {
  auto inputs = resolve_inputs(family);
  // This calls resolve_with directly rather than resolve_, so the post-install check runs the real
  // tiers even when tests replace resolve_.
  auto found = resolve_with(root_, inputs.family, inputs);
  PostInstallResolution out;
  // There are three outcomes. A failure gives its debug text, no result gives the explanation
  // below, and success gives the path and source label with no message.
  if (!found) {
    out.message = "resolution failed: " + found.error().debug();
  } else if (!*found) {
    out.message =
        "status() resolves nothing for this engine after the install (no versioned install at or above the pinned "
        "floor, no embedded binary, no system binary)";
  } else {
    out.resolved = true;
    out.path = quarn_base::utf8_lossy((*found)->path.native());
    out.source = std::string(source_label((*found)->source));
  }
  return out;
}

void RealBinaryResolver::set_last_error(EngineFamily family, std::string message) {
  // All three error accessors take errors_mu_, so installs and status answers can touch the map
  // from different threads.
  std::lock_guard lock(errors_mu_);
  // A new message replaces the family's earlier one.
  last_errors_[family] = std::move(message);
}

void RealBinaryResolver::clear_last_error(EngineFamily family) {
  std::lock_guard lock(errors_mu_);
  last_errors_.erase(family);
}

std::optional<std::string> RealBinaryResolver::last_error(EngineFamily family) const {
  std::lock_guard lock(errors_mu_);
  auto it = last_errors_.find(family);
  if (it == last_errors_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quarn_daemon::resolver
