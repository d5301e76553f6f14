/*
 * Times how long a streamed response takes to deliver its first chunk and writes the result to a
 * span at most once. A start reading must come first; a chunk reported without one is ignored.
 */
#include "zintra_ridizirad/observability/lm_stream_trace.hpp"

#include <algorithm>
#include <chrono>

#include "zintra_ridizirad/observability/tracing.hpp"

namespace zintra_ridizirad::observability {

LMStreamTraceState::LMStreamTraceState(std::shared_ptr<Span> span, Clock clock)
    : span_(std::move(span)), clock_(std::move(clock)) {}

void LMStreamTraceState::start_request() {
  if (first_chunk_recorded_) return;
  request_start_time_ = clock_();
}

void LMStreamTraceState::record_first_chunk() {
  if (first_chunk_recorded_ || !request_start_time_) return;
  first_chunk_recorded_ = true;
  // A wall clock that stepped back must not give a negative duration.
  double elapsed = std::max(0.0, clock_() - *request_start_time_);
  span_->set_attribute(SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK, elapsed);
}

std::function<void()> LMStreamTraceState::first_chunk_callback() {
  // Captures a bare this, so the state must outlive the callback and its copies.
  return [this] { record_first_chunk(); };
}

double LMStreamTraceState::wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace zintra_ridizirad::observability
