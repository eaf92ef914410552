#pragma once
// Collects the structured log's lines for one scope.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace quarn_test_support {

class LogCapture {
 public:
  // `on_line` (optional) sees each line as it is written, on the writing thread.
  explicit LogCapture(std::function<void(std::string_view)> on_line = {},
                      quarn_base::log::Filter filter = quarn_base::log::Filter::info())
      : on_line_(std::move(on_line)) {
    quarn_base::log::install_for_tests(
        [this](std::string_view line) {
          {
            std::lock_guard g(mu_);
            lines_.emplace_back(line);
          }
          if (on_line_) on_line_(line);
        },
        std::move(filter), false);
  }
  ~LogCapture() { quarn_base::log::uninstall_for_tests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  // The lines that contain `needle`.
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::function<void(std::string_view)> on_line_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quarn_test_support
