/*
 * Implements LogCapture, which redirects the log system's output into a mutex-guarded list of
 * lines for the object's lifetime and removes that redirection when destroyed.
 */
#include "daemon_test_util.hpp"

#include "base/log.hpp"

namespace daemon_test {

LogCapture::LogCapture(std::string_view filter) {
  // The filter is dereferenced without a check, so the string passed in must parse as a valid log
  // filter.
  quarn_base::log::install_for_tests(
      [this](std::string_view line) {
        std::lock_guard l(mu_);
        // Drops the last character of each written line, so stored lines end with the message
        // itself, as the ends_with checks in the app tests expect.
        lines_.emplace_back(line.substr(0, line.size() - 1));
      },
      *quarn_base::log::Filter::parse(filter), false);
}

LogCapture::~LogCapture() { quarn_base::log::uninstall_for_tests(); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard l(mu_);
  return lines_;
}

bool LogCapture::contains(std::string_view needle) const {
  std::lock_guard l(mu_);
  for (const auto& line : lines_) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace daemon_test
