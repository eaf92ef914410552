// The least any server could do to fan one event out on this machine, so the fan-out bench can
// show what the kernel alone costs next to the daemon. Listens on 127.0.0.1:PORT (0 picks one;
// the port is printed on the first line). Any GET becomes an event stream: a chunked
// text/event-stream header and nothing else. Any POST sends one pre-built chunk, the frame
// "data: DATA\n\n", to every open stream, then answers 202 with an empty body. The streams are
// split round-robin over one thread per CPU this process may run on; the threads exist from the
// start and wait parked until a POST wakes them, and each stream costs one non-blocking send.
// A connection that errs, or whose chunk does not go out whole, is closed. Only the request
// line's method and Content-Length are looked at.
//
// usage: fanout_floor PORT DATA

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Sends a short answer whole or reports failure; a full socket buffer counts as failure.
bool send_whole(int fd, std::string_view data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(data.size());
}

// The body length a request head announces; none means no body.
size_t content_length(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto at = lower.find("\r\ncontent-length:");
  return at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fanout_floor PORT DATA\n");
    return 2;
  }
  std::string frame = std::string("data: ") + argv[2] + "\n\n";
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", frame.size());
  const std::string chunk = size_line + frame + "\r\n";
  constexpr std::string_view stream_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  constexpr std::string_view accepted = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) die("socket");
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(listener, SOMAXCONN) != 0) die("listen");
  socklen_t addr_len = sizeof addr;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) die("getsockname");
  std::printf("%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  // The main thread alone changes `streams`, and only while the workers are parked at `start`;
  // each worker writes only its own entries of `failed`, which the main thread reads after `done`.
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) die("sched_getaffinity");
  const size_t workers = static_cast<size_t>(std::max(1, CPU_COUNT(&cpus)));
  std::vector<int> streams;
  std::vector<char> failed;
  std::barrier start(static_cast<std::ptrdiff_t>(workers + 1));
  std::barrier done(static_cast<std::ptrdiff_t>(workers + 1));
  for (size_t w = 0; w < workers; ++w) {
    std::thread([&, w] {
      for (;;) {
        start.arrive_and_wait();
        for (size_t i = w; i < streams.size(); i += workers) failed[i] = !send_whole(streams[i], chunk);
        done.arrive_and_wait();
      }
    }).detach();
  }

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  auto watch = [ep](int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
  };
  watch(listener);

  struct Conn {
    std::string in;  // what has arrived of requests not yet answered
    bool stream = false;
  };
  std::unordered_map<int, Conn> conns;
  auto drop = [&](int fd) {
    if (conns[fd].stream) std::erase(streams, fd);
    conns.erase(fd);
    ::close(fd);  // also takes it out of the epoll set
  };
  auto fan_out = [&] {
    failed.assign(streams.size(), 0);
    start.arrive_and_wait();
    done.arrive_and_wait();
    std::vector<int> broken;
    for (size_t i = 0; i < streams.size(); ++i) {
      if (failed[i]) broken.push_back(streams[i]);
    }
    for (int fd : broken) drop(fd);
  };
  // Answers every whole request `fd` has sent; false once the connection should be closed.
  auto serve = [&](int fd) {
    Conn& c = conns[fd];
    for (size_t end; !c.stream && (end = c.in.find("\r\n\r\n")) != std::string::npos;) {
      size_t whole = end + 4 + content_length(std::string_view(c.in).substr(0, end));
      if (c.in.size() < whole) break;
      bool post = c.in.starts_with("POST ");
      bool get = c.in.starts_with("GET ");
      c.in.erase(0, whole);
      if (post) {
        fan_out();
        if (!send_whole(fd, accepted)) return false;
      } else if (get) {
        if (!send_whole(fd, stream_head)) return false;
        c.stream = true;
        streams.push_back(fd);
      } else {
        return false;
      }
    }
    return true;
  };

  std::vector<epoll_event> events(256);
  char buf[16384];
  for (;;) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno != EINTR) die("epoll_wait");
    for (int k = 0; k < n; ++k) {
      int fd = events[static_cast<size_t>(k)].data.fd;
      if (fd == listener) {
        for (int client; (client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns[client];
          watch(client);
        }
        continue;
      }
      // A connection closed by a fan-out earlier in this batch may still have an event here.
      if (!conns.contains(fd)) continue;
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        drop(fd);
        continue;
      }
      Conn& c = conns[fd];
      if (c.stream) continue;  // a stream's client has nothing more to say
      c.in.append(buf, static_cast<size_t>(got));
      if (!serve(fd)) drop(fd);
    }
  }
}
