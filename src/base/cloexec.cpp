/*
 * Reads the descriptor flags and writes them back only when FD_CLOEXEC is missing.
 */
#include "base/cloexec.hpp"

#include <fcntl.h>

namespace quarn_base {

bool set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return (flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace quarn_base
