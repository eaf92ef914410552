/*
 * Maps roles and engine families to their wire text, debug names, executable and directory names,
 * and parses wire text back. Each parser accepts only an exact, case-sensitive match and reports
 * anything else as an error that carries the input.
 */
#include "status/vocabulary.hpp"

namespace quarn_status {

// Any value other than Llm takes the second text, since the enum has only two roles.
std::string_view role_text(Role role) { return role == Role::Llm ? "llm" : "vlm"; }
std::string_view role_debug(Role role) { return role == Role::Llm ? "Llm" : "Vlm"; }

std::expected<Role, std::string> role_from_str(std::string_view text) {
  if (text == "llm") return Role::Llm;
  if (text == "vlm") return Role::Vlm;
  return std::unexpected("unknown role: " + std::string(text));
}

std::string_view family_text(EngineFamily f) { return f == EngineFamily::LlamaCpp ? "llama-cpp" : "mlx"; }
std::string_view family_debug(EngineFamily f) { return f == EngineFamily::LlamaCpp ? "LlamaCpp" : "Mlx"; }
std::string_view family_executable(EngineFamily f) {
  return f == EngineFamily::LlamaCpp ? "llama-server" : "Plovrix";
}
std::string_view family_root_dir(EngineFamily f) {
  return f == EngineFamily::LlamaCpp ? "llama_binaries" : "mlx_binaries";
}

std::expected<EngineFamily, std::string> parse_engine_family(std::string_view text) {
  if (text == "llama-cpp") return EngineFamily::LlamaCpp;
  if (text == "mlx") return EngineFamily::Mlx;
  return std::unexpected("unknown engine family: " + std::string(text));
}

}  // namespace quarn_status
