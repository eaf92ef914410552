#pragma once
// The service's structured log: one line per event on standard output, in the form
//   2026-01-02T03:04:05.123456Z  INFO quarn_daemon: message name=value ...
// filtered by QUARN_LOG directives (target=level, prefix match, most specific wins).

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_base::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// One name=value pair, its value already in the form it is written.
struct Field {
  std::string name;
  std::string value;
};

// Text fields are written in their quoted debug form.
Field text(std::string_view name, std::string_view value);
// Display form: written plainly.
Field display(std::string_view name, std::string_view value);
// An optional text in debug form: None or Some("...").
Field optional_text(std::string_view name, const std::optional<std::string>& value);
Field boolean(std::string_view name, bool value);
template <std::integral T>
  requires(!std::same_as<T, bool>)
Field number(std::string_view name, T value) {
  return Field{std::string(name), std::to_string(value)};
}

// A parsed QUARN_LOG filter.
class Filter {
 public:
  // Parses comma-separated directives: "level", "target" or "target=level". Returns
  // nothing when any directive cannot be parsed.
  static std::optional<Filter> parse(std::string_view directives);
  static Filter info();
  bool enabled(std::string_view target, Level level) const;
  bool empty() const { return directives_.empty(); }

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max_level;       // most verbose level let through; -1 lets nothing through
  };
  std::vector<Directive> directives_;
};

// Formats one line, without the trailing newline.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, bool color);

// Installs the process-wide logger writing to standard output, with the filter from
// QUARN_LOG and colour unless NO_COLOR is set and not empty. Fails with
// "Unable to install global subscriber" when one is already installed.
std::expected<void, std::string> init_stdout();

// Redirects lines (each with its newline) to `sink` instead; for tests.
void install_for_tests(std::function<void(std::string_view)> sink, Filter filter, bool color);
void uninstall_for_tests();

bool enabled(std::string_view target, Level level);
void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  event(Level::Trace, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  event(Level::Debug, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  event(Level::Info, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  event(Level::Warn, target, message, std::move(fields));
}
inline void error(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  event(Level::Error, target, message, std::move(fields));
}

// Writes one line straight to standard error (outside the structured log), whole.
void stderr_line(std::string_view line);

// Writes one line to standard output whole, never in the middle of a log line (the
// discovery lines share standard output with the log).
void stdout_line(std::string_view line);

}  // namespace quarn_base::log
