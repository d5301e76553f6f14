// The Pipecat realtime session and its orchestrator: frames out, frames in, audio to 24 kHz mono.
#include "zintra_ridizirad/realtime_session/pipecat_realtime_session.hpp"

#include <string>
#include <utility>

#include "session_kit.hpp"
#include "zintra_core/build_config.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/realtime_session/audio.hpp"
#include "zintra_ridizirad/realtime_session/constants/audio.hpp"

namespace zintra_ridizirad::realtime_session {

namespace pyfmt = zintra_core::pyfmt;
using pipecat_realtime_schema::OutputType;

// The session's audio conversion is part of the audio build: "pydub" is present wherever this unit
// is linked in such a build (a static library drops the content policies' own registration when
// an application does not use them).
#if ZINTRA_HAVE_AUDIO
ZINTRA_REGISTER_OPTIONAL_PACKAGE(pydub_pipecat, "pydub", "ZINTRA_WITH_AUDIO");
#endif

// ---------------------------------------------------------------------------------------------
// Orchestrator

PipecatRealtimeOrchestrator::PipecatRealtimeOrchestrator(transport::MessageSocket& websocket_,
                                                         zc::TaskGroupScope& task_group_,
                                                         std::shared_ptr<RealtimeEventQueue> input_queue_,
                                                         std::shared_ptr<RealtimeEventQueue> output_queue_,
                                                         const InputStreamers& input_streamers_,
                                                         const OutputStreamers& output_streamers_,
                                                         std::shared_ptr<RealtimeState> state_,
                                                         zintra_core::Logger logger_)
    : RealtimeOrchestratorBase(task_group_, std::move(input_queue_), std::move(output_queue_), input_streamers_,
                               output_streamers_, std::move(state_), std::move(logger_)),
      websocket(websocket_) {}

PipecatRealtimeOrchestrator::~PipecatRealtimeOrchestrator() = default;

// Takes one event at a time until a termination event or a cancellation ends the loop. Each send
// is awaited before the next get, which keeps the audio in queue order.
Task<void> PipecatRealtimeOrchestrator::send_model_input() {
  for (;;) {
    auto getting = input_queue->get();
    RealtimeEvent event = co_await std::move(getting);
    // Leaving by exception, not by return, makes a termination event look like a cancellation to
    // whatever awaits this task.
    if (detail::is_termination(event)) throw zintra_core::CancelledError();
    if (event.data_type == RealtimeDataType::TEXT) {
      logger.warning("Text input is currently not supported in Pipecat realtime session.");
    } else if (event.data_type == RealtimeDataType::IMAGE) {
      logger.warning("Image input is currently not supported in Pipecat realtime session.");
    } else if (event.data_type == RealtimeDataType::AUDIO && event.data_is_bytes() && !event.payload().empty()) {
      // The bytes are raw PCM without a header, so the rate and channel count travel in the frame.
      // The encoder copies the PCM into its own string, so the send does not depend on the event's
      // buffer.
      std::string frame =
          encode_audio_frame(event.payload(), InputAudioConfig::SAMPLE_RATE, InputAudioConfig::CHANNELS);
      auto sending = websocket.send_binary(std::move(frame));
      co_await std::move(sending);
    }
    // Anything else (audio that is empty or not bytes) is dropped without a word.
  }
}

Task<void> PipecatRealtimeOrchestrator::receive_model_output() {
  // This is a plain function that hands on the task of receive_messages. Both lambdas hold `this`,
  // so the orchestrator must outlive that task.
  return detail::receive_messages(
      input_queue, [this] { return websocket.next(); },
      [this](transport::WebSocketMessage received) -> Task<void> {
        // Pipecat frames are serialised protobuf messages and come as binary, so a text message is
        // skipped without ending the session.
        if (!received.binary) {
          logger.warning("Ignoring unexpected text frame from Pipecat agent.");
          return detail::no_task();
        }
        DecodedFrame frame;
        try {
          frame = decode_frame(received.data);
        } catch (const zintra_core::ExternalError& error) {
          // decode_frame raises this kind for bytes that do not parse, which costs one message and
          // not the session. Another kind of ExternalError is passed on.
          if (!error.is_instance("google.protobuf.message.DecodeError")) throw;
          logger.log_exception(zintra_core::logging::Level::warning, "Malformed Pipecat frame: " + error.str());
          return detail::no_task();
        }
        // The message's bytes go here, before the frame is processed.
        return process_model_output(std::move(frame));
      });
}

// Turns one decoded frame into at most one event on the output queue. The frame is taken by value,
// so its strings can be moved into the event, and it stays alive across the wait in the
// interruption case.
Task<void> PipecatRealtimeOrchestrator::process_model_output(DecodedFrame frame) {
  // decode_frame leaves the name unset when the message carries no case; the empty string spares
  // the comparisons below a null check.
  const std::string case_name = frame.case_name.value_or("");
  if (case_name == OutputType::AUDIO) {
    auto converted = convert_output_audio(std::move(frame.audio.bytes), frame.audio.sample_rate,
                                          frame.audio.num_channels);
    // Only nullopt drops the frame; an empty string still counts as a result and is queued.
    if (converted) output_queue->put_nowait(RealtimeEvent::output_audio(Bytes{std::move(*converted)}));
  } else if (case_name == OutputType::TEXT) {
    output_queue->put_nowait(RealtimeEvent::output_text(std::move(frame.text)));
  } else if (case_name == OutputType::TRANSCRIPTION) {
    // Queued as input text, unlike the text and message cases, though it takes the same output
    // queue.
    output_queue->put_nowait(RealtimeEvent::input_text(std::move(frame.transcription_text)));
  } else if (case_name == OutputType::MESSAGE) {
    output_queue->put_nowait(RealtimeEvent::output_text(std::move(frame.message_data)));
  } else if (case_name == OutputType::INTERRUPTION) {
    // The flag is set before the event is queued, so it has already been raised when a consumer
    // can first see the event.
    auto setting = state->set_interruption(true);
    co_await std::move(setting);
    output_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION));
  } else {
    const Json name = frame.case_name ? Json(*frame.case_name) : Json(nullptr);
    logger.info("Ignoring unsupported Pipecat frame type: " + pyfmt::str(name));
  }
}

