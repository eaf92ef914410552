/*
 * Checks how an engine run's end, meaning how the process ended plus the lines it wrote, maps to
 * an optional ExitClass, and the steps around that mapping. classify is driven by four
 * parameterized tables sharing one test body: termination kind, each output pattern alone,
 * precedence and the search window, and noise lines. parse_self_reported_reason turns an engine's
 * own reason word into a class, and final_class merges that with the classified one. The rest
 * checks the user action for each class and how ExitOutcome decodes a raw waitpid status, from
 * fixed bit patterns and from real forked children.
 */
#include "supervise/exit_classifier.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/capture_stderr.hpp"

namespace quarn_supervise::types {
// Readable failures: the class name rather than its index.
void PrintTo(ExitClass cls, std::ostream* os) {
  // Indexed by the enumerator's integer value, so the entries must stay in the enum's declaration
  // order, and a class added to the enum needs its name added here.
  static constexpr const char* names[] = {"BinaryIncompatible", "Crash",           "OutOfMemory",
                                          "AccelerationMismatch", "VisionConfigInvalid", "MmprojLoadFailed",
                                          "ModelLoadFailed",    "PortConflict",    "BinaryError",
                                          "Crashed"};
  *os << names[static_cast<int>(cls)];
}
// Prints all three fields so a failed comparison shows which of id, label and route differs.
void PrintTo(const Action& action, std::ostream* os) {
  *os << "{" << action.id << " | " << action.label << " | " << action.route << "}";
}
}  // namespace quarn_supervise::types

