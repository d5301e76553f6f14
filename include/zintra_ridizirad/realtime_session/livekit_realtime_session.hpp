#pragma once
// [BETA] A realtime session that talks with an agent in a LiveKit room instead of with a model.
//
// The session joins the room as a participant, with an access token it signs itself (HS256, from
// the API key and secret), publishes the user's audio as the microphone track "input_audio" and
// hands the agent's audio tracks and transcription streams to the output streamers. The LiveKit
// client itself is an interface (livekit/rtc.hpp): an application registers a backend with
// `livekit::set_rtc_backend` before it builds a session.
//
//   LiveKitRealtimeSession session({.url = "ws://localhost:7880"});  // key and secret from the environment
//   co_await session.start();
//
// One conversation (`do_start`): a new room object, `connect` with a new token, fresh queues, the
// orchestrator run inside a task-group scope, and, once every task of the scope has finished,
// `disconnect`. The room is disconnected on every way out after a `connect` that succeeded (an
// error, the normal end, a cancellation from outside), and an error of `disconnect` on a way that
// already carries an error is logged, never raised in its place. Only the conversation's own end
// (a TERMINATION activity) logs "Conversation ended successfully." and returns; a cancellation
// from outside (the host, the retry's time limit) is raised again after the same clean-up.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/retry/retry.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/realtime_session/livekit/rtc.hpp"
#include "zintra_ridizirad/realtime_session/orchestrator.hpp"
#include "zintra_ridizirad/realtime_session/realtime_session.hpp"

namespace zintra_ridizirad::realtime_session {

namespace livekit_realtime_schema {

// The names the session uses on the LiveKit side. (GLib defines TRUE as a macro; a unit that
// includes both still gets the member.)
#pragma push_macro("TRUE")
#undef TRUE
struct Key {
  static constexpr const char* INPUT_AUDIO = "input_audio";  // the local microphone track
  static constexpr const char* LK_TRANSCRIPTION = "lk.transcription";  // topic of transcription streams
  static constexpr const char* LK_TRANSCRIPTION_FINAL = "lk.transcription_final";  // attribute of a final segment
  static constexpr const char* TRACK_SUBSCRIBED = "track_subscribed";  // room event of a new remote track
  static constexpr const char* TRUE = "true";  // the attribute's value on a final segment
};
#pragma pop_macro("TRUE")

// Full scale of a signed 16-bit PCM sample.
inline constexpr double PCM16_MAX_ABS_VALUE = 32768.0;

}  // namespace livekit_realtime_schema

// [BETA] Runs one conversation in a room the session has joined: publishes the microphone track,
// feeds input audio into it, and hands every output event to every output streamer. Over the
// shared run loop with three differences: the room is set up before the guarded region (its
// failure closes no streamer), there is no receive loop (the room's handlers feed the output
// queue), and the output loop passes every event (no interruption filter).
class LiveKitRealtimeOrchestrator : public RealtimeOrchestratorBase {
 public:
  // Makes the audio source: 16000 Hz, one channel. Does not touch the room.
  LiveKitRealtimeOrchestrator(std::shared_ptr<livekit::Room> room, zintra_core::concurrency::TaskGroupScope& task_group,
                              std::shared_ptr<RealtimeEventQueue> input_queue,
                              std::shared_ptr<RealtimeEventQueue> output_queue, const InputStreamers& input_streamers,
                              const OutputStreamers& output_streamers, std::shared_ptr<RealtimeState> state,
                              zintra_core::Logger logger);
  ~LiveKitRealtimeOrchestrator() override;

  // Publishes the local track "input_audio" over the audio source as a microphone, then adds the
  // room's "track_subscribed" callback and its handler of "lk.transcription" text streams.
  zintra_core::Task<void> setup_room();
  // From now on the room's callbacks drop what they get. The session calls it as the task-group
  // scope ends: a callback that comes later must not reach the scope or this object.
  void close_room_callbacks() noexcept;

  // The room's "track_subscribed" callback: an audio track (whoever published it) gets a task of
  // the scope that reads it with `process_audio_output`; any other kind is ignored. Does nothing
  // once the callbacks are closed, or while the scope is shutting down.
  void on_audio_output(std::shared_ptr<livekit::Track> track, std::shared_ptr<livekit::RemoteTrackPublication> publication,
                       std::shared_ptr<livekit::RemoteParticipant> participant);
  // The room's handler of "lk.transcription" streams: a task of the scope that reads the stream
  // with `process_text_output`; the same guard as above.
  void on_text_output(std::shared_ptr<livekit::TextStreamReader> reader, std::string participant_identity);

