#pragma once
// Why an engine run ended, and what the user is asked to do about it.
//
// Every function here is pure apart from the one standard-error line for an unknown
// self-reported reason, and may run on any thread: the patterns are compiled once, on first
// use, and only read afterwards.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn_supervise::types {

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

}  // namespace quarn_supervise::types

namespace quarn_supervise::exit_classifier {

using types::Action;
using types::ExitClass;
using types::ExitOutcome;
using types::TerminationKind;

// The class of an ended run from how it ended and its output lines (oldest first). No class
// means a clean or requested end.
std::optional<ExitClass> classify(const ExitOutcome& outcome, std::span<const std::string> lines,
                                  bool stop_requested);

// The class an engine reported about itself. "requested" and unknown texts give no class;
// an unknown text is also written to standard error.
std::optional<ExitClass> parse_self_reported_reason(std::string_view reason);

// Combines the class found by `classify` with the class of a self-reported reason (no class
// when the engine reported none, or nothing that names one): the reported class wins, except
// that a generic reported class never replaces a specific one.
std::optional<ExitClass> final_class(std::optional<ExitClass> classified, std::optional<ExitClass> reported);

// The same, starting from the reported text itself (absent when the engine reported none).
std::optional<ExitClass> final_class(std::optional<ExitClass> classified,
                                     const std::optional<std::string>& self_reported_reason);

// `role` is the role's text form ("llm", "vlm").
Action action_for_classification(ExitClass cls, std::string_view role);

}  // namespace quarn_supervise::exit_classifier
