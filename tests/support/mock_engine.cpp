// A stand-in engine for the supervisor's tests. It takes "--port N" and reads what to do
// from the JSON in MOCK_ENGINE_PROGRAM:
//   "health_delay_ms"   /health answers 503 until then, afterwards "health_status" (200);
//                       -1: never healthy
//   "health_body"       body of the /health answer ("{}")
//   "stdout", "stderr"  lines printed at start
//   "ready_after_ms"    prints the MLX ready line {"event":"ready"} after this delay
//   "exit_after_ms"     then exits with "exit_code" (0), or raises "exit_signal" when given;
//                       "exiting_reason" is first printed as an MLX exiting line and
//                       "final_stderr" lines are printed just before the end
//   "ignore_sigterm"    ignores SIGTERM
//   "close_output"      closes standard output and error right after the start lines
//   "no_listen"         serves nothing
//   "env_out"           {"NAME": "/file"}: writes the value of NAME (or "<unset>") to /file
//                       before it listens

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

void print_lines(FILE* f, const nlohmann::json& program, const char* key) {
  if (!program.contains(key)) return;
  for (const auto& l : program[key]) std::fprintf(f, "%s\n", l.get<std::string>().c_str());
  std::fflush(f);
}

void answer(int fd, int status, const std::string& body) {
  char head[256];
  int n = std::snprintf(head, sizeof head,
                        "HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                        status, body.size());
  std::string out(head, static_cast<size_t>(n));
  out += body;
  size_t off = 0;
  while (off < out.size()) {
    ssize_t w = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  const char* text = std::getenv("MOCK_ENGINE_PROGRAM");
  nlohmann::json program = nlohmann::json::parse(text ? text : "{}");
  auto get_ms = [&](const char* key) -> std::optional<long> {
    if (!program.contains(key)) return std::nullopt;
    return program[key].get<long>();
  };

  if (program.value("ignore_sigterm", false)) std::signal(SIGTERM, SIG_IGN);
  const auto start = Clock::now();
  print_lines(stdout, program, "stdout");
  print_lines(stderr, program, "stderr");
  if (program.value("close_output", false)) {
    ::close(1);
    ::close(2);
  }

  if (program.contains("env_out")) {
    for (const auto& [name, file] : program["env_out"].items()) {
      const char* value = std::getenv(name.c_str());
      if (FILE* f = std::fopen(file.get<std::string>().c_str(), "w")) {
        std::fputs(value ? value : "<unset>", f);
        std::fclose(f);
      }
    }
  }

  int listener = -1;
  if (!program.value("no_listen", false) && port > 0) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
      std::perror("mock_engine: listen");
      return 90;
    }
  }

  const long health_delay = get_ms("health_delay_ms").value_or(0);
  const int health_status = program.value("health_status", 200);
  const std::string health_body = program.value("health_body", std::string("{}"));
  auto ready_after = get_ms("ready_after_ms");
  auto exit_after = get_ms("exit_after_ms");
  auto since_start = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };

  for (;;) {
    long now = since_start();
    if (ready_after && now >= *ready_after) {
      std::printf("{\"event\":\"ready\"}\n");
      std::fflush(stdout);
      ready_after.reset();
    }
    if (exit_after && now >= *exit_after) {
      if (program.contains("exiting_reason")) {
        std::printf("{\"event\":\"exiting\",\"reason\":%s}\n", program["exiting_reason"].dump().c_str());
        std::fflush(stdout);
      }
      print_lines(stderr, program, "final_stderr");
      if (program.contains("exit_signal")) {
        int sig = program["exit_signal"].get<int>();
        std::signal(sig, SIG_DFL);
        std::raise(sig);
      }
      // Straight out, like an engine that dies: no exit handlers (the sanitizers' leak scan
      // among them, which only slows or stalls the exit the test is waiting for).
      std::fflush(nullptr);
      ::_exit(program.value("exit_code", 0));
    }
    long wait_ms = 50;
    pollfd p{listener, POLLIN, 0};
    int r = ::poll(&p, listener >= 0 ? 1 : 0, static_cast<int>(wait_ms));
    if (r > 0 && (p.revents & POLLIN)) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      bool healthy = health_delay >= 0 && since_start() >= health_delay;
      if (req.rfind("GET /health ", 0) != 0) {
        answer(fd, 404, "{}");
      } else if (healthy) {
        answer(fd, health_status, health_body);
      } else {
        answer(fd, 503, "{\"status\":\"loading\"}");
      }
      ::close(fd);
    }
  }
}
