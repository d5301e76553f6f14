#include "zintra_ridizirad/realtime_session/schema/realtime_event_queue.hpp"

#include "zintra_core/concurrency/runtime.hpp"

namespace zintra_ridizirad::realtime_session {

struct RealtimeEventQueue::Impl {
  zintra_core::concurrency::AsyncQueue<RealtimeEvent> queue;
};

RealtimeEventQueue::RealtimeEventQueue() : impl_(std::make_shared<Impl>()) {}
RealtimeEventQueue::~RealtimeEventQueue() = default;

zintra_core::Task<void> RealtimeEventQueue::put(RealtimeEvent event) {
  impl_->queue.put(std::move(event));
  co_return;
}

void RealtimeEventQueue::put_nowait(RealtimeEvent event) { impl_->queue.put(std::move(event)); }

zintra_core::Task<RealtimeEvent> RealtimeEventQueue::get() {
  // The inner queue's own coroutine, handed out as is: no second frame per event. The caller
  // holds the queue (by shared_ptr) while it awaits.
  return impl_->queue.get();
}

std::optional<RealtimeEvent> RealtimeEventQueue::get_nowait() { return impl_->queue.try_get(); }
std::size_t RealtimeEventQueue::size() const { return impl_->queue.size(); }
bool RealtimeEventQueue::empty() const { return impl_->queue.empty(); }

}  // namespace zintra_ridizirad::realtime_session
