/*
 * Reads, renders, writes and migrates the active-inference configuration kept under the Quarn AI
 * home. Parsing walks the JSON with ObjectReader, type-checking declared keys and keeping
 * undeclared ones as untyped extras, and rendering writes fields in a fixed order with the extras
 * after them, so extras survive a round trip. Enums map to their texts by array position. write
 * and the migration step take one process-wide mutex, and read_or_migrate turns to the two legacy
 * files only when the new file does not exist, writing what it migrated before returning it.
 */
#include "config/config.hpp"

#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/try.hpp"

namespace quarn_config {

namespace json = quarn_base::json;

namespace {

// Each array's order is its enum's order, since a value's text is the entry at its index; a new
// enumerator needs its text at the same position.
constexpr std::string_view kSelectionTypes[] = {"local-engine", "cloud", "external-api"};
constexpr std::string_view kEngineIds[] = {"llama-cpp", "mlx"};
constexpr std::string_view kProviderKinds[] = {"local-engine", "quarn-cloud", "cloud-api",
                                               "external-openai-compatible"};
constexpr std::string_view kSources[] = {"user", "saas-bootstrap", "migration-v1", "default"};

// Returns the enumerator at the text's position in the array: "mlx" in kEngineIds is index 1, so
// EngineId value 1.
template <typename E, size_t N>
E enum_of(const std::string_view (&names)[N], std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return static_cast<E>(0);  // unreachable: the reader accepts only listed names
}

// Serialises migrate-and-write (and plain writes) within the process: the temporary file
// name is per process, so two writers must not interleave on it.
std::mutex& write_mutex() {
  // A function-local static is built once on first use, and C++ makes that first construction
  // thread-safe.
  static std::mutex mu;
  return mu;
}

}  // namespace

// No bounds check: each enum value must be below its array's size.
std::string_view selection_type_text(SelectionType t) { return kSelectionTypes[static_cast<size_t>(t)]; }
std::string_view engine_id_text(EngineId e) { return kEngineIds[static_cast<size_t>(e)]; }
std::string_view provider_kind_text(ProviderKind k) { return kProviderKinds[static_cast<size_t>(k)]; }
std::string_view source_text(Source s) { return kSources[static_cast<size_t>(s)]; }

std::string ConfigError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("io error at {}: {}", path.string(), source);
    case Kind::Parse: return fmt::format("failed to parse {}: {}", path.string(), source);
    case Kind::NotFound: return "no config found and no legacy files to migrate from";
  }
  // Reached only for a kind outside the three enumerators, and then the message is empty.
  return {};
}

std::string ConfigError::debug() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("Io {{ path: {}, source: {} }}", quarn_base::debug_quote(path.string()),
                         quarn_base::debug_quote(source));
    case Kind::Parse:
      return fmt::format("Parse {{ path: {}, source: {} }}", quarn_base::debug_quote(path.string()),
                         quarn_base::debug_quote(source));
    case Kind::NotFound: return "NotFound";
  }
  return {};
}

// Both selections are local MLX engines with the Default source, differing only in port: 5412 for
// llm and 5414 for vlm.
ActiveInferenceConfig ActiveInferenceConfig::builtin_default() {
  auto selection = [](int64_t port) {
    Selection s;
    s.type = SelectionType::LocalEngine;
    s.engine_id = EngineId::Mlx;
    s.port = port;
    s.provider_kind = ProviderKind::LocalEngine;
    s.source = Source::Default;
    return s;
  };
  ActiveInferenceConfig c;
  c.llm = selection(5412);
  c.vlm = selection(5414);
  return c;
}

// QUARN_AI_HOME is taken as the home itself, while HOME and then USERPROFILE get ".quarn-ai"
// appended; with none set, the home is relative to the working directory.
std::filesystem::path quarn_ai_home() {
  if (auto v = quarn_base::env_text("QUARN_AI_HOME")) return std::filesystem::path(*v);
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto v = quarn_base::env_text(name)) return std::filesystem::path(*v) / ".quarn-ai";
  }
  return std::filesystem::path(".") / ".quarn-ai";
}

std::filesystem::path config_path(const std::filesystem::path& home) {
  return home / "config" / "active-inference.json";
}

// ---- reading ---------------------------------------------------------------------------

