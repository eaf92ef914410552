/*
 * Implements the process-wide structured log. Filter parses QUARN_LOG directives and decides for
 * each target and level whether an event is written. format_line renders one event. A single
 * Logger, guarded by one mutex, holds the filter, the colour choice and the sink. init_stdout or
 * install_for_tests must run before event writes anything; before that, and after
 * uninstall_for_tests, events are dropped. The same mutex makes stdout_line and event take turns,
 * so their lines never interleave on standard output.
 */
#include "base/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"

namespace quarn_base::log {

// Stores debug_quote(value), so the text is written in its quoted form; display below stores the
// text unchanged.
Field text(std::string_view name, std::string_view value) {
  return Field{std::string(name), debug_quote(value)};
}
Field display(std::string_view name, std::string_view value) {
  return Field{std::string(name), std::string(value)};
}
// Hands debug_optional a pointer to the contained text, or nullptr when the optional is empty.
Field optional_text(std::string_view name, const std::optional<std::string>& value) {
  return Field{std::string(name), debug_optional(value ? &*value : nullptr)};
}
Field boolean(std::string_view name, bool value) { return Field{std::string(name), value ? "true" : "false"}; }

namespace {

// Strips only spaces and tabs at both ends, so " net = debug " parses the same as "net=debug".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// -1 for "off"; nothing when the text names no level.
std::optional<int> parse_level(std::string_view s) {
  // Matching is case-insensitive, and the numerals 0 to 5 are aliases that are not the enum values
  // ("3" gives Info, which is 2). A bare directive is tried as a level before a target, so a
  // target named "info" or "3" needs the "=level" form.
  std::string l = ascii_lower(s);
  if (l == "off" || l == "0") return -1;
  if (l == "error" || l == "1") return static_cast<int>(Level::Error);
  if (l == "warn" || l == "2") return static_cast<int>(Level::Warn);
  if (l == "info" || l == "3") return static_cast<int>(Level::Info);
  if (l == "debug" || l == "4") return static_cast<int>(Level::Debug);
  if (l == "trace" || l == "5") return static_cast<int>(Level::Trace);
  return std::nullopt;
}

// Only ASCII letters, digits and the characters _ : - . are allowed; anything else, such as an
// inner space, makes the whole filter fail to parse.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Empty pieces are skipped, so "" or ",," yields an empty filter rather than failure. A bare
// target gets Trace, which lets every level through for it. Example: "warn,quarn_daemon=debug"
// gives {"",3} and {"quarn_daemon",1}.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  while (true) {
    size_t comma = directives.find(',');
    std::string_view d = trim(directives.substr(0, comma));
    if (!d.empty()) {
      size_t eq = d.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(d)) {
          f.directives_.push_back({"", *lvl});
        } else if (valid_target(d)) {
          f.directives_.push_back({std::string(d), static_cast<int>(Level::Trace)});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim(d.substr(0, eq));
        auto lvl = parse_level(trim(d.substr(eq + 1)));
        if (!lvl || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *lvl});
      }
    }
    // npos is checked before remove_prefix because npos + 1 wraps to 0, and the loop would then
    // never end on the last piece.
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return f;
}

Filter Filter::info() {
  Filter f;
  f.directives_.push_back({"", static_cast<int>(Level::Info)});
  return f;
}

bool Filter::enabled(std::string_view target, Level level) const {
  // The directive with the longest matching target prefix decides; with equal length the
  // later one wins. Without any match nothing is let through.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The match is a plain byte prefix, so "quarn" also matches "quarn_daemon", and the empty
    // target matches everything. With the example filter, target "quarn_daemon::net" picks
    // {"quarn_daemon",1}: Debug (1) passes and Trace (0) fails.
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  if (best == nullptr || best->max_level < 0) return false;
  // Error (4) is the least verbose; an event passes when it is at least as severe.
  return static_cast<int>(level) >= best->max_level;
}

