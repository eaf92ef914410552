#pragma once
// The loopback health probe: one GET /health on 127.0.0.1 with a time limit.

#include <chrono>
#include <string_view>

#include "supervise/interfaces.hpp"

namespace quarn_supervise::health_prober {

class HttpHealthProber final : public interfaces::HealthProber {
 public:
  explicit HttpHealthProber(std::chrono::milliseconds timeout = std::chrono::seconds(3)) : timeout_(timeout) {}
  boost::asio::awaitable<std::expected<types::ProbeOutcome, interfaces::ProbeError>> probe(
      uint16_t port, types::EngineFamily family) override;

 private:
  std::chrono::milliseconds timeout_;
};

// What an MLX health answer tells: healthy only with a 2xx status and "status": "ok", and
// the in-progress request count from "stats" when it has the expected shape.
types::ProbeOutcome mlx_outcome(unsigned status_code, std::string_view body);

}  // namespace quarn_supervise::health_prober
