#pragma once
// A LiveKit RTC backend without a server, for the LiveKit realtime session: it records every call
// the session makes (rooms made, connect and disconnect, tracks published, frames captured, room
// callbacks and text-stream handlers added), raises scripted faults, and fires the room's
// callbacks when the test asks, on the loop that calls `fire_*` (as a real backend must post them
// to the session's loop). It keeps the backend's promises of livekit/rtc.hpp: a connect that is
// cancelled while it waits leaves nothing joined.
//
//   auto backend = std::make_shared<FakeRtcBackend>();
//   RtcBackendForTests registered(backend);   // set_rtc_backend for the test's lifetime
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/realtime_session/livekit/rtc.hpp"

namespace zintra_test_support {

namespace lk = zintra_ridizirad::realtime_session::livekit;

inline const char* track_source_name(lk::TrackSource source) {
  switch (source) {
    case lk::TrackSource::SOURCE_CAMERA: return "SOURCE_CAMERA";
    case lk::TrackSource::SOURCE_MICROPHONE: return "SOURCE_MICROPHONE";
    case lk::TrackSource::SOURCE_SCREENSHARE: return "SOURCE_SCREENSHARE";
    case lk::TrackSource::SOURCE_SCREENSHARE_AUDIO: return "SOURCE_SCREENSHARE_AUDIO";
    case lk::TrackSource::SOURCE_UNKNOWN: break;
  }
  return "SOURCE_UNKNOWN";
}

class FakeRtcBackend : public lk::RtcBackend, public std::enable_shared_from_this<FakeRtcBackend> {
 public:
  // ---- What the test scripts -----------------------------------------------------------------
  // Raised by the next connect (after it has been recorded). `echo_token_in_refusal` makes the
  // refusal an external error whose message and attributes hold the token, as a careless media
  // stack would write it.
  std::exception_ptr connect_error;
  bool connect_error_once = false;  // cleared once raised
  bool echo_token_in_refusal = false;
  // When set, connect waits for `release_connect()` (or its cancellation) before it succeeds.
  bool hold_connect = false;
  std::exception_ptr publish_error;
  std::exception_ptr capture_error;
  std::exception_ptr disconnect_error;
  // Called as disconnect is recorded, before it returns: the test looks at the state of the
  // conversation at that moment.
  std::function<void()> on_disconnect;
  // Called as each frame is captured.
  std::function<void(const lk::AudioFrame&)> on_capture;
  std::string local_identity = "local-identity";
  // The frames that the stream over a remote track yields, by the track's name (none when absent).
  std::map<std::string, std::vector<lk::AudioFrameEvent>> track_frames;

  // ---- What the test reads -------------------------------------------------------------------
  // Every call in order: "create_room", "create_audio_source 16000 1", "connect <url>",
  // "create_audio_track input_audio", "publish input_audio SOURCE_MICROPHONE", "on track_subscribed",
  // "register_text_stream_handler lk.transcription", "capture 1600 16000 1", "disconnect".
  std::vector<std::string> calls;
  std::vector<std::string> tokens;  // one per connect
  std::vector<lk::AudioFrame> frames;

  int count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }
  void release_connect() { connect_released_.set(); }

  // Fires every "track_subscribed" callback of the last room.
  void fire_track_subscribed(std::shared_ptr<lk::Track> track, std::shared_ptr<lk::RemoteTrackPublication> publication,
                             std::shared_ptr<lk::RemoteParticipant> participant) {
    for (const auto& callback : room_callbacks_["track_subscribed"]) callback(track, publication, participant);
  }
  // Calls the last room's handler of `topic`; false when there is none.
  bool fire_text_stream(const std::string& topic, std::shared_ptr<lk::TextStreamReader> reader, std::string identity) {
    auto it = text_handlers_.find(topic);
    if (it == text_handlers_.end()) return false;
    it->second(std::move(reader), std::move(identity));
    return true;
  }
  bool has_text_handler(const std::string& topic) const { return text_handlers_.contains(topic); }

  // ---- The backend ----------------------------------------------------------------------------
  std::shared_ptr<lk::Room> create_room() override;
  std::shared_ptr<lk::AudioSource> create_audio_source(int sample_rate, int num_channels) override;
  std::shared_ptr<lk::LocalAudioTrack> create_audio_track(const std::string& name,
                                                          std::shared_ptr<lk::AudioSource> source) override;
  std::shared_ptr<lk::AudioStream> create_audio_stream(std::shared_ptr<lk::Track> track) override;

