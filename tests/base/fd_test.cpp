/*
 * Tests the file-descriptor helpers on real pipes. The cases cover a megabyte moved by resuming
 * after partial transfers, reads that stop at a byte limit or at end of file, and failures that
 * carry errno. A write that accepts zero bytes must fail rather than retry for ever, and UniqueFd
 * must close once and pass ownership on move.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "base/fd.hpp"

namespace {

using quarn_base::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
  }
};

// More than a pipe holds, so the writer is cut short and must carry on where it stopped.
TEST(Fd, WriteAllAndReadAllMoveEveryByteThroughAShortPipe) {
  Pipe p;
  std::string data(1 << 20, '\0');
  // The bytes cycle with period 251, which does not divide any power-of-two chunk size, so a
  // dropped or repeated chunk shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  std::thread writer([&] {
    EXPECT_TRUE(quarn_base::write_all(p.write.get(), data));
    // Closing the write end gives the reader end of file; without it read_all would block.
    EXPECT_TRUE(p.write.close());
  });
  auto got = quarn_base::read_all(p.read.get());
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);
}

TEST(Fd, ReadsStopAtTheLimitOrTheEnd) {
  Pipe p;
  ASSERT_TRUE(quarn_base::write_all(p.write.get(), std::string_view("abcdefgh")));
  auto head = quarn_base::read_all(p.read.get(), 3);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "abc");
  // Dropping the write end means read_full hits end of file after 5 of the 16 bytes instead of
  // blocking.
  p.write = UniqueFd();
  char buf[16];
  auto rest = quarn_base::read_full(p.read.get(), buf, sizeof buf);
  ASSERT_TRUE(rest);
  EXPECT_EQ(std::string(buf, *rest), "defgh");
  auto end = quarn_base::read_some(p.read.get(), buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(Fd, FailuresCarryTheSystemError) {
  Pipe p;
  p.read = UniqueFd();
  // Nobody reads: the write fails with EPIPE (SIGPIPE ignored for the test).
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto written = quarn_base::write_all(p.write.get(), std::string_view("x"));
  ::signal(SIGPIPE, old);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, EPIPE);
  char c;
  // The write end of a pipe is not open for reading, hence EBADF.
  auto read = quarn_base::read_some(p.write.get(), &c, 1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, EBADF);
}

TEST(Fd, AWriteThatAcceptsNothingFailsInsteadOfLoopingForEver) {
  struct Case {
    std::vector<ssize_t> answers;  // what successive write calls return (-2: fail with EINTR)
    bool ok;
    size_t calls;
  };
  // In {2, 0}, the first call takes 2 of the 5 bytes and the second takes none, so the write fails
  // after two calls. In {-2, 2, 3}, EINTR is retried and 2 then 3 bytes finish the buffer in three
  // calls.
  const Case cases[] = {
      {{0}, false, 1},
      {{2, 0}, false, 2},
      {{-2, 2, 3}, true, 3},
      {{5}, true, 1},
  };
  for (const auto& c : cases) {
    size_t calls = 0;
    auto written = quarn_base::detail::write_all_with(
        [&](const char*, size_t len) -> ssize_t {
          ssize_t n = c.answers.at(calls++);
          if (n == -2) {
            errno = EINTR;
            return -1;
          }
          return std::min<ssize_t>(n, static_cast<ssize_t>(len));
        },
        "12345", 5);
    EXPECT_EQ(written.has_value(), c.ok);
    EXPECT_EQ(calls, c.calls);
    if (!written) {
      EXPECT_EQ(written.error().message(), "failed to write whole buffer");
    }
  }
}

TEST(Fd, CloseReleasesOnceAndMovesTransferOwnership) {
  Pipe p;
  int raw = p.write.get();
  UniqueFd moved = std::move(p.write);
  EXPECT_FALSE(p.write);
  EXPECT_EQ(moved.get(), raw);
  EXPECT_TRUE(moved.close());
  EXPECT_FALSE(moved);
  EXPECT_TRUE(moved.close());  // nothing left to close
  // fcntl failing shows the moved handle really closed the original descriptor.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
