#include "binaries/fsutil.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/platform.hpp"

namespace quarn_binaries {

bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::expected<void, quarn_base::IoError> sync_dir(const std::filesystem::path& dir) {
  auto tolerated = [](int err) { return err == EINVAL || err == ENOTSUP; };
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (tolerated(err)) return {};
    return std::unexpected(quarn_base::IoError{err, {}});
  }
  int rc = quarn_base::full_sync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && !tolerated(err)) return std::unexpected(quarn_base::IoError{err, {}});
  return {};
}

namespace {

// Removes the entry `name` of the directory `dirfd`, descending into directories through
// descriptors opened with O_NOFOLLOW, so a link swapped in mid-way is unlinked, never followed.
void remove_at(int dirfd, const char* name) {
  if (::unlinkat(dirfd, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view n(entry->d_name);
    if (n == "." || n == "..") continue;
    remove_at(fd, entry->d_name);
  }
  ::closedir(dir);
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

}  // namespace

void remove_any(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  remove_at(AT_FDCWD, path.c_str());
}

}  // namespace quarn_binaries
