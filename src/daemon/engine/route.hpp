#pragma once
// What a role's selection resolves to: a local engine, a gateway-managed cloud model or a
// self-hosted endpoint, with its engine, model, port, base URL and parameters.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "status/status.hpp"

namespace quarn_daemon {

enum class RouteKind { GatewayManagedCloud, LocalEngine, SelfHostedEndpoint };
std::string_view route_kind_text(RouteKind k);   // "gateway-managed-cloud", ...
std::string_view route_kind_debug(RouteKind k);  // "GatewayManagedCloud", ...

struct Route {
  RouteKind kind = RouteKind::LocalEngine;
  std::optional<std::string> engine_id;
  std::optional<std::string> model_id;
  std::optional<int64_t> port;
  std::optional<std::string> base_url;
  nlohmann::json params = nlohmann::json::object();  // sorted keys
  quarn_config::Source source = quarn_config::Source::Default;

  bool operator==(const Route&) const = default;
};

Route resolve_route(const quarn_config::ActiveInferenceConfig& config, quarn_status::Role role);

// Compact JSON with all seven keys in declared order, absent values as null.
std::string route_json(const Route& route);

}  // namespace quarn_daemon
