/*
 * Keeps the latest status of each role, with a per-role version counter and reader-writer lock,
 * and broadcasts status and selection changes as shared events. It also renders all of them as
 * JSON. set_status updates the stored value from inside the event channel's send, and snapshots
 * copy it under a shared lock. The JSON builders are templates instantiated for both ordered and
 * plain nlohmann JSON.
 */
#include "status/status.hpp"

#include <mutex>

#include "base/text.hpp"

namespace quarn_status {

std::string_view phase_text(Phase p) {
  // Indexed by the enumerator's value, so these entries must stay in the enum's declaration order.
  static constexpr std::string_view kText[] = {"spawning",         "loading-model",     "warming",
                                               "downloading-binary", "downloading-model", "restarting"};
  return kText[static_cast<size_t>(p)];
}

std::string_view restart_reason_text(RestartReason r) {
  static constexpr std::string_view kText[] = {"crash", "crashed", "binary_error"};
  return kText[static_cast<size_t>(r)];
}

std::string_view degraded_reason_text(DegradedReason r) {
  static constexpr std::string_view kText[] = {"unhealthy", "start-timeout", "upstream-error", "session-stale",
                                               "zombie-requests"};
  return kText[static_cast<size_t>(r)];
}

StatusState StatusState::not_started(Role role) {
  // The action route leads to the role's start path, built from role_text.
  return needs_action({"start-engine", "Start engine", "engine/" + std::string(role_text(role)) + "/start"});
}

StatusState StatusState::select_model(Role role) {
  std::string upper(role_text(role));
  // Shifts each character by the lowercase-to-uppercase distance, which is correct for lowercase
  // ASCII letters.
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  return needs_action({"select-model", "Choose a " + upper + " model", "model-picker/" + std::string(role_text(role))});
}

// Compares against freshly built idle states, so a state counts as idle only if every field,
// action text included, matches.
bool StatusState::is_idle(Role role) const { return *this == not_started(role) || *this == select_model(role); }

RoleStatus RoleStatus::not_started(Role role) {
  RoleStatus s;
  s.role = role;
  s.state = StatusState::not_started(role);
  return s;
}

namespace {

template <typename J>
J optional_value(const std::optional<std::string>& v) {
  // An unset optional becomes JSON null rather than being left out.
  return v ? J(*v) : J(nullptr);
}

template <typename J>
J state_json(const StatusState& s) {
  J j = J::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Ready>) {
          j["kind"] = "ready";
        } else if constexpr (std::is_same_v<T, SettingUp>) {
          j["kind"] = "setting-up";
          j["phase"] = phase_text(v.phase);
          // Optional fields are omitted when unset, not written as null.
          if (v.progress) j["progress"] = *v.progress;
          if (v.attempt) j["attempt"] = *v.attempt;
          if (v.restart_reason) j["restartReason"] = restart_reason_text(*v.restart_reason);
        } else if constexpr (std::is_same_v<T, Degraded>) {
          j["kind"] = "degraded";
          j["reason"] = degraded_reason_text(v.reason);
          if (v.retry_at) j["retryAt"] = *v.retry_at;
        } else {
          // The remaining alternative is the needs-action state, whose action is written as a
          // nested object.
          j["kind"] = "needs-action";
          J a = J::object();
          a["id"] = v.action.id;
          a["label"] = v.action.label;
          a["route"] = v.action.route;
          j["action"] = std::move(a);
        }
      },
      s.value);
  return j;
}

template <typename J>
void role_status_into(J& j, const RoleStatus& s) {
  j["role"] = role_text(s.role);
  j["state"] = state_json<J>(s.state);
  // These three keys are always present and are null when unset; idle appears only when it is
  // true.
  j["engineId"] = optional_value<J>(s.engine_id);
  j["modelId"] = optional_value<J>(s.model_id);
  j["port"] = s.port ? J(*s.port) : J(nullptr);
  if (s.idle) j["idle"] = true;
}

template <typename J>
void selection_into(J& j, const SelectionEvent& e) {
  j["role"] = role_text(e.role);
  j["engineId"] = optional_value<J>(e.engine_id);
  j["modelId"] = optional_value<J>(e.model_id);
  j["source"] = optional_value<J>(e.source);
  if (e.download_progress) j["downloadProgress"] = *e.download_progress;
}

