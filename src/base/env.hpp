#pragma once
// Environment access. A variable whose value is not valid UTF-8 counts as unset for the
// text form, so every caller treats such a value the same way.

#include <optional>
#include <string>

namespace quarn_base {

// The raw bytes of a variable, when it is set (an empty value counts as set).
std::optional<std::string> env_raw(const char* name);

// The value of a variable when it is set and valid UTF-8; unset otherwise.
std::optional<std::string> env_text(const char* name);

// The value when it is set, valid UTF-8 and not empty.
std::optional<std::string> env_nonempty(const char* name);

}  // namespace quarn_base