 private:
  friend class FakeRoom;
  friend class FakeAudioSource;
  friend class FakeLocalParticipant;
  zintra_core::concurrency::AsyncEvent connect_released_;
  std::map<std::string, std::vector<lk::TrackSubscribedCallback>> room_callbacks_;
  std::map<std::string, lk::TextStreamHandler> text_handlers_;
};

class FakeLocalAudioTrack : public lk::LocalAudioTrack {
 public:
  explicit FakeLocalAudioTrack(std::string name) : name_(std::move(name)) {}
  lk::TrackKind kind() const override { return lk::TrackKind::KIND_AUDIO; }
  std::string name() const override { return name_; }

 private:
  std::string name_;
};

// A remote track as the room would announce it.
class FakeRemoteTrack : public lk::Track {
 public:
  FakeRemoteTrack(lk::TrackKind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  lk::TrackKind kind() const override { return kind_; }
  std::string name() const override { return name_; }

 private:
  lk::TrackKind kind_;
  std::string name_;
};

class FakeRemoteTrackPublication : public lk::RemoteTrackPublication {
 public:
  std::string sid() const override { return "TR_fake"; }
};

class FakeRemoteParticipant : public lk::RemoteParticipant {
 public:
  explicit FakeRemoteParticipant(std::string identity) : identity_(std::move(identity)) {}
  std::string identity() const override { return identity_; }

 private:
  std::string identity_;
};

// A text stream whose chunks are all there.
class FakeTextStreamReader : public lk::TextStreamReader {
 public:
  FakeTextStreamReader(lk::TextStreamInfo info, std::vector<std::string> chunks)
      : info_(std::move(info)), chunks_(std::move(chunks)) {}
  const lk::TextStreamInfo& info() const override { return info_; }
  zintra_core::Task<std::optional<std::string>> next() override {
    if (next_ >= chunks_.size()) co_return std::nullopt;
    co_return chunks_[next_++];
  }

 private:
  lk::TextStreamInfo info_;
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

// The frames of a remote track, all there.
class FakeAudioStream : public lk::AudioStream {
 public:
  explicit FakeAudioStream(std::vector<lk::AudioFrameEvent> events = {}) : events_(std::move(events)) {}
  zintra_core::Task<std::optional<lk::AudioFrameEvent>> next() override {
    if (next_ >= events_.size()) co_return std::nullopt;
    co_return events_[next_++];
  }

 private:
  std::vector<lk::AudioFrameEvent> events_;
  std::size_t next_ = 0;
};

class FakeAudioSource : public lk::AudioSource {
 public:
  FakeAudioSource(std::shared_ptr<FakeRtcBackend> backend, int sample_rate, int num_channels)
      : backend_(std::move(backend)), sample_rate_(sample_rate), num_channels_(num_channels) {}
  int sample_rate() const override { return sample_rate_; }
  int num_channels() const override { return num_channels_; }
  zintra_core::Task<void> capture_frame(lk::AudioFrame frame) override {
    backend_->calls.push_back("capture " + std::to_string(frame.samples_per_channel) + " " +
                              std::to_string(frame.sample_rate) + " " + std::to_string(frame.num_channels));
    if (backend_->capture_error) std::rethrow_exception(backend_->capture_error);
    backend_->frames.push_back(frame);
    if (backend_->on_capture) backend_->on_capture(backend_->frames.back());
    co_return;
  }

 private:
  std::shared_ptr<FakeRtcBackend> backend_;
  int sample_rate_;
  int num_channels_;
};

class FakeLocalParticipant : public lk::LocalParticipant {
 public:
  explicit FakeLocalParticipant(std::shared_ptr<FakeRtcBackend> backend) : backend_(std::move(backend)) {}
  std::string identity() const override { return backend_->local_identity; }
  zintra_core::Task<void> publish_track(std::shared_ptr<lk::Track> track, lk::TrackPublishOptions options) override {
    backend_->calls.push_back("publish " + track->name() + " " + track_source_name(options.source));
    if (backend_->publish_error) std::rethrow_exception(backend_->publish_error);
    co_return;
  }

