#pragma once
// The home directory rule and the active inference configuration: the file
// config/active-inference.json under the home directory, one selection per engine role.
// The service writes it only right after migrating the two legacy files into it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"

namespace quarn_config {

enum class SelectionType { LocalEngine, Cloud, ExternalApi };
enum class EngineId { LlamaCpp, Mlx };
enum class ProviderKind { LocalEngine, QuarnCloud, CloudApi, ExternalOpenaiCompatible };
enum class Source { User, SaasBootstrap, MigrationV1, Default };

std::string_view selection_type_text(SelectionType t);  // "local-engine", "cloud", "external-api"
std::string_view engine_id_text(EngineId e);            // "llama-cpp", "mlx"
std::string_view provider_kind_text(ProviderKind k);
std::string_view source_text(Source s);

struct Parameters {
  std::optional<std::string> host;
  std::optional<int64_t> threads;
  std::optional<int64_t> context_size;
  std::optional<int64_t> batch_size;
  std::optional<nlohmann::json> gpu_layers;  // any JSON value but null
  std::optional<int64_t> target_gpu_index;
  std::optional<bool> verbose_logs;
  std::optional<std::string> base_url;
  std::optional<std::string> engine_variant_id;
  std::optional<std::string> custom_binary_path;
  std::optional<std::string> mmproj_path;
  nlohmann::json extras = nlohmann::json::object();  // every other key, sorted

  bool operator==(const Parameters&) const = default;
};

struct Selection {
  SelectionType type = SelectionType::LocalEngine;
  std::optional<EngineId> engine_id;
  std::optional<std::string> model_id;
  std::optional<int64_t> port;
  std::optional<std::string> provider;
  std::optional<std::string> cloud_model_id;
  std::optional<ProviderKind> provider_kind;
  std::optional<std::string> provider_id;
  std::optional<Parameters> parameters;
  std::optional<int64_t> context_window;
  std::optional<Source> source;

  bool operator==(const Selection&) const = default;
};

struct ActiveInferenceConfig {
  Selection llm;
  Selection vlm;
  nlohmann::json extras = nlohmann::json::object();  // every other top-level key, sorted

  // Used when neither the file nor a legacy file exists, and where migration starts.
  static ActiveInferenceConfig builtin_default();
  bool operator==(const ActiveInferenceConfig&) const = default;
};

struct ConfigError {
  enum class Kind { Io, Parse, NotFound };
  Kind kind = Kind::Io;
  std::filesystem::path path;
  std::string source;  // the I/O error's or the JSON reader's message

  // "io error at {path}: {source}", "failed to parse {path}: {source}",
  // "no config found and no legacy files to migrate from"
  std::string message() const;
  // Names the variant and its fields, for the top-level error report.
  std::string debug() const;
};

// QUARN_AI_HOME as it is (even empty); else HOME, else USERPROFILE, else ".", joined with
// ".quarn-ai". A value that is not valid UTF-8 counts as unset.
std::filesystem::path quarn_ai_home();

std::filesystem::path config_path(const std::filesystem::path& home);

// Reads the configuration; when the file is missing, migrates the legacy files (and
// writes the result) or returns the built-in default without writing anything.
std::expected<ActiveInferenceConfig, ConfigError> read_or_migrate(const std::filesystem::path& home);

// Writes the configuration unless the file already holds exactly this text.
std::expected<void, ConfigError> write(const std::filesystem::path& home, const ActiveInferenceConfig& config);

// The file's text form: two-space pretty JSON without a final newline.
std::string render(const ActiveInferenceConfig& config);
// Parses the file's text; the error is the JSON reader's message with its position.
std::expected<ActiveInferenceConfig, std::string> parse(std::string_view text);

// The parameters as the writer would write them (typed fields present, then extras), as
// an untyped object with sorted keys.
nlohmann::json parameters_untyped(const Parameters& p);

namespace migrate {

// Nothing when no legacy file exists; an I/O error when one exists but cannot be read.
std::expected<std::optional<ActiveInferenceConfig>, quarn_base::IoError> migrate_legacy(
    const std::filesystem::path& home);

// Absent when the path cannot be inspected or does not hold valid JSON; an I/O error when
// it exists but cannot be read as UTF-8 text.
std::expected<std::optional<nlohmann::json>, quarn_base::IoError> read_json_if_exists(
    const std::filesystem::path& path);

}  // namespace migrate

}  // namespace quarn_config
