#include "support/capture_stderr.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <stdlib.h>
#include <unistd.h>

#include "base/text.hpp"

namespace quarn_test_support {

namespace {

// Restores standard error even when `body` throws, and closes the capture file.
struct Restore {
  int saved;
  int capture;
  ~Restore() {
    if (saved >= 0) {
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
    }
    ::close(capture);
  }
};

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + quarn_base::errno_message(errno));
}

}  // namespace

std::string capture_stderr(const std::function<void()>& body) {
  // A file rather than a pipe: a long write cannot block on a full pipe with nobody reading.
  char path[] = "/tmp/quarn-stderr-XXXXXX";
  int fd = ::mkostemp(path, O_CLOEXEC);
  if (fd < 0) fail("mkostemp");
  ::unlink(path);
  std::fflush(stderr);
  Restore restore{::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0), fd};
  if (restore.saved < 0) fail("dup");
  if (::dup2(fd, STDERR_FILENO) < 0) fail("dup2");
  body();
  std::fflush(stderr);
  ::dup2(restore.saved, STDERR_FILENO);
  std::string out;
  char buf[4096];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace quarn_test_support
