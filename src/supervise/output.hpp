#pragma once
// What a run keeps of its engine's output: the most recent lines, for classifying its end,
// and the exit reason an MLX engine reported about itself.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_supervise::output {

inline constexpr size_t kLineBufferCapacity = 200;

// {"event":"ready"} from an MLX engine: it has loaded its model.
bool is_mlx_ready_event(std::string_view line);

struct RunOutput {
  explicit RunOutput(bool mlx) : mlx(mlx) {}

  bool mlx;
  std::deque<std::string> lines;  // oldest first
  std::optional<std::string> self_reported_reason;

  // An MLX exiting line with a text reason replaces the reported reason and is not kept;
  // every other line is kept, dropping the oldest beyond the capacity.
  void record(std::string line);
};

}  // namespace quarn_supervise::output
