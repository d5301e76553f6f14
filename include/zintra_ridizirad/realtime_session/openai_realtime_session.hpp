#pragma once
// [BETA] Defines the OpenAI realtime session: a conversation (text and audio in, audio and its
// transcript out) with an OpenAI realtime model over the Realtime API's websocket
// (zintra_clients/openai/realtime.hpp).
//
// The session connects, sends its configuration once ("session.update") and runs an
// `OpenAIRealtimeOrchestrator` over the connection in a task-group scope:
//
//   input event                client events
//   TEXT (any event type)      {"type": "conversation.item.create", "item": {"type": "message",
//                              "role": "user", "content": [{"type": "input_text", "text": ...}]}},
//                              then {"type": "response.create"}
//   AUDIO (bytes)              {"type": "input_audio_buffer.append", "audio": <base64>}
//   server event                               output
//   response.output_audio.delta                output audio (decoded PCM, 24 kHz)
//   response.output_audio_transcript.delta     output text
//   response.done                              TEXT_COMPLETE activity
//   error                                      one warning, nothing else
//
// Input audio is 16 kHz mono PCM (InputAudioConfig) and the service's PCM is 24 kHz: each
// connection resamples the input stream to 24 kHz, unless the caller's configuration declares its
// own input format under "audio" / "input" / "format" (then the bytes go as they are). When the
// conversation ends on a TERMINATION activity the resampler's last few milliseconds are sent
// before it ends.
//
//   OpenAIRealtimeSession session({.model_name = "gpt-realtime"});  // OPENAI_API_KEY
//   co_await session.start();                                        // keyboard in, console out
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/realtime_session/audio.hpp"
#include "zintra_ridizirad/realtime_session/orchestrator.hpp"
#include "zintra_ridizirad/realtime_session/realtime_session.hpp"

namespace zintra_clients::openai {
class AsyncRealtimeConnection;
}

namespace zintra_ridizirad::realtime_session {

// The wire vocabulary of the OpenAI realtime session. Plain text constants.
namespace openai_realtime_schema {

// Defines valid keys in OpenAI Realtime Session.
struct Key {
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view INPUT_TEXT = "input_text";
  static constexpr std::string_view MODALITIES = "modalities";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TYPE = "type";
};

// Defines valid input types in OpenAI Realtime Session.
struct InputType {
  static constexpr std::string_view MESSAGE = "message";
  static constexpr std::string_view USER = "user";
};

// Defines valid output types in OpenAI Realtime Session.
struct OutputType {
  static constexpr std::string_view OUTPUT_AUDIO = "response.output_audio.delta";
  static constexpr std::string_view OUTPUT_TEXT = "response.output_audio_transcript.delta";
  static constexpr std::string_view TEXT_DONE = "response.done";
};

// {"type": "realtime"}. Never changed; every session builds its own merged copy.
extern const zintra_core::Json DEFAULT_REALTIME_SESSION_CONFIG;

}  // namespace openai_realtime_schema

// [BETA] Runs one conversation over one open OpenAI realtime connection (the run loop is the
// base's; there is no tool loop, and the interruption flag is never touched).
class OpenAIRealtimeOrchestrator : public RealtimeOrchestratorBase {
 public:
  // `resample_input`: input audio is 16 kHz PCM to be converted to the service's 24 kHz (one
  // streaming resampler for this connection); false sends the bytes as they are.
  OpenAIRealtimeOrchestrator(zintra_clients::openai::AsyncRealtimeConnection& connection,
                             zintra_core::concurrency::TaskGroupScope& task_group,
                             std::shared_ptr<RealtimeEventQueue> input_queue,
                             std::shared_ptr<RealtimeEventQueue> output_queue, const InputStreamers& input_streamers,
                             const OutputStreamers& output_streamers, std::shared_ptr<RealtimeState> state,
                             zintra_core::Logger logger, bool resample_input = true);
  ~OpenAIRealtimeOrchestrator() override;

  zintra_clients::openai::AsyncRealtimeConnection& connection;  // borrowed from the session

  // The send loop: input events to client events, one at a time in queue order, until a
  // TERMINATION activity (CancelledError; nothing of it is sent, and nothing queued behind it).
  zintra_core::Task<void> send_model_input() override;
  // The receive loop: each server event, in order, to output events. However it ends (the
  // server's normal close, an error, a cancellation) it puts one TERMINATION activity on the input
  // queue; only the normal close makes it return.
  zintra_core::Task<void> receive_model_output() override;
  // Strict standard base64 of the value's Python text form; empty for a false value (no log), and
  // empty with the warning "Unable to decode audio payload." for a value that does not decode.
  static std::string decode_audio(const zintra_core::Json& encoded_audio, const zintra_core::Logger& logger);

 protected:
  bool has_tool_loop() const override { return false; }

 private:
  void process_server_event(const zintra_core::Json& event);
  std::optional<audio::PcmResampler> resampler_;
  bool stream_ended_ = false;  // the server closed the connection normally
};

// [BETA] A realtime session with OpenAI's realtime models.
class OpenAIRealtimeSession : public BaseRealtimeSession {
 public:
  struct Options {
    std::string model_name;
    // Else the OPENAI_API_KEY environment variable (also when empty).
    std::optional<std::string> api_key;
    // Entries over DEFAULT_REALTIME_SESSION_CONFIG, one level deep (a mapping), or null.
    zintra_core::Json config = nullptr;
    std::optional<zintra_core::RetryConfig> retry_config;
  };

  // In this order: the beta notice logged, the "openai" package checked, the model name kept, the
  // key taken, the configuration merged; then, without a key, RidiziradValueError "The API key is
  // missing. Provide `api_key` or set the 'OPENAI_API_KEY' environment variable and retry.".
  explicit OpenAIRealtimeSession(Options options);
  ~OpenAIRealtimeSession() override;
  static std::shared_ptr<OpenAIRealtimeSession> create(Options options);
  // Keywords "model_name" (required), "api_key", "config" (a mapping or null) and "retry_config"
  // (a RetryConfig handle or mapping, or null); any other raises TypeError.
  static std::shared_ptr<OpenAIRealtimeSession> from_kwargs(const zintra_core::Kwargs& kwargs);

  std::string model_name;
  zintra_core::Json config;  // the session configuration sent once, right after connecting

  // Whether `config` declares the input audio format ("audio" / "input" / "format").
  static bool declares_input_format(const zintra_core::Json& config);

 protected:
  // Logs "Starting 'OpenAIRealtimeSession' with model: '<model>'." and then connects (once per
  // attempt). Returns normally only when the conversation ended on a TERMINATION activity; a
  // cancellation from outside (the host, the attempt's time limit) is raised again after the same
  // clean-up (streamers closed, connection closed).
  zintra_core::Task<void> do_start(InputStreamers input_streamers, OutputStreamers output_streamers,
                                   std::shared_ptr<RealtimeState> state) override;

 private:
  zintra_core::SecretStr api_key_;
};

}  // namespace zintra_ridizirad::realtime_session