namespace {

// Indexed by Level's value, so the order must follow the enum from Trace=0 to Error=4. Names are
// padded to five characters so messages line up.
constexpr std::string_view kLevelText[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColor[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// The one logger state; mu guards every field and also serialises stdout_line's writes with
// events.
struct Logger {
  std::mutex mu;
  bool installed = false;
  Filter filter = Filter::info();
  bool color = false;
  std::function<void(std::string_view)> sink;
};

// A function-local static, so it is constructed once on first use with thread-safe initialisation.
Logger& logger() {
  static Logger l;
  return l;
}

// A line that cannot be written is dropped: logging has nowhere to report it.
void write_line(int fd, std::string_view s) { (void)quarn_base::write_all(fd, s); }

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, bool color) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  auto secs = micros / 1'000'000;
  auto frac = micros % 1'000'000;
  // For times before the epoch the remainder is negative. For example, -1 µs gives secs 0 and frac
  // -1, corrected to secs -1 and frac 999999, which is 23:59:59.999999 of the previous day.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // gmtime_r gives UTC, hence the Z suffix; tm_year counts from 1900 and tm_mon from 0.
  std::string ts = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  auto li = static_cast<size_t>(level);
  std::string out;
  out.reserve(64 + message.size() + fields.size() * 24);
  // Each coloured part is followed by a reset, so no colour leaks into the message.
  if (color) {
    fmt::format_to(std::back_inserter(out), "{}{}{} {}{}{} {}{}:{} ", kDim, ts, kReset, kLevelColor[li],
                   kLevelText[li], kReset, kDim, target, kReset);
  } else {
    fmt::format_to(std::back_inserter(out), "{} {} {}: ", ts, kLevelText[li], target);
  }
  out.append(message);
  for (const auto& f : fields) {
    out.push_back(' ');
    if (color) {
      fmt::format_to(std::back_inserter(out), "{}{}{}{}={}{}", kItalic, f.name, kReset, kDim, kReset, f.value);
    } else {
      fmt::format_to(std::back_inserter(out), "{}={}", f.name, f.value);
    }
  }
  return out;
}

std::expected<void, std::string> init_stdout() {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  // Also refuses after install_for_tests unless uninstall_for_tests ran first.
  if (l.installed) return std::unexpected(std::string("Unable to install global subscriber"));
  auto directives = env_text("QUARN_LOG");
  // A QUARN_LOG that fails to parse is silently replaced by the Info default.
  std::optional<Filter> parsed = directives ? Filter::parse(*directives) : std::nullopt;
  // An empty value names nothing to show; it means the default, not silence.
  l.filter = parsed && !parsed->empty() ? std::move(*parsed) : Filter::info();
  auto no_color = env_raw("NO_COLOR");
  // Colour stays on when NO_COLOR is unset or set to an empty string.
  l.color = !(no_color && !no_color->empty());
  l.sink = [](std::string_view line) { write_line(STDOUT_FILENO, line); };
  l.installed = true;
  return {};
}

void install_for_tests(std::function<void(std::string_view)> sink, Filter filter, bool color) {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  l.sink = std::move(sink);
  l.filter = std::move(filter);
  l.color = color;
  l.installed = true;
}

void uninstall_for_tests() {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  l.sink = nullptr;
  l.installed = false;
}

bool enabled(std::string_view target, Level level) {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  return l.installed && l.filter.enabled(target, level);
}

void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  // Taken before waiting for the mutex, so the timestamp records the call rather than the write.
  auto now = std::chrono::system_clock::now();
  auto& l = logger();
  std::lock_guard lock(l.mu);
  // Checked under the lock, so uninstall_for_tests cannot clear the sink between this check and
  // the call.
  if (!l.installed || !l.sink || !l.filter.enabled(target, level)) return;
  std::string line = format_line(now, level, target, message, fields, l.color);
  line.push_back('\n');
  // The sink runs with mu held, so it must not log or call stdout_line; std::mutex is not
  // recursive.
  l.sink(line);
}

void stdout_line(std::string_view line) {
  // The newline is appended first, so the line and its newline go to write_all in one call.
  std::string whole(line);
  whole.push_back('\n');
  std::lock_guard lock(logger().mu);
  write_line(STDOUT_FILENO, whole);
}

void stderr_line(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  // Unlike stdout_line, this takes no lock; the logger never writes to standard error.
  write_line(STDERR_FILENO, whole);
}

}  // namespace quarn_base::log
