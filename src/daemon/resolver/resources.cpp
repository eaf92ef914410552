/*
 * Builds ordered lists of file-system locations for embedded engine executables and shipped
 * configuration files, then returns the first one that passes a file check. Both searches start
 * with an optional resources directory taken from QUARN_DAEMON_RESOURCES_DIR. They then walk up
 * from the running executable's directory, at most kDirectoriesWalked levels. The candidate
 * builders only compute paths, while the find functions supply the environment value and the
 * executable path. A configuration search that finds nothing logs one warning per file name per
 * process, tracked in a mutex-guarded list that every caller shares.
 */
#include "daemon/resolver/resources.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "binaries/resolve_types.hpp"

namespace quarn_daemon::resolver {

namespace fs = std::filesystem;

namespace {

constexpr int kDirectoriesWalked = 8;  // the executable's directory and seven ancestors

// The resources directory. An empty value counts as unset: it would make every search
// relative to whatever directory the service was started in.
std::optional<fs::path> resources_dir(bool text_only) {
  // The binary search passes false and the config search passes true, so the two searches can read
  // this variable through different accessors.
  auto value = text_only ? quarn_base::env_text("QUARN_DAEMON_RESOURCES_DIR")
                         : quarn_base::env_raw("QUARN_DAEMON_RESOURCES_DIR");
  if (!value || value->empty()) return std::nullopt;
  return fs::path(*value);
}

// The directory and its ancestors, nearest first, `kDirectoriesWalked` at most.
std::vector<fs::path> walk_up(fs::path dir) {
  std::vector<fs::path> out;
  for (int i = 0; i < kDirectoriesWalked; ++i) {
    out.push_back(dir);
    // A root such as "/" has no relative part, so it is pushed and the walk stops there.
    if (!dir.has_relative_path()) break;  // the file-system root
    fs::path parent = dir.parent_path();
    // A relative single component such as "bin" has an empty parent, which ends the walk. For
    // example, "/opt/q/bin" yields "/opt/q/bin", "/opt/q", "/opt", "/".
    if (parent == dir || parent.empty()) break;
    dir = std::move(parent);
  }
  return out;
}

// Renders the list as "[a, b]", with each path quoted by debug_quote, for the warning log.
std::string debug_paths(const std::vector<fs::path>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += quarn_base::debug_quote(paths[i].native());
  }
  return out + "]";
}

}  // namespace

// With a resources directory and an executable at "/opt/q/bin/d", this gives 2 resources paths,
// then "/opt/q/bin/{name}", then one "resources/bin/{platform}/{name}" for each of the 4 walked
// directories: 7 in all.
std::vector<fs::path> candidate_paths(const fs::path& executable, const std::optional<fs::path>& resources,
                                      std::string_view platform_dir, std::string_view binary_name) {
  std::vector<fs::path> out;
  const std::string name(binary_name);
  const std::string platform(platform_dir);
  if (resources) {
    out.push_back(*resources / "bin" / name);
    out.push_back(*resources / "bin" / platform / name);
  }
  const fs::path dir = executable.parent_path();
  out.push_back(dir / name);
  for (const auto& d : walk_up(dir)) out.push_back(d / "resources" / "bin" / platform / name);
  return out;
}

std::optional<fs::path> find_embedded_binary(quarn_status::EngineFamily family) {
  auto exe = quarn_base::executable_path();
  // Without a known executable path, nothing is searched, even when a resources directory is set.
  if (!exe) return std::nullopt;
  for (const auto& candidate : candidate_paths(*exe, resources_dir(/*text_only=*/false),
                                               quarn_base::kEngineResourcePlatformDir,
                                               quarn_status::family_executable(family))) {
    if (quarn_binaries::is_file_following_links(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<fs::path> config_candidates(const std::optional<fs::path>& executable,
                                        const std::optional<fs::path>& resources, std::string_view file_name) {
  std::vector<fs::path> out;
  const std::string name(file_name);
  if (resources) out.push_back(*resources / "config" / name);
  if (executable) {
    for (const auto& d : walk_up(executable->parent_path())) out.push_back(d / "config" / name);
  }
  return out;
}

std::optional<fs::path> find_config_file(std::string_view file_name, std::string_view absent_effect) {
  // The executable path stays optional here, so a missing executable path still leaves the
  // resources-directory candidate.
  auto candidates = config_candidates(quarn_base::executable_path(), resources_dir(/*text_only=*/true), file_name);
  for (const auto& candidate : candidates) {
    if (quarn_binaries::is_file_following_links(candidate)) return candidate;
  }
  // Reached only after every candidate has failed the check.
  warn_absent_once(file_name, absent_effect, candidates);
  return std::nullopt;
}

void warn_absent_once(std::string_view file_name, std::string_view absent_effect,
                      const std::vector<fs::path>& searched) {
  // These statics are shared by every caller in the process, so the lock guards both the check and
  // the insert.
  static std::mutex mu;
  static std::vector<std::string> reported;
  {
    std::lock_guard lock(mu);
    for (const auto& r : reported) {
      if (r == file_name) return;
    }
    // The name is recorded before logging, and the log call runs after the lock is released.
    reported.emplace_back(file_name);
  }
  namespace log = quarn_base::log;
  log::warn("quarn_daemon::manifest", "config file not found at any searched path",
            {log::text("filename", file_name), log::text("absent_effect", absent_effect),
             log::display("searched", debug_paths(searched))});
}

}  // namespace quarn_daemon::resolver
