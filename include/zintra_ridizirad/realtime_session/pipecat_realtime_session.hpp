#pragma once
// [BETA] Defines a realtime session module to interact with Pipecat agents.
//
// The session connects the library's streamers to an agent built on the Pipecat framework over the
// agent's websocket: one serialised `Frame` (pipecat_frames.hpp) per binary message, both ways.
//
//   input event           agent message
//   AUDIO (bytes)         Frame{audio: {audio, sample_rate 16000, num_channels 1}}
//   TEXT, IMAGE           not sent (one warning each)
//   agent frame           output
//   audio                 output audio, converted to 24 kHz mono
//   text, message         output text
//   transcription         input text (the user's speech, on the output queue)
//   interruption          interruption flag set, then an INTERRUPTION activity
//
//   PipecatRealtimeSession session("ws://localhost:8765/ws");
//   co_await session.start({mic}, {speaker});
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_clients/transport/websocket.hpp"
#include "zintra_ridizirad/realtime_session/audio.hpp"
#include "zintra_ridizirad/realtime_session/orchestrator.hpp"
#include "zintra_ridizirad/realtime_session/pipecat_frames.hpp"
#include "zintra_ridizirad/realtime_session/realtime_session.hpp"

namespace zintra_ridizirad::realtime_session {

// Largest websocket message, in bytes, accepted from the agent (16 MiB).
inline constexpr std::size_t PIPECAT_MAX_FRAME_SIZE = 16777216;

namespace pipecat_realtime_schema {

// The names of the `Frame` cases the orchestrator acts on.
struct OutputType {
  static constexpr std::string_view AUDIO = "audio";
  static constexpr std::string_view INTERRUPTION = "interruption";
  static constexpr std::string_view MESSAGE = "message";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TRANSCRIPTION = "transcription";
};

}  // namespace pipecat_realtime_schema

// Sample rates of agent audio that are converted; a frame at any other rate is dropped with a
// warning. The rate sizes the conversion's output, so an absurd one (1 Hz) would ask for
// gigabytes.
inline constexpr std::uint32_t PIPECAT_MIN_SAMPLE_RATE = 8000;
inline constexpr std::uint32_t PIPECAT_MAX_SAMPLE_RATE = 192000;

// [BETA] Runs one conversation over one open agent websocket (the run loop is the base's).
//
// What the agent sends never ends the conversation by its shape: a text message, a binary message
// that is no `Frame`, a frame without a known case and audio the orchestrator cannot convert (not
// 1 or 2 channels, a rate outside 8 to 192 kHz) are each skipped with one log line. Audio that is
// not a whole number of sample frames loses its incomplete last frame, with a warning. Errors of
// the socket itself (an abnormal close, an oversize message, a failed send) end it.
class PipecatRealtimeOrchestrator : public RealtimeOrchestratorBase {
 public:
  PipecatRealtimeOrchestrator(zintra_clients::transport::MessageSocket& websocket,
                              zintra_core::concurrency::TaskGroupScope& task_group,
                              std::shared_ptr<RealtimeEventQueue> input_queue,
                              std::shared_ptr<RealtimeEventQueue> output_queue, const InputStreamers& input_streamers,
                              const OutputStreamers& output_streamers, std::shared_ptr<RealtimeState> state,
                              zintra_core::Logger logger);
  ~PipecatRealtimeOrchestrator() override;

  zintra_clients::transport::MessageSocket& websocket;  // borrowed from the session

  // The send loop: one binary `Frame` per non-empty input audio event, until a TERMINATION
  // activity (CancelledError).
  zintra_core::Task<void> send_model_input() override;
  // The receive loop: each agent message, in order, decoded and processed before the next is read.
  // However it ends (the socket's end, an error, a cancellation) it puts one TERMINATION activity
  // on the input queue first.
  zintra_core::Task<void> receive_model_output() override;
  // One decoded frame to its output event (or none); the frame's audio bytes move on.
  zintra_core::Task<void> process_model_output(DecodedFrame frame);
  // 16-bit PCM at `sample_rate` (0: 24000) with `num_channels` (0: 1) to 24 kHz mono: resampled
  // first, then mixed down. 24 kHz mono comes back as the same bytes (moved, not copied). None,
  // with a warning, for a channel count other than 1 or 2 or a rate outside 8 to 192 kHz. Each
  // frame is converted on its own (as one whole clip); the filter is kept for the next frame of
  // the same format, since building it costs more than running it.
  std::optional<std::string> convert_output_audio(std::string audio, std::uint32_t sample_rate,
                                                  std::uint32_t num_channels);

 private:
  std::optional<audio::PcmResampler> resampler_;
};

// [BETA] A realtime session module to interact with Pipecat agents.
class PipecatRealtimeSession : public BaseRealtimeSession {
 public:
  // Logs the beta notice, then checks the optional packages "websockets" and "pydub" (extra
  // "pipecat"; ImportError when missing). The URL is stored as given: a bad one fails at connect.
  explicit PipecatRealtimeSession(std::string websocket_url,
                                  std::optional<zintra_core::RetryConfig> retry_config = std::nullopt);
  ~PipecatRealtimeSession() override;

  const std::string& websocket_url() const noexcept { return websocket_url_; }

 protected:
  zintra_core::Task<void> do_start(InputStreamers input_streamers, OutputStreamers output_streamers,
                                   std::shared_ptr<RealtimeState> state) override;

 private:
  std::string websocket_url_;
};

}  // namespace zintra_ridizirad::realtime_session
