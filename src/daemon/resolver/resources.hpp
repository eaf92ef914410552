#pragma once
// Finding what the application ships beside the service: the embedded engine executables
// and the configuration files (binary manifests, checksum pins).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status/vocabulary.hpp"

namespace quarn_daemon::resolver {

// The places an embedded executable named `binary_name` is looked for, in order: the
// resources directory's "bin" and its platform folder, the executable's own directory, then
// "resources/bin/{platform}" under the executable's directory and up to seven ancestors.
std::vector<std::filesystem::path> candidate_paths(const std::filesystem::path& executable,
                                                   const std::optional<std::filesystem::path>& resources,
                                                   std::string_view platform_dir, std::string_view binary_name);

// The embedded executable of the family: the first candidate that is a regular file.
std::optional<std::filesystem::path> find_embedded_binary(quarn_status::EngineFamily family);

// The places a shipped configuration file is looked for, in order: "config/{file}" under the
// resources directory, then under the executable's directory and up to seven ancestors.
std::vector<std::filesystem::path> config_candidates(const std::optional<std::filesystem::path>& executable,
                                                     const std::optional<std::filesystem::path>& resources,
                                                     std::string_view file_name);

// The first candidate that is a regular file. When there is none, the first search of this
// file name in the process logs a warning naming `absent_effect`.
std::optional<std::filesystem::path> find_config_file(std::string_view file_name, std::string_view absent_effect);

// Logs "config file not found at any searched path" once per file name and process.
void warn_absent_once(std::string_view file_name, std::string_view absent_effect,
                      const std::vector<std::filesystem::path>& searched);

}  // namespace quarn_daemon::resolver
