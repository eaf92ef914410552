#pragma once
// Engine output and the lines the service must make of it: one table for the splitter on its
// own and for the real reader of a child's output.

#include <string>
#include <vector>

#include "supervise/line_splitter.hpp"

namespace supervise_test {

struct LineCase {
  const char* name;
  std::string output;               // what the engine writes
  std::vector<std::string> lines;   // what arrives, decoded
};

// Text whose every 64 KiB window differs from its neighbours', so a kept head that is not
// the line's first bytes shows.
inline std::string patterned(size_t size) {
  std::string s;
  s.reserve(size);
  for (size_t i = 0; s.size() < size; ++i) s += std::to_string(i) + ' ';
  s.resize(size);
  return s;
}

inline const std::vector<LineCase>& line_cases() {
  using quarn_supervise::line_splitter::kMaxLineBytes;
  static const size_t cap = kMaxLineBytes;
  static const std::string full(cap, 'a');
  static const std::string mib = patterned(1024 * 1024);
  static const std::string endless = patterned(3 * 1024 * 1024);
  static const std::vector<LineCase> cases = {
      {"nothing", "", {}},
      {"lines", "first line\nsecond\n\nlast\n", {"first line", "second", "", "last"}},
      {"crlf", "a\r\nb\r\n\r\n", {"a", "b", ""}},
      {"lone cr stays", "mid\rdle\n\r\r\n", {"mid\rdle", "\r"}},
      {"last line without newline", "one\ntwo", {"one", "two"}},
      {"last line keeps its cr", "one\r", {"one\r"}},
      {"exactly the cap", full + "\nnext\n", {full, "next"}},
      {"the cap plus 1", full + "b\nnext\n", {full, "next"}},
      {"a line of exactly the cap ended by crlf", full + "\r\n", {full}},
      {"a line one short of the cap ended by crlf", full.substr(1) + "\r\n", {full.substr(1)}},
      {"a cut line keeps a cr it holds", full.substr(1) + "\rtail\r\n", {full.substr(1) + "\r"}},
      {"a 1 MiB line then a short one", mib + "\nshort\n", {mib.substr(0, cap), "short"}},
      {"an endless line ended by end of stream", "before\n" + endless, {"before", endless.substr(0, cap)}},
      {"two-byte character cut by the cap", full.substr(1) + "\xC3\xA9\nafter\n",
       {full.substr(1) + "\xEF\xBF\xBD", "after"}},
      {"three-byte character cut by the cap", full.substr(2) + "\xE2\x82\xAC" + "tail\n",
       {full.substr(2) + "\xEF\xBF\xBD"}},
      {"invalid bytes in a last line", "one\n\xFF\xFEtwo", {"one", "\xEF\xBF\xBD\xEF\xBF\xBDtwo"}},
  };
  return cases;
}

}  // namespace supervise_test
