/*
 * Holds the behaviour that output streamers share: the session state handed over at start is kept,
 * and its presence is the mark that a streamer is ready. The speaker streamers await the base
 * initialize before they open their device, check readiness at the head of handle, and await the
 * base close after the device has ended, from when handle is refused again.
 */
#include "zintra_ridizirad/realtime_session/output_streamer/output_streamer.hpp"

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/utils/class_name.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::realtime_session::output_streamer {

using exceptions::RidiziradAttributeError;
using exceptions::RidiziradNotImplementedError;

using zintra_core::Task;

BaseOutputStreamer::~BaseOutputStreamer() = default;

const zintra_core::Logger& BaseOutputStreamer::logger() {
  static const zintra_core::Logger instance =
      zintra_core::LoggerManager().get_logger("zintra_ridizirad.realtime_session.output_streamer.output_streamer");
  return instance;
}

Task<void> BaseOutputStreamer::initialize(std::shared_ptr<RealtimeState> state) {
  co_await zintra_core::concurrency::sleep(0.0);
  state_ = std::move(state);
  logger().info("Starting '" + class_name() + "'. " + additional_message());
}

Task<void> BaseOutputStreamer::handle(RealtimeEvent) {
  // The co_return after the throw makes this a coroutine, so the exception travels through the
  // task.
  throw RidiziradNotImplementedError();
  co_return;
}

Task<void> BaseOutputStreamer::close() {
  co_await zintra_core::concurrency::sleep(0.0);
  state_.reset();
}

std::string BaseOutputStreamer::class_name() const { return zintra_core::utils::unqualified_class_name(typeid(*this)); }

std::string BaseOutputStreamer::additional_message() const { return ""; }

void BaseOutputStreamer::validate_initialization() const {
  if (!state_)
    throw RidiziradAttributeError("The streamer is not initialized. Initialize the streamer before use and retry.");
}

}  // namespace zintra_ridizirad::realtime_session::output_streamer
