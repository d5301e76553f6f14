// The end of a conversation, for every session kind against its loopback fake (the LiveKit session
// over its in-process backend): a server that answers with a burst of audio and transcript and ends
// the connection at once still has every event reach the output streamers, a real-time speaker and
// the file output streamer, before `start` returns or raises; an abnormal end raises after them;
// a streamer that never returns is cut after the session's bound, with a warning.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../livekit/livekit_test_kit.hpp"
#include "../pipecat/pipecat_realtime_test_util.hpp"
#include "support/fake_server.hpp"
#include "support/google_live_fake.hpp"
#include "support/openai_realtime_fake.hpp"
#include "support/realtime_burst.hpp"
#include "support/scoped_env.hpp"
#include "support/xai_realtime_fake.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/realtime_session/google_realtime_session.hpp"
#include "zintra_ridizirad/realtime_session/livekit_realtime_session.hpp"
#include "zintra_ridizirad/realtime_session/openai_realtime_session.hpp"
#include "zintra_ridizirad/realtime_session/output_streamer/file_output_streamer.hpp"
#include "zintra_ridizirad/realtime_session/pipecat_realtime_session.hpp"
#include "zintra_ridizirad/realtime_session/xai_realtime_session.hpp"
#include "zintra_ridizirad/utils/realtime_endpoint.hpp"

namespace zintra_ridizirad::realtime_session {
namespace {

using namespace test_kit;
using zintra_test_support::FakeServer;
using zintra_test_support::ScopedEnv;
using zintra_test_support::ServerSocket;
namespace burst = zintra_test_support::realtime_burst;
namespace lk = livekit;

constexpr const char* kSuccess = "Conversation ended successfully.";

// How the far side ends the conversation after its burst.
enum class End { normal_close, abnormal_close, reset, termination };

const char* end_name(End end) {
  switch (end) {
    case End::normal_close: return "a close with 1000";
    case End::abnormal_close: return "a close with 1011";
    case End::reset: return "a dropped TCP connection";
    case End::termination: return "TERMINATION from an input streamer";
  }
  return "?";
}

// Plays audio as a speaker does: each chunk takes its playing time (24 kHz, 16-bit mono) before
// the next event is taken. Keeps what it played and the output text it was given.
class RealTimeSpeaker : public BaseOutputStreamer {
 public:
  // `slowdown`: how many times its playing time a chunk takes.
  explicit RealTimeSpeaker(double slowdown = 1.0) : slowdown_(slowdown) {}
  Task<void> handle(RealtimeEvent event) override {
    validate_initialization();
    ++handled;
    if (event.data_type == RealtimeDataType::AUDIO && event.data_is_bytes()) {
      const std::string pcm = std::get<Bytes>(event.data).data;
      auto playing = zc::sleep(slowdown_ * static_cast<double>(pcm.size()) / 48000.0);
      co_await std::move(playing);
      audio += pcm;
    } else if (event.type == RealtimeEventType::OUTPUT && event.data_type == RealtimeDataType::TEXT) {
      transcript += event.payload();
    }
  }
  Task<void> close() override {
    ++closes;
    auto closing = BaseOutputStreamer::close();
    co_await std::move(closing);
  }
  std::string audio;
  std::string transcript;
  int handled = 0;
  int closes = 0;

 private:
  double slowdown_;
};

// Never returns from `handle` of an audio event (until cancelled): a device that hangs.
class HangingSpeaker : public BaseOutputStreamer {
 public:
  Task<void> handle(RealtimeEvent event) override {
    validate_initialization();
    ++handled;
    if (event.data_type != RealtimeDataType::AUDIO) co_return;
    auto hanging = zc::sleep(3600.0);
    co_await std::move(hanging);
  }
  int handled = 0;
};

// An input streamer that runs `cue` (it may put events on the input queue), then waits until the
// conversation stops it.
class CueInputStreamer : public BaseInputStreamer {
 public:
  explicit CueInputStreamer(std::function<Task<void>(std::shared_ptr<RealtimeEventQueue>)> cue) : cue_(std::move(cue)) {}
  Task<void> stream_input() override {
    validate_initialization();
    auto cueing = cue_(input_queue());
    co_await std::move(cueing);
    for (;;) {
      auto sleeping = zc::sleep(3600.0);
      co_await std::move(sleeping);
    }
  }

