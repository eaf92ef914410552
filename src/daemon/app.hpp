#pragma once
// The control API: one router over the application state, independent of the transport.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/app_state.hpp"
#include "daemon/http/message.hpp"

namespace quarn_daemon {

// The router with its ten routes; path parameters are percent-decoded, HEAD is answered
// by the GET handler, unknown paths get 404 and other methods 405 with an Allow header.
http::Handler build_app(AppState state);

// 400 with {"error": message}.
http::Response bad_request(std::string_view message);

// What the status routes show: an idle status follows the current configuration (a local
// engine selection without a model asks for one); every other status is shown as stored.
quarn_status::RoleStatus effective_idle_status(const AppState& state, quarn_status::RoleStatus status);

// The same for several statuses of one answer: the configuration is read at most once, and
// only when some status is idle.
class IdleConfig {
 public:
  explicit IdleConfig(const AppState& state) : state_(state) {}
  quarn_status::RoleStatus effective(quarn_status::RoleStatus status);
  // The configuration, read on the first call.
  const std::expected<quarn_config::SharedConfig, quarn_config::ConfigError>& config();
  bool was_read() const { return config_.has_value(); }

 private:
  const AppState& state_;
  std::optional<std::expected<quarn_config::SharedConfig, quarn_config::ConfigError>> config_;
};

// Percent-decoding of one path segment; nothing when the result is not UTF-8.
std::optional<std::string> percent_decode_segment(std::string_view segment);

// The event stream of GET /events over a receiver taken before the answer is sent.
std::shared_ptr<http::EventSource> make_event_source(quarn_status::EventReceiver receiver);

// "data: {json}\n\n", or nothing when the event cannot be written as JSON.
std::optional<std::string> event_frame(const quarn_status::Event& event);

}  // namespace quarn_daemon
