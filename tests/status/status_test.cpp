/*
 * Tests the status module: role parsing and naming, the idle rule for states, field-by-field
 * equality, the two JSON forms of every event and payload, and the StatusStore that holds one
 * snapshot per role and broadcasts each change. The store tests follow one path: set_status or
 * publish_selection goes into a bounded broadcast, and receivers made by subscribe_events read it
 * back with try_recv. Those tests cover late subscribers, shared event text, lag counting, closing
 * when the store is dropped, and agreement between snapshot and last event under racing writers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "status/status.hpp"

namespace {

using namespace quarn_status;
using quarn_base::RecvErrorKind;

// role_from_str accepts only exact lowercase names. Case variants, surrounding spaces, the empty
// string, a longer word and a name followed by an embedded NUL byte are all rejected, and the
// error text repeats the input after "unknown role: ".
TEST(Role, FromStrTable) {
  struct Case {
    std::string text;
    std::optional<Role> role;
  };
  const std::vector<Case> cases = {
      {"llm", Role::Llm}, {"vlm", Role::Vlm},   {"LLM", std::nullopt},  {"Llm", std::nullopt},
      {"Vlm", std::nullopt}, {" llm", std::nullopt}, {"vlm ", std::nullopt}, {"", std::nullopt},
      {"llmx", std::nullopt}, {std::string("llm\0", 4), std::nullopt},
  };
  // Each failing case is asserted before error() is read, so a parse that succeeds unexpectedly
  // stops the check rather than reading an absent error.
  for (const auto& c : cases) {
    auto r = role_from_str(c.text);
    if (c.role) {
      EXPECT_EQ(r.value(), *c.role) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), "unknown role: " + c.text);
    }
  }
  // role_text gives the wire spelling and role_debug gives the enumerator spelling; role_index
  // numbers the roles 0 and 1 in declared order.
  EXPECT_EQ(role_text(Role::Llm), "llm");
  EXPECT_EQ(role_text(Role::Vlm), "vlm");
  EXPECT_EQ(role_debug(Role::Llm), "Llm");
  EXPECT_EQ(role_debug(Role::Vlm), "Vlm");
  EXPECT_EQ(role_index(Role::Llm), 0u);
  EXPECT_EQ(role_index(Role::Vlm), 1u);
}

// Per this table, a state counts as idle only when it is not_started or select_model and was built
// for the same role being asked about; ready, needs_action, setting_up and another role's state
// are never idle.
TEST(StatusStateIdle, Table) {
  struct Case {
    StatusState state;
    Role tested_for;
    bool idle;
  };
  const std::vector<Case> cases = {
      {StatusState::not_started(Role::Llm), Role::Llm, true},
      {StatusState::select_model(Role::Llm), Role::Llm, true},
      {StatusState::select_model(Role::Vlm), Role::Llm, false},
      {StatusState::not_started(Role::Vlm), Role::Llm, false},
      {StatusState::not_started(Role::Vlm), Role::Vlm, true},
      {StatusState::ready(), Role::Llm, false},
      {StatusState::ready(), Role::Vlm, false},
      {StatusState::needs_action({"start-engine", "Start engine", "engine/llm/start "}), Role::Llm, false},
      {StatusState::setting_up({Phase::Spawning, {}, {}, {}}), Role::Llm, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.state.is_idle(c.tested_for), c.idle) << to_json(c.state).dump();
  }
}

// Equality follows plain double comparison for progress and distinguishes absent optionals from
// present ones.
TEST(StatusState, EqualityComparesEveryField) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  auto with_progress = [](std::optional<double> p) { return StatusState::setting_up({Phase::Warming, p, {}, {}}); };
  EXPECT_EQ(with_progress(0.5), with_progress(0.5));
  EXPECT_NE(with_progress(0.5), with_progress(0.25));
  // NaN never equals itself, so two states built with NaN progress compare unequal.
  EXPECT_NE(with_progress(nan), with_progress(nan));
  // An absent progress differs from a progress of 0.0 even though both could read as "nothing
  // done".
  EXPECT_NE(with_progress(std::nullopt), with_progress(0.0));
  EXPECT_EQ(with_progress(std::nullopt), with_progress(std::nullopt));
  // An absent retry time and an empty one are different values.
  EXPECT_NE(StatusState::degraded({DegradedReason::Unhealthy, std::nullopt}),
            StatusState::degraded({DegradedReason::Unhealthy, ""}));
  EXPECT_NE(StatusState::ready(), StatusState::not_started(Role::Llm));
}

// Every status form written directly (declared order, tag first) and through the untyped
// value (every object's keys sorted).
struct JsonCase {
  std::string name;
  Event event;
  std::string direct;
  std::string sorted;
};

// Builds a RoleStatus in declared field order; the defaults give a status with null engine, model
// and port and idle false, which the JSON cases rely on.
RoleStatus status_of(Role role, StatusState state, std::optional<std::string> engine = {},
                     std::optional<std::string> model = {}, std::optional<int64_t> port = {}, bool idle = false) {
  return RoleStatus{role, std::move(state), std::move(engine), std::move(model), port, idle};
}

std::vector<JsonCase> json_cases() {
  double inf = std::numeric_limits<double>::infinity();
  // These cases fix the optional-field rules: engineId, modelId, port and source are always
  // written, as null when absent, while progress, attempt, restartReason, retryAt,
  // downloadProgress and idle are left out when absent, and idle is written only when true. A
  // non-finite progress becomes null, and a whole progress keeps its decimal point, as in 1.0.
  // RoleStatus::not_started serializes as a needs-action state with the start-engine action for
  // its role.
  return {
      {"not started vlm",
       Event{RoleStatus::not_started(Role::Vlm)},
       R"({"type":"status","role":"vlm","state":{"kind":"needs-action","action":{"id":"start-engine","label":"Start engine","route":"engine/vlm/start"}},"engineId":null,"modelId":null,"port":null})",
       R"({"engineId":null,"modelId":null,"port":null,"role":"vlm","state":{"action":{"id":"start-engine","label":"Start engine","route":"engine/vlm/start"},"kind":"needs-action"},"type":"status"})"},
      {"select model llm",
       Event{status_of(Role::Llm, StatusState::select_model(Role::Llm))},
       R"({"type":"status","role":"llm","state":{"kind":"needs-action","action":{"id":"select-model","label":"Choose a LLM model","route":"model-picker/llm"}},"engineId":null,"modelId":null,"port":null})",
       R"({"engineId":null,"modelId":null,"port":null,"role":"llm","state":{"action":{"id":"select-model","label":"Choose a LLM model","route":"model-picker/llm"},"kind":"needs-action"},"type":"status"})"},
      {"ready idle",
       Event{status_of(Role::Llm, StatusState::ready(), "llama-cpp", "m.gguf", 5411, true)},
       R"({"type":"status","role":"llm","state":{"kind":"ready"},"engineId":"llama-cpp","modelId":"m.gguf","port":5411,"idle":true})",
       R"({"engineId":"llama-cpp","idle":true,"modelId":"m.gguf","port":5411,"role":"llm","state":{"kind":"ready"},"type":"status"})"},
      {"setting up, phase only",
       Event{status_of(Role::Vlm, StatusState::setting_up({Phase::DownloadingBinary, {}, {}, {}}))},
       R"({"type":"status","role":"vlm","state":{"kind":"setting-up","phase":"downloading-binary"},"engineId":null,"modelId":null,"port":null})",
       R"({"engineId":null,"modelId":null,"port":null,"role":"vlm","state":{"kind":"setting-up","phase":"downloading-binary"},"type":"status"})"},
      {"setting up, everything",
       Event{status_of(Role::Llm, StatusState::setting_up({Phase::Restarting, 0.25, 3, RestartReason::BinaryError}),
                       "mlx", "q", -1)},
       R"({"type":"status","role":"llm","state":{"kind":"setting-up","phase":"restarting","progress":0.25,"attempt":3,"restartReason":"binary_error"},"engineId":"mlx","modelId":"q","port":-1})",
       R"({"engineId":"mlx","modelId":"q","port":-1,"role":"llm","state":{"attempt":3,"kind":"setting-up","phase":"restarting","progress":0.25,"restartReason":"binary_error"},"type":"status"})"},
      {"setting up, whole and infinite progress",
       Event{status_of(Role::Llm, StatusState::setting_up({Phase::Warming, 1.0, {}, RestartReason::Crash}))},
       R"({"type":"status","role":"llm","state":{"kind":"setting-up","phase":"warming","progress":1.0,"restartReason":"crash"},"engineId":null,"modelId":null,"port":null})",
       R"({"engineId":null,"modelId":null,"port":null,"role":"llm","state":{"kind":"setting-up","phase":"warming","progress":1.0,"restartReason":"crash"},"type":"status"})"},
      {"setting up, not finite",
       Event{status_of(Role::Llm, StatusState::setting_up({Phase::LoadingModel, inf, {}, {}}))},
       R"({"type":"status","role":"llm","state":{"kind":"setting-up","phase":"loading-model","progress":null},"engineId":null,"modelId":null,"port":null})",
       R"({"engineId":null,"modelId":null,"port":null,"role":"llm","state":{"kind":"setting-up","phase":"loading-model","progress":null},"type":"status"})"},
      {"degraded without retry",
       Event{status_of(Role::Vlm, StatusState::degraded({DegradedReason::ZombieRequests, {}}))},
       R"({"type":"status","role":"vlm","state":{"kind":"degraded","reason":"zombie-requests"},"engineId":null,"modelId":null,"port":null})",
       R"({"engineId":null,"modelId":null,"port":null,"role":"vlm","state":{"kind":"degraded","reason":"zombie-requests"},"type":"status"})"},
      {"degraded with retry",
       Event{status_of(Role::Vlm, StatusState::degraded({DegradedReason::StartTimeout, "2026-01-02T03:04:05Z"}))},
       R"({"type":"status","role":"vlm","state":{"kind":"degraded","reason":"start-timeout","retryAt":"2026-01-02T03:04:05Z"},"engineId":null,"modelId":null,"port":null})",
       R"({"engineId":null,"modelId":null,"port":null,"role":"vlm","state":{"kind":"degraded","reason":"start-timeout","retryAt":"2026-01-02T03:04:05Z"},"type":"status"})"},
      {"selection without progress",
       Event{SelectionEvent{Role::Vlm, "llama-cpp", "v.gguf", std::nullopt, std::nullopt}},
       R"({"type":"selection","role":"vlm","engineId":"llama-cpp","modelId":"v.gguf","source":null})",
       R"({"engineId":"llama-cpp","modelId":"v.gguf","role":"vlm","source":null,"type":"selection"})"},
      {"selection with progress",
       Event{SelectionEvent{Role::Llm, std::nullopt, std::nullopt, "user", 12.5}},
       R"({"type":"selection","role":"llm","engineId":null,"modelId":null,"source":"user","downloadProgress":12.5})",
       R"({"downloadProgress":12.5,"engineId":null,"modelId":null,"role":"llm","source":"user","type":"selection"})"},
  };
}

// Compares the exact dumped text, so key order and number formatting both matter; the direct form
// follows declared order and the untyped form sorts keys.
TEST(StatusJson, BothFormsByteForByte) {
  for (const auto& c : json_cases()) {
    EXPECT_EQ(to_json(c.event).dump(), c.direct) << c.name;
    EXPECT_EQ(to_untyped(c.event).dump(), c.sorted) << c.name;
  }
}

// Serializing a payload on its own must give the event's JSON minus its "type" key, in both forms,
// down to the nested state object.
TEST(StatusJson, PayloadFormsMatchTheEventWithoutItsTag) {
  for (const auto& c : json_cases()) {
    auto direct = to_json(c.event);
    direct.erase("type");
    auto sorted = to_untyped(c.event);
    sorted.erase("type");
    // The event holds either a RoleStatus or a SelectionEvent, so get on the else branch cannot
    // fail.
    if (const auto* s = std::get_if<RoleStatus>(&c.event.value)) {
      EXPECT_EQ(to_json(*s).dump(), direct.dump()) << c.name;
      EXPECT_EQ(to_untyped(*s).dump(), sorted.dump()) << c.name;
      EXPECT_EQ(to_json(s->state).dump(), direct["state"].dump()) << c.name;
      EXPECT_EQ(to_untyped(s->state).dump(), sorted["state"].dump()) << c.name;
    } else {
      const auto& e = std::get<SelectionEvent>(c.event.value);
      EXPECT_EQ(to_json(e).dump(), direct.dump()) << c.name;
      EXPECT_EQ(to_untyped(e).dump(), sorted.dump()) << c.name;
    }
  }
}

// Restart reasons use underscores while phases and degraded reasons use hyphens; these texts are
// the wire vocabulary and must stay as listed.
TEST(StatusJson, EveryVocabularyText) {
  const std::vector<std::pair<Phase, std::string>> phases = {
      {Phase::Spawning, "spawning"},
      {Phase::LoadingModel, "loading-model"},
      {Phase::Warming, "warming"},
      {Phase::DownloadingBinary, "downloading-binary"},
      {Phase::DownloadingModel, "downloading-model"},
      {Phase::Restarting, "restarting"}};
  for (const auto& [p, t] : phases) EXPECT_EQ(phase_text(p), t);
  const std::vector<std::pair<RestartReason, std::string>> restarts = {
      {RestartReason::Crash, "crash"}, {RestartReason::Crashed, "crashed"}, {RestartReason::BinaryError, "binary_error"}};
  for (const auto& [r, t] : restarts) EXPECT_EQ(restart_reason_text(r), t);
  const std::vector<std::pair<DegradedReason, std::string>> degraded = {
      {DegradedReason::Unhealthy, "unhealthy"},
      {DegradedReason::StartTimeout, "start-timeout"},
      {DegradedReason::UpstreamError, "upstream-error"},
      {DegradedReason::SessionStale, "session-stale"},
      {DegradedReason::ZombieRequests, "zombie-requests"}};
  for (const auto& [r, t] : degraded) EXPECT_EQ(degraded_reason_text(r), t);
}

// A fresh store has a not_started snapshot for each role in kRoles, and snapshot_all returns
// exactly one entry per role.
TEST(StatusStore, NewStoreStartsNotStartedPerRole) {
  auto store = StatusStore::make_default();
  for (Role r : kRoles) EXPECT_EQ(store->snapshot(r), RoleStatus::not_started(r));
  // A snapshot is a bare RoleStatus, so its JSON has no "type" key, unlike the same status wrapped
  // in an Event.
  EXPECT_EQ(to_json(store->snapshot(Role::Vlm)).dump(),
            R"({"role":"vlm","state":{"kind":"needs-action","action":{"id":"start-engine","label":"Start engine","route":"engine/vlm/start"}},"engineId":null,"modelId":null,"port":null})");
  auto all = store->snapshot_all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at(Role::Llm), RoleStatus::not_started(Role::Llm));
  EXPECT_EQ(all.at(Role::Vlm), RoleStatus::not_started(Role::Vlm));
}

// A status set before anyone subscribes still updates the snapshot, but it is not replayed to a
// later subscriber.
TEST(StatusStore, SetWithoutSubscriberUpdatesSnapshotAndLateSubscriberSeesOnlyNewEvents) {
  auto store = StatusStore::make_default();
  auto ready = status_of(Role::Llm, StatusState::ready(), "llama-cpp", "m", 5411);
  store->set_status(ready);
  EXPECT_EQ(store->snapshot(Role::Llm), ready);
  EXPECT_EQ(store->snapshot(Role::Vlm), RoleStatus::not_started(Role::Vlm));

  auto rx = store->subscribe_events();
  // The receiver starts empty even though a status was already set.
  EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::Empty);
  SelectionEvent sel{Role::Vlm, "mlx", "v", "user", std::nullopt};
  store->publish_selection(sel);
  // publish_selection broadcasts but leaves every snapshot unchanged.
  EXPECT_EQ(store->snapshot(Role::Vlm), RoleStatus::not_started(Role::Vlm));  // selections change no status
  auto degraded = status_of(Role::Vlm, StatusState::degraded({DegradedReason::Unhealthy, {}}));
  store->set_status(degraded);
  // Events arrive in publish order, the selection before the later status.
  EXPECT_EQ(rx.try_recv().value(), Event{sel});
  EXPECT_EQ(rx.try_recv().value(), Event{degraded});
  EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::Empty);
  EXPECT_EQ(store->snapshot(Role::Vlm), degraded);
}

// Counts calls to the text maker so the test can prove the cached text is built only once across
// receivers.
std::atomic<int> texts_made{0};
std::optional<std::string> counting_text(const Event& e) {
  ++texts_made;
  return to_untyped(e).dump();
}

// Two receivers obtain the same shared event object, and its text, made lazily on first request,
// is stored once and handed to both by reference.
TEST(StatusStore, ReceiversShareOneEventAndItsTextIsMadeOnce) {
  auto store = StatusStore::make_default();
  auto a = store->subscribe_events();
  auto b = store->subscribe_events();
  auto ready = status_of(Role::Llm, StatusState::ready(), "llama-cpp", "m", 5411);
  store->set_status(ready);
  auto from_a = a.shared().try_recv();
  auto from_b = b.shared().try_recv();
  ASSERT_TRUE(from_a && from_b);
  // Equal shared handles mean both receivers point to one event rather than to copies.
  EXPECT_EQ(*from_a, *from_b);
  EXPECT_EQ((*from_a)->event(), Event{ready});
  // Reset because the counter is global and would otherwise carry counts from earlier runs of this
  // test.
  texts_made = 0;
  const auto& text_a = (*from_a)->text(&counting_text);
  const auto& text_b = (*from_b)->text(&counting_text);
  // Same address proves the second call returned the cached string instead of building a new one.
  EXPECT_EQ(&text_a, &text_b);
  EXPECT_EQ(text_a, to_untyped(Event{ready}).dump());
  EXPECT_EQ(texts_made, 1);
}

// Sends 257 statuses with ports 0 to 256. The expectations imply the default buffer keeps the
// newest 256, so the first try_recv reports Lagged with one missed event (port 0), and reading
// resumes at port 1.
TEST(StatusStore, SlowReceiverIsToldHowManyEventsItMissed) {
  auto store = StatusStore::make_default();
  auto rx = store->subscribe_events();
  for (int64_t i = 0; i < 257; ++i) store->set_status(status_of(Role::Llm, StatusState::ready(), {}, {}, i));
  auto first = rx.try_recv();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, RecvErrorKind::Lagged);
  EXPECT_EQ(first.error().missed, 1u);
  auto next = rx.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(std::get<RoleStatus>(next->value).port, 1);
  // Lag affects only the receiver; the snapshot holds the last status set, port 256.
  EXPECT_EQ(store->snapshot(Role::Llm).port, 256);
}

// After the store is released, the receiver still drains the buffered event and only then reports
// Closed.
TEST(StatusStore, DroppedStoreEndsTheStreamAfterBufferedEvents) {
  auto store = StatusStore::with_capacity(8);
  auto rx = store->subscribe_events();
  store->set_status(RoleStatus::not_started(Role::Llm));
  store.reset();
  EXPECT_TRUE(rx.try_recv().has_value());
  EXPECT_EQ(rx.try_recv().error().kind, RecvErrorKind::Closed);
}

// The capacity equals the total number of writes, so no receiver lags and every event is kept for
// counting.
TEST(StatusStore, SnapshotAgreesWithTheLastEventUnderConcurrentWriters) {
  // Several writers race on one role; once they are done the last event and the snapshot
  // must name the same status, and every snapshot taken meanwhile is one that was set.
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 500;
  for (int round = 0; round < 5; ++round) {
    auto store = StatusStore::with_capacity(kWriters * kPerWriter);
    auto rx = store->subscribe_events();
    std::atomic<bool> stop{false};
    std::atomic<bool> bad_snapshot{false};
    std::thread reader([&] {
      while (!stop) {
        auto s = store->snapshot(Role::Llm);
        // The initial not_started snapshot has no port and every write is ready with a port, so a
        // snapshot with a port but a non-ready state could only come from a torn read.
        if (s.role != Role::Llm || (s.port && s.state != StatusState::ready())) bad_snapshot = true;
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; ++i) {
          store->set_status(status_of(Role::Llm, StatusState::ready(), {}, {}, w * kPerWriter + i));
        }
      });
    }
    // Writers are joined before stop is set so the reader keeps sampling for the whole race.
    for (auto& t : writers) t.join();
    stop = true;
    reader.join();
    std::optional<RoleStatus> last;
    int count = 0;
    // Drains until try_recv fails, which here means Empty, leaving last as the final event
    // broadcast.
    for (auto r = rx.try_recv(); r; r = rx.try_recv()) {
      last = std::get<RoleStatus>(r->value);
      ++count;
    }
    // Every write must appear exactly once, 4 writers × 500 = 2000 events.
    EXPECT_EQ(count, kWriters * kPerWriter);
    ASSERT_TRUE(last.has_value());
    // The last broadcast and the snapshot must match, which holds only if set_status updates the
    // snapshot and publishes in the same order across threads.
    EXPECT_EQ(*last, store->snapshot(Role::Llm)) << "round " << round;
    EXPECT_FALSE(bad_snapshot);
  }
}

}  // namespace
