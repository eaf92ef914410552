#pragma once
// What each engine role is doing, the events clients receive, and the one store that
// holds the latest status per role and broadcasts every change.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/broadcast.hpp"
#include "status/vocabulary.hpp"

namespace quarn_status {

enum class Phase { Spawning, LoadingModel, Warming, DownloadingBinary, DownloadingModel, Restarting };
enum class RestartReason { Crash, Crashed, BinaryError };
enum class DegradedReason { Unhealthy, StartTimeout, UpstreamError, SessionStale, ZombieRequests };

std::string_view phase_text(Phase p);
std::string_view restart_reason_text(RestartReason r);
std::string_view degraded_reason_text(DegradedReason r);

struct NeedsActionInfo {
  std::string id;
  std::string label;
  std::string route;
  bool operator==(const NeedsActionInfo&) const = default;
};

struct Ready {
  bool operator==(const Ready&) const = default;
};
struct SettingUp {
  Phase phase = Phase::Spawning;
  std::optional<double> progress;  // compared as a float: NaN never equals
  std::optional<int64_t> attempt;
  std::optional<RestartReason> restart_reason;
  bool operator==(const SettingUp&) const = default;
};
struct Degraded {
  DegradedReason reason = DegradedReason::Unhealthy;
  std::optional<std::string> retry_at;
  bool operator==(const Degraded&) const = default;
};
struct NeedsAction {
  NeedsActionInfo action;
  bool operator==(const NeedsAction&) const = default;
};

struct StatusState {
  std::variant<Ready, SettingUp, Degraded, NeedsAction> value;

  static StatusState ready() { return {Ready{}}; }
  static StatusState setting_up(SettingUp s) { return {std::move(s)}; }
  static StatusState degraded(Degraded d) { return {std::move(d)}; }
  static StatusState needs_action(NeedsActionInfo a) { return {NeedsAction{std::move(a)}}; }
  // "start-engine" / "Start engine" / "engine/{role}/start"
  static StatusState not_started(Role role);
  // "select-model" / "Choose a {ROLE} model" / "model-picker/{role}"
  static StatusState select_model(Role role);
  // True for the not-started and select-model states of `role`.
  bool is_idle(Role role) const;

  bool operator==(const StatusState&) const = default;
};

struct RoleStatus {
  Role role = Role::Llm;
  StatusState state;
  std::optional<std::string> engine_id;
  std::optional<std::string> model_id;
  std::optional<int64_t> port;
  bool idle = false;  // written only when true

  static RoleStatus not_started(Role role);
  bool operator==(const RoleStatus&) const = default;
};

struct SelectionEvent {
  Role role = Role::Llm;
  std::optional<std::string> engine_id;
  std::optional<std::string> model_id;
  std::optional<std::string> source;
  std::optional<double> download_progress;  // written only when present
  bool operator==(const SelectionEvent&) const = default;
};

struct Event {
  std::variant<RoleStatus, SelectionEvent> value;
  bool operator==(const Event&) const = default;
};

// The direct JSON form keeps the declared key order (tag first); the untyped form sorts
// every object's keys by byte order.
nlohmann::ordered_json to_json(const StatusState& s);
nlohmann::ordered_json to_json(const RoleStatus& s);
nlohmann::ordered_json to_json(const SelectionEvent& e);
nlohmann::ordered_json to_json(const Event& e);
nlohmann::json to_untyped(const StatusState& s);
nlohmann::json to_untyped(const RoleStatus& s);
nlohmann::json to_untyped(const SelectionEvent& e);
nlohmann::json to_untyped(const Event& e);

// An event as the store broadcasts it: one copy shared by every receiver, with its wire text
// made once, by whichever receiver asks first, and shared by all of them too.
class PublishedEvent {
 public:
  using MakeText = std::optional<std::string> (*)(const Event&);

  explicit PublishedEvent(Event event) : event_(std::move(event)) {}
  const Event& event() const { return event_; }
  // `make` applied to the event, on the first call only; every caller of one event must pass
  // the same function. Callable from any thread.
  const std::optional<std::string>& text(MakeText make) const {
    std::call_once(text_once_, [&] { text_ = make(event_); });
    return text_;
  }

 private:
  Event event_;
  mutable std::once_flag text_once_;
  mutable std::optional<std::string> text_;
};

using SharedEvent = std::shared_ptr<const PublishedEvent>;

// A subscription to the store's events: each receive gives a copy of the next event, or,
// through `shared()`, the shared event itself.
class EventReceiver {
 public:
  using Shared = quarn_base::BroadcastReceiver<SharedEvent>;

  EventReceiver() = default;
  explicit EventReceiver(Shared shared) : shared_(std::move(shared)) {}

  quarn_base::RecvResult<Event> try_recv() { return copy_of(shared_.try_recv()); }
  boost::asio::awaitable<quarn_base::RecvResult<Event>> recv() { co_return copy_of(co_await shared_.recv()); }
  Shared& shared() { return shared_; }

 private:
  static quarn_base::RecvResult<Event> copy_of(const quarn_base::RecvResult<SharedEvent>& r) {
    if (!r) return std::unexpected(r.error());
    return (*r)->event();
  }

  Shared shared_;
};

class StatusStore {
 public:
  static constexpr size_t kDefaultCapacity = 256;

  explicit StatusStore(size_t capacity = kDefaultCapacity);
  static std::shared_ptr<StatusStore> with_capacity(size_t capacity);
  static std::shared_ptr<StatusStore> make_default();

  // Replaces the role's status and broadcasts it, under one lock, so a snapshot taken by
  // anyone never disagrees with the last event sent.
  void set_status(RoleStatus status);
  void publish_selection(SelectionEvent event);
  RoleStatus snapshot(Role role) const;
  std::map<Role, RoleStatus> snapshot_all() const;
  // How many times the role's status has been set: an answer made from a snapshot holds as
  // long as this has not moved. `versioned_snapshot` gives the two as they belong together.
  uint64_t version(Role role) const;
  std::pair<RoleStatus, uint64_t> versioned_snapshot(Role role) const;
  // Receives every event sent after this call; no replay of the current statuses.
  EventReceiver subscribe_events() const;

 private:
  mutable std::array<std::shared_mutex, 2> locks_;
  std::array<RoleStatus, 2> values_;
  std::array<uint64_t, 2> versions_{};
  quarn_base::BroadcastSender<SharedEvent> events_;
};

}  // namespace quarn_status
