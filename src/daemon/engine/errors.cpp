/*
 * Builds the message text for each way an engine start can fail. Roles and route kinds are
 * formatted through their debug forms, and paths are quoted. The functions only format text; none
 * of them tests a condition, so callers decide when each message applies.
 */
#include "daemon/engine/errors.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace quarn_daemon::engine_errors {

using quarn_status::role_debug;

std::string no_engine_id() { return "route has no engineId \u2014 cannot spawn"; }

std::string no_port(quarn_status::Role role) {
  return fmt::format("no port configured for {} (local-engine route requires one)", role_debug(role));
}

std::string port_out_of_range(int64_t port, quarn_status::Role role) {
  return fmt::format("configured port {} for {} is out of range (must be 0-65535)", port, role_debug(role));
}

std::string no_model_id(quarn_status::Role role) {
  return fmt::format("no modelId configured for {}", role_debug(role));
}

std::string binary_resolution_failed(std::string_view cause) {
  return fmt::format("binary resolution failed: {}", cause);
}

std::string no_binary_resolved(std::string_view engine_id, const std::filesystem::path& engine_root) {
  // The engine root is quoted from its native string, so a path with spaces stays readable as one
  // value.
  return fmt::format("no {} binary resolved under {}", engine_id, quarn_base::debug_quote(engine_root.native()));
}

std::string not_a_local_engine(quarn_status::Role role, RouteKind kind) {
  return fmt::format(
      "start({}) only supports local-engine routes in phase 1 (got {}); cloud/self-hosted-endpoint roles are not "
      "process-supervised \u2014 see spec/scope.md",
      role_debug(role), route_kind_debug(kind));
}

// defer picks the wording: injected_failure(true, "x") gives "injected plan failure: x", and with
// false it gives "injected deploy failure: x".
std::string injected_failure(bool defer, std::string_view cause) {
  return fmt::format("injected {} failure: {}", defer ? "plan" : "deploy", cause);
}

// Uses the same defer switch: true names the spawn-spec task, false the deploy task.
std::string task_failed(bool defer, std::string_view what) {
  return fmt::format("{} task failed: {}", defer ? "spawn-spec" : "deploy", what);
}

std::string deploy_without_spec() { return "embedded deploy did not produce a spawn spec"; }

}  // namespace quarn_daemon::engine_errors
