#pragma once
// The two services the daemon core reaches the engines and their executables through,
// and the values that cross them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "status/status.hpp"
#include "status/vocabulary.hpp"

namespace quarn_daemon {

using quarn_status::EngineFamily;
using quarn_status::parse_engine_family;
using quarn_status::StartOrigin;

using VoidResult = std::expected<void, std::string>;

class EngineSupervisor {
 public:
  virtual ~EngineSupervisor() = default;
  virtual boost::asio::awaitable<VoidResult> start(quarn_status::Role role, StartOrigin origin) = 0;
  virtual boost::asio::awaitable<VoidResult> stop(quarn_status::Role role) = 0;
};

enum class BinaryTier { UserPreference, VersionedInstall, Embedded, LegacyMigration, SystemPath };
// "user-preference", "versioned", "embedded", "legacy-flat", "system-path"
std::string_view tier_text(BinaryTier t);

struct BinaryStatus {
  bool resolved = false;
  std::optional<BinaryTier> tier;
  std::optional<std::string> path;
  std::optional<std::string> pinned_version;
  std::optional<std::string> installed_version;
  std::optional<std::string> last_error;  // key left out when absent

  nlohmann::ordered_json to_json() const;
};

class BinaryResolver {
 public:
  virtual ~BinaryResolver() = default;
  virtual boost::asio::awaitable<std::expected<BinaryStatus, std::string>> status(EngineFamily family) = 0;
  virtual boost::asio::awaitable<VoidResult> install(EngineFamily family, std::optional<std::string> variant_id,
                                                     std::optional<quarn_status::Role> role_hint) = 0;
  // Shutdown: cancels every running install and every one asked for from now on.
  virtual void cancel_installs() = 0;
};

}  // namespace quarn_daemon
