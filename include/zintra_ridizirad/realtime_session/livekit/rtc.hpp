#pragma once
// [BETA] The LiveKit real-time client as the LiveKit realtime session sees it: a room to join, the
// local participant publishing a microphone track fed from an audio source, and the room's remote
// audio tracks and text streams. No C++ LiveKit client is packaged for this project, so these are
// interfaces; an application that has a WebRTC stack registers an `RtcBackend` once:
//
//   zintra_ridizirad::realtime_session::livekit::set_rtc_backend(std::make_shared<MyRtcBackend>());
//
// Until one is registered the optional package "livekit" is missing: building a
// `LiveKitRealtimeSession` raises ImportError, and so does every factory below.
//
// What a backend promises:
// - Room events ("track_subscribed") and text-stream handlers are called on the executor of the
//   task that awaited `connect`, never from a thread of the backend's own: a backend whose media
//   stack reports on its own threads posts each call to that executor (capture it in `connect`
//   with `co_await boost::asio::this_coro::executor`). The session's handlers touch its task group
//   and queues without a lock.
// - Callbacks may still come after the conversation has ended and before `disconnect` returns;
//   the session's handlers drop them. After `disconnect` has returned, none come.
// - A cancelled `connect` leaves nothing joined: it undoes its own partial work before it raises.
//   The session calls `disconnect` exactly once after each `connect` that succeeded, and never
//   otherwise.
// - Errors are thrown as `zintra_core::Exception` subclasses (an `ExternalError` for the media
//   stack's own). The session blanks the access token from an error of `connect` before it goes
//   on, but a backend should not put the token in a text in the first place.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "zintra_core/concurrency/async.hpp"

