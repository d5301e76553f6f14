#pragma once
// Time to the first streamed chunk of a model call, written once on the call's span.
#include <functional>
#include <memory>
#include <optional>

#include "zintra_ridizirad/observability/trace_api.hpp"

namespace zintra_ridizirad::observability {

// One per span of a streaming call. `start_request` runs at the start of every provider attempt;
// `record_first_chunk` is the output chain's first-chunk callback. The value measures from the
// start of the latest attempt, so an attempt that failed before its first chunk is not counted;
// once written, the value stays and both operations do nothing.
class LMStreamTraceState {
 public:
  // Seconds of the wall clock (seconds since the epoch).
  using Clock = std::function<double()>;

  explicit LMStreamTraceState(std::shared_ptr<Span> span, Clock clock = wall_clock_seconds);

  void start_request();
  // Writes "gen_ai.response.time_to_first_chunk" (seconds, never negative) on the first call
  // after a start. The flag is set before the write, so a span that throws is not retried.
  void record_first_chunk();
  // `record_first_chunk` bound to this timer, for the output chain. The timer must outlive it.
  std::function<void()> first_chunk_callback();

  static double wall_clock_seconds();

 private:
  std::shared_ptr<Span> span_;
  Clock clock_;
  std::optional<double> request_start_time_;
  bool first_chunk_recorded_ = false;
};

}  // namespace zintra_ridizirad::observability
