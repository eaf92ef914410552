/*
 * Turns the way an engine process ended into an exit class and a user action. A wait status
 * becomes an ExitOutcome. classify settles some signals at once and otherwise searches the last
 * non-noise output lines against ordered patterns. final_class merges that result with the
 * engine's self-reported word, and action_for_classification maps the class to an Action routed
 * either to the role's model picker or to the advanced settings page. The patterns compile once
 * and are only read afterwards.
 */
#include "supervise/exit_classifier.hpp"

#include <array>
#include <csignal>
#include <fmt/format.h>
#include <re2/re2.h>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/white_space.hpp"

namespace quarn_supervise::types {

// The five named cases use the <csignal> macros, so their numbers follow the platform; any other
// number is kept as it is.
TerminationKind TerminationKind::from_signal(int signal_number) {
  switch (signal_number) {
    case SIGTERM: return {Sigterm};
    case SIGKILL: return {Sigkill};
    case SIGILL: return {Sigill};
    case SIGSEGV: return {Sigsegv};
    case SIGABRT: return {Sigabrt};
    default: return {OtherSignal, signal_number};
  }
}

ExitOutcome ExitOutcome::from_wait_status(int status) {
  // The 0x7F mask leaves out the core-dump bit 0x80, so a crash that dumped core still yields its
  // signal. For example, 0x0100 gives exit code 1, and 0x007F means stopped and gives neither
  // field.
  int low = status & 0x7F;
  if (low == 0) return {.code = (status >> 8) & 0xFF, .termination = std::nullopt};
  if (low == 0x7F) return {};
  return {.code = std::nullopt, .termination = TerminationKind::from_signal(low)};
}

bool is_generic(ExitClass cls) {
  return cls == ExitClass::Crash || cls == ExitClass::BinaryError || cls == ExitClass::Crashed;
}

namespace {

constexpr std::string_view kSettingsRoute = "system-settings/advanced";

// The role only enters the route, so role "vlm" gives "model-picker/vlm"; the settings actions
// below ignore the role and share one fixed route.
Action model_picker_action(std::string_view id, std::string_view label, std::string_view role) {
  return Action{std::string(id), std::string(label), fmt::format("model-picker/{}", role)};
}

Action settings_action(std::string_view id, std::string_view label) {
  return Action{std::string(id), std::string(label), std::string(kSettingsRoute)};
}

}  // namespace

Action Action::free_memory(std::string_view role) {
  return model_picker_action("free-memory", "Free up memory or pick a smaller model", role);
}
Action Action::replace_model(std::string_view role) {
  return model_picker_action("replace-model", "Re-download or replace the model", role);
}
Action Action::replace_projector(std::string_view role) {
  return model_picker_action("replace-projector", "Re-download the model's projector file or choose another model",
                             role);
}
Action Action::replace_vision_model(std::string_view role) {
  return model_picker_action("replace-vision-model", "Choose a vision model with valid image settings", role);
}
Action Action::restart_engine() { return settings_action("restart-engine", "Restart engine"); }
Action Action::reinstall_binary() { return settings_action("reinstall-binary", "Reinstall engine binary"); }
Action Action::check_gpu_support() { return settings_action("check-gpu-support", "Check GPU / acceleration support"); }
Action Action::resolve_port_conflict() { return settings_action("resolve-port-conflict", "Resolve port conflict"); }

}  // namespace quarn_supervise::types

