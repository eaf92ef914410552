#pragma once
// Records the process supervisor works with. It keeps its own role and family
// enumerations so it depends on nothing above it; callers convert member by member.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_supervise::types {

enum class Role { Llm, Vlm };
enum class EngineFamily { LlamaCpp, Mlx };

inline std::string_view role_text(Role r) { return r == Role::Llm ? "llm" : "vlm"; }
inline std::string_view role_debug(Role r) { return r == Role::Llm ? "Llm" : "Vlm"; }

// Everything needed to start one engine process.
struct SpawnSpec {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment
  std::optional<std::string> engine_id;
  std::optional<std::string> model_id;
  uint16_t port = 0;
  Role role = Role::Llm;
  EngineFamily family = EngineFamily::LlamaCpp;

  bool operator==(const SpawnSpec&) const = default;
};

}  // namespace quarn_supervise::types