namespace zintra_ridizirad::realtime_session::livekit {

// The kind of a track.
enum class TrackKind { KIND_UNKNOWN, KIND_AUDIO, KIND_VIDEO };

// What a published track carries, as other participants are told.
enum class TrackSource { SOURCE_UNKNOWN, SOURCE_CAMERA, SOURCE_MICROPHONE, SOURCE_SCREENSHARE, SOURCE_SCREENSHARE_AUDIO };

// A frame of signed 16-bit PCM, channels interleaved, in the machine's byte order.
struct AudioFrame {
  std::string data;
  int sample_rate = 0;
  int num_channels = 0;
  int samples_per_channel = 0;
  // Seconds of audio; 0 without a sample rate.
  double duration() const noexcept {
    return sample_rate > 0 ? static_cast<double>(samples_per_channel) / sample_rate : 0.0;
  }
};

// One frame read from a remote audio track.
struct AudioFrameEvent {
  AudioFrame frame;
};

struct TrackPublishOptions {
  TrackSource source = TrackSource::SOURCE_UNKNOWN;
};

class Track {
 public:
  virtual ~Track();
  virtual TrackKind kind() const = 0;
  virtual std::string name() const = 0;
};

class RemoteTrackPublication {
 public:
  virtual ~RemoteTrackPublication();
  virtual std::string sid() const = 0;
};

class RemoteParticipant {
 public:
  virtual ~RemoteParticipant();
  virtual std::string identity() const = 0;
};

// A source that local audio is pushed into; a local track made from it carries what is captured.
class AudioSource {
 public:
  virtual ~AudioSource();
  // The backend's source at that rate and channel count.
  static std::shared_ptr<AudioSource> create(int sample_rate, int num_channels);
  virtual int sample_rate() const = 0;
  virtual int num_channels() const = 0;
  // Completes once the frame has been taken into the source (the backend may buffer it).
  virtual zintra_core::Task<void> capture_frame(AudioFrame frame) = 0;
};

class LocalAudioTrack : public Track {
 public:
  // The backend's local track named `name` over `source`.
  static std::shared_ptr<LocalAudioTrack> create_audio_track(const std::string& name,
                                                             std::shared_ptr<AudioSource> source);
};

// The frames of one remote audio track, in order.
class AudioStream {
 public:
  virtual ~AudioStream();
  // The backend's stream over `track`, at the track's own rate and channel count.
  static std::shared_ptr<AudioStream> create(std::shared_ptr<Track> track);
  // The next frame; nullopt once the track has ended.
  virtual zintra_core::Task<std::optional<AudioFrameEvent>> next() = 0;
};

struct TextStreamInfo {
  std::string topic;
  // The stream's attributes; nullopt when the sender set none.
  std::optional<std::map<std::string, std::string>> attributes;
};

// One incoming text stream: its header, then its chunks in order.
class TextStreamReader {
 public:
  virtual ~TextStreamReader();
  virtual const TextStreamInfo& info() const = 0;
  // The next chunk; nullopt once the stream has closed.
  virtual zintra_core::Task<std::optional<std::string>> next() = 0;
};

class LocalParticipant {
 public:
  virtual ~LocalParticipant();
  virtual std::string identity() const = 0;
  // Completes once the track is published in the room.
  virtual zintra_core::Task<void> publish_track(std::shared_ptr<Track> track, TrackPublishOptions options) = 0;
};

// Called with (track, publication, participant) for each remote track the room subscribes to.
using TrackSubscribedCallback = std::function<void(std::shared_ptr<Track>, std::shared_ptr<RemoteTrackPublication>,
                                                   std::shared_ptr<RemoteParticipant>)>;
// Called with (reader, sender's identity) for each incoming text stream of a topic.
using TextStreamHandler = std::function<void(std::shared_ptr<TextStreamReader>, std::string)>;

class Room {
 public:
  virtual ~Room();
  // A new room of the backend, not yet connected.
  static std::shared_ptr<Room> create();
  // Joins the room at `url` with the access token `token`; raises when the server refuses or
  // cannot be reached.
  virtual zintra_core::Task<void> connect(std::string url, std::string token) = 0;
  // Leaves the room.
  virtual zintra_core::Task<void> disconnect() = 0;
  virtual std::shared_ptr<LocalParticipant> local_participant() = 0;
  // Adds `callback` for the room event `event` ("track_subscribed"). A backend raises ValueError
  // for an event whose callbacks have another shape.
  virtual void on(const std::string& event, TrackSubscribedCallback callback) = 0;
  // Makes `handler` the handler of text streams on `topic`; ValueError when the topic has one.
  virtual void register_text_stream_handler(const std::string& topic, TextStreamHandler handler) = 0;
};

// The factory of every object above.
class RtcBackend {
 public:
  virtual ~RtcBackend();
  virtual std::shared_ptr<Room> create_room() = 0;
  virtual std::shared_ptr<AudioSource> create_audio_source(int sample_rate, int num_channels) = 0;
  virtual std::shared_ptr<LocalAudioTrack> create_audio_track(const std::string& name,
                                                              std::shared_ptr<AudioSource> source) = 0;
  virtual std::shared_ptr<AudioStream> create_audio_stream(std::shared_ptr<Track> track) = 0;
};

// The ImportError text while no backend is registered.
inline constexpr const char* MISSING_RTC_BACKEND_MESSAGE =
    "The optional package 'livekit' (extra 'livekit') is not available: no LiveKit RTC backend is registered. "
    "Register one with zintra_ridizirad::realtime_session::livekit::set_rtc_backend() and retry.";

// Makes `backend` the process's backend (replacing any earlier one) and marks the optional package
// "livekit" present; nullptr removes it and marks the package missing again. Objects made earlier
// keep the backend that made them; a session takes the backend of the moment for each conversation.
void set_rtc_backend(std::shared_ptr<RtcBackend> backend);

// The registered backend; ImportError (MISSING_RTC_BACKEND_MESSAGE) when there is none.
std::shared_ptr<RtcBackend> rtc_backend();

}  // namespace zintra_ridizirad::realtime_session::livekit
