#pragma once
// Every text an engine start can fail with, in one place, so the two places that check the
// same thing (the start request and the spawn spec) say it the same way.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/engine/route.hpp"
#include "status/vocabulary.hpp"

namespace quarn_daemon::engine_errors {

std::string no_engine_id();
std::string no_port(quarn_status::Role role);
std::string port_out_of_range(int64_t port, quarn_status::Role role);
std::string no_model_id(quarn_status::Role role);
std::string binary_resolution_failed(std::string_view cause);
std::string no_binary_resolved(std::string_view engine_id, const std::filesystem::path& engine_root);
std::string not_a_local_engine(quarn_status::Role role, RouteKind kind);
// `defer`: the spawn-spec pass that plans; otherwise the deploy pass.
std::string injected_failure(bool defer, std::string_view cause);
std::string task_failed(bool defer, std::string_view what);
std::string deploy_without_spec();

}  // namespace quarn_daemon::engine_errors
