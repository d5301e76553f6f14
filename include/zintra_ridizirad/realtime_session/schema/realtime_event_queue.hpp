#pragma once
// The queue of realtime events between the streamers and a session's loops, first in first out.
// A session makes a new pair of queues for every run and hands them out as
// `std::shared_ptr<RealtimeEventQueue>`, so a streamer task that outlives its run still holds a
// valid queue.
//
// The input queue is unbounded. The output queue is bounded in bytes: servers legitimately send
// audio faster than it plays, so output waits here for the output streamers, but a server that
// floods (or a streamer that stalls) must not grow the process without limit. A put that would take
// a bounded queue past its bound raises RealtimeOutputOverflowError, which ends the receive loop
// and with it the conversation.
#include <cstddef>
#include <memory>
#include <optional>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/schema/realtime_event.hpp"

namespace zintra_ridizirad::realtime_session {

// Raised when more output waits for the output streamers than the session allows.
ZINTRA_RIDIZIRAD_GENERAL_ERROR(RealtimeOutputOverflowError, ::zintra_ridizirad::exceptions::RidiziradRuntimeError,
                               "ZINTRA-INF-REALTIME-OUTPUT-OVERFLOW",
                               "The output streamers fell too far behind the model; the session ended.");

class RealtimeEventQueue {
 public:
  // What an event counts toward the bound beyond its payload: the event itself and its place in
  // the queue, so that a flood of empty events is bounded too.
  static constexpr std::size_t kEventOverheadBytes = 128;

  // `max_bytes`: the bound on the events waiting (payload bytes, the metadata's JSON text when it
  // has members, and kEventOverheadBytes each); nullopt for none. An event is always taken into an
  // empty queue, so one event larger than the bound still passes.
  explicit RealtimeEventQueue(std::optional<std::size_t> max_bytes = std::nullopt);
  ~RealtimeEventQueue();
  RealtimeEventQueue(const RealtimeEventQueue&) = delete;
  RealtimeEventQueue& operator=(const RealtimeEventQueue&) = delete;

  // Never suspends (asyncio.Queue.put on a queue without a maximum). On a bounded queue, an event
  // that would take it past the bound is refused with RealtimeOutputOverflowError (the queue is
  // left as it was).
  zintra_core::Task<void> put(RealtimeEvent event);
  // The same from plain code; safe from any thread (a getter is resumed on its own executor).
  void put_nowait(RealtimeEvent event);
  // The oldest event, waiting for one. A cancelled getter raises CancelledError and takes nothing.
  zintra_core::Task<RealtimeEvent> get();
  std::optional<RealtimeEvent> get_nowait();
  std::size_t size() const;
  bool empty() const;
  // What the waiting events count toward the bound (0 on an unbounded queue).
  std::size_t bytes() const;
  std::optional<std::size_t> max_bytes() const;
  // What `event` counts toward a bound.
  static std::size_t cost_of(const RealtimeEvent& event);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zintra_ridizirad::realtime_session