// Brings one frame of 16-bit PCM to the output rate in mono, or returns nullopt for a format it
// does not take. The format checks come first, so a refused frame leaves the kept resampler as it
// was.
std::optional<std::string> PipecatRealtimeOrchestrator::convert_output_audio(std::string audio,
                                                                             std::uint32_t sample_rate,
                                                                             std::uint32_t num_channels) {
  // Protobuf reports 0 for a number the sender left out, so 0 is read as the output format's own
  // value and not as an error.
  const std::uint32_t rate = sample_rate == 0 ? OutputAudioConfig::SAMPLE_RATE : sample_rate;
  const std::uint32_t channels = num_channels == 0 ? OutputAudioConfig::CHANNELS : num_channels;
  if (channels != 1 && channels != 2) {
    logger.warning("Ignoring Pipecat audio frame with unsupported channel count: " + std::to_string(channels));
    return std::nullopt;
  }
  // Both limits are themselves accepted rates.
  if (rate < PIPECAT_MIN_SAMPLE_RATE || rate > PIPECAT_MAX_SAMPLE_RATE) {
    logger.warning("Ignoring Pipecat audio frame with unsupported sample rate: " + std::to_string(rate));
    return std::nullopt;
  }
  // The output format: the bytes themselves, moved out without a copy.
  if (rate == static_cast<std::uint32_t>(OutputAudioConfig::SAMPLE_RATE) && channels == 1) return audio;
  // Two bytes per sample: 2 for mono, 4 for stereo. A stereo payload of 1923 bytes has 1923 % 4 =
  // 3 bytes over and is cut to 1920. One shorter than a single sample frame is cut to nothing.
  const std::size_t frame_bytes = 2 * channels;
  if (const std::size_t extra = audio.size() % frame_bytes; extra != 0) {
    logger.warning("Trimming incomplete sample frame from Pipecat audio: " + std::to_string(extra) + " bytes");
    audio.resize(audio.size() - extra);
  }
  // The resampler is kept between frames and rebuilt when the rate or channel count changes, so a
  // run of like frames shares one.
  if (!resampler_ || resampler_->in_rate() != static_cast<int>(rate) ||
      resampler_->channels() != static_cast<int>(channels))
    resampler_.emplace(static_cast<int>(rate), OutputAudioConfig::SAMPLE_RATE, static_cast<int>(channels));
  // The whole frame and the filter's tail: what a one-shot conversion of the frame gives.
  std::string resampled;
  try {
    resampled = resampler_->process(audio);
    resampled += resampler_->flush();
  } catch (...) {
    resampler_.reset();  // never carry a half-run stream into the next frame
    throw;
  }
  if (channels == 1) return resampled;
  // Resampling keeps both channels, so the mixing comes last. For example, 20 ms of stereo at
  // 48000 Hz is 3840 bytes, about 1920 after resampling to 24000 Hz and about 960 as mono.
  return audio::downmix_to_mono(resampled, static_cast<int>(channels));
}

