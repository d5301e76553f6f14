#include "zintra_ridizirad/realtime_session/schema/realtime_event_queue.hpp"

#include <atomic>
#include <string>

#include "zintra_core/concurrency/runtime.hpp"

namespace zintra_ridizirad::realtime_session {

struct RealtimeEventQueue::Impl {
  zintra_core::concurrency::AsyncQueue<RealtimeEvent> queue;
  std::optional<std::size_t> max_bytes;
  // Charged before an event goes in, released once a getter has it. Puts may come from any
  // thread, so the bound is kept with one atomic counter rather than under the queue's lock.
  std::atomic<std::size_t> bytes{0};

  void charge(const RealtimeEvent& event) {
    const std::size_t cost = cost_of(event);
    const std::size_t before = bytes.fetch_add(cost, std::memory_order_relaxed);
    if (before == 0 || before + cost <= *max_bytes) return;
    bytes.fetch_sub(cost, std::memory_order_relaxed);
    throw RealtimeOutputOverflowError(
        "The output streamers fell too far behind the model: " + std::to_string(before) +
        " bytes of output were still waiting to be handled, and the next event would pass the limit of " +
        std::to_string(*max_bytes) +
        " bytes (the session's max_output_buffer_bytes). The session ended instead of buffering without bound; "
        "a server that sends faster than the output can be played, or an output streamer that stalls, leads here.");
  }
  void release(const RealtimeEvent& event) {
    if (max_bytes) bytes.fetch_sub(cost_of(event), std::memory_order_relaxed);
  }
  static zintra_core::Task<RealtimeEvent> get_and_release(std::shared_ptr<Impl> self) {
    auto getting = self->queue.get();
    RealtimeEvent event = co_await std::move(getting);
    self->release(event);
    co_return event;
  }
};

std::size_t RealtimeEventQueue::cost_of(const RealtimeEvent& event) {
  std::size_t cost = kEventOverheadBytes;
  if (const auto* text = std::get_if<std::string>(&event.data))
    cost += text->size();
  else
    cost += std::get<Bytes>(event.data).data.size();
  // Most events carry an empty mapping; a tool call's arguments are counted at their text's size.
  if (event.metadata.is_structured() && !event.metadata.empty()) cost += event.metadata.dump().size();
  return cost;
}

RealtimeEventQueue::RealtimeEventQueue(std::optional<std::size_t> max_bytes) : impl_(std::make_shared<Impl>()) {
  impl_->max_bytes = max_bytes;
}
RealtimeEventQueue::~RealtimeEventQueue() = default;

zintra_core::Task<void> RealtimeEventQueue::put(RealtimeEvent event) {
  put_nowait(std::move(event));
  co_return;
}

void RealtimeEventQueue::put_nowait(RealtimeEvent event) {
  if (impl_->max_bytes) impl_->charge(event);
  impl_->queue.put(std::move(event));
}

zintra_core::Task<RealtimeEvent> RealtimeEventQueue::get() {
  // Unbounded: the inner queue's own coroutine, handed out as is (no second frame per event). The
  // caller holds the queue (by shared_ptr) while it awaits.
  if (!impl_->max_bytes) return impl_->queue.get();
  return Impl::get_and_release(impl_);
}

std::optional<RealtimeEvent> RealtimeEventQueue::get_nowait() {
  std::optional<RealtimeEvent> event = impl_->queue.try_get();
  if (event) impl_->release(*event);
  return event;
}

std::size_t RealtimeEventQueue::size() const { return impl_->queue.size(); }
bool RealtimeEventQueue::empty() const { return impl_->queue.empty(); }
std::size_t RealtimeEventQueue::bytes() const { return impl_->bytes.load(std::memory_order_relaxed); }
std::optional<std::size_t> RealtimeEventQueue::max_bytes() const { return impl_->max_bytes; }

}  // namespace zintra_ridizirad::realtime_session
