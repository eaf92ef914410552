#pragma once
// An engine root on disk: the directory holding every installed build of one engine family,
// and the primitives that keep it sound when installs, service processes and crashes meet.
//
//   {version}/{variant}/          an installed build (with ".quarn-install.json")
//   .install.lock                 cross-process lock of installs into this root
//   .stage-{pid}-{hex16}          a staging directory being filled
//   .trash-{pid}-{hex16}          a previous variant directory moved aside while publishing
//   .dl-{hex16 of the pin}        a download directory
//   .user-variant-preference.json the user's variant choice (read elsewhere)
//
// All of it is blocking file work. Nothing here follows a symbolic link where it inspects,
// opens for validation or removes an entry of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fs.hpp"
#include "binaries/cancel.hpp"
#include "binaries/fsutil.hpp"

namespace quarn_binaries {

inline constexpr std::string_view kLockFileName = ".install.lock";
inline constexpr std::string_view kMarkerFileName = ".quarn-install.json";
inline constexpr std::string_view kVersionRecordName = "version-info.json";
inline constexpr std::string_view kVariantPreferenceName = ".user-variant-preference.json";

enum class PublishErrorKind { Cancelled = 0, NoSpace = 1, Invalid = 2, Io = 3 };

struct PublishError {
  PublishErrorKind kind = PublishErrorKind::Io;
  std::string text;

  static PublishError cancelled() { return {PublishErrorKind::Cancelled, {}}; }
  // "publish cancelled" for a cancellation, the text otherwise.
  std::string message() const;
};

// "{context}: {error}", of kind NoSpace when the disk or the quota is full, else Io.
PublishError io_error(std::string_view context, const quarn_base::IoError& error);

// The executable format expected of an engine binary, checked on its first bytes.
enum class ImageKind { MachO = 0, Elf = 1, Pe = 2 };
std::string_view image_kind_label(ImageKind kind);
// True when `head` (the first up to 8 bytes of a file) starts an image of `kind`.
bool matches_image_magic(std::string_view head, ImageKind kind);

// "." + prefix + "-" + pid + "-" + 16 lowercase hex digits, different on every call.
std::string temp_name(std::string_view prefix);

// The root's exclusive install lock; closing the descriptor on destruction releases it.
class RootLock {
 public:
  explicit RootLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

struct LockWait {
  // How often a held lock is tried again; also how late a cancellation can be seen.
  std::chrono::milliseconds poll{50};
  // Called each time the lock was found held by someone else, before sleeping.
  std::function<void()> on_busy;
};

// Takes the root's ".install.lock", creating the root and the file as needed, waiting while
// another process holds it. Gives Cancelled when the flag is set before or while waiting.
// Anything but a regular file at the lock name (a FIFO, a socket) is refused without waiting.
std::expected<RootLock, PublishError> lock_root(const std::filesystem::path& root, const CancelFlag& cancel,
                                                const LockWait& wait = {});

// True when neither `path` nor (for a directory) any direct entry of it was modified within
// `min_age` before `now`. Unreadable paths and modification times after `now` are never idle.
bool idle_for(const std::filesystem::path& path, std::chrono::system_clock::time_point now,
              std::chrono::nanoseconds min_age);

// Signal 0 reaches the process, or it exists but belongs to someone else.
bool pid_alive(int pid);

inline constexpr std::chrono::seconds kStaleAfter{604'800};     // 7 days, whatever the owner
inline constexpr std::chrono::seconds kOrphanedAfter{3'600};    // 1 hour, when the owner is gone

// Nobody can still be writing to the temporary entry `path`: unchanged for kStaleAfter, or for
// kOrphanedAfter once its owner is gone (an owner that cannot be told counts as gone).
bool abandoned(const std::filesystem::path& path, std::optional<int> owner, std::chrono::system_clock::time_point now);

// Removes stale ".stage-", ".trash-" and ".dl-" entries of the root. Run under the root lock.
void sweep_stale(const std::filesystem::path& root, std::chrono::system_clock::time_point now);

// A staging directory in the root, removed with everything in it when the guard goes away
// (after a successful publish it is no longer there and nothing happens).
class StagingGuard {
 public:
  static std::expected<StagingGuard, quarn_base::IoError> create(const std::filesystem::path& root);
  StagingGuard(StagingGuard&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  StagingGuard& operator=(StagingGuard&&) = delete;
  StagingGuard(const StagingGuard&) = delete;
  ~StagingGuard();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StagingGuard(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// root/".dl-" + the first 16 hex digits of the pin, lower-cased.
std::filesystem::path download_dir_for(const std::filesystem::path& root, std::string_view sha256);
// Creates (or re-uses, resetting its mode to 0700) the download directory of the pin.
std::expected<std::filesystem::path, quarn_base::IoError> ensure_download_dir(const std::filesystem::path& root,
                                                                             std::string_view sha256);

// Fails with NoSpace when the file system holding `path` (or its nearest existing ancestor)
// has fewer than `needed` bytes available to unprivileged users.
std::expected<void, PublishError> preflight_free_space(const std::filesystem::path& path, std::uint64_t needed);
// The verdict of that check for known figures.
std::expected<void, PublishError> check_free_space(const std::filesystem::path& path, std::uint64_t needed,
                                                   std::uint64_t available);

}  // namespace quarn_binaries
