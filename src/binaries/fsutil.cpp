/*
 * Checks single path components and wraps POSIX calls for creating directory chains, flushing
 * directories, removing trees and opening regular files. Removal goes through directory
 * descriptors opened with O_NOFOLLOW. open_regular checks the file type by path and again on the
 * opened descriptor. Errors come back as quarn_base::IoError built from errno, except in removal,
 * which ignores them.
 */
#include "binaries/fsutil.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "base/text.hpp"

namespace quarn_binaries {

bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The view is built with an explicit length of 4 so that NUL is one of the searched characters;
  // a plain literal would stop at it. Example: "..." passes, "a:b" fails.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::expected<void, std::string> validate_plain_component(std::string_view label, std::string_view value) {
  if (is_plain_component(value)) return {};
  return std::unexpected(fmt::format(
      "{} {} is not a plain path component (empty, \".\", \"..\", or contains / \\ : NUL)", label,
      quarn_base::debug_quote(value)));
}

std::expected<void, quarn_base::IoError> create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  auto is_dir = [&] {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  // errno is saved before is_dir, whose stat call may overwrite it. Any failure other than a
  // missing parent, EEXIST included, counts as success only if a directory is already there.
  int err = errno;
  if (err != ENOENT) {
    if (is_dir()) return {};
    return std::unexpected(quarn_base::IoError{err, {}});
  }
  std::filesystem::path parent = dir.parent_path();
  // A path that is its own parent, such as "/", has nowhere left to climb. Example: for a/b/c with
  // only a present, mkdir of a/b/c fails with ENOENT, the recursive call makes a/b, then a/b/c is
  // made.
  if (parent == dir) return std::unexpected(quarn_base::IoError{err, {}});
  if (auto made = create_dir_all(parent); !made) return made;
  // is_dir accepts the case where another process created the same directory between the two mkdir
  // calls.
  if (::mkdir(dir.c_str(), 0777) == 0 || is_dir()) return {};
  return std::unexpected(quarn_base::io_error_from_errno());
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
  // errno is read before close, which may change it; it only matters when rc is nonzero.
  int err = errno;
  ::close(fd);
  if (rc != 0 && !tolerated(err)) return std::unexpected(quarn_base::IoError{err, {}});
  return {};
}

namespace {

// Removes the entry `name` of the directory `dirfd`, descending into directories through
// descriptors opened with O_NOFOLLOW, so a link swapped in mid-way is unlinked, never followed.
void remove_at(int dirfd, const char* name) {
  // Unlinking a directory without AT_REMOVEDIR fails with EISDIR or EPERM; any other outcome,
  // success or an error such as ENOENT, leaves nothing to descend into.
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

quarn_base::IoError not_regular_file() { return {0, "not a regular file"}; }

std::expected<UniqueFd, quarn_base::IoError> open_regular(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(quarn_base::io_error_from_errno());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file());
  // Non-blocking: the entry may be swapped for a FIFO after the check above, and opening one
  // would wait for a writer that never comes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
  if (!fd) return std::unexpected(quarn_base::io_error_from_errno());
  // The fstat checks what was actually opened, so an entry swapped between the lstat and the open
  // is still refused.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(quarn_base::io_error_from_errno());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file());
  return fd;
}

}  // namespace quarn_binaries
