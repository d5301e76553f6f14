#pragma once
// [BETA] Defines the base class for realtime sessions.
//
// `start` is the host's entry to a realtime conversation: it checks the streamer lists (an empty
// list is refused; a missing one gets the default: terminal line input, console output), makes the
// conversation's one `RealtimeState`, and runs the provider's `do_start` under the retry and time
// limit of `retry_config` (by default one attempt of at most 3600 s, the limit bounding each
// attempt). Every attempt gets the same two lists and the same state. When an attempt's time runs
// out, the output it had received is still handed to the output streamers (bounded by
// `output_drain_timeout` per event) before TimeoutError leaves; a cancellation by the host stops at
// once.
//
// An attempt never starts on a terminated state: termination is one-way for the whole `start`, so
// a new attempt could never be ended (nothing would queue its termination activity) and would hold
// the provider connection idle until the time limit. The failed attempt's error is raised instead.
//
// What a provider's `do_start` does: fresh input and output queues (the output queue bounded,
// `max_output_buffer_bytes`), then its orchestrator (a
// `RealtimeOrchestratorBase`, orchestrator.hpp) run inside a task-group scope: input streamers
// initialized, then output streamers; the loops and one task per input streamer; await the send
// loop, which ends by cancellation on a TERMINATION activity; hand the output received by then to
// the output streamers (the drain, orchestrator.hpp); close inputs then outputs; the scope
// joins every task. That cancellation is the normal end: log "Conversation ended successfully."
// and return. One delivered to the session's coroutine from outside (the host, the time limit)
// propagates after the same clean-up. docs/SUBSYSTEMS.md ("Realtime sessions") has the rule.
#include <cstddef>
#include <memory>
#include <optional>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_ridizirad/realtime_session/constants/audio.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/input_streamer.hpp"
#include "zintra_ridizirad/realtime_session/orchestrator.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/output_streamer.hpp"
#include "zintra_ridizirad/realtime_session/schema/realtime_event_queue.hpp"
#include "zintra_ridizirad/realtime_session/schema/realtime_state.hpp"

namespace zintra_ridizirad::realtime_session {

// [BETA] A base class for realtime sessions.
class BaseRealtimeSession {
 public:
  // A given configuration is stored as it is (no timeout merged in); none gives a configuration
  // whose only setting is the timeout REALTIME_SESSION_DEFAULT_TIMEOUT (3600 s), no retries.
  explicit BaseRealtimeSession(std::optional<zintra_core::RetryConfig> retry_config = std::nullopt);
  virtual ~BaseRealtimeSession();
  BaseRealtimeSession(const BaseRealtimeSession&) = delete;
  BaseRealtimeSession& operator=(const BaseRealtimeSession&) = delete;

  zintra_core::RetryConfig retry_config;

  // Five minutes of output audio (24 kHz, 16-bit, one channel).
  static constexpr std::size_t DEFAULT_MAX_OUTPUT_BUFFER_BYTES =
      std::size_t(5 * 60) * OutputAudioConfig::SAMPLE_RATE * OutputAudioConfig::CHANNELS * 2;
  // How much output may wait for the output streamers (RealtimeEventQueue's measure: payload bytes
  // and a small charge per event). Servers send audio faster than real time, so output is buffered
  // while a streamer plays it; once this much waits, the conversation ends with
  // RealtimeOutputOverflowError instead of growing without bound. Read at the start of each
  // connection.
  std::size_t max_output_buffer_bytes = DEFAULT_MAX_OUTPUT_BUFFER_BYTES;

  // Once a conversation has ended (the server's close, a broken connection, TERMINATION, the time
  // limit), the output received before the end still goes to the output streamers; this is how
  // many seconds one event may take there before the rest is dropped (logged at warning), so that
  // a streamer that hangs cannot hold the session open. Read at the start of each connection.
  double output_drain_timeout = RealtimeOrchestratorBase::DEFAULT_OUTPUT_DRAIN_TIMEOUT;

  // Runs one conversation. nullopt means "not given" (the default streamer); an empty list is
  // refused with RidiziradValueError "IO streamers cannot be empty. Provide at least one IO
  // streamer and retry." (the input list is checked first). Logs and catches nothing.
  zintra_core::Task<void> start(std::optional<InputStreamers> input_streamers = std::nullopt,
                                std::optional<OutputStreamers> output_streamers = std::nullopt);

 protected:
  // One attempt of the conversation, on lists of its own (the same streamers for every attempt).
  // The base body raises RidiziradNotImplementedError.
  virtual zintra_core::Task<void> do_start(InputStreamers input_streamers,
                                           OutputStreamers output_streamers,
                                           std::shared_ptr<RealtimeState> state) = 0;
  // Refuses an empty list; nullopt passes and the elements are not inspected.
  virtual void validate_streamers(const std::optional<InputStreamers>& streamers) const;
  virtual void validate_streamers(const std::optional<OutputStreamers>& streamers) const;
  // A new output queue bounded by `max_output_buffer_bytes`, for one connection.
  std::shared_ptr<RealtimeEventQueue> make_output_queue() const;
  // "zintra_ridizirad.realtime_session.realtime_session", for every session class.
  static const zintra_core::Logger& logger();
};

}  // namespace zintra_ridizirad::realtime_session