  // Reads one remote audio stream to its end: each frame that passes the noise gate goes on the
  // output queue as output audio at 24 kHz (other rates through `resample_audio`, 24 kHz frames
  // byte for byte). The frame's channel count is not consulted. Catches nothing.
  zintra_core::Task<void> process_audio_output(std::shared_ptr<livekit::AudioStream> audio_stream);
  // Reads one transcription stream: a stream whose attribute "lk.transcription_final" is exactly
  // "true" is not read at all. Otherwise each chunk is one text event, output text when `identity`
  // is not the local participant's (and then one TEXT_COMPLETE activity after the last chunk),
  // else input text.
  zintra_core::Task<void> process_text_output(std::shared_ptr<livekit::TextStreamReader> reader, std::string identity);

  // The gate's two values over 16-bit PCM: samples as float32 s / 32768, rms the float32 square
  // root of the float32 mean of squares (summed pairwise, as NumPy sums a float32 array), and the
  // share of samples whose magnitude is above 0.9. ValueError for an odd byte count.
  struct NoiseLevels {
    float rms = 0.0f;
    std::size_t samples = 0;
    std::size_t spikes = 0;
    double spike_ratio() const noexcept {
      return samples ? static_cast<double>(spikes) / static_cast<double>(samples) : 0.0;
    }
  };
  static NoiseLevels noise_levels(std::string_view pcm);
  // Noise when, in this order: the data is empty; the duration is not positive; rms < 0.001; more
  // than 1 % of the samples are spikes. A frame at exactly 1 % passes.
  static bool is_noise_audio(const livekit::AudioFrameEvent& audio_event);
  // One frame on its own (no state kept between calls): samples to float32 / 32768, one soxr
  // one-shot conversion at high quality, then x 32768, clipped to [-32768, 32767] and truncated
  // toward zero. ValueError for an odd byte count; RidiziradValueError for a rate that is not
  // positive.
  static std::string resample_audio(std::string_view audio, int input_sample_rate, int output_sample_rate);

  std::shared_ptr<livekit::Room> room;

 protected:
  // The send loop: TERMINATION ends it with CancelledError; any other text event (every other
  // activity too) logs the warning "Text input is currently not supported in LiveKit realtime
  // session." and is dropped; audio is captured as one 16 kHz mono frame of byte length / 2
  // samples (rounded down), the bytes as they are; anything else (an image) is dropped silently.
  zintra_core::Task<void> send_model_input() override;
  zintra_core::Task<void> setup() override;
  bool has_receive_loop() const override { return false; }
  bool filters_interruptions() const override { return false; }

 private:
  std::shared_ptr<livekit::AudioSource> audio_source_;
  // Shared with the room's callbacks, which outlive the scope and this object.
  std::shared_ptr<bool> callbacks_open_;
};

// [BETA] A realtime session with an agent in a LiveKit room.
class LiveKitRealtimeSession : public BaseRealtimeSession {
 public:
  struct Options {
    std::string url;  // the LiveKit server's address, used as given
    std::optional<std::string> api_key;     // else LIVEKIT_API_KEY
    std::optional<std::string> api_secret;  // else LIVEKIT_API_SECRET
    std::optional<std::string> room_name;   // else a new UUID4
    std::optional<std::string> identity;    // else another new UUID4
    std::optional<zintra_core::RetryConfig> retry_config;
  };

  // Logs the beta notice, checks the optional packages "livekit" (a registered RTC backend) and
  // "soxr", then settles the configuration: the key before the secret, each from its argument or,
  // when that is absent or empty, from its environment variable, read now and never again.
  // RidiziradValueError "The `api_key` value is missing. Provide `api_key` or set the
  // 'LIVEKIT_API_KEY' environment variable and retry." (likewise for the secret). An absent or
  // empty room name or identity becomes a UUID4 of its own.
  explicit LiveKitRealtimeSession(Options options);

  const std::string& url() const noexcept { return url_; }
  const std::string& api_key() const noexcept { return api_key_; }
  const zintra_core::SecretStr& api_secret() const noexcept { return api_secret_; }
  const std::string& room_name() const noexcept { return room_name_; }
  const std::string& identity() const noexcept { return identity_; }

  // A new access token for this identity, allowed to join this room only: HS256 over
  // {"video": {"roomJoin": true, "room"}, "iss": key, "nbf": now, "exp": now + 6 h, "sub": identity}.
  // A secret: never log it.
  std::string generate_token() const;

 protected:
  zintra_core::Task<void> do_start(InputStreamers input_streamers, OutputStreamers output_streamers,
                                   std::shared_ptr<RealtimeState> state) override;
  // `credential` when it is a non-empty text, else the environment variable `var_name` when that is
  // set and not empty; else RidiziradValueError naming both.
  static std::string validate_credential(std::optional<std::string> credential, std::string_view param_name,
                                         std::string_view var_name);

 private:
  std::string url_;
  // The secrets of the URL (its user information, credential queries), known for as long as the
  // session lives: the media stack may repeat the URL in any error or log record.
  std::vector<zintra_core::SecretStr> url_secrets_;
  std::string api_key_;
  zintra_core::SecretStr api_secret_;
  std::string room_name_;
  std::string identity_;
};

}  // namespace zintra_ridizirad::realtime_session
