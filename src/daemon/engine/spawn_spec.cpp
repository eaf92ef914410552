/*
 * Builds the spawn spec for a local-engine route. It first checks the route's engine id, family
 * and port. A route whose parameters name `customBinaryPath` runs that program directly; otherwise
 * the `BinaryLookup` is asked about the family's directory under the home directory. A found
 * executable gets model, port and family-specific flags, plus library-path variables pointing at
 * its own directory. With `defer`, a lookup that answers DeployNeeded yields an empty spec, which
 * the caller treats as "deploy first".
 */
#include "daemon/engine/spawn_spec.hpp"

#include "base/env.hpp"
#include "base/text.hpp"
#include "base/utf8_lossy.hpp"
#include "daemon/engine/errors.hpp"

namespace quarn_daemon {

namespace {

// Ignores all of its arguments, including `defer`, so it never answers DeployNeeded.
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

// Prepends the program's directory to each variable's current value. For example, for
// `/opt/e/bin/server` with DYLD_LIBRARY_PATH=/usr/lib, the result is `/opt/e/bin:/usr/lib`; an
// unset or empty variable gets just `/opt/e/bin`. A bare file name with no parent yields no
// variables.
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

// Substring match on an already lowercased id, so `mistral-7b` and `mixtral-8x7b` both match.
bool mentions_mistral_family(std::string_view lowered) {
  for (std::string_view word : {"mistral", "magistral", "mixtral"}) {
    if (lowered.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<const BinaryLookup> unavailable_binary_lookup() {
  // One shared instance, built on first use.
  static const auto lookup = std::make_shared<const UnavailableLookup>();
  return lookup;
}

SpawnSpecResult build_spawn_spec(const std::filesystem::path& home, quarn_status::Role role, const Route& route,
                                 bool defer, const BinaryLookup& lookup) {
  namespace errors = engine_errors;
  // Checks run in a fixed order (engine id, family, port present, port in range), and only the
  // first failure's message is returned.
  if (!route.engine_id) return std::unexpected(errors::no_engine_id());
  auto family = parse_engine_family(*route.engine_id);
  if (!family) return std::unexpected(family.error());
  if (!route.port) return std::unexpected(errors::no_port(role));
  if (*route.port < 0 || *route.port > 65535) return std::unexpected(errors::port_out_of_range(*route.port, role));
  quarn_supervise::types::SpawnSpec spec;
  spec.engine_id = route.engine_id;
  spec.model_id = route.model_id;
  spec.port = static_cast<uint16_t>(*route.port);
  spec.role = role;
  spec.family = *family;

  // A test program named directly: run as given, with only the port and its behaviour.
  if (auto it = route.params.find("customBinaryPath"); it != route.params.end() && it->is_string()) {
    // A custom program skips the binary lookup and the model check, so it can start without a
    // model id. `mockEngineProgram` is passed as JSON text, so a string value keeps its quotes.
    spec.program = it->get<std::string>();
    spec.args = {"--port", std::to_string(spec.port)};
    if (auto mock = route.params.find("mockEngineProgram"); mock != route.params.end() && !mock->is_null()) {
      spec.env.emplace_back("MOCK_ENGINE_PROGRAM", mock->dump());
    }
    return spec;
  }

  auto engine_root = home / family_root_dir(*family);
  auto found = lookup.lookup(*family, engine_root, defer);
  if (!found) return std::unexpected(errors::binary_resolution_failed(found.error()));
  // DeployNeeded returns success with an empty spec before the model is checked.
  if (found->kind == BinaryLookupResult::Kind::DeployNeeded) return std::optional<quarn_supervise::types::SpawnSpec>{};
  if (found->kind == BinaryLookupResult::Kind::NotFound) {
    return std::unexpected(errors::no_binary_resolved(*route.engine_id, engine_root));
  }
  if (!route.model_id) return std::unexpected(errors::no_model_id(role));
  const std::string& model = *route.model_id;

  std::optional<std::string> mmproj;
  if (auto it = route.params.find("mmprojPath"); it != route.params.end() && it->is_string()) {
    mmproj = it->get<std::string>();
  }
  // True only when `textOnly` is explicitly false; a missing or non-boolean value leaves it false.
  bool text_only_false = false;
  if (auto it = route.params.find("textOnly"); it != route.params.end() && it->is_boolean()) {
    text_only_false = !it->get<bool>();
  }

  spec.program = found->path.native();
  spec.args = {"--model", model, "--port", std::to_string(spec.port)};
  // For Mlx, a VLM gets `--vision`. An LLM gets `--no-vision` unless `textOnly` is false, in which
  // case neither flag is passed.
  if (*family == EngineFamily::Mlx) {
    spec.args.insert(spec.args.end(), {"--host", "127.0.0.1"});
    if (role == quarn_status::Role::Vlm) {
      spec.args.emplace_back("--vision");
    } else if (!text_only_false) {
      spec.args.emplace_back("--no-vision");
    }
  } else {
    // For other families, a Mistral-family LLM disables reasoning effort and every other model
    // disables thinking. A VLM adds `--mmproj` only when a projector path is given.
    bool reasoning = role == quarn_status::Role::Llm && mentions_mistral_family(quarn_base::ascii_lower(model));
    spec.args.emplace_back("--chat-template-kwargs");
    spec.args.emplace_back(reasoning ? R"({"reasoning_effort":"none"})" : R"({"enable_thinking":false})");
    if (role == quarn_status::Role::Vlm && mmproj) spec.args.insert(spec.args.end(), {"--mmproj", *mmproj});
  }
  // Replaces the environment rather than merging into it; the custom-program branch has already
  // returned.
  spec.env = library_path_env(found->path);
  return spec;
}

}  // namespace quarn_daemon
