#pragma once
// The configuration as every answer needs it, read from disk each time but parsed only when
// the file changed: the parsed file is kept with the identity of what was read (device, inode,
// size, modification and change times), and a `stat` per call decides whether it still holds.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>

#include "config/config.hpp"

namespace quarn_config {

using SharedConfig = std::shared_ptr<const ActiveInferenceConfig>;

class ConfigCache {
 public:
  // A file changed less than `settle` ago is read but not kept: a second write within the
  // file system's timestamp granularity could leave its identity unchanged.
  explicit ConfigCache(std::chrono::nanoseconds settle = std::chrono::seconds(1));

  // What `read_or_migrate` would answer at this moment, without parsing an unchanged file
  // again. A missing file with no legacy file is answered without any lock; a migration and
  // every failure to read go through `read_or_migrate` itself.
  std::expected<SharedConfig, ConfigError> read(const std::filesystem::path& home);

 private:
  struct Identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtime_ns;
    int64_t ctime_ns;
    bool operator==(const Identity&) const = default;
  };
  struct Entry {
    std::filesystem::path path;
    Identity identity;
    std::expected<SharedConfig, ConfigError> result;
  };

  std::chrono::nanoseconds settle_;
  std::atomic<std::shared_ptr<const Entry>> entry_;
};

}  // namespace quarn_config