namespace {

using namespace quarn_supervise::exit_classifier;
using quarn_supervise::types::is_generic;
using quarn_test_support::capture_stderr;
using Lines = std::vector<std::string>;
using T = TerminationKind;

// The expected result when a run gets no class at all, as for a requested stop or a plain exit 0.
constexpr std::optional<ExitClass> kNone = std::nullopt;

// A normal exit: a code and no termination.
ExitOutcome exited(int32_t code) { return {.code = code, .termination = std::nullopt}; }
// A death by signal with no exit code; the braced value names the signal kind and, for
// OtherSignal, also its number.
ExitOutcome signalled(TerminationKind kind) { return {.code = std::nullopt, .termination = kind}; }
// Neither code nor termination, which is what from_wait_status yields for a status that is neither
// an exit nor a signal, such as a stopped child.
ExitOutcome wait_failed() { return {}; }

// Filler for the window cases: one "out of memory" line plus repeat("step", 19) is 20 kept lines
// and still matches, while repeat("step", 20) pushes it out and the run falls back to Crashed.
Lines repeat(const std::string& line, int count) { return Lines(static_cast<size_t>(count), line); }
// Takes the first vector by value so the result is built in that copy and the caller's vectors
// stay untouched.
Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One row of the classify tables. name becomes the gtest case name through each suite's name
// generator, so it must be unique within its suite and hold only letters, digits and underscores.
struct ClassifyCase {
  const char* name;
  ExitOutcome outcome;
  Lines lines;
  bool stop_requested;
  // Empty when the run should get no class.
  std::optional<ExitClass> expected;
};

// Lets gtest show a failing parameter by its name rather than as raw bytes.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

// The Noise table fixes how lines are dropped: a line holding a noise marker such as que post,
// with any white space between the words (tab, vertical tab, no-break or ideographic space, but
// not a zero-width space), is dropped before matching. An exit 1 with only such lines is therefore
// BinaryError.
class ClassifyTest : public ::testing::TestWithParam<ClassifyCase> {};

// Every suite below shares this body, and a case passes only on an exact optional match, so both
// an unexpected class and an unexpected empty result fail.
TEST_P(ClassifyTest, GivesExpectedClass) {
  // The tables fix the search rules too. Patterns are tried in a fixed order whatever the line
  // order, so out of memory beats an earlier model line. Only the last 20 kept lines are searched,
  // and noise and blank lines are dropped first, so they never push a match out of that window.
  const ClassifyCase& c = GetParam();
  // A requested stop gives no class whatever happened, and SIGTERM gives none. SIGKILL, SIGILL and
  // SIGSEGV decide without reading output. An abort checks dyld or missing-library lines before
  // memory ones. A kept line after exit 1 gives Crashed, and exit 0 with no matching line gives
  // none.
  EXPECT_EQ(classify(c.outcome, c.lines, c.stop_requested), c.expected);
}

// How the process ended decides first; the output only counts for an abort, another signal
// or an exit.
INSTANTIATE_TEST_SUITE_P(
    Termination, ClassifyTest,
    ::testing::Values(
        ClassifyCase{"stop_requested_hides_segfault_and_oom", signalled({T::Sigsegv}), {"out of memory"}, true, kNone},
        ClassifyCase{"stop_requested_hides_exit_1", exited(1), {}, true, kNone},
        ClassifyCase{"stop_requested_hides_abort_with_dyld", signalled({T::Sigabrt}), {"dyld: missing"}, true, kNone},
        ClassifyCase{"sigterm_ignores_output", signalled({T::Sigterm}), {"out of memory"}, false, kNone},
        ClassifyCase{"sigkill_ignores_output", signalled({T::Sigkill}), {"out of memory"}, false, ExitClass::Crashed},
        ClassifyCase{"sigill_ignores_output", signalled({T::Sigill}), {"bind failed"}, false,
                     ExitClass::BinaryIncompatible},
        ClassifyCase{"sigsegv_ignores_output", signalled({T::Sigsegv}), {"Library not loaded: x"}, false,
                     ExitClass::Crash},
        ClassifyCase{"sigsegv_without_output", signalled({T::Sigsegv}), {}, false, ExitClass::Crash},
        ClassifyCase{"abort_missing_library", signalled({T::Sigabrt}), {"Library not loaded: @rpath/libggml.dylib"},
                     false, ExitClass::BinaryError},
        ClassifyCase{"abort_dyld_any_case", signalled({T::Sigabrt}), {"DYLD[123]: symbol missing"}, false,
                     ExitClass::BinaryError},
        ClassifyCase{"abort_dyld_before_oom", signalled({T::Sigabrt}), {"out of memory", "dyld: oops"}, false,
                     ExitClass::BinaryError},
        ClassifyCase{"exit_1_missing_library_line_is_kept", exited(1), {"Library not loaded: libx"}, false,
                     ExitClass::Crashed},
        ClassifyCase{"other_signal_missing_library_is_not_special", signalled({T::OtherSignal, SIGBUS}),
                     {"dyld: missing symbol"}, false, ExitClass::Crashed},
        ClassifyCase{"abort_oom", signalled({T::Sigabrt}), {"ggml: out of memory"}, false, ExitClass::OutOfMemory},
        ClassifyCase{"abort_plain", signalled({T::Sigabrt}), {"assertion failed"}, false, ExitClass::Crash},
        ClassifyCase{"abort_no_output", signalled({T::Sigabrt}), {}, false, ExitClass::Crash},
        ClassifyCase{"sigbus_plain", signalled({T::OtherSignal, SIGBUS}), {"something"}, false, ExitClass::Crashed},
        ClassifyCase{"sigpipe_no_output", signalled({T::OtherSignal, SIGPIPE}), {}, false, ExitClass::Crashed},
        ClassifyCase{"other_signal_oom", signalled({T::OtherSignal, SIGBUS}), {"out of memory"}, false,
                     ExitClass::OutOfMemory},
        ClassifyCase{"exit_0_pattern_beats_exit_code", exited(0), {"error loading model 'x'"}, false,
                     ExitClass::ModelLoadFailed},
        ClassifyCase{"exit_1_only_blank_and_noise", exited(1), {"", "   ", "update_slots: id 0", "\t"}, false,
                     ExitClass::BinaryError},
        ClassifyCase{"exit_1_no_output", exited(1), {}, false, ExitClass::BinaryError},
        ClassifyCase{"exit_1_kept_line", exited(1), {"usage: server [options]"}, false, ExitClass::Crashed},
        ClassifyCase{"exit_2_only_noise", exited(2), {"start_loop: waiting"}, false, ExitClass::Crashed},
        ClassifyCase{"exit_negative", exited(-1), {}, false, ExitClass::Crashed},
        ClassifyCase{"exit_0_plain", exited(0), {"bye"}, false, kNone},
        ClassifyCase{"exit_0_no_output", exited(0), {}, false, kNone},
        ClassifyCase{"wait_failed_no_output", wait_failed(), {}, false, kNone},
        ClassifyCase{"wait_failed_oom", wait_failed(), {"out of memory"}, false, ExitClass::OutOfMemory}),
    [](const auto& info) { return std::string(info.param.name); });

// Every alternative of every pattern, each alone after a clean exit, in mixed letter case.
INSTANTIATE_TEST_SUITE_P(
    Patterns, ClassifyTest,
    ::testing::Values(
        ClassifyCase{"oom_cudamalloc", exited(0), {"CUDAMALLOC FAILED: 12"}, false, ExitClass::OutOfMemory},
        ClassifyCase{"oom_plain_upper", exited(0), {"OUT OF MEMORY"}, false, ExitClass::OutOfMemory},
        ClassifyCase{"oom_cuda_memory_one_line", exited(0), {"cuda error: not enough Memory"}, false,
                     ExitClass::OutOfMemory},
        ClassifyCase{"oom_allocate_buffer", exited(0), {"Unable to allocate CUDA0 Buffer"}, false,
                     ExitClass::OutOfMemory},
        ClassifyCase{"gpu_no_usable", exited(0), {"warning: no usable GPU found"}, false,
                     ExitClass::AccelerationMismatch},
        ClassifyCase{"gpu_compiled_without", exited(0), {"Compiled Without GPU Support"}, false,
                     ExitClass::AccelerationMismatch},
        ClassifyCase{"gpu_offload", exited(0), {"llama was compiled without support for GPU offload"}, false,
                     ExitClass::AccelerationMismatch},
        ClassifyCase{"vision_pixels", exited(0), {"IMAGE_MAX_PIXELS (10) is less than image_min_pixels (20)"}, false,
                     ExitClass::VisionConfigInvalid},
        ClassifyCase{"mmproj_multimodal", exited(0), {"Failed to load multimodal model"}, false,
                     ExitClass::MmprojLoadFailed},
        ClassifyCase{"mmproj_clip", exited(0), {"failed to load clip model"}, false, ExitClass::MmprojLoadFailed},
        ClassifyCase{"mmproj_mtmd", exited(0), {"MTMD_INIT_FROM_FILE: error"}, false, ExitClass::MmprojLoadFailed},
        ClassifyCase{"model_failed_load", exited(0), {"Failed To Load Model"}, false, ExitClass::ModelLoadFailed},
        ClassifyCase{"model_not_found", exited(0), {"model not found: x.gguf"}, false, ExitClass::ModelLoadFailed},
        ClassifyCase{"model_cannot_open", exited(0), {"CANNOT OPEN file"}, false, ExitClass::ModelLoadFailed},
        ClassifyCase{"model_error_loading", exited(0), {"error loading model"}, false, ExitClass::ModelLoadFailed},
        ClassifyCase{"port_in_use", exited(0), {"Address already in use"}, false, ExitClass::PortConflict},
        ClassifyCase{"port_eaddrinuse", exited(0), {"EADDRINUSE"}, false, ExitClass::PortConflict},
        ClassifyCase{"port_bind_inside_word", exited(0), {"binding to 127.0.0.1"}, false, ExitClass::PortConflict}),
    [](const auto& info) { return std::string(info.param.name); });

// Which rule wins when several could, and what the output window sees.
INSTANTIATE_TEST_SUITE_P(
    Precedence, ClassifyTest,
    ::testing::Values(
        // The pattern order decides, not the order of the lines.
        ClassifyCase{"earlier_pattern_wins_over_earlier_line", exited(1), {"failed to load model", "out of memory"},
                     false, ExitClass::OutOfMemory},
        ClassifyCase{"bind_loses_to_model", exited(0), {"bind ok", "cannot open model"}, false,
                     ExitClass::ModelLoadFailed},
        ClassifyCase{"mmproj_before_model", exited(0), {"failed to load model", "mtmd_init_from_file"}, false,
                     ExitClass::MmprojLoadFailed},
        // "." never crosses the line feed that joins two lines.
        ClassifyCase{"cuda_and_memory_on_two_lines", exited(2), {"CUDA device 0 ready", "memory pool set"}, false,
                     ExitClass::Crashed},
        ClassifyCase{"allocate_and_buffer_on_two_lines", exited(0), {"unable to allocate", "buffer"}, false, kNone},
        ClassifyCase{"pixels_on_two_lines", exited(0), {"image_max_pixels=1", "less than image_min_pixels"}, false,
                     kNone},
        ClassifyCase{"oom_pushed_out_by_20_kept_lines", exited(2), concat({"out of memory"}, repeat("step", 20)),
                     false, ExitClass::Crashed},
        ClassifyCase{"oom_within_last_20_kept_lines", exited(2), concat({"out of memory"}, repeat("step", 19)),
                     false, ExitClass::OutOfMemory},
        ClassifyCase{"oom_followed_by_20_noise_lines", exited(2),
                     concat({"out of memory"}, repeat("srv  update_slots: all slots are idle", 20)), false,
                     ExitClass::OutOfMemory},
        ClassifyCase{"oom_followed_by_20_blank_lines", exited(2), concat({"out of memory"}, repeat(" \t ", 20)),
                     false, ExitClass::OutOfMemory},
        // Step 6 counts every kept line, not just the last 20.
        ClassifyCase{"exit_1_with_many_kept_lines", exited(1), repeat("step", 30), false, ExitClass::Crashed}),
    [](const auto& info) { return std::string(info.param.name); });

// A noise line never counts: with exit code 1 and nothing else, the run ends as BinaryError,
// so a telling text inside the noise line is ignored too.
INSTANTIATE_TEST_SUITE_P(
    Noise, ClassifyTest,
    ::testing::Values(
        ClassifyCase{"update_slots", exited(1), {"update_slots: out of memory"}, false, ExitClass::BinaryError},
        ClassifyCase{"start_loop", exited(1), {"START_LOOP: bind"}, false, ExitClass::BinaryError},
        ClassifyCase{"process_toke", exited(1), {"x process_toke: model not found"}, false, ExitClass::BinaryError},
        ClassifyCase{"adapters_lora", exited(1), {"Adapters_Lora cannot open"}, false, ExitClass::BinaryError},
        ClassifyCase{"set_embeddings", exited(1), {"set_embeddings: out of memory"}, false, ExitClass::BinaryError},
        ClassifyCase{"que_post_spaces", exited(1), {"que    post: bind"}, false, ExitClass::BinaryError},
        ClassifyCase{"que_post_tab_upper", exited(1), {"QUE\tPOST: bind"}, false, ExitClass::BinaryError},
        ClassifyCase{"que_post_vertical_tab", exited(1), {"que\vpost: bind"}, false, ExitClass::BinaryError},
        ClassifyCase{"que_post_no_break_space", exited(1), {"que\u00a0post: bind"}, false, ExitClass::BinaryError},
        ClassifyCase{"que_post_ideographic_space", exited(1), {"que\u3000post: bind"}, false, ExitClass::BinaryError},
        ClassifyCase{"que_post_needs_a_space", exited(1), {"quepost: bind"}, false, ExitClass::PortConflict},
        ClassifyCase{"que_post_zero_width_is_no_space", exited(1), {"que\u200bpost: bind"}, false,
                     ExitClass::PortConflict},
        // Lines of Unicode white space only are empty once trimmed.
        ClassifyCase{"unicode_blank_lines", exited(1), {"\u00a0\u3000", "\u2028 \u0085"}, false,
                     ExitClass::BinaryError}),
    [](const auto& info) { return std::string(info.param.name); });

// Eight threads run the same classify call at once and every result must agree. "noise" is kept,
// "que post: x" is dropped as noise, and "no usable GPU found" matches an acceleration pattern, so
// exit code 1 gives AccelerationMismatch.
TEST(Classify, ConcurrentFirstUseAgrees) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the vector never reallocates and each thread writes only
  // its own slot without a lock.
  std::vector<std::optional<ExitClass>> results(8);
  const Lines lines{"noise", "que post: x", "no usable GPU found"};
  for (size_t i = 0; i < results.size(); ++i) {
    // i is captured by value because the loop variable moves on before the thread may run; lines
    // and results are shared by reference, and lines is only read.
    threads.emplace_back([&, i] { results[i] = classify(exited(1), lines, false); });
  }
  // Joining before the checks makes every thread's write visible to this thread.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, ExitClass::AccelerationMismatch);
}

