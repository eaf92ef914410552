#pragma once
// Why an engine run ended, and what the user is asked to do about it.
//
// Every function here is pure apart from the one standard-error line for an unknown
// self-reported reason, and may run on any thread: the patterns are compiled once, on first
// use, and only read afterwards.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "supervise/types.hpp"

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