// ---------------------------------------------------------------------------------------------
// Session

PipecatRealtimeSession::PipecatRealtimeSession(std::string websocket_url,
                                               std::optional<zintra_core::RetryConfig> retry_config)
    : BaseRealtimeSession(std::move(retry_config)) {
  detail::log_beta_notice(logger(), "PipecatRealtimeSession");
  // Checked in the constructor, so a missing package shows before a connection is tried.
  zintra_core::utils::check_optional_packages(std::vector<std::string>{"websockets", "pydub"}, "pipecat");
  websocket_url_ = std::move(websocket_url);
}

PipecatRealtimeSession::~PipecatRealtimeSession() = default;

// Runs one attempt, from connecting to closing. The retry in start calls it anew for each attempt:
// queues, socket and orchestrator are local and start fresh, while the streamers and the state are
// shared between attempts.
Task<void> PipecatRealtimeSession::do_start(InputStreamers input_streamers,
                                            OutputStreamers output_streamers,
                                            std::shared_ptr<RealtimeState> state) {
  logger().info("Starting 'PipecatRealtimeSession'.");
  auto input_queue = std::make_shared<RealtimeEventQueue>();
  // The output queue is made with the session's byte limit; the input queue above is given none.
  auto output_queue = make_output_queue();
  // Only the message limit is set. No address guard: agents usually run on this host or the
  // local network, which a public-only guard would refuse.
  transport::WebSocketOptions options;
  options.max_message_bytes = PIPECAT_MAX_FRAME_SIZE;

  auto connecting = detail::open_websocket(websocket_url_, std::move(options));
  std::unique_ptr<transport::WebSocket> ws = co_await std::move(connecting);

  // Declared after the socket, to which it keeps a reference, so it is destroyed first.
  std::optional<PipecatRealtimeOrchestrator> orchestrator;
  // The orchestrator needs the task group, so it starts out empty and is built in the callback
  // that receives the group. The callback captures by reference, which holds because the names it
  // uses live in this coroutine until the await below ends.
  auto running = detail::run_orchestrator(orchestrator, [&](zc::TaskGroupScope& group) {
    orchestrator.emplace(*ws, group, input_queue, output_queue, input_streamers, output_streamers, state, logger());
  });
  // The close is passed as a callable, so converse chooses when to run it. It reaches the socket
  // through `ws`, which must stay set until this has finished.
  auto conversing = detail::converse(std::move(running), orchestrator, [&] { return ws->close(); }, logger());
  co_await std::move(conversing);
}

}  // namespace zintra_ridizirad::realtime_session