// A reason word and the class it should parse to.
struct ReasonCase {
  const char* text;
  std::optional<ExitClass> expected;
};

// Each word is matched exactly and parses without writing to standard error. "requested" is known
// too but yields no class, unlike unknown text, which also yields none but writes a line.
TEST(ParseSelfReportedReason, KnownWordsWriteNothing) {
  const ReasonCase cases[] = {
      {"binary_incompatible", ExitClass::BinaryIncompatible},
      {"out_of_memory", ExitClass::OutOfMemory},
      {"acceleration_mismatch", ExitClass::AccelerationMismatch},
      {"vision_config_invalid", ExitClass::VisionConfigInvalid},
      {"mmproj_load_failed", ExitClass::MmprojLoadFailed},
      {"model_load_failed", ExitClass::ModelLoadFailed},
      {"port_conflict", ExitClass::PortConflict},
      {"binary_error", ExitClass::BinaryError},
      {"requested", kNone},
  };
  for (const auto& c : cases) {
    std::optional<ExitClass> got;
    // capture_stderr returns what the lambda wrote to standard error, while the parsed value
    // leaves through got.
    EXPECT_EQ(capture_stderr([&] { got = parse_self_reported_reason(c.text); }), "") << c.text;
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// Text that is not an exact match gives no class and writes one line: the fixed prefix, then the
// text in double quotes. This covers other letter case, a trailing space and the empty string.
// Inside the quotes, quote, line feed and backslash are escaped, so say "hi" plus a line feed and
// a backslash appears as say \"hi\"\n\\.
TEST(ParseSelfReportedReason, UnknownTextWritesOneDebugQuotedLine) {
  struct UnknownCase {
    std::string text;
    std::string line;
  };
  const UnknownCase cases[] = {
      {"OUT_OF_MEMORY", "[quarn-supervise] unrecognized self-reported exit reason: \"OUT_OF_MEMORY\"\n"},
      {"Out_of_memory", "[quarn-supervise] unrecognized self-reported exit reason: \"Out_of_memory\"\n"},
      {"out_of_memory ", "[quarn-supervise] unrecognized self-reported exit reason: \"out_of_memory \"\n"},
      {"crash", "[quarn-supervise] unrecognized self-reported exit reason: \"crash\"\n"},
      {"crashed", "[quarn-supervise] unrecognized self-reported exit reason: \"crashed\"\n"},
      {"", "[quarn-supervise] unrecognized self-reported exit reason: \"\"\n"},
      {"say \"hi\"\n\\", "[quarn-supervise] unrecognized self-reported exit reason: \"say \\\"hi\\\"\\n\\\\\"\n"},
  };
  for (const auto& c : cases) {
    // Starts as a class so the check below proves the call stored an empty result rather than
    // leaving got untouched.
    std::optional<ExitClass> got = ExitClass::Crash;
    EXPECT_EQ(capture_stderr([&] { got = parse_self_reported_reason(c.text); }), c.line);
    EXPECT_EQ(got, kNone) << c.text;
  }
}

// A reported class replaces the classified one, except that a generic report (Crash, BinaryError
// or Crashed) never replaces a specific class. ModelLoadFailed plus BinaryError stays
// ModelLoadFailed, while Crash plus BinaryError becomes BinaryError since both are generic. A
// missing side leaves the other as it is.
TEST(FinalClass, ReportedClassOverridesExceptGenericOverSpecific) {
  struct Case {
    std::optional<ExitClass> classified;
    std::optional<ExitClass> reported;
    std::optional<ExitClass> expected;
  };
  const Case cases[] = {
      {kNone, kNone, kNone},
      {kNone, ExitClass::OutOfMemory, ExitClass::OutOfMemory},
      {kNone, ExitClass::BinaryError, ExitClass::BinaryError},
      {ExitClass::Crashed, kNone, ExitClass::Crashed},
      {ExitClass::ModelLoadFailed, kNone, ExitClass::ModelLoadFailed},
      {ExitClass::Crashed, ExitClass::OutOfMemory, ExitClass::OutOfMemory},
      {ExitClass::ModelLoadFailed, ExitClass::BinaryError, ExitClass::ModelLoadFailed},
      {ExitClass::BinaryIncompatible, ExitClass::BinaryError, ExitClass::BinaryIncompatible},
      {ExitClass::Crash, ExitClass::BinaryError, ExitClass::BinaryError},
      {ExitClass::Crashed, ExitClass::BinaryError, ExitClass::BinaryError},
      {ExitClass::ModelLoadFailed, ExitClass::PortConflict, ExitClass::PortConflict},
      {ExitClass::BinaryError, ExitClass::MmprojLoadFailed, ExitClass::MmprojLoadFailed},
  };
  for (const auto& c : cases) {
    // Both inputs go through PrintTo, so a failing row names its classes instead of their indexes.
    EXPECT_EQ(final_class(c.classified, c.reported), c.expected)
        << ::testing::PrintToString(c.classified) << " + " << ::testing::PrintToString(c.reported);
  }
}

// The overload taking the engine's raw reason text parses it first and then merges as above.
// "requested" parses to no class, so the classified one stays. Unknown text also keeps the
// classified class, but writes the debug line.
TEST(FinalClass, FromReportedText) {
  struct Case {
    std::optional<ExitClass> classified;
    std::optional<std::string> reason;
    std::optional<ExitClass> expected;
    bool writes_line;
  };
  const Case cases[] = {
      {ExitClass::Crash, std::nullopt, ExitClass::Crash, false},
      {ExitClass::Crash, "out_of_memory", ExitClass::OutOfMemory, false},
      {ExitClass::ModelLoadFailed, "binary_error", ExitClass::ModelLoadFailed, false},
      {ExitClass::Crashed, "requested", ExitClass::Crashed, false},
      {ExitClass::Crash, "OUT_OF_MEMORY", ExitClass::Crash, true},
      // An engine being stopped that reports a reason still gets its class.
      {classify(signalled({T::Sigterm}), Lines{}, true), "out_of_memory", ExitClass::OutOfMemory, false},
  };
  for (const auto& c : cases) {
    std::optional<ExitClass> got;
    // Only whether anything was written is checked here; the exact text of the line is covered by
    // the parse tests.
    std::string written = capture_stderr([&] { got = final_class(c.classified, c.reason); });
    EXPECT_EQ(got, c.expected) << c.reason.value_or("<none>");
    EXPECT_EQ(!written.empty(), c.writes_line) << c.reason.value_or("<none>");
  }
}

// Casts each value 0 through 9, the ten classes PrintTo names, and expects only Crash, BinaryError
// and Crashed to be generic.
TEST(IsGeneric, OnlyTheThreeRestartedClasses) {
  for (int i = 0; i <= 9; ++i) {
    auto cls = static_cast<ExitClass>(i);
    bool generic = cls == ExitClass::Crash || cls == ExitClass::BinaryError || cls == ExitClass::Crashed;
    EXPECT_EQ(is_generic(cls), generic) << i;
  }
}

// Each constructor fixes id, label and route. The model actions build the route as model-picker/
// plus their argument, and the others always route to system-settings/advanced.
TEST(Action, ConstructorsGiveExactTexts) {
  struct Case {
    Action action;
    Action expected;
  };
  const Case cases[] = {
      {Action::free_memory("llm"), {"free-memory", "Free up memory or pick a smaller model", "model-picker/llm"}},
      {Action::free_memory("vlm"), {"free-memory", "Free up memory or pick a smaller model", "model-picker/vlm"}},
      {Action::replace_model("vlm"), {"replace-model", "Re-download or replace the model", "model-picker/vlm"}},
      {Action::replace_projector("vlm"),
       {"replace-projector", "Re-download the model's projector file or choose another model", "model-picker/vlm"}},
      {Action::replace_vision_model("llm"),
       {"replace-vision-model", "Choose a vision model with valid image settings", "model-picker/llm"}},
      {Action::restart_engine(), {"restart-engine", "Restart engine", "system-settings/advanced"}},
      {Action::reinstall_binary(), {"reinstall-binary", "Reinstall engine binary", "system-settings/advanced"}},
      {Action::check_gpu_support(),
       {"check-gpu-support", "Check GPU / acceleration support", "system-settings/advanced"}},
      {Action::resolve_port_conflict(),
       {"resolve-port-conflict", "Resolve port conflict", "system-settings/advanced"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.action, c.expected);
}

// Every class gets one action, and the three generic classes all map to restart_engine.
// OutOfMemory, VisionConfigInvalid, MmprojLoadFailed and ModelLoadFailed pass the given kind, here
// vlm, into the route.
TEST(ActionForClassification, EveryClass) {
  struct Case {
    ExitClass cls;
    Action expected;
  };
  const Case cases[] = {
      {ExitClass::BinaryIncompatible, Action::reinstall_binary()},
      {ExitClass::Crash, Action::restart_engine()},
      {ExitClass::OutOfMemory, Action::free_memory("vlm")},
      {ExitClass::AccelerationMismatch, Action::check_gpu_support()},
      {ExitClass::VisionConfigInvalid, Action::replace_vision_model("vlm")},
      {ExitClass::MmprojLoadFailed, Action::replace_projector("vlm")},
      {ExitClass::ModelLoadFailed, Action::replace_model("vlm")},
      {ExitClass::PortConflict, Action::resolve_port_conflict()},
      {ExitClass::BinaryError, Action::restart_engine()},
      {ExitClass::Crashed, Action::restart_engine()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(action_for_classification(c.cls, "vlm"), c.expected) << ::testing::PrintToString(c.cls);
  }
}

// Decodes the usual wait status layout: exit code in bits 8 to 15 (0x0100 gives 1, 0xFF00 gives
// 255), signal number in the low 7 bits, and the 0x80 core-dump bit ignored. The signals with
// their own kind use their common fixed numbers, while SIGBUS goes through the macro because its
// number differs between platforms.
TEST(ExitOutcome, FromWaitStatusBits) {
  struct Case {
    int status;
    ExitOutcome expected;
  };
  const Case cases[] = {
      {0x0000, exited(0)},
      {0x0100, exited(1)},
      {0xFF00, exited(255)},
      {15, signalled({T::Sigterm})},
      {9, signalled({T::Sigkill})},
      {4, signalled({T::Sigill})},
      {11, signalled({T::Sigsegv})},
      {0x80 | 11, signalled({T::Sigsegv})},  // core dumped
      {6, signalled({T::Sigabrt})},
      {SIGBUS, signalled({T::OtherSignal, SIGBUS})},
      {0x137F, wait_failed()},  // stopped by SIGSTOP: neither code nor signal
  };
  for (const auto& c : cases) EXPECT_EQ(ExitOutcome::from_wait_status(c.status), c.expected) << c.status;
}

// The bit layout read above is the one this system's waitpid really produces.
TEST(ExitOutcome, FromRealChildren) {
  pid_t exiting = fork();
  ASSERT_GE(exiting, 0);
  // The child leaves through _exit, which skips atexit handlers and stdio flushing, so it cannot
  // repeat the parent's buffered output or test teardown.
  if (exiting == 0) _exit(42);
  int status = 0;
  // waitpid blocks until that child ends and reaps it; getting its pid back shows the status
  // belongs to it.
  ASSERT_EQ(waitpid(exiting, &status, 0), exiting);
  EXPECT_EQ(ExitOutcome::from_wait_status(status), exited(42));

  pid_t killed = fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    // pause returns after any caught signal, so the loop keeps the child waiting until SIGKILL,
    // which cannot be caught, ends it.
    for (;;) pause();
  }
  // The kill may land before the child reaches pause; SIGKILL ends it either way, so the status is
  // the same.
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  ASSERT_EQ(waitpid(killed, &status, 0), killed);
  EXPECT_EQ(ExitOutcome::from_wait_status(status), signalled({T::Sigkill}));
}

}  // namespace
