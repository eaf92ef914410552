/*
 * Resolves a role's configured selection into a `Route` and renders routes as text and compact
 * JSON for display and comparison.
 */
#include "daemon/engine/route.hpp"

namespace quarn_daemon {

// Indexed by the enum's value, so the array order must follow the declaration order of
// `RouteKind`. The same holds for the debug names below.
std::string_view route_kind_text(RouteKind k) {
  static constexpr std::string_view kText[] = {"gateway-managed-cloud", "local-engine", "self-hosted-endpoint"};
  return kText[static_cast<size_t>(k)];
}

std::string_view route_kind_debug(RouteKind k) {
  static constexpr std::string_view kText[] = {"GatewayManagedCloud", "LocalEngine", "SelfHostedEndpoint"};
  return kText[static_cast<size_t>(k)];
}

Route resolve_route(const quarn_config::ActiveInferenceConfig& config, quarn_status::Role role) {
  using quarn_config::SelectionType;
  // Every role other than Llm reads the vlm selection.
  const auto& s = role == quarn_status::Role::Llm ? config.llm : config.vlm;
  Route r;
  switch (s.type) {
    case SelectionType::LocalEngine:
      r.kind = RouteKind::LocalEngine;
      r.model_id = s.model_id;
      break;
    case SelectionType::Cloud:
      r.kind = RouteKind::GatewayManagedCloud;
      // The cloud-specific model id wins when set; otherwise the plain model id is used.
      r.model_id = s.cloud_model_id ? s.cloud_model_id : s.model_id;
      break;
    case SelectionType::ExternalApi:
      r.kind = RouteKind::SelfHostedEndpoint;
      r.model_id = s.model_id;
      break;
  }
  if (s.engine_id) r.engine_id = std::string(quarn_config::engine_id_text(*s.engine_id));
  r.port = s.port;
  // Parameters are kept only when their untyped form is a JSON object; otherwise `params` stays
  // the default empty object.
  if (s.parameters) {
    r.base_url = s.parameters->base_url;
    auto params = quarn_config::parameters_untyped(*s.parameters);
    if (params.is_object()) r.params = std::move(params);
  }
  // A selection with no source counts as Default.
  r.source = s.source.value_or(quarn_config::Source::Default);
  return r;
}

// `ordered_json` keeps keys in insertion order, so `kind` is written first and `source` last.
std::string route_json(const Route& route) {
  using J = nlohmann::ordered_json;
  auto opt = [](const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); };
  J j = J::object();
  j["kind"] = route_kind_text(route.kind);
  j["engineId"] = opt(route.engine_id);
  j["modelId"] = opt(route.model_id);
  j["port"] = route.port ? J(*route.port) : J(nullptr);
  j["baseUrl"] = opt(route.base_url);
  j["params"] = J(route.params);
  j["source"] = quarn_config::source_text(route.source);
  return j.dump();
}

}  // namespace quarn_daemon