namespace {

template <typename T>
using Parsed = std::expected<T, json::Error>;

// Every declared field is read before any is stored, so the first mistyped field returns its
// error, and gpuLayers is kept as raw JSON whatever its type.
Parsed<Parameters> parse_parameters(const json::Value& v) {
  const auto r = QUARN_TRY(json::ObjectReader::open(
      v, "struct Parameters",
      {"host", "threads", "contextSize", "batchSize", "gpuLayers", "targetGpuIndex", "verboseLogs", "baseUrl",
       "engineVariantId", "customBinaryPath", "mmprojPath"}));
  Parameters p;
  auto host = QUARN_TRY(r.optional_string("host"));
  auto threads = QUARN_TRY(r.optional_i64("threads"));
  auto context_size = QUARN_TRY(r.optional_i64("contextSize"));
  auto batch_size = QUARN_TRY(r.optional_i64("batchSize"));
  auto target_gpu_index = QUARN_TRY(r.optional_i64("targetGpuIndex"));
  auto verbose_logs = QUARN_TRY(r.optional_bool("verboseLogs"));
  auto base_url = QUARN_TRY(r.optional_string("baseUrl"));
  auto engine_variant_id = QUARN_TRY(r.optional_string("engineVariantId"));
  auto custom_binary_path = QUARN_TRY(r.optional_string("customBinaryPath"));
  auto mmproj_path = QUARN_TRY(r.optional_string("mmprojPath"));
  p.host = std::move(host);
  p.threads = threads;
  p.context_size = context_size;
  p.batch_size = batch_size;
  if (const auto* g = r.get_present("gpuLayers")) p.gpu_layers = json::to_untyped(*g);
  p.target_gpu_index = target_gpu_index;
  p.verbose_logs = verbose_logs;
  p.base_url = std::move(base_url);
  p.engine_variant_id = std::move(engine_variant_id);
  p.custom_binary_path = std::move(custom_binary_path);
  p.mmproj_path = std::move(mmproj_path);
  // Undeclared keys go into extras, which parameters_ordered writes back after the known fields.
  for (const auto* m : r.undeclared()) p.extras[m->key] = json::to_untyped(m->value);
  return p;
}

// type is the only required member; its text, like the optional enum members, is checked against
// its list before enum_of maps it.
Parsed<Selection> parse_selection(const json::Value& v) {
  const auto r = QUARN_TRY(json::ObjectReader::open(
      v, "struct Selection",
      {"type", "engineId", "modelId", "port", "provider", "cloudModelId", "providerKind", "providerId", "parameters",
       "contextWindow", "source"}));
  Selection s;
  const json::Value* type = r.get("type");
  if (type == nullptr) return std::unexpected(r.missing("type"));
  auto type_text = QUARN_TRY(json::as_variant(*type, kSelectionTypes));
  s.type = enum_of<SelectionType>(kSelectionTypes, type_text);
  auto engine = QUARN_TRY(r.optional_variant("engineId", kEngineIds));
  auto model_id = QUARN_TRY(r.optional_string("modelId"));
  auto port = QUARN_TRY(r.optional_i64("port"));
  auto provider = QUARN_TRY(r.optional_string("provider"));
  auto cloud_model_id = QUARN_TRY(r.optional_string("cloudModelId"));
  auto provider_kind = QUARN_TRY(r.optional_variant("providerKind", kProviderKinds));
  auto provider_id = QUARN_TRY(r.optional_string("providerId"));
  auto context_window = QUARN_TRY(r.optional_i64("contextWindow"));
  auto source = QUARN_TRY(r.optional_variant("source", kSources));
  if (engine) s.engine_id = enum_of<EngineId>(kEngineIds, *engine);
  s.model_id = std::move(model_id);
  s.port = port;
  s.provider = std::move(provider);
  s.cloud_model_id = std::move(cloud_model_id);
  if (provider_kind) s.provider_kind = enum_of<ProviderKind>(kProviderKinds, *provider_kind);
  s.provider_id = std::move(provider_id);
  // parameters is parsed only when present, and an error inside it ends the whole parse.
  if (const auto* params = r.get_present("parameters")) {
    auto parsed = QUARN_TRY(parse_parameters(*params));
    s.parameters = std::move(parsed);
  }
  s.context_window = context_window;
  if (source) s.source = enum_of<Source>(kSources, *source);
  return s;
}

// llm and vlm are both required and checked in that order, so a file missing both reports llm.
Parsed<ActiveInferenceConfig> parse_config_value(const json::Value& v) {
  const auto r = QUARN_TRY(json::ObjectReader::open(v, "struct ActiveInferenceConfig", {"llm", "vlm"}));
  ActiveInferenceConfig c;
  for (auto [key, target] : {std::pair{"llm", &c.llm}, std::pair{"vlm", &c.vlm}}) {
    const json::Value* sel = r.get(key);
    if (sel == nullptr) return std::unexpected(r.missing(key));
    auto parsed = QUARN_TRY(parse_selection(*sel));
    *target = std::move(parsed);
  }
  for (const auto* m : r.undeclared()) c.extras[m->key] = json::to_untyped(m->value);
  return c;
}


}  // namespace

