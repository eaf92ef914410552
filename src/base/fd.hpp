#pragma once
// The one owner of a raw file descriptor, and the read and write loops every caller would
// otherwise write again: each retries a call interrupted by a signal and carries on after a
// short transfer.

#include <cerrno>
#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "base/fs.hpp"

namespace quarn_base {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

  // Closes now and reports a failed close: a written file's last chance to report an error.
  // An interrupted close has still closed the descriptor, so it counts as closed.
  std::expected<void, IoError> close();

 private:
  int fd_ = -1;
};

// One read: the byte count, 0 at the end of the file.
std::expected<size_t, IoError> read_some(int fd, void* buf, size_t len);

// Reads until `len` bytes are in or the file ends; gives the count read.
std::expected<size_t, IoError> read_full(int fd, void* buf, size_t len);

// Reads to the end of the file, or until `limit` bytes are in.
std::expected<std::string, IoError> read_all(int fd, size_t limit = std::numeric_limits<size_t>::max());

// Writes every byte. A write that accepts none of them is an error ("failed to write whole
// buffer"), never a reason to try again for ever.
std::expected<void, IoError> write_all(int fd, const void* data, size_t len);
inline std::expected<void, IoError> write_all(int fd, std::string_view data) {
  return write_all(fd, data.data(), data.size());
}

// ---- internals ----

namespace detail {

// `write_all`'s loop over any write call (one taking the bytes and their count and returning
// what `::write` does), so that a call accepting nothing can be shown in a test.
template <typename Write>
std::expected<void, IoError> write_all_with(Write&& write, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n = write(p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno());
    }
    if (n == 0) return std::unexpected(IoError{0, "failed to write whole buffer"});
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace detail

}  // namespace quarn_base
