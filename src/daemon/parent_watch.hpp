#pragma once
// The optional launcher watch: when the process that launched us is gone, the daemon shuts
// down as it would on a signal, so it is not left orphaned.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace quarn_daemon::parent_watch {

inline constexpr std::chrono::milliseconds kPollInterval{500};

// An unsigned 32-bit decimal id, at least 2, with white space around it allowed.
std::expected<uint32_t, std::string> parse_parent_pid(std::string_view text);

// The id to watch, or none (a refused value is logged, an empty one is not).
std::optional<uint32_t> resolve(const std::optional<std::string>& text);

// `was_parent`: whether the launcher was our parent when the watch was armed.
bool parent_is_gone(uint32_t pid, bool was_parent);

// Completes once the launcher is gone; the first test is made at once.
boost::asio::awaitable<void> wait_for_parent_death(uint32_t pid,
                                                   std::chrono::milliseconds interval = kPollInterval);

}  // namespace quarn_daemon::parent_watch
