#pragma once
// The few system facilities that differ between the platforms we build for, one small
// function each, so the rest of the code calls one name everywhere.

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace quarn_base {

// The effective user id of the process at the other end of a connected Unix socket.
std::optional<uid_t> peer_uid(int socket_fd);

// Flushes a descriptor all the way to the storage device. Returns 0 or -1 with errno set.
int full_sync(int fd);

// The path of the running executable, when the system can tell.
std::optional<std::filesystem::path> executable_path();

// Names the calling thread (truncated to what the system keeps) for debuggers and ps.
void set_thread_name(std::string_view name);

// How many CPUs this process may run on (its affinity mask where the system has one), at
// least 1.
unsigned usable_cpu_count();

// The operating-system word of this build: "linux" here, "macos" on macOS.
std::string_view platform_os_word();

// Renames `from` to `to` only when nothing is at `to`; fails with EEXIST otherwise, so a
// concurrent mover never loses what another one put there. Returns 0 or -1 with errno set.
int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// The host the engine builds are made for, whatever machine this service was compiled on:
// shipped manifests, checksum pins, resource folders and user-facing messages all name it
// this way, so these words never follow the build machine. Engine executables are Mach-O
// images; a file that is no such image is treated like an image that cannot be read.
inline constexpr std::string_view kEngineHostPlatform = "darwin";
inline constexpr std::string_view kEngineHostArch = "arm64";
// The per-platform folder of shipped engine executables ("mac" and the architecture).
inline constexpr std::string_view kEngineResourcePlatformDir = "mac-arm64";

}  // namespace quarn_base
