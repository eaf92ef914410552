#include "daemon/engine/spawn_spec.hpp"

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/text.hpp"
#include "base/utf8_lossy.hpp"

namespace quarn_daemon {

namespace {

class UnavailableLookup final : public BinaryLookup {
 public:
  std::expected<BinaryLookupResult, std::string> lookup(EngineFamily, const std::filesystem::path&,
                                                        bool) const override {
    return BinaryLookupResult{BinaryLookupResult::Kind::NotFound, {}};
  }
};

// The variables that make an engine find the libraries shipped beside it. The dynamic
// loader here reads LD_LIBRARY_PATH; the other two are what macOS builds read, and are
// passed everywhere so engines see the same environment on every platform.
constexpr const char* kLibraryPathVars[] = {"DYLD_LIBRARY_PATH", "DYLD_FALLBACK_LIBRARY_PATH",
#if defined(__linux__)
                                            "LD_LIBRARY_PATH"
#endif
};

std::vector<std::pair<std::string, std::string>> library_path_env(const std::filesystem::path& program) {
  std::vector<std::pair<std::string, std::string>> env;
  if (!program.has_parent_path()) return env;
  std::string dir = quarn_base::utf8_lossy(program.parent_path().native());
  for (const char* name : kLibraryPathVars) {
    auto own = quarn_base::env_nonempty(name);
    env.emplace_back(name, own ? dir + ":" + *own : dir);
  }
  return env;
}

bool mentions_mistral_family(std::string_view lowered) {
  for (std::string_view word : {"mistral", "magistral", "mixtral"}) {
    if (lowered.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<const BinaryLookup> unavailable_binary_lookup() {
  static const auto lookup = std::make_shared<const UnavailableLookup>();
  return lookup;
}

SpawnSpecResult build_spawn_spec(const std::filesystem::path& home, quarn_status::Role role, const Route& route,
                                 bool defer, const BinaryLookup& lookup) {
  using quarn_status::role_debug;
  if (!route.engine_id) return std::unexpected(std::string("route has no engineId \u2014 cannot spawn"));
  auto family = parse_engine_family(*route.engine_id);
  if (!family) return std::unexpected(family.error());
  if (!route.port) {
    return std::unexpected(fmt::format("no port configured for {} (local-engine route requires one)", role_debug(role)));
  }
  if (*route.port < 0 || *route.port > 65535) {
    return std::unexpected(fmt::format("configured port {} for {} is out of range (must be 0-65535)", *route.port,
                                       role_debug(role)));
  }
  quarn_supervise::types::SpawnSpec spec;
  spec.engine_id = route.engine_id;
  spec.model_id = route.model_id;
  spec.port = static_cast<uint16_t>(*route.port);
  spec.role = role;
  spec.family = *family;

  // A test program named directly: run as given, with only the port and its behaviour.
  if (auto it = route.params.find("customBinaryPath"); it != route.params.end() && it->is_string()) {
    spec.program = it->get<std::string>();
    spec.args = {"--port", std::to_string(spec.port)};
    if (auto mock = route.params.find("mockEngineProgram"); mock != route.params.end() && !mock->is_null()) {
      spec.env.emplace_back("MOCK_ENGINE_PROGRAM", mock->dump());
    }
    return spec;
  }

  auto engine_root = home / family_root_dir(*family);
  auto found = lookup.lookup(*family, engine_root, defer);
  if (!found) return std::unexpected("binary resolution failed: " + found.error());
  if (found->kind == BinaryLookupResult::Kind::DeployNeeded) return std::optional<quarn_supervise::types::SpawnSpec>{};
  if (found->kind == BinaryLookupResult::Kind::NotFound) {
    return std::unexpected(fmt::format("no {} binary resolved under {}", *route.engine_id,
                                       quarn_base::debug_quote(engine_root.native())));
  }
  if (!route.model_id) return std::unexpected(fmt::format("no modelId configured for {}", role_debug(role)));
  const std::string& model = *route.model_id;

  std::optional<std::string> mmproj;
  if (auto it = route.params.find("mmprojPath"); it != route.params.end() && it->is_string()) {
    mmproj = it->get<std::string>();
  }
  bool text_only_false = false;
  if (auto it = route.params.find("textOnly"); it != route.params.end() && it->is_boolean()) {
    text_only_false = !it->get<bool>();
  }

  spec.program = found->path.native();
  spec.args = {"--model", model, "--port", std::to_string(spec.port)};
  if (*family == EngineFamily::Mlx) {
    spec.args.insert(spec.args.end(), {"--host", "127.0.0.1"});
    if (role == quarn_status::Role::Vlm) {
      spec.args.emplace_back("--vision");
    } else if (!text_only_false) {
      spec.args.emplace_back("--no-vision");
    }
  } else {
    bool reasoning = role == quarn_status::Role::Llm && mentions_mistral_family(quarn_base::ascii_lower(model));
    spec.args.emplace_back("--chat-template-kwargs");
    spec.args.emplace_back(reasoning ? R"({"reasoning_effort":"none"})" : R"({"enable_thinking":false})");
    if (role == quarn_status::Role::Vlm && mmproj) spec.args.insert(spec.args.end(), {"--mmproj", *mmproj});
  }
  spec.env = library_path_env(found->path);
  return spec;
}

}  // namespace quarn_daemon
