#pragma once
// The queue of realtime events between the streamers and a session's loops: unbounded, first in
// first out. A session makes a new pair of queues for every run and hands them out as
// `std::shared_ptr<RealtimeEventQueue>`, so a streamer task that outlives its run still holds a
// valid queue.
#include <cstddef>
#include <memory>
#include <optional>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_ridizirad/realtime_session/schema/realtime_event.hpp"

namespace zintra_ridizirad::realtime_session {

class RealtimeEventQueue {
 public:
  RealtimeEventQueue();
  ~RealtimeEventQueue();
  RealtimeEventQueue(const RealtimeEventQueue&) = delete;
  RealtimeEventQueue& operator=(const RealtimeEventQueue&) = delete;

  // Never suspends: the queue is unbounded (asyncio.Queue.put on a queue without a maximum).
  zintra_core::Task<void> put(RealtimeEvent event);
  // The same from plain code; safe from any thread (a getter is resumed on its own executor).
  void put_nowait(RealtimeEvent event);
  // The oldest event, waiting for one. A cancelled getter raises CancelledError and takes nothing.
  zintra_core::Task<RealtimeEvent> get();
  std::optional<RealtimeEvent> get_nowait();
  std::size_t size() const;
  bool empty() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zintra_ridizirad::realtime_session