// Syntax errors and shape errors both come back as message text only.
std::expected<ActiveInferenceConfig, std::string> parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error().message());
  auto config = parse_config_value(*value);
  if (!config) return std::unexpected(config.error().message());
  return std::move(*config);
}

// ---- writing ---------------------------------------------------------------------------

namespace {

using Ordered = nlohmann::ordered_json;

// ordered_json keeps insertion order, so fields come out in the order assigned here with extras
// last; unset optionals are left out, not written as null.
Ordered parameters_ordered(const Parameters& p) {
  Ordered j = Ordered::object();
  if (p.host) j["host"] = *p.host;
  if (p.threads) j["threads"] = *p.threads;
  if (p.context_size) j["contextSize"] = *p.context_size;
  if (p.batch_size) j["batchSize"] = *p.batch_size;
  if (p.gpu_layers) j["gpuLayers"] = Ordered(*p.gpu_layers);
  if (p.target_gpu_index) j["targetGpuIndex"] = *p.target_gpu_index;
  if (p.verbose_logs) j["verboseLogs"] = *p.verbose_logs;
  if (p.base_url) j["baseUrl"] = *p.base_url;
  if (p.engine_variant_id) j["engineVariantId"] = *p.engine_variant_id;
  if (p.custom_binary_path) j["customBinaryPath"] = *p.custom_binary_path;
  if (p.mmproj_path) j["mmprojPath"] = *p.mmproj_path;
  for (const auto& [key, value] : p.extras.items()) j[key] = Ordered(value);
  return j;
}

Ordered selection_ordered(const Selection& s) {
  Ordered j = Ordered::object();
  j["type"] = selection_type_text(s.type);
  // engineId, modelId and port are always written, as null when unset; the other members are
  // omitted when unset.
  j["engineId"] = s.engine_id ? Ordered(engine_id_text(*s.engine_id)) : Ordered(nullptr);
  j["modelId"] = s.model_id ? Ordered(*s.model_id) : Ordered(nullptr);
  j["port"] = s.port ? Ordered(*s.port) : Ordered(nullptr);
  if (s.provider) j["provider"] = *s.provider;
  if (s.cloud_model_id) j["cloudModelId"] = *s.cloud_model_id;
  if (s.provider_kind) j["providerKind"] = provider_kind_text(*s.provider_kind);
  if (s.provider_id) j["providerId"] = *s.provider_id;
  if (s.parameters) j["parameters"] = parameters_ordered(*s.parameters);
  if (s.context_window) j["contextWindow"] = *s.context_window;
  if (s.source) j["source"] = source_text(*s.source);
  return j;
}

// The caller must already hold write_mutex.
std::expected<void, ConfigError> write_locked(const std::filesystem::path& home, const ActiveInferenceConfig& config) {
  const auto path = config_path(home);
  const auto dir = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ConfigError{ConfigError::Kind::Io, dir, quarn_base::errno_message(ec.value())});
  std::string text;
  try {
    // nlohmann's dump can throw, for example on a string that is not valid UTF-8; that is reported
    // as a Parse error.
    text = render(config);
  } catch (const std::exception& e) {
    return std::unexpected(ConfigError{ConfigError::Kind::Parse, path, e.what()});
  }
  // An identical file is left untouched; a failed read just falls through to the write.
  if (auto current = quarn_base::read_file(path); current && *current == text) return {};
  // The temporary file sits in the same directory as the target.
  auto temp = dir / fmt::format(".active-inference.json.tmp.{}", ::getpid());
  if (auto r = quarn_base::write_atomically(path, temp, text); !r) {
    const auto& err = r.error();
    return std::unexpected(ConfigError{ConfigError::Kind::Io, err.path, err.error.message()});
  }
  return {};
}

}  // namespace

// Converting to nlohmann::json loses the insertion order, since its objects keep keys sorted.
nlohmann::json parameters_untyped(const Parameters& p) { return nlohmann::json(parameters_ordered(p)); }

std::string render(const ActiveInferenceConfig& config) {
  Ordered j = Ordered::object();
  j["llm"] = selection_ordered(config.llm);
  j["vlm"] = selection_ordered(config.vlm);
  for (const auto& [key, value] : config.extras.items()) j[key] = Ordered(value);
  // Two-space indentation, with no trailing newline.
  return j.dump(2);
}

std::expected<void, ConfigError> write(const std::filesystem::path& home, const ActiveInferenceConfig& config) {
  std::lock_guard lock(write_mutex());
  return write_locked(home, config);
}

