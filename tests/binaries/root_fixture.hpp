/*
 * Gives the root, publish and Mach-O tests a scratch directory and a few raw file system helpers.
 * TempDir makes a unique directory under a base path, and its destructor deletes the whole tree
 * with remove_any. The free functions write, read, age and probe entries inside such a directory.
 * The time and existence helpers act on a link itself rather than on its target, so tests can
 * plant links without the helpers going through them.
 */
#pragma once
// Scratch engine roots for the root, publish and Mach-O tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "binaries/fsutil.hpp"

namespace quarn_binaries::testing {

class TempDir {
 public:
  // mkdtemp fills in the six X's in pattern's own buffer, so pattern holds the created path
  // afterwards. A failure is only an EXPECT, and path_ then keeps the unfilled pattern.
  explicit TempDir(const char* base = "/tmp") {
    std::string pattern = std::string(base) + "/quarn-root-XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() { remove_any(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Missing parent directories are made first, and an existing file is truncated. ASSERT inside a
// void helper returns only from this helper, so the calling test goes on after a failed write.
inline void put_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets the modification time of `path` itself (a link is not followed).
inline void set_mtime(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
  // The time is split into whole seconds and a nanosecond rest, e.g. 1'700'000'000'123'456'789 ns
  // gives tv_sec 1'700'000'000 and tv_nsec 123'456'789. The access time in times[0] is left
  // untouched by UTIME_OMIT.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline bool exists_nofollow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Leaves a Unix socket's file at `path` (nothing listens on it).
inline void put_socket(const std::filesystem::path& path) {
  // Binding is what creates the socket file, and closing the descriptor afterwards leaves that
  // file in place.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, and addr was zero-filled, so the copy needs no
  // terminator of its own.
  ASSERT_LT(path.native().size(), sizeof addr.sun_path) << path;
  path.native().copy(addr.sun_path, path.native().size());
  int rc = ::bind(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  ASSERT_EQ(rc, 0) << path;
}

// The first bytes of a thin 64-bit little-endian Mach-O: enough for the image check.
inline constexpr std::string_view kMachOHead = "\xCF\xFA\xED\xFE\x0C\x00\x00\x01";

}  // namespace quarn_binaries::testing
