#include "zintra_ridizirad/realtime_session/realtime_session.hpp"

#include <chrono>

#include "session_kit.hpp"
#include "zintra_core/concurrency/run.hpp"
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

// One attempt under its time limit, the limit's end known to the attempt's tasks (the settings
// copied into them): a cancellation that comes then is the limit's, after which the output
// received so far still reaches the streamers. The deadline is taken before the limit starts, so
// the limit never ends before it. `timed_out` tells the retry's translators that the TimeoutError
// is the limit's own, which the retry never translates.
Task<void> attempt_within(Task<void> attempt, std::optional<double> limit, double output_drain_timeout,
                          std::shared_ptr<bool> timed_out) {
  *timed_out = false;
  detail::AttemptSettings settings;
  settings.output_drain_timeout = output_drain_timeout;
  if (limit)
    settings.deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                               std::chrono::duration<double>(*limit));
  const auto scope = detail::attempt_settings().scoped(std::move(settings));
  if (!limit) {
    co_await std::move(attempt);
    co_return;
  }
  auto bounded = zintra_core::concurrency::detail::run_within(std::move(attempt), *limit);
  if (co_await std::move(bounded)) co_return;
  *timed_out = true;
  throw zintra_core::TimeoutError(zintra_core::concurrency::detail::timeout_message(*limit));
}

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
  // The per-attempt limit is applied here, not by the retry, so that the attempt can tell the
  // limit's cancellation from the host's. The configuration is checked as the retry would.
  retry_config.validate();
  zintra_core::RetryConfig config = retry_config;
  const std::optional<double> limit = config.timeout;
  config.timeout.reset();
  auto timed_out = std::make_shared<bool>(false);
  for (auto& translate : config.error_translators) {
    if (!translate) continue;
    translate = [timed_out, translate = std::move(translate)](std::exception_ptr error) {
      return *timed_out ? error : translate(std::move(error));
    };
  }
  const double drain_timeout = output_drain_timeout;
  auto running = zintra_core::retry::retry(
      std::move(config),
      [&] { return attempt_within(do_start(inputs, outputs, state), limit, drain_timeout, timed_out); },
      std::move(hooks));
  co_await std::move(running);
}

}  // namespace zintra_ridizirad::realtime_session