 private:
  std::function<Task<void>(std::shared_ptr<RealtimeEventQueue>)> cue_;
};

// Puts the user's text on the input queue: the OpenAI and Gemini Live fakes' cue.
std::shared_ptr<CueInputStreamer> says(std::string text) {
  return std::make_shared<CueInputStreamer>([text](std::shared_ptr<RealtimeEventQueue> queue) -> Task<void> {
    queue->put_nowait(RealtimeEvent::input_text(text));
    co_return;
  });
}

std::shared_ptr<CueInputStreamer> silent() {
  return std::make_shared<CueInputStreamer>([](std::shared_ptr<RealtimeEventQueue>) -> Task<void> { co_return; });
}

int close_code(End end) { return end == End::normal_close ? 1000 : 1011; }

// One session kind, its far side set up to end as `end` says after the burst.
struct Rig {
  virtual ~Rig() = default;
  virtual std::exception_ptr run(const OutputStreamers& outputs, double drain_timeout) = 0;
  // The output text of the burst as this kind's far side sends it.
  virtual std::string transcript() const { return burst::whole_transcript(); }

  template <class Session>
  static std::exception_ptr start(Session& session, InputStreamers inputs, const OutputStreamers& outputs,
                                  double drain_timeout) {
    session.output_drain_timeout = drain_timeout;
    return run_to_end(session.start(std::move(inputs), outputs));
  }
};

struct OpenAIRig : Rig {
  FakeServer server;
  ScopedEnv base_url{"OPENAI_BASE_URL", nullptr};
  End end;
  explicit OpenAIRig(End end) : end(end) {
    zintra_test_support::openai_realtime_fake::add_routes(server);
    ::setenv("OPENAI_BASE_URL", server.url("/v1").c_str(), 1);
  }
  std::exception_ptr run(const OutputStreamers& outputs, double drain_timeout) override {
    OpenAIRealtimeSession session({.model_name = zintra_test_support::openai_realtime_fake::kModel, .api_key = "sk-test"});
    return start(session, inputs_of(says("burst " + std::to_string(close_code(end)))), outputs, drain_timeout);
  }
};

struct GoogleRig : Rig {
  FakeServer server;
  ScopedEnv base_url;
  End end;
  explicit GoogleRig(End end) : base_url("GOOGLE_GEMINI_BASE_URL", server.base_url()), end(end) {
    zintra_test_support::google_live_fake::add_routes(server);
  }
  std::exception_ptr run(const OutputStreamers& outputs, double drain_timeout) override {
    GoogleRealtimeSession session(
        {.model_name = zintra_test_support::google_live_fake::kLiveModel, .api_key = "fake-google-key"});
    return start(session, inputs_of(says("burst " + std::to_string(close_code(end)))), outputs, drain_timeout);
  }
};

struct XaiRig : Rig {
  FakeServer server;
  std::optional<utils::RealtimeEndpointOverrideForTests> to_fake;
  explicit XaiRig(End end) {
    namespace fake = zintra_test_support::xai_realtime_fake;
    fake::Conversation conversation;
    for (const auto& piece : burst::kTranscript) conversation.events.push_back(fake::transcript_delta(piece));
    for (int i = 0; i < burst::kChunks; ++i) conversation.events.push_back(fake::audio_delta(burst::chunk(i)));
    conversation.events.push_back(fake::response_done());
    conversation.end = end == End::reset ? fake::End::reset : fake::End::close;
    conversation.close_code = close_code(end);
    fake::add_routes(server, {conversation});
    to_fake.emplace(std::string(XAI_REALTIME_BASE_URL), fake::endpoint(server));
  }
  std::exception_ptr run(const OutputStreamers& outputs, double drain_timeout) override {
    XAIRealtimeSession session({.model_name = "grok-voice", .api_key = "xai-test"});
    return start(session, inputs_of(silent()), outputs, drain_timeout);
  }
};

struct PipecatRig : Rig {
  FakeServer server;
  explicit PipecatRig(End end) {
    server.on("GET", "/ws", {zintra_test_support::Reply::websocket_handler([end](ServerSocket& ws) -> boost::asio::awaitable<void> {
      for (int i = 0; i < burst::kChunks; ++i) {
        std::string frame = encode_audio_frame(burst::chunk(i), 24000, 1);
        co_await ws.send_binary(std::move(frame));
      }
      std::string text = pipecat_test::golden("text with every field set");
      co_await ws.send_binary(std::move(text));
      std::string reason;
      co_await ws.close(close_code(end), std::move(reason));
    })});
  }
  std::string transcript() const override { return "Hallo, Gr\xc3\xbc\xc3\x9f" "e"; }
  std::exception_ptr run(const OutputStreamers& outputs, double drain_timeout) override {
    PipecatRealtimeSession session("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws");
    return start(session, inputs_of(silent()), outputs, drain_timeout);
  }
};

// The agent's audio track and transcription stream arrive in the room; once the first event has
// reached the streamers (every frame of the in-process stream is queued by then), the user quits.
struct LiveKitRig : Rig {
  std::shared_ptr<zintra_test_support::FakeRtcBackend> backend = std::make_shared<zintra_test_support::FakeRtcBackend>();
  zintra_test_support::RtcBackendForTests registered{backend};
  std::function<int()> handled;
  explicit LiveKitRig(End) {
    std::vector<lk::AudioFrameEvent> frames;
    for (int i = 0; i < burst::kChunks; ++i)
      frames.push_back(lk::AudioFrameEvent{.frame = {.data = burst::chunk(i),
                                                     .sample_rate = 24000,
                                                     .num_channels = 1,
                                                     .samples_per_channel = static_cast<int>(burst::kChunkBytes / 2)}});
    backend->track_frames["agent-audio"] = std::move(frames);
  }
  std::exception_ptr run(const OutputStreamers& outputs, double drain_timeout) override {
    LiveKitRealtimeSession session(livekit_test::session_options());
    auto first = std::dynamic_pointer_cast<RealTimeSpeaker>(outputs.front());
    auto hanging = std::dynamic_pointer_cast<HangingSpeaker>(outputs.front());
    auto backend_here = backend;
    auto cue = std::make_shared<CueInputStreamer>(
        [backend_here, first, hanging](std::shared_ptr<RealtimeEventQueue> queue) -> Task<void> {
          backend_here->fire_track_subscribed(std::make_shared<zintra_test_support::FakeRemoteTrack>(lk::TrackKind::KIND_AUDIO, "agent-audio"),
                                              std::make_shared<zintra_test_support::FakeRemoteTrackPublication>(),
                                              std::make_shared<zintra_test_support::FakeRemoteParticipant>("agent"));
          const lk::TextStreamInfo info{.topic = "lk.transcription", .attributes = std::nullopt};
          backend_here->fire_text_stream(
              "lk.transcription", std::make_shared<zintra_test_support::FakeTextStreamReader>(info, burst::kTranscript),
              "agent");
          while ((first ? first->handled : hanging->handled) == 0) {
            auto waiting = zc::sleep(0.001);
            co_await std::move(waiting);
          }
          auto settling = yield_rounds(20);
          co_await std::move(settling);
          queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
        });
    return start(session, inputs_of(cue), outputs, drain_timeout);
  }
};

struct Kind {
  const char* name;
  std::function<std::unique_ptr<Rig>(End)> make;
  std::vector<End> ends;
};

template <class R>
std::unique_ptr<Rig> make_rig(End end) {
  return std::make_unique<R>(end);
}

std::vector<Kind> kinds() {
  return {
      {"OpenAI", make_rig<OpenAIRig>, {End::normal_close, End::abnormal_close}},
      {"xAI", make_rig<XaiRig>, {End::normal_close, End::abnormal_close, End::reset}},
      {"Gemini Live", make_rig<GoogleRig>, {End::normal_close, End::abnormal_close}},
      {"Pipecat", make_rig<PipecatRig>, {End::normal_close, End::abnormal_close}},
      {"LiveKit", make_rig<LiveKitRig>, {End::termination}},
  };
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A folder of its own for the file output streamer, removed afterwards.
struct TempDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("zintra-drain-" + std::to_string(::getpid()) + "-" + std::to_string(++counter()));
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

TEST(RealtimeOutputDrain, EveryEventReceivedBeforeTheEndReachesEveryStreamerInOrder) {
  for (const Kind& kind : kinds()) {
    for (const End end : kind.ends) {
      SCOPED_TRACE(std::string(kind.name) + ", " + end_name(end));
      auto rig = kind.make(end);
      TempDir dir;
      zintra_core::logging::LogCapture logs;
      auto speaker = std::make_shared<RealTimeSpeaker>();
      auto files = std::make_shared<output_streamer::FileOutputStreamer>(std::nullopt, dir.path);
      const OutputStreamers outputs = outputs_of(speaker, files);
      const std::exception_ptr error = rig->run(outputs, RealtimeOrchestratorBase::DEFAULT_OUTPUT_DRAIN_TIMEOUT);

      // Every chunk, in order, and the whole transcript, to the slow speaker and to the files.
      EXPECT_EQ(speaker->audio.size(), burst::all_chunks().size());
      EXPECT_TRUE(speaker->audio == burst::all_chunks());
      EXPECT_EQ(speaker->transcript, rig->transcript());
      EXPECT_EQ(speaker->closes, 1);
      const std::string wav = read_file(files->audio_path());
      ASSERT_GE(wav.size(), 44u);
      EXPECT_EQ(wav.size() - 44, burst::all_chunks().size());
      EXPECT_TRUE(wav.substr(44) == burst::all_chunks());
      EXPECT_NE(read_file(files->text_path()).find(rig->transcript()), std::string::npos);
      EXPECT_FALSE(logs.contains("were dropped"));

      if (end == End::normal_close || end == End::termination) {
        EXPECT_FALSE(error) << outcome_of(error);
        EXPECT_TRUE(logs.contains(kSuccess));
      } else {
        // Raised as the task group raises it, after the delivery.
        ASSERT_TRUE(error);
        const auto classes = group_error_classes(error);
        ASSERT_EQ(classes.size(), 1u);
        EXPECT_EQ(classes[0].rfind("not an ErrorGroup", 0), std::string::npos) << classes[0];
        EXPECT_FALSE(logs.contains(kSuccess));
      }
    }
  }
}

// A speaker that never returns from an audio event holds the session only for the drain's bound
// on that event; the events behind it are dropped and counted in the warning, and no success is
// claimed. The bound is the session's setting.
TEST(RealtimeOutputDrain, AStreamerThatNeverReturnsIsCutAfterTheBoundAndTheDropsAreCounted) {
  for (const Kind& kind : kinds()) {
    const End end = kind.ends.front();
    SCOPED_TRACE(kind.name);
    auto rig = kind.make(end);
    zintra_core::logging::LogCapture logs;
    auto hanging = std::make_shared<HangingSpeaker>();
    const OutputStreamers outputs = outputs_of(hanging);
    const auto started = std::chrono::steady_clock::now();
    const std::exception_ptr error = rig->run(outputs, 0.2);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_FALSE(error) << outcome_of(error);
    // Far below the hang guard and the speaker's own hour: the bound ended it.
    EXPECT_LT(elapsed, 15.0);
    bool counted = false;
    for (const auto& line : logs.texts(zintra_core::logging::Level::warning)) {
      if (line.find("were dropped") == std::string::npos) continue;
      counted = true;
      EXPECT_NE(line.find("more than 0.2 s"), std::string::npos) << line;
      // The first audio event hangs: at least the other chunks behind it are dropped (the first
      // one too when the output loop held it as the conversation ended).
      const auto count_end = line.find(" output event(s)");
      ASSERT_NE(count_end, std::string::npos) << line;
      const auto count_start = line.rfind(' ', count_end - 1) + 1;
      const int dropped = std::stoi(line.substr(count_start, count_end - count_start));
      EXPECT_GE(dropped, burst::kChunks - 1) << line;
      EXPECT_LE(dropped, hanging->handled + burst::kChunks + static_cast<int>(burst::kTranscript.size()) + 2) << line;
    }
    EXPECT_TRUE(counted);
    EXPECT_FALSE(logs.contains(kSuccess));
  }
}

// The attempt's time limit ends the conversation as the server's close does: what had arrived
// still plays to its end before TimeoutError leaves. The host cancelling `start` stops at once:
// the chunk then playing is cut and nothing after it is handed on.
TEST(RealtimeOutputDrain, TheTimeLimitStillDeliversWhileTheHostsCancellationStopsAtOnce) {
  namespace fake = zintra_test_support::xai_realtime_fake;
  for (const bool host_cancels : {false, true}) {
    SCOPED_TRACE(host_cancels ? "the host cancels" : "the time limit");
    FakeServer server;
    fake::Conversation conversation;
    for (int i = 0; i < burst::kChunks; ++i) conversation.events.push_back(fake::audio_delta(burst::chunk(i)));
    conversation.end = fake::End::stay_open;
    fake::add_routes(server, {conversation});
    utils::RealtimeEndpointOverrideForTests to_fake(std::string(XAI_REALTIME_BASE_URL), fake::endpoint(server));
    zintra_core::logging::LogCapture logs;
    // 0.4 s per chunk: the limit comes while most of the burst still waits, and outlasts the
    // connection and the handshake on a loaded machine.
    auto speaker = std::make_shared<RealTimeSpeaker>(8.0);
    zintra_core::RetryConfig retry;
    retry.timeout = 2.0;
    XAIRealtimeSession session({.model_name = "grok-voice",
                                .api_key = "xai-test",
                                .retry_config = host_cancels ? std::nullopt : std::optional(retry)});
    const InputStreamers inputs = inputs_of(silent());
    const OutputStreamers outputs = outputs_of(speaker);
    std::exception_ptr error;
    if (host_cancels) {
      error = cancel_when_ready(session.start(inputs, outputs),
                                [speaker] { return speaker->audio.size() >= burst::kChunkBytes; });
      EXPECT_TRUE(zintra_core::exceptions::is_cancellation(error)) << outcome_of(error);
      EXPECT_LT(speaker->audio.size(), burst::all_chunks().size());
    } else {
      error = run_to_end(session.start(inputs, outputs));
      EXPECT_EQ(outcome_of(error), "TimeoutError");
      EXPECT_TRUE(speaker->audio == burst::all_chunks());
    }
    EXPECT_EQ(speaker->closes, 1);
    EXPECT_FALSE(logs.contains(kSuccess));
    EXPECT_FALSE(logs.contains("were dropped"));
  }
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session
