#pragma once
// The version texts the daemon reports in its start event, health answer and state file.

#include <string_view>

namespace quarn_daemon {

inline constexpr std::string_view kDaemonVersion = "0.1.0";
inline constexpr std::string_view kAppVersion = "0.3.13";
inline constexpr std::string_view kApiVersion = "0.1.0-w7-sync0";

}  // namespace quarn_daemon