namespace quarn_supervise::exit_classifier {

namespace {

// Only the last lines of a run's output say why it ended; older ones are start-up chatter.
constexpr size_t kTailLines = 20;

struct Rule {
  ExitClass cls;
  RE2 pattern;
};

// Compiled once, on first use (a function-local static is initialised exactly once even
// with concurrent first callers) and only read afterwards. RE2's defaults are what the
// patterns assume: UTF-8, unanchored search, "." never matching a line feed.
struct Patterns {
  // RE2's own \s is ASCII only (and leaves out vertical tab), while engine noise may be
  // spaced with any Unicode white space: the class after "que" is the whole White_Space set.
  RE2 noise{R"((?i)update_slots:|start_loop:|process_toke:|adapters_lora|set_embeddings|que[\t-\r\x{85}\pZ]+post:)"};
  // Consulted only for runs ended by SIGABRT, and ahead of every rule.
  RE2 missing_library{"(?i)dyld|Library not loaded"};
  // Searched in this order; the first match decides.
  std::array<Rule, 6> rules{{
      {ExitClass::OutOfMemory, RE2("(?i)cudaMalloc failed|out of memory|CUDA.*memory|unable to allocate.*buffer")},
      {ExitClass::AccelerationMismatch,
       RE2("(?i)no usable GPU found|compiled without GPU support|compiled without support for GPU offload")},
      {ExitClass::VisionConfigInvalid, RE2("(?i)image_max_pixels.*less than image_min_pixels")},
      {ExitClass::MmprojLoadFailed,
       RE2("(?i)failed to load multimodal model|Failed to load CLIP model|mtmd_init_from_file")},
      {ExitClass::ModelLoadFailed, RE2("(?i)failed to load model|model not found|cannot open|error loading model")},
      {ExitClass::PortConflict, RE2("(?i)address already in use|eaddrinuse|bind")},
  }};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// PartialMatch searches anywhere in the text, so a pattern need not cover a whole line.
bool search(const RE2& pattern, std::string_view text) { return RE2::PartialMatch(text, pattern); }

// The words an engine may report about itself; "requested" is a clean, asked-for end.
constexpr std::array<std::pair<std::string_view, std::optional<ExitClass>>, 9> kReportedWords{{
    {"binary_incompatible", ExitClass::BinaryIncompatible},
    {"out_of_memory", ExitClass::OutOfMemory},
    {"acceleration_mismatch", ExitClass::AccelerationMismatch},
    {"vision_config_invalid", ExitClass::VisionConfigInvalid},
    {"mmproj_load_failed", ExitClass::MmprojLoadFailed},
    {"model_load_failed", ExitClass::ModelLoadFailed},
    {"port_conflict", ExitClass::PortConflict},
    {"binary_error", ExitClass::BinaryError},
    {"requested", std::nullopt},
}};

}  // namespace

std::optional<ExitClass> classify(const ExitOutcome& outcome, std::span<const std::string> lines,
                                  bool stop_requested) {
  // A stop the supervisor asked for is never a failure, whatever the signal or output.
  if (stop_requested) return std::nullopt;

  const auto& termination = outcome.termination;
  if (termination) {
    // Four signals decide at once. SIGABRT and unnamed signals go on to the output, because their
    // text may say more.
    switch (termination->kind) {
      case TerminationKind::Sigterm: return std::nullopt;
      case TerminationKind::Sigkill: return ExitClass::Crashed;
      case TerminationKind::Sigill: return ExitClass::BinaryIncompatible;
      case TerminationKind::Sigsegv: return ExitClass::Crash;
      case TerminationKind::Sigabrt:
      case TerminationKind::OtherSignal: break;
    }
  }

  const Patterns& p = patterns();
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  for (const std::string& line : lines) {
    std::string_view trimmed = quarn_base::trim_white_space(line);
    // Blank lines and known engine chatter are dropped before the tail is cut, so noise never
    // pushes a meaningful line out of the last twenty.
    if (trimmed.empty() || search(p.noise, trimmed)) continue;
    kept.push_back(trimmed);
  }

  std::string tail;
  size_t first = kept.size() > kTailLines ? kept.size() - kTailLines : 0;
  for (size_t i = first; i < kept.size(); ++i) {
    if (i > first) tail.push_back('\n');
    tail.append(kept[i]);
  }

  bool aborted = termination && termination->kind == TerminationKind::Sigabrt;
  if (aborted && search(p.missing_library, tail)) return ExitClass::BinaryError;
  // The rules run for every outcome that reaches here, a zero exit code included. The first rule
  // in array order wins, so a tail that mentions both running out of memory and a bind failure
  // gives OutOfMemory.
  for (const Rule& rule : p.rules) {
    if (search(rule.pattern, tail)) return rule.cls;
  }

  // Exit code 1 with nothing to say: the program refused to run at all.
  if (outcome.code == 1 && kept.empty()) return ExitClass::BinaryError;
  // With no pattern matched, SIGABRT counts as Crash, any other signal as Crashed, a nonzero code
  // as Crashed, and exit code 0 as no failure.
  if (aborted) return ExitClass::Crash;
  if (termination) return ExitClass::Crashed;  // any other signal
  if (outcome.code && *outcome.code != 0) return ExitClass::Crashed;
  return std::nullopt;
}

std::optional<ExitClass> parse_self_reported_reason(std::string_view reason) {
  // Matching is exact and case-sensitive. "requested" returns no class without logging, while any
  // text outside the table is logged and also gives no class.
  for (const auto& [word, cls] : kReportedWords) {
    if (reason == word) return cls;
  }
  quarn_base::log::stderr_line(
      fmt::format("[quarn-supervise] unrecognized self-reported exit reason: {}", quarn_base::debug_quote(reason)));
  return std::nullopt;
}

std::optional<ExitClass> final_class(std::optional<ExitClass> classified, std::optional<ExitClass> reported) {
  if (!classified) return reported;
  if (!reported) return classified;
  // For example, classified OutOfMemory with reported BinaryError keeps OutOfMemory, and
  // classified Crash with reported PortConflict gives PortConflict. When both classes are
  // specific, the reported one wins.
  if (!types::is_generic(*classified) && types::is_generic(*reported)) return classified;
  return reported;
}

std::optional<ExitClass> final_class(std::optional<ExitClass> classified,
                                     const std::optional<std::string>& self_reported_reason) {
  // An absent report leaves the classification as it is and writes nothing to standard error.
  if (!self_reported_reason) return classified;
  return final_class(classified, parse_self_reported_reason(*self_reported_reason));
}

Action action_for_classification(ExitClass cls, std::string_view role) {
  // The three generic classes share the settings restart action. Every other class points at the
  // fix for its cause, and only the model-picker actions carry the role.
  switch (cls) {
    case ExitClass::BinaryIncompatible: return Action::reinstall_binary();
    case ExitClass::OutOfMemory: return Action::free_memory(role);
    case ExitClass::AccelerationMismatch: return Action::check_gpu_support();
    case ExitClass::VisionConfigInvalid: return Action::replace_vision_model(role);
    case ExitClass::MmprojLoadFailed: return Action::replace_projector(role);
    case ExitClass::ModelLoadFailed: return Action::replace_model(role);
    case ExitClass::PortConflict: return Action::resolve_port_conflict();
    case ExitClass::Crash:
    case ExitClass::BinaryError:
    case ExitClass::Crashed: return Action::restart_engine();
  }
  return Action::restart_engine();  // unreachable: every class is handled above
}

}  // namespace quarn_supervise::exit_classifier
