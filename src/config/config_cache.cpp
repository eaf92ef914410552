#include "config/config_cache.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace quarn_config {

namespace {

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool can_stat(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The migration counts a legacy file as present exactly when it can be stat'ed.
bool legacy_file_exists(const std::filesystem::path& home) {
  return can_stat(home / "llm-config.json") || can_stat(home / "config" / "agent_config.json");
}

const SharedConfig& builtin_default_shared() {
  static const SharedConfig config = std::make_shared<const ActiveInferenceConfig>(ActiveInferenceConfig::builtin_default());
  return config;
}

std::expected<SharedConfig, ConfigError> read_fresh(const std::filesystem::path& home) {
  auto config = read_or_migrate(home);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::make_shared<const ActiveInferenceConfig>(std::move(*config));
}

}  // namespace

ConfigCache::ConfigCache(std::chrono::nanoseconds settle) : settle_(settle) {}

std::expected<SharedConfig, ConfigError> ConfigCache::read(const std::filesystem::path& home) {
  auto path = config_path(home);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && !legacy_file_exists(home)) return builtin_default_shared();
    return read_fresh(home);
  }
  if (!S_ISREG(st.st_mode)) return read_fresh(home);

  Identity identity{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
  if (auto held = entry_.load(std::memory_order_acquire); held && held->identity == identity && held->path == path) {
    return held->result;
  }
  // The identity was taken before the read: a change during the read gives the next call a
  // different identity, so what is kept is never newer than its key says.
  auto result = read_fresh(home);
  if (!result && result.error().kind == ConfigError::Kind::Io) return result;
  auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (now_ns - std::max(identity.mtime_ns, identity.ctime_ns) >= settle_.count()) {
    entry_.store(std::make_shared<const Entry>(Entry{path, identity, result}), std::memory_order_release);
  }
  return result;
}

}  // namespace quarn_config