template <typename J>
J role_status_json(const RoleStatus& s) {
  J j = J::object();
  role_status_into(j, s);
  return j;
}

template <typename J>
J selection_json(const SelectionEvent& e) {
  J j = J::object();
  selection_into(j, e);
  return j;
}

template <typename J>
J event_json(const Event& e) {
  J j = J::object();
  // A status event flattens the role status beside a type key; anything else is read as a
  // selection.
  if (const auto* s = std::get_if<RoleStatus>(&e.value)) {
    j["type"] = "status";
    role_status_into(j, *s);
  } else {
    j["type"] = "selection";
    selection_into(j, std::get<SelectionEvent>(e.value));
  }
  return j;
}

}  // namespace

// Ordered output keeps the insertion order written above, while the untyped forms below yield the
// same keys in sorted order.
nlohmann::ordered_json to_json(const StatusState& s) { return state_json<nlohmann::ordered_json>(s); }
nlohmann::ordered_json to_json(const RoleStatus& s) { return role_status_json<nlohmann::ordered_json>(s); }
nlohmann::ordered_json to_json(const SelectionEvent& e) { return selection_json<nlohmann::ordered_json>(e); }
nlohmann::ordered_json to_json(const Event& e) { return event_json<nlohmann::ordered_json>(e); }
nlohmann::json to_untyped(const StatusState& s) { return state_json<nlohmann::json>(s); }
nlohmann::json to_untyped(const RoleStatus& s) { return role_status_json<nlohmann::json>(s); }
nlohmann::json to_untyped(const SelectionEvent& e) { return selection_json<nlohmann::json>(e); }
nlohmann::json to_untyped(const Event& e) { return event_json<nlohmann::json>(e); }

// Both roles start as not started, and the event channel gets the given capacity.
StatusStore::StatusStore(size_t capacity)
    : values_{RoleStatus::not_started(Role::Llm), RoleStatus::not_started(Role::Vlm)}, events_(capacity) {}

std::shared_ptr<StatusStore> StatusStore::with_capacity(size_t capacity) {
  return std::make_shared<StatusStore>(capacity);
}

std::shared_ptr<StatusStore> StatusStore::make_default() { return with_capacity(kDefaultCapacity); }

void StatusStore::set_status(RoleStatus status) {
  size_t i = role_index(status.role);
  // The event is built from a copy of status before any lock is taken; the original is moved into
  // the store afterwards.
  auto event = std::make_shared<const PublishedEvent>(Event{status});
  // The store update runs inside send_with with the role's lock held exclusively, and each call
  // raises that role's version by one.
  events_.send_with(std::move(event), [&] {
    std::unique_lock lock(locks_[i]);
    values_[i] = std::move(status);
    ++versions_[i];
  });
}

void StatusStore::publish_selection(SelectionEvent event) {
  // Selections are only broadcast; stored values and versions are left untouched.
  events_.send(std::make_shared<const PublishedEvent>(Event{std::move(event)}));
}

RoleStatus StatusStore::snapshot(Role role) const {
  size_t i = role_index(role);
  std::shared_lock lock(locks_[i]);
  return values_[i];
}

uint64_t StatusStore::version(Role role) const {
  size_t i = role_index(role);
  std::shared_lock lock(locks_[i]);
  return versions_[i];
}

// Value and version are read under one lock, so they always belong together, which separate
// snapshot and version calls cannot promise.
std::pair<RoleStatus, uint64_t> StatusStore::versioned_snapshot(Role role) const {
  size_t i = role_index(role);
  std::shared_lock lock(locks_[i]);
  return {values_[i], versions_[i]};
}

std::map<Role, RoleStatus> StatusStore::snapshot_all() const {
  std::map<Role, RoleStatus> out;
  // Each role is locked on its own, so the map may mix states from different moments.
  for (Role r : kRoles) out.emplace(r, snapshot(r));
  return out;
}

// Each call opens a new subscription on the event channel.
EventReceiver StatusStore::subscribe_events() const { return EventReceiver(events_.subscribe()); }

}  // namespace quarn_status
