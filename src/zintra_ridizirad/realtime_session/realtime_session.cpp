#include "zintra_ridizirad/realtime_session/realtime_session.hpp"

#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/keyboard_input_streamer.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/console_output_streamer.hpp"

namespace zintra_ridizirad::realtime_session {

using exceptions::RidiziradNotImplementedError;
using exceptions::RidiziradValueError;

using zintra_core::Task;

namespace {

zintra_core::RetryConfig default_retry_config() {
  zintra_core::RetryConfig config;
  config.timeout = static_cast<double>(constants::REALTIME_SESSION_DEFAULT_TIMEOUT);
  return config;
}

// Outside the coroutine: GCC 12 mishandles a braced list's backing array inside one.
InputStreamers default_input_streamers() {
  InputStreamers out;
  out.push_back(std::make_shared<input_streamer::KeyboardInputStreamer>());
  return out;
}

OutputStreamers default_output_streamers() {
  OutputStreamers out;
  out.push_back(std::make_shared<output_streamer::ConsoleOutputStreamer>());
  return out;
}

constexpr const char* kEmptyStreamers = "IO streamers cannot be empty. Provide at least one IO streamer and retry.";

}  // namespace

BaseRealtimeSession::BaseRealtimeSession(std::optional<zintra_core::RetryConfig> config)
    : retry_config(config ? std::move(*config) : default_retry_config()) {}

BaseRealtimeSession::~BaseRealtimeSession() = default;

const zintra_core::Logger& BaseRealtimeSession::logger() {
  static const zintra_core::Logger instance =
      zintra_core::LoggerManager().get_logger("zintra_ridizirad.realtime_session.realtime_session");
  return instance;
}

void BaseRealtimeSession::validate_streamers(const std::optional<InputStreamers>& streamers) const {
  if (streamers && streamers->empty()) throw RidiziradValueError(kEmptyStreamers);
}

void BaseRealtimeSession::validate_streamers(const std::optional<OutputStreamers>& streamers) const {
  if (streamers && streamers->empty()) throw RidiziradValueError(kEmptyStreamers);
}

std::shared_ptr<RealtimeEventQueue> BaseRealtimeSession::make_output_queue() const {
  return std::make_shared<RealtimeEventQueue>(max_output_buffer_bytes);
}

Task<void> BaseRealtimeSession::do_start(InputStreamers, OutputStreamers, std::shared_ptr<RealtimeState>) {
  throw RidiziradNotImplementedError();
  co_return;
}

Task<void> BaseRealtimeSession::start(std::optional<InputStreamers> input_streamers,
                                      std::optional<OutputStreamers> output_streamers) {
  validate_streamers(input_streamers);
  validate_streamers(output_streamers);
  InputStreamers inputs = input_streamers ? std::move(*input_streamers) : default_input_streamers();
  OutputStreamers outputs = output_streamers ? std::move(*output_streamers) : default_output_streamers();
  auto state = std::make_shared<RealtimeState>();
  zintra_core::retry::RetryHooks hooks;
  hooks.may_retry = [state] { return !state->get_terminated(); };
  auto running = zintra_core::retry::retry(
      retry_config, [&] { return do_start(inputs, outputs, state); }, std::move(hooks));
  co_await std::move(running);
}

}  // namespace zintra_ridizirad::realtime_session
