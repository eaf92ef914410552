#pragma once
// The Mach-O checks read files by path, so each fuzz input goes into one in-memory file,
// reused for the whole run and reached through its /proc/self/fd path.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace quarn_fuzz {

inline const std::filesystem::path& input_file(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("quarn-macho-fuzz", MFD_CLOEXEC);
  static const std::filesystem::path path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  return path;
}

}  // namespace quarn_fuzz
