#pragma once
// Records the process supervisor works with, from the spawn spec to how a run ended and
// what the user is asked to do about it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "status/status.hpp"
#include "status/vocabulary.hpp"

namespace quarn_supervise::types {

using quarn_status::EngineFamily;
using quarn_status::Role;
using quarn_status::StartOrigin;

// The signal that ended a process. The five named signals carry the same numbers on every
// platform we build for; any other signal keeps its number.
struct TerminationKind {
  enum Kind : uint8_t {
    Sigterm = 0,
    Sigkill = 1,
    Sigill = 2,
    Sigsegv = 3,
    Sigabrt = 4,
    OtherSignal = 5,
  };
  Kind kind;
  int other_signal = 0;  // the signal number, for OtherSignal only

  static TerminationKind from_signal(int signal_number);
  friend bool operator==(const TerminationKind&, const TerminationKind&) = default;
};

// How a run ended: an exit code when the process exited by itself, a termination kind when a
// signal ended it, neither when waiting for it failed.
struct ExitOutcome {
  std::optional<int32_t> code;
  std::optional<TerminationKind> termination;

  // From a POSIX wait status: low seven bits 0 means exited (code in bits 8..15), 127 means
  // stopped (neither), anything else is the terminating signal.
  static ExitOutcome from_wait_status(int status);
  friend bool operator==(const ExitOutcome&, const ExitOutcome&) = default;
};

// The indexes are published as restart reasons, so they must not move.
enum class ExitClass : uint8_t {
  BinaryIncompatible = 0,
  Crash = 1,
  OutOfMemory = 2,
  AccelerationMismatch = 3,
  VisionConfigInvalid = 4,
  MmprojLoadFailed = 5,
  ModelLoadFailed = 6,
  PortConflict = 7,
  BinaryError = 8,
  Crashed = 9,
};

// Generic classes are restarted automatically under the crash budget; the others ask the
// user for an action.
bool is_generic(ExitClass cls);

// An action offered to the user: what the status record's needs-action info carries, field
// for field.
struct Action {
  std::string id;
  std::string label;
  std::string route;

  // `role` is the role's text form ("llm", "vlm"); it becomes part of the route.
  static Action free_memory(std::string_view role);
  static Action replace_model(std::string_view role);
  static Action replace_projector(std::string_view role);
  static Action replace_vision_model(std::string_view role);
  static Action restart_engine();
  static Action reinstall_binary();
  static Action check_gpu_support();
  static Action resolve_port_conflict();

  friend bool operator==(const Action&, const Action&) = default;
};

// Everything needed to start one engine process.
struct SpawnSpec {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment
  std::optional<std::string> engine_id;
  std::optional<std::string> model_id;
  uint16_t port = 0;
  Role role = Role::Llm;
  EngineFamily family = EngineFamily::LlamaCpp;

  bool operator==(const SpawnSpec&) const = default;
};

// The status vocabulary is shared with the status store, so forwarding maps nothing.
using Phase = quarn_status::Phase;
using DegradedReason = quarn_status::DegradedReason;

// Timings of one engine family.
struct SupervisorConfig {
  std::chrono::milliseconds probe_interval{2000};
  std::chrono::milliseconds start_timeout{120000};
  std::chrono::milliseconds stop_grace{5000};
};

// What a role is doing.
struct SupervisorState {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Ready {
    std::optional<std::string> engine_id;
    std::optional<std::string> model_id;
    std::optional<uint16_t> port;
    bool operator==(const Ready&) const = default;
  };
  struct SettingUp {
    std::optional<double> progress{};
    std::optional<uint32_t> attempt{};
    Phase phase = Phase::Spawning;
    std::optional<ExitClass> restart_reason{};
    bool operator==(const SettingUp&) const = default;
  };
  struct Degraded {
    std::optional<std::string> retry_at{};
    DegradedReason reason = DegradedReason::Unhealthy;
    bool operator==(const Degraded&) const = default;
  };
  struct NeedsAction {
    Action action;
    bool operator==(const NeedsAction&) const = default;
  };

  std::variant<Idle, Ready, SettingUp, Degraded, NeedsAction> value;

  static SupervisorState idle() { return {Idle{}}; }
  static SupervisorState setting_up(Phase phase) { return {SettingUp{.phase = phase}}; }
  static SupervisorState degraded(DegradedReason reason) { return {Degraded{.reason = reason}}; }
  static SupervisorState needs_action(Action action) { return {NeedsAction{std::move(action)}}; }

  bool operator==(const SupervisorState&) const = default;
};

// One published state, with the ids and port of the role's current run.
struct StatusEvent {
  std::optional<std::string> engine_id;
  std::optional<std::string> model_id;
  SupervisorState state;
  std::optional<uint16_t> port;
  Role role = Role::Llm;

  bool operator==(const StatusEvent&) const = default;
};

// What one health probe learnt. Any HTTP answer is an outcome; only no answer is an error.
struct ProbeOutcome {
  std::optional<uint32_t> requests_active;  // MLX only: requests still in progress
  bool healthy = false;

  bool operator==(const ProbeOutcome&) const = default;
};

}  // namespace quarn_supervise::types
