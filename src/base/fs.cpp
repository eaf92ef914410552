#include "base/fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/platform.hpp"
#include "base/text.hpp"

namespace quarn_base {

std::string IoError::message() const { return code != 0 ? errno_message(code) : detail; }

IoError io_error_from_errno() { return IoError{errno, {}}; }

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::string, IoError> read_file(const std::filesystem::path& path, bool require_utf8) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(io_error_from_errno());
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(io_error_from_errno());
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError{EISDIR, {}});
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (require_utf8 && !is_valid_utf8(out)) {
    return std::unexpected(IoError{0, "stream did not contain valid UTF-8"});
  }
  return out;
}

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view content, bool flush) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (f.fd < 0) return std::unexpected(io_error_from_errno());
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(f.fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno());
    }
    done += static_cast<size_t>(n);
  }
  if (flush && full_sync(f.fd) != 0) return std::unexpected(io_error_from_errno());
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(io_error_from_errno());
  return {};
}

std::expected<void, IoError> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(io_error_from_errno());
  return {};
}

std::expected<void, IoError> sync_directory(const std::filesystem::path& dir) {
  Fd f{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(io_error_from_errno());
  if (full_sync(f.fd) != 0) return std::unexpected(io_error_from_errno());
  return {};
}

std::expected<void, AtomicWriteError> write_atomically(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp, std::string_view content,
                                                       bool flush) {
  if (auto r = write_file(temp, content, flush); !r) {
    return std::unexpected(AtomicWriteError{AtomicStep::WriteTemp, temp, r.error()});
  }
  if (auto r = rename_path(temp, target); !r) {
    return std::unexpected(AtomicWriteError{AtomicStep::Rename, target, r.error()});
  }
  if (flush) {
    if (auto r = sync_directory(target.parent_path()); !r) {
      return std::unexpected(AtomicWriteError{AtomicStep::SyncDir, target.parent_path(), r.error()});
    }
  }
  return {};
}

}  // namespace quarn_base
