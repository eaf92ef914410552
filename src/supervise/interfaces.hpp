#pragma once
// The four seams between the process supervisor and the operating system. The supervisor
// only talks to these, so its whole lifecycle can run against fakes.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "supervise/channels.hpp"
#include "supervise/types.hpp"

namespace quarn_supervise::interfaces {

using channels::LineReceiver;
using types::EngineFamily;
using types::ExitOutcome;
using types::ProbeOutcome;
using types::SpawnSpec;

// A probe that got no HTTP answer at all.
struct ProbeError {
  std::string text;
  const std::string& message() const { return text; }
};

// A started engine process. Dropping it kills the process if it still runs.
class ManagedChild {
 public:
  virtual ~ManagedChild() = default;
  // The process id while the process is still known (not yet reaped).
  virtual std::optional<uint32_t> id() const = 0;
  // Waits for the process to end. Cancellable; a cancelled wait may be started again.
  virtual boost::asio::awaitable<std::expected<ExitOutcome, std::error_code>> wait() = 0;
  // The receiving end of the output line channel: present on the first call only.
  virtual std::optional<LineReceiver> take_log_lines() = 0;
};

// Signals a started process. Usable from any thread; once the process has been reaped
// both operations fail without signalling anything.
class KillHandle {
 public:
  virtual ~KillHandle() = default;
  virtual std::expected<void, std::error_code> signal_term() = 0;
  virtual std::expected<void, std::error_code> kill() = 0;
};

struct SpawnedChild {
  std::unique_ptr<ManagedChild> child;
  std::unique_ptr<KillHandle> kill;
};

class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  virtual boost::asio::awaitable<std::expected<SpawnedChild, std::error_code>> spawn(const SpawnSpec& spec) = 0;
};

class HealthProber {
 public:
  virtual ~HealthProber() = default;
  virtual boost::asio::awaitable<std::expected<ProbeOutcome, ProbeError>> probe(uint16_t port,
                                                                                EngineFamily family) = 0;
};

}  // namespace quarn_supervise::interfaces
