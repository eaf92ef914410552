// Measures how long one event takes to reach many event-stream clients: opens CLIENTS
// connections to STREAM_PATH on 127.0.0.1:PORT, then, ROUNDS times, sends the trigger request
// (by default POST /engine/llm/start with no model selected, which publishes exactly one status
// event) and notes when the first bytes of the event reach each client. Prints the median over
// the rounds of the first and the last client's delay after the trigger and of their difference.
//
// A client's time is the kernel's receive stamp of those bytes (SO_TIMESTAMPING), so what is
// measured is when they reached the client's socket, not how quickly this one process gets
// round to reading a thousand sockets. Where the kernel gives no stamp, the time the read
// returned is used instead.
//
// usage: fanout_bench PORT CLIENTS ROUNDS [STREAM_PATH TRIGGER_PATH TRIGGER_BODY]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <linux/net_tstamp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) die("send");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until `end` has been seen; returns what was read.
std::string read_until(int fd, std::string_view end) {
  std::string got;
  char buf[4096];
  while (got.find(end) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) die("recv");
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The kernel stamps receive times on the real-time clock.
double now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void ask_for_receive_stamps(int fd) {
  int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0) die("SO_TIMESTAMPING");
}

// Reads what is there; `*stamp` becomes the kernel's receive time in ms, or `fallback`.
ssize_t read_stamped(int fd, char* buf, size_t size, double fallback, double* stamp) {
  iovec iov{buf, size};
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, 0);
  *stamp = fallback;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_TIMESTAMPING) continue;
    timespec ts[3];
    std::memcpy(ts, CMSG_DATA(c), sizeof ts);
    if (ts[0].tv_sec != 0 || ts[0].tv_nsec != 0) {
      *stamp = static_cast<double>(ts[0].tv_sec) * 1e3 + static_cast<double>(ts[0].tv_nsec) / 1e6;
    }
  }
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 7) {
    std::fprintf(stderr, "usage: fanout_bench PORT CLIENTS ROUNDS [STREAM_PATH TRIGGER_PATH TRIGGER_BODY]\n");
    return 2;
  }
  auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  int clients = std::atoi(argv[2]);
  int rounds = std::atoi(argv[3]);
  std::string stream_path = argc == 7 ? argv[4] : "/events";
  std::string trigger_path = argc == 7 ? argv[5] : "/engine/llm/start";
  std::string trigger_body = argc == 7 ? argv[6] : "";
  std::string trigger = "POST " + trigger_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(trigger_body.size()) + "\r\n\r\n" + trigger_body;

  std::vector<int> streams;
  for (int i = 0; i < clients; ++i) {
    int fd = connect_to(port);
    send_all(fd, "GET " + stream_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
    streams.push_back(fd);
  }
  // The stream's header leaves only once the client is subscribed.
  // A chunked stream's frame ends its chunk; a plain one ends with its blank line.
  bool chunked = false;
  for (int fd : streams) {
    chunked = read_until(fd, "\r\n\r\n").find("chunked") != std::string::npos;
    ask_for_receive_stamps(fd);
  }
  std::string_view frame_end = chunked ? "\n\n\r\n" : "\n\n";
  // Whatever a server sends on subscribing (a greeting, the last event) is not measured.
  ::usleep(300'000);
  char buf[4096];
  for (int fd : streams) {
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  for (int i = 0; i < clients; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, streams[static_cast<size_t>(i)], &ev) != 0) die("epoll_ctl");
  }
  int control = connect_to(port);

  std::vector<double> firsts, lasts, spreads;
  std::vector<epoll_event> events(static_cast<size_t>(clients));
  std::vector<std::string> pending(static_cast<size_t>(clients));
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> arrival(static_cast<size_t>(clients));
    std::vector<bool> done(static_cast<size_t>(clients), false);
    int remaining = clients;
    double t0 = now_ms();
    send_all(control, trigger);
    while (remaining > 0) {
      int n = ::epoll_wait(ep, events.data(), clients, 10'000);
      if (n < 0) die("epoll_wait");
      if (n == 0) {
        std::fprintf(stderr, "fanout_bench: %d clients got nothing within 10 s\n", remaining);
        return 1;
      }
      double now = now_ms();
      for (int k = 0; k < n; ++k) {
        auto i = events[static_cast<size_t>(k)].data.u32;
        double stamp = 0;
        ssize_t got = read_stamped(streams[i], buf, sizeof buf, now, &stamp);
        if (got <= 0) die("recv event");
        if (pending[i].empty() && !done[i]) arrival[i] = stamp;
        pending[i].append(buf, static_cast<size_t>(got));
        // One frame per event: the round is over for this client once its frame ended.
        if (auto end = pending[i].find(frame_end); end != std::string::npos && !done[i]) {
          pending[i].erase(0, end + frame_end.size());
          done[i] = true;
          --remaining;
        }
      }
    }
    read_until(control, "\r\n\r\n");  // the trigger's answer
    auto [lo, hi] = std::minmax_element(arrival.begin(), arrival.end());
    firsts.push_back(*lo - t0);
    lasts.push_back(*hi - t0);
    spreads.push_back(*hi - *lo);
  }
  std::printf("%d clients, %d rounds (medians): first %.3f ms, last %.3f ms after the trigger; last - first %.3f ms\n",
              clients, rounds, median(firsts), median(lasts), median(spreads));
  for (int fd : streams) ::close(fd);
  ::close(control);
  return 0;
}
