#pragma once
// The words every component shares: the two engine roles, the two engine families and who
// asked for an engine start. Defined once here, the lowest component that speaks of roles.

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quarn_status {

enum class Role { Llm = 0, Vlm = 1 };
inline constexpr std::array<Role, 2> kRoles{Role::Llm, Role::Vlm};

std::string_view role_text(Role role);   // "llm", "vlm"
std::string_view role_debug(Role role);  // "Llm", "Vlm"
inline size_t role_index(Role role) { return static_cast<size_t>(role); }
// Exactly "llm" or "vlm"; anything else fails with "unknown role: {text}".
std::expected<Role, std::string> role_from_str(std::string_view text);

enum class EngineFamily { LlamaCpp, Mlx };
inline constexpr std::array<EngineFamily, 2> kEngineFamilies{EngineFamily::LlamaCpp, EngineFamily::Mlx};

std::string_view family_text(EngineFamily f);        // "llama-cpp", "mlx"
std::string_view family_debug(EngineFamily f);       // "LlamaCpp", "Mlx"
std::string_view family_executable(EngineFamily f);  // "llama-server", "Plovrix"
std::string_view family_root_dir(EngineFamily f);    // "llama_binaries", "mlx_binaries"
// Exactly "llama-cpp" or "mlx"; anything else fails with "unknown engine family: {text}".
std::expected<EngineFamily, std::string> parse_engine_family(std::string_view text);

// Who asked for an engine start; only a user start may refill the crash-restart budget.
enum class StartOrigin { Auto, User };

}  // namespace quarn_status