// Only a missing file leads to migration; any other read error is Io and a malformed file is
// Parse, with no fallback.
std::expected<ActiveInferenceConfig, ConfigError> read_or_migrate(const std::filesystem::path& home) {
  const auto path = config_path(home);
  auto text = quarn_base::read_file(path, /*require_utf8=*/true);
  if (text) {
    auto config = parse(*text);
    if (!config) return std::unexpected(ConfigError{ConfigError::Kind::Parse, path, config.error()});
    return std::move(*config);
  }
  if (!text.error().not_found()) {
    return std::unexpected(ConfigError{ConfigError::Kind::Io, path, text.error().message()});
  }
  // The mutex covers only the migrate-and-write step, not the read above.
  std::lock_guard lock(write_mutex());
  auto migrated = migrate::migrate_legacy(home);
  if (!migrated) return std::unexpected(ConfigError{ConfigError::Kind::Io, home, migrated.error().message()});
  // With no legacy files, the built-in default is returned and no file is created, so the next
  // call checks the legacy files again.
  if (!*migrated) return ActiveInferenceConfig::builtin_default();
  // The migrated config is written before it is returned, and a failed write returns its error
  // instead.
  QUARN_TRY(write_locked(home, **migrated));
  return std::move(**migrated);
}

// ---- legacy migration ------------------------------------------------------------------

namespace migrate {

// A path that cannot be stat'ed for any reason, or whose text is not valid JSON, counts as absent;
// only a failed read after a successful stat is an error.
std::expected<std::optional<nlohmann::json>, quarn_base::IoError> read_json_if_exists(
    const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<nlohmann::json>{};
  auto text = QUARN_TRY(quarn_base::read_file(path, /*require_utf8=*/true));
  auto value = json::parse(text);
  if (!value) return std::optional<nlohmann::json>{};
  return std::optional<nlohmann::json>{json::to_untyped(*value)};
}

namespace {

// A null or non-object input gives null, so lookups chain, as in member(member(doc, "providers"),
// name).
const nlohmann::json* member(const nlohmann::json* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json* v, std::string_view key) {
  const auto* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Provider kind and source stay unset; migrate_legacy sets the source afterwards.
Selection local_llama(std::string model, int64_t port) {
  Selection s;
  s.type = SelectionType::LocalEngine;
  s.engine_id = EngineId::LlamaCpp;
  s.model_id = std::move(model);
  s.port = port;
  return s;
}

}  // namespace

std::expected<std::optional<ActiveInferenceConfig>, quarn_base::IoError> migrate_legacy(
    const std::filesystem::path& home) {
  auto a = QUARN_TRY(read_json_if_exists(home / "llm-config.json"));
  auto b = QUARN_TRY(read_json_if_exists(home / "config" / "agent_config.json"));
  // Neither legacy file gave JSON, so the result is empty and the caller falls back to the
  // default.
  if (!a && !b) return std::optional<ActiveInferenceConfig>{};

  ActiveInferenceConfig c = ActiveInferenceConfig::builtin_default();
  if (a) {
    const nlohmann::json* doc = &*a;
    auto name = string_member(doc, "activeProvider");
    // An empty or "builtin" provider keeps the default llm; "ollama" and "openai-compatible"
    // become ExternalApi, and any other name becomes Cloud. The model is absent when the providers
    // entry or its defaultModel is missing or not a string.
    if (name && !name->empty() && *name != "builtin") {
      const auto* entry = member(member(doc, "providers"), *name);
      auto model = string_member(entry, "defaultModel");
      Selection s;
      if (*name == "ollama" || *name == "openai-compatible") {
        s.type = SelectionType::ExternalApi;
        s.model_id = std::move(model);
        s.provider_id = *name;
      } else {
        s.type = SelectionType::Cloud;
        s.provider = *name;
        s.cloud_model_id = std::move(model);
      }
      c.llm = std::move(s);
    }
  }
  bool vlm_migrated = false;
  // The agent file is applied second, so its builtin llm choice replaces one taken from the
  // provider file.
  if (b) {
    const nlohmann::json* doc = &*b;
    const auto* llm = member(doc, "llm");
    auto llm_model = string_member(llm, "localModelId");
    // A migrated llm uses port 5411 and a migrated vlm port 5405.
    if (string_member(llm, "mode") == "builtin" && llm_model) c.llm = local_llama(*llm_model, 5411);
    const auto* vlm = member(doc, "vlm");
    auto vlm_model = string_member(vlm, "localModelId");
    if (string_member(vlm, "mode") == "local" && vlm_model) {
      c.vlm = local_llama(*vlm_model, 5405);
      vlm_migrated = true;
    }
  }
  // The llm is marked as the user's only when a model was found, so an "ollama" provider without
  // defaultModel stays ExternalApi with source Default.
  c.llm.source = (c.llm.model_id || c.llm.cloud_model_id) ? Source::User : Source::Default;
  c.vlm.source = vlm_migrated ? Source::User : Source::Default;
  return std::optional<ActiveInferenceConfig>{std::move(c)};
}

}  // namespace migrate

}  // namespace quarn_config
