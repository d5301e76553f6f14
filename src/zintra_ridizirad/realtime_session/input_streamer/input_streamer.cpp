/*
 * Holds the lifecycle the streamers share: `initialize` installs the session state and event
 * queue, a derived `stream_input` feeds the queue, and `close` drops both. One mutex guards the
 * two pointers. After `close`, `validate_initialization` throws and `check_termination` cancels
 * until `initialize` runs again.
 */
#include "zintra_ridizirad/realtime_session/input_streamer/input_streamer.hpp"

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/utils/class_name.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::realtime_session::input_streamer {

using exceptions::RidiziradAttributeError;
using exceptions::RidiziradNotImplementedError;

using zintra_core::Task;

BaseInputStreamer::~BaseInputStreamer() = default;

const zintra_core::Logger& BaseInputStreamer::logger() {
  static const zintra_core::Logger instance =
      zintra_core::LoggerManager().get_logger("zintra_ridizirad.realtime_session.input_streamer.input_streamer");
  return instance;
}

Task<void> BaseInputStreamer::initialize(std::shared_ptr<RealtimeState> state,
                                         std::shared_ptr<RealtimeEventQueue> input_queue) {
  co_await zintra_core::concurrency::sleep(0.0);
  {
    // Both pointers change under one lock, so `validate_initialization` cannot see one replaced
    // without the other.
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
    input_queue_ = std::move(input_queue);
  }
  // Logged after the lock is released, because the virtual `additional_message` may run derived
  // code that calls `state()`.
  logger().info("Starting '" + class_name() + "'. " + additional_message());
}

Task<void> BaseInputStreamer::stream_input() {
  throw RidiziradNotImplementedError();
  // Not reached, but it makes this function a coroutine, so the exception travels through the
  // task.
  co_return;
}

Task<void> BaseInputStreamer::close() {
  // Awaited before locking, so the mutex is not held across a suspension.
  co_await zintra_core::concurrency::sleep(0.0);
  std::lock_guard lock(mutex_);
  state_.reset();
  input_queue_.reset();
}

std::shared_ptr<RealtimeState> BaseInputStreamer::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Returns an owning copy that outlives a concurrent `close`; test that copy for null instead of
// calling again.
std::shared_ptr<RealtimeEventQueue> BaseInputStreamer::input_queue() const {
  std::lock_guard lock(mutex_);
  return input_queue_;
}

// `typeid(*this)` yields the dynamic type, so the log names the derived streamer.
std::string BaseInputStreamer::class_name() const { return zintra_core::utils::unqualified_class_name(typeid(*this)); }

std::string BaseInputStreamer::additional_message() const { return ""; }

void BaseInputStreamer::validate_initialization() const {
  std::lock_guard lock(mutex_);
  if (!input_queue_ || !state_)
    throw RidiziradAttributeError("The streamer is not initialized. Initialize the streamer before use and retry.");
}

Task<void> BaseInputStreamer::check_termination() {
  co_await zintra_core::concurrency::sleep(0.0);
  auto current = state();
  // A streamer closed while its loop runs on has been told the conversation is over.
  if (!current || current->get_terminated()) throw zintra_core::CancelledError();
}

}  // namespace zintra_ridizirad::realtime_session::input_streamer
