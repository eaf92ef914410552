#pragma once
// Cutting an engine's output stream into text lines of bounded length: an engine may write a
// line of any length, or none at all, but one stream never costs the service more than one
// line of `kMaxLineBytes` while it is read, and reading stays linear in what is written.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_supervise::line_splitter {

inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Bytes in, lines out. A line is what comes before a "\n", without the "\n" and then without
// one "\r" before it. A longer line than the cap keeps its first `kMaxLineBytes`; the rest of
// it, up to and including its "\n", is dropped, and the next line starts clean. The bytes are
// passed on as they came: decoding them is the caller's business.
class LineSplitter {
 public:
  // Calls `emit(std::string_view line)` for each line that `bytes` completes, in order. Stops
  // at the first `emit` that gives false, and gives false then; true otherwise.
  template <typename Emit>
  bool feed(std::string_view bytes, Emit&& emit);

  // What arrived after the last "\n", if anything: a last line that has no end. A "\r" at its
  // end is kept, as nothing shows it was part of a line end.
  std::optional<std::string> finish();

 private:
  void keep(std::string_view piece);

  std::string line_;  // never longer than kMaxLineBytes
  bool cut_ = false;  // bytes of the current line were dropped
};

// ---- implementation ----

template <typename Emit>
bool LineSplitter::feed(std::string_view bytes, Emit&& emit) {
  for (;;) {
    size_t nl = bytes.find('\n');
    keep(bytes.substr(0, nl));
    if (nl == std::string_view::npos) return true;
    bytes.remove_prefix(nl + 1);
    std::string_view line = line_;
    // A cut line's "\r" line end, if it had one, went with the dropped tail; a "\r" among
    // the bytes kept is text.
    if (!cut_ && line.ends_with('\r')) line.remove_suffix(1);
    bool go_on = emit(line);
    line_.clear();
    cut_ = false;
    if (!go_on) return false;
  }
}

inline void LineSplitter::keep(std::string_view piece) {
  size_t room = kMaxLineBytes - line_.size();
  if (piece.size() > room) cut_ = true;
  line_.append(piece.substr(0, room));
}

inline std::optional<std::string> LineSplitter::finish() {
  if (line_.empty()) return std::nullopt;
  std::optional<std::string> last(std::move(line_));
  line_.clear();
  cut_ = false;
  return last;
}

}  // namespace quarn_supervise::line_splitter
