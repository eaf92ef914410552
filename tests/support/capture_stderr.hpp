#pragma once
// Captures what a piece of code writes to file descriptor 2, for checking the lines that go
// straight to standard error rather than through the structured log.

#include <functional>
#include <string>

namespace quarn_test_support {

// Runs `body` with standard error redirected to a temporary file and returns what was
// written. Not safe while other threads write to standard error.
std::string capture_stderr(const std::function<void()>& body);

}  // namespace quarn_test_support
