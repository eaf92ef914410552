/*
 * Keeps what a run needs from its engine's output. Both functions parse a line as JSON only when
 * it contains a "{", and both read its string "event" member. For MLX runs, an "exiting" event
 * that carries a string reason is stored as the self-reported reason and is not kept. Every other
 * line joins a buffer that holds at most kLineBufferCapacity lines.
 */
#include "supervise/output.hpp"

#include "base/json.hpp"

namespace quarn_supervise::output {

namespace {

// The "event" member of a JSON object line, or nullptr.
const quarn_base::json::Value* event_member(const quarn_base::json::Value& v) {
  if (!v.is_object()) return nullptr;
  const auto* e = v.find("event");
  return e && e->kind == quarn_base::json::Value::Kind::String ? e : nullptr;
}

bool may_be_json_object(std::string_view line) { return line.find('{') != std::string_view::npos; }

}  // namespace

bool is_mlx_ready_event(std::string_view line) {
  if (!may_be_json_object(line)) return false;
  auto v = quarn_base::json::parse(line);
  if (!v) return false;
  const auto* e = event_member(*v);
  return e && e->text == "ready";
}

void RunOutput::record(std::string line) {
  if (mlx && may_be_json_object(line)) {
    if (auto v = quarn_base::json::parse(line)) {
      const auto* e = event_member(*v);
      // An "exiting" event with no reason, or with a reason that is not a string, falls through
      // and is kept as an ordinary line.
      if (e && e->text == "exiting") {
        const auto* reason = v->find("reason");
        if (reason && reason->kind == quarn_base::json::Value::Kind::String) {
          self_reported_reason = reason->text;
          return;
        }
      }
    }
  }
  lines.push_back(std::move(line));
  while (lines.size() > kLineBufferCapacity) lines.pop_front();
}

}  // namespace quarn_supervise::output
