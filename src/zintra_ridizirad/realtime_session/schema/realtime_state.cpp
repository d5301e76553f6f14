/*
 * Holds the state that the tasks of one conversation share: the interruption flag, the console
 * mode, the session handler and a termination event. The fields live in a shared Impl, and each
 * asynchronous accessor copies that pointer before it can suspend. Getters and setters of a field
 * take that field's own lock, while termination is signalled through an event that tasks can
 * await. JSON conversion covers the three fields but not termination.
 */
#include "zintra_ridizirad/realtime_session/schema/realtime_state.hpp"

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/types/record.hpp"

namespace zintra_ridizirad::realtime_session {

using zintra_core::Json;
using zintra_core::Task;

// Each lock guards one field only, so a slow holder of one does not delay the others, and two
// getters called in turn do not give a joint snapshot.
struct RealtimeState::Impl {
  bool interruption = false;
  RealtimeEventType console_mode = RealtimeEventType::ACTIVITY;
  Json session_handler = nullptr;
  zintra_core::concurrency::AsyncMutex interruption_lock;
  zintra_core::concurrency::AsyncMutex console_mode_lock;
  zintra_core::concurrency::AsyncMutex session_handler_lock;
  zintra_core::concurrency::AsyncEvent terminated;
};

RealtimeState::RealtimeState() : impl_(std::make_shared<Impl>()) {}
RealtimeState::~RealtimeState() = default;

std::shared_ptr<RealtimeState> RealtimeState::from_json(const Json& value) {
  zintra_core::RecordReader r(value, "RealtimeState", zintra_core::RecordReader::Extra::ignore);
  auto state = std::make_shared<RealtimeState>();
  // The fields are written without their locks because no one else can hold this new state yet.
  // Missing keys get the same defaults as Impl, and the termination event starts unset.
  state->impl_->interruption = r.optional<bool>("interruption", false);
  state->impl_->console_mode = r.optional<RealtimeEventType>("console_mode", RealtimeEventType::ACTIVITY);
  state->impl_->session_handler = r.optional<Json>("session_handler", nullptr);
  r.finish();
  return state;
}

// Each accessor keeps the state alive through its own reference while it waits for the lock.
// The interruption accessors run once per output event: a free lock is taken without the
// waiting machinery (a free lock has no waiters, so nobody is passed over).
Task<void> RealtimeState::set_interruption(bool value) {
  auto impl = impl_;
  if (auto guard = impl->interruption_lock.try_lock()) {
    impl->interruption = value;
    co_return;
  }
  auto locking = impl->interruption_lock.lock();
  // The lock object lives until the coroutine's frame is left, so the write below happens while it
  // is held.
  auto lock = co_await std::move(locking);
  impl->interruption = value;
}

Task<bool> RealtimeState::get_interruption() {
  auto impl = impl_;
  if (auto guard = impl->interruption_lock.try_lock()) co_return impl->interruption;
  auto locking = impl->interruption_lock.lock();
  auto lock = co_await std::move(locking);
  co_return impl->interruption;
}

Task<void> RealtimeState::set_console_mode(RealtimeEventType value) {
  auto impl = impl_;
  auto locking = impl->console_mode_lock.lock();
  auto lock = co_await std::move(locking);
  impl->console_mode = value;
}

Task<RealtimeEventType> RealtimeState::get_console_mode() {
  auto impl = impl_;
  auto locking = impl->console_mode_lock.lock();
  auto lock = co_await std::move(locking);
  co_return impl->console_mode;
}

Task<void> RealtimeState::set_session_handler(Json value) {
  auto impl = impl_;
  auto locking = impl->session_handler_lock.lock();
  auto lock = co_await std::move(locking);
  impl->session_handler = std::move(value);
}

Task<Json> RealtimeState::get_session_handler() {
  auto impl = impl_;
  auto locking = impl->session_handler_lock.lock();
  auto lock = co_await std::move(locking);
  // The result is copied before the lock is released, so a caller that changes it does not change
  // the stored handler.
  co_return impl->session_handler;
}

void RealtimeState::set_terminated() { impl_->terminated.set(); }
bool RealtimeState::get_terminated() const { return impl_->terminated.is_set(); }

Task<void> RealtimeState::wait_terminated() {
  auto impl = impl_;
  auto waiting = impl->terminated.wait();
  co_await std::move(waiting);
}

// Termination is left out: a terminated state that is written here and read back with from_json
// starts as not terminated.
Json RealtimeState::to_json() const {
  Json out = Json::object();
  out["interruption"] = impl_->interruption;
  out["console_mode"] = impl_->console_mode;
  out["session_handler"] = impl_->session_handler;
  return out;
}

}  // namespace zintra_ridizirad::realtime_session
