#pragma once
// [BETA] Defines the file input streamer.
//
// A file stands in for the user: a text file is sent whole as one input text event; an audio
// file is decoded, converted to the session's input audio (s16, mono, 16000 Hz) and sent as
// input audio events paced at about 1.43 times real time, followed by one event of silence.
// Text or audio is decided once, from the MIME type the file name maps to. Once the file is sent
// the streamer closes itself; the conversation goes on.
//
// Needs the build option ZINTRA_WITH_AV (FFmpeg's libraries); without it the constructor raises
// ImportError.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_ridizirad/realtime_session/constants/audio.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/input_streamer.hpp"
#include "zintra_ridizirad/realtime_session/schema/realtime_event.hpp"

namespace zintra_ridizirad::realtime_session::media {
class AudioDecoder;
}  // namespace zintra_ridizirad::realtime_session::media

namespace zintra_ridizirad::realtime_session::input_streamer {

// Sample format of the resampler's output: signed 16-bit integers.
inline constexpr std::string_view AUDIO_FORMAT = "s16";
// Channel layout of the resampler's output: one channel.
inline constexpr std::string_view AUDIO_LAYOUT = "mono";
// Share of each audio chunk's play time waited before the next chunk.
inline constexpr double STREAMING_BUFFER_FACTOR = 0.7;

// [BETA] Streams a text or audio file as input events.
class FileInputStreamer : public BaseInputStreamer {
 public:
  // The pacing wait, in seconds.
  using Sleeper = std::function<zintra_core::Task<void>(double)>;

  // RidiziradFileNotFoundError "File not found: <path>. Check the file path and retry." when
  // nothing exists at `file_path` (a directory counts as existing). `silence_duration` (seconds of
  // silence after the audio) is stored unchecked.
  explicit FileInputStreamer(std::string file_path, double silence_duration = 5.0);
  ~FileInputStreamer() override;

  const std::string& file_path() const noexcept { return file_path_; }
  double silence_duration() const noexcept { return silence_duration_; }

  // Sends the file, then closes the streamer (also on failure or cancellation).
  // RidiziradRuntimeError "Failed to stream the file input. ..." for any failure but a
  // cancellation, with the failure as cause.
  zintra_core::Task<void> stream_input() override;

  // Replaces the pacing wait (a timer sleep); a seam for tests and benchmarks.
  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

  // The audio events of the file, one per `next()`: the chunk of each decoded frame, the frames
  // the resampler held back, then the silence; nullopt at the end. The wait after a chunk happens
  // in the `next()` that follows it. Destroying the producer closes the file.
  class AudioEventProducer {
   public:
    ~AudioEventProducer();
    AudioEventProducer(const AudioEventProducer&) = delete;
    AudioEventProducer& operator=(const AudioEventProducer&) = delete;
    zintra_core::Task<std::optional<RealtimeEvent>> next();

   private:
    friend class FileInputStreamer;
    explicit AudioEventProducer(FileInputStreamer& owner);
    struct State;
    std::unique_ptr<State> state_;
  };

 protected:
  // AUDIO when the MIME type guessed from the name contains "audio", else TEXT.
  static RealtimeDataType detect_type(std::string_view path);
  // The whole file, decoded as UTF-8 with invalid sequences dropped, as one input text event.
  zintra_core::Task<RealtimeEvent> build_text_event();
  std::unique_ptr<AudioEventProducer> stream_audio_events();
  // The next frame's converted samples (possibly empty), or nullopt at the end of the audio or on
  // an error, which is logged as "Error during audio decoding: <text>".
  std::optional<Bytes> get_next_pcm_chunk(media::AudioDecoder& decoder);

  std::string additional_message() const override;

 private:
  std::string file_path_;
  double silence_duration_;
  RealtimeDataType type_;
  Sleeper sleeper_;
};

}  // namespace zintra_ridizirad::realtime_session::input_streamer

namespace zintra_ridizirad::realtime_session {
using input_streamer::FileInputStreamer;
}  // namespace zintra_ridizirad::realtime_session