 private:
  std::shared_ptr<FakeRtcBackend> backend_;
};

class FakeRoom : public lk::Room {
 public:
  explicit FakeRoom(std::shared_ptr<FakeRtcBackend> backend)
      : backend_(std::move(backend)), participant_(std::make_shared<FakeLocalParticipant>(backend_)) {}

  zintra_core::Task<void> connect(std::string url, std::string token) override {
    backend_->calls.push_back("connect " + url);
    backend_->tokens.push_back(token);
    if (backend_->echo_token_in_refusal)
      throw zintra_core::ExternalError("livekit.rtc.ConnectError", "refused the access token " + token,
                                       zintra_core::Json{{"token", token}}, {"Exception"});
    if (auto error = backend_->connect_error) {
      if (backend_->connect_error_once) backend_->connect_error = nullptr;
      std::rethrow_exception(error);
    }
    if (backend_->hold_connect) {
      auto waiting = backend_->connect_released_.wait();
      co_await std::move(waiting);
    }
    // A new room starts without callbacks.
    backend_->room_callbacks_.clear();
    backend_->text_handlers_.clear();
    connected_ = true;
  }
  zintra_core::Task<void> disconnect() override {
    backend_->calls.push_back("disconnect");
    if (backend_->on_disconnect) backend_->on_disconnect();
    connected_ = false;
    if (backend_->disconnect_error) std::rethrow_exception(backend_->disconnect_error);
    co_return;
  }
  std::shared_ptr<lk::LocalParticipant> local_participant() override { return participant_; }
  void on(const std::string& event, lk::TrackSubscribedCallback callback) override {
    backend_->calls.push_back("on " + event);
    if (event != "track_subscribed") throw zintra_core::ValueError("the fake room knows only track_subscribed");
    backend_->room_callbacks_[event].push_back(std::move(callback));
  }
  void register_text_stream_handler(const std::string& topic, lk::TextStreamHandler handler) override {
    backend_->calls.push_back("register_text_stream_handler " + topic);
    if (backend_->text_handlers_.contains(topic))
      throw zintra_core::ValueError("A text stream handler for topic '" + topic + "' is already set.");
    backend_->text_handlers_[topic] = std::move(handler);
  }
  bool connected() const { return connected_; }

 private:
  std::shared_ptr<FakeRtcBackend> backend_;
  std::shared_ptr<FakeLocalParticipant> participant_;
  bool connected_ = false;
};

inline std::shared_ptr<lk::Room> FakeRtcBackend::create_room() {
  calls.push_back("create_room");
  return std::make_shared<FakeRoom>(shared_from_this());
}

inline std::shared_ptr<lk::AudioSource> FakeRtcBackend::create_audio_source(int sample_rate, int num_channels) {
  calls.push_back("create_audio_source " + std::to_string(sample_rate) + " " + std::to_string(num_channels));
  return std::make_shared<FakeAudioSource>(shared_from_this(), sample_rate, num_channels);
}

inline std::shared_ptr<lk::LocalAudioTrack> FakeRtcBackend::create_audio_track(const std::string& name,
                                                                               std::shared_ptr<lk::AudioSource>) {
  calls.push_back("create_audio_track " + name);
  return std::make_shared<FakeLocalAudioTrack>(name);
}

inline std::shared_ptr<lk::AudioStream> FakeRtcBackend::create_audio_stream(std::shared_ptr<lk::Track> track) {
  calls.push_back("create_audio_stream " + track->name());
  auto frames = track_frames.find(track->name());
  return std::make_shared<FakeAudioStream>(frames == track_frames.end() ? std::vector<lk::AudioFrameEvent>{}
                                                                         : frames->second);
}

// Registers `backend` for the holder's lifetime, then removes it again.
class RtcBackendForTests {
 public:
  explicit RtcBackendForTests(std::shared_ptr<lk::RtcBackend> backend) { lk::set_rtc_backend(std::move(backend)); }
  ~RtcBackendForTests() { lk::set_rtc_backend(nullptr); }
  RtcBackendForTests(const RtcBackendForTests&) = delete;
  RtcBackendForTests& operator=(const RtcBackendForTests&) = delete;
};

}  // namespace zintra_test_support
