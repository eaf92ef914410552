// Measures how long one status event takes to reach many event-stream clients: opens CLIENTS
// connections to GET /events on 127.0.0.1:PORT, then, ROUNDS times, triggers one status event
// (POST /engine/llm/start with no model selected publishes exactly one) and notes when the
// first bytes of it reach each client. Prints the median over the rounds of the first and the
// last client's delay after the trigger and of their difference.
//
// usage: fanout_bench PORT CLIENTS ROUNDS

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fanout_bench PORT CLIENTS ROUNDS\n");
    return 2;
  }
  auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  int clients = std::atoi(argv[2]);
  int rounds = std::atoi(argv[3]);

  std::vector<int> streams;
  for (int i = 0; i < clients; ++i) {
    int fd = connect_to(port);
    send_all(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    streams.push_back(fd);
  }
  // The stream's header leaves only once the client is subscribed.
  for (int fd : streams) read_until(fd, "\r\n\r\n");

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
  char buf[4096];
  for (int round = 0; round < rounds; ++round) {
    std::vector<Clock::time_point> arrival(static_cast<size_t>(clients));
    std::vector<bool> done(static_cast<size_t>(clients), false);
    int remaining = clients;
    auto t0 = Clock::now();
    send_all(control, "POST /engine/llm/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    while (remaining > 0) {
      int n = ::epoll_wait(ep, events.data(), clients, 10'000);
      if (n < 0) die("epoll_wait");
      if (n == 0) {
        std::fprintf(stderr, "fanout_bench: %d clients got nothing within 10 s\n", remaining);
        return 1;
      }
      auto now = Clock::now();
      for (int k = 0; k < n; ++k) {
        auto i = events[static_cast<size_t>(k)].data.u32;
        ssize_t got = ::recv(streams[i], buf, sizeof buf, 0);
        if (got <= 0) die("recv event");
        if (pending[i].empty() && !done[i]) arrival[i] = now;
        pending[i].append(buf, static_cast<size_t>(got));
        // One chunk per frame: the round is over for this client once its frame ended.
        if (auto end = pending[i].find("\n\n\r\n"); end != std::string::npos && !done[i]) {
          pending[i].erase(0, end + 4);
          done[i] = true;
          --remaining;
        }
      }
    }
    read_until(control, "\r\n\r\n");  // the 202
    auto [lo, hi] = std::minmax_element(arrival.begin(), arrival.end());
    firsts.push_back(ms(*lo - t0));
    lasts.push_back(ms(*hi - t0));
    spreads.push_back(ms(*hi - *lo));
  }
  std::printf("%d clients, %d rounds (medians): first %.3f ms, last %.3f ms after the trigger; last - first %.3f ms\n",
              clients, rounds, median(firsts), median(lasts), median(spreads));
  for (int fd : streams) ::close(fd);
  ::close(control);
  return 0;
}
