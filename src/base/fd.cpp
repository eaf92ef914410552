/*
 * Wraps raw read, write and close so each retries on EINTR; read_full and read_all loop over
 * read_some, and write_all hands the raw write to the generic loop in write_all_with.
 */
#include "base/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace quarn_base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // The descriptor held before is closed first, so moving into an open UniqueFd does not leak
    // it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> UniqueFd::close() {
  // Released before closing, so the destructor never closes this number a second time, whatever
  // close reports.
  int raw = release();
  if (raw >= 0 && ::close(raw) != 0 && errno != EINTR) return std::unexpected(io_error_from_errno());
  return {};
}

std::expected<size_t, IoError> read_some(int fd, void* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(io_error_from_errno());
  }
}

std::expected<size_t, IoError> read_full(int fd, void* buf, size_t len) {
  auto* out = static_cast<char*>(buf);
  size_t done = 0;
  while (done < len) {
    auto n = read_some(fd, out + done, len - done);
    if (!n) return std::unexpected(n.error());
    // End of file before len bytes gives a short count rather than an error; callers compare it
    // with len.
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

std::expected<std::string, IoError> read_all(int fd, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    // Each read asks for no more than what is left below limit; with limit 100, one read of at
    // most 100 bytes, so out never passes limit.
    auto n = read_some(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::expected<void, IoError> write_all(int fd, const void* data, size_t len) {
  return detail::write_all_with([fd](const char* p, size_t n) { return ::write(fd, p, n); },
                                static_cast<const char*>(data), len);
}

}  // namespace quarn_base
