/*
 * Wraps the system facilities that differ between Linux and macOS, one function each, with the
 * branch chosen at compile time from `__linux__` and `__APPLE__`. The functions share no state and
 * may be called in any order. Those that can fail report it through their return value, either
 * `std::nullopt` or -1 with errno set, and never throw.
 */
#include "base/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn_base {

std::optional<uid_t> peer_uid(int socket_fd) {
#if defined(__linux__)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // The length check refuses a reply of unexpected size, so a partly filled credential is never
  // returned as a uid.
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return cred.uid;
#else
  uid_t uid;
  gid_t gid;
  if (::getpeereid(socket_fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
#endif
}

int full_sync(int fd) {
#if defined(__APPLE__)
  // F_FULLFSYNC also asks the drive to flush its own cache; when it fails, the call falls through
  // to plain fsync.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

void set_thread_name(std::string_view name) {
  // Linux keeps 15 bytes and a NUL.
  std::string n(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), n.c_str());
}

unsigned usable_cpu_count() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask can be narrower than the machine: a process pinned to 2 of 8 CPUs gets 2
  // here, not 8.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  // hardware_concurrency may return 0 when the count is unknown, so std::max keeps the result at 1
  // or more.
  return std::max(1u, std::thread::hardware_concurrency());
}

int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(__linux__)
  // RENAME_NOREPLACE makes the existence check and the rename one atomic step, which fails with
  // EEXIST when `to` exists; other errors than EINVAL and ENOSYS are returned as they are.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // File systems without the flag: a hard link is just as exclusive, then the old name goes.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // link() refuses an existing `to` with EEXIST; between link and unlink the file is briefly
  // reachable under both names.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  return ::unlink(from.c_str());
#elif defined(__APPLE__)
  // RENAME_EXCL gives the same exclusive rename on macOS.
  return ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
#else
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  return ::unlink(from.c_str());
#endif
}

std::string_view platform_os_word() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

}  // namespace quarn_base
