#pragma once
// Records the process supervisor works with.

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
#include "supervise/classify.hpp"

namespace quarn_supervise::types {

using quarn_status::EngineFamily;
using quarn_status::Role;
using quarn_status::StartOrigin;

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
