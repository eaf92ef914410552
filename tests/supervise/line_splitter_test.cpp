// The splitter fed the same output in reads of every size that matters: a line end, a "\r\n"
// or a character may fall on any read boundary.

#include <gtest/gtest.h>

#include "base/utf8_lossy.hpp"
#include "line_cases.hpp"
#include "supervise/line_splitter.hpp"

namespace {

using quarn_supervise::line_splitter::LineSplitter;

std::vector<std::string> split(std::string_view output, size_t read_size) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto emit = [&](std::string_view line) {
    lines.push_back(quarn_base::utf8_lossy(line));
    return true;
  };
  for (size_t at = 0; at < output.size(); at += read_size) splitter.feed(output.substr(at, read_size), emit);
  if (auto last = splitter.finish()) lines.push_back(quarn_base::utf8_lossy(*last));
  return lines;
}

TEST(LineSplitter, LinesWhateverTheReads) {
  for (const auto& c : supervise_test::line_cases()) {
    for (size_t read_size : {size_t{1}, size_t{2}, size_t{7}, size_t{8192}, c.output.size() + 1}) {
      EXPECT_EQ(split(c.output, read_size), c.lines) << c.name << ", reads of " << read_size;
    }
  }
}

TEST(LineSplitter, StopsAtTheFirstRefusedLine) {
  LineSplitter splitter;
  std::vector<std::string> taken;
  bool more = splitter.feed("a\nb\nc\n", [&](std::string_view line) {
    taken.emplace_back(line);
    return taken.size() < 2;
  });
  EXPECT_FALSE(more);
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
