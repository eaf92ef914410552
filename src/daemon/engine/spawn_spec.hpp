#pragma once
// Turns a local-engine route into the command line and environment of an engine process.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "daemon/services.hpp"
#include "daemon/engine/route.hpp"
#include "status/status.hpp"
#include "supervise/types.hpp"

namespace quarn_daemon {

// Where the engine executable comes from. Building a spawn spec asks this and
// nothing else about binaries.
struct BinaryLookupResult {
  enum class Kind { Found, NotFound, DeployNeeded };
  Kind kind = Kind::NotFound;
  std::filesystem::path path;  // with Found
};

class BinaryLookup {
 public:
  virtual ~BinaryLookup() = default;
  // With `defer`, a shipped copy that must first be deployed answers DeployNeeded instead
  // of being deployed. An error is the resolution error's debug form.
  virtual std::expected<BinaryLookupResult, std::string> lookup(EngineFamily family,
                                                                const std::filesystem::path& engine_root,
                                                                bool defer) const = 0;
};

// The lookup of a build without executable resolution: nothing is ever found, so only a
// selection naming its own program ("customBinaryPath") can start.
std::shared_ptr<const BinaryLookup> unavailable_binary_lookup();

// A spawn spec, or nothing (only with `defer`: the shipped executable must be
// deployed first), or the message of the first check that failed.
using SpawnSpecResult = std::expected<std::optional<quarn_supervise::types::SpawnSpec>, std::string>;

SpawnSpecResult build_spawn_spec(const std::filesystem::path& home, quarn_status::Role role, const Route& route,
                                 bool defer, const BinaryLookup& lookup);

}  // namespace quarn_daemon
