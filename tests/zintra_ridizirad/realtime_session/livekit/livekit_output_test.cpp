// What the LiveKit orchestrator makes of the room: the agent's audio through the noise gate
// (decided as NumPy decides, goldens in tests/data/livekit) and one-shot resampling to 24 kHz, and
// transcription streams as input or output text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>

#include "livekit_test_kit.hpp"
#include "support/test_data.hpp"

namespace zintra_ridizirad::realtime_session::livekit_test {
namespace {

using zintra_test_support::FakeRemoteParticipant;
using zintra_test_support::FakeRemoteTrack;
using zintra_test_support::FakeRemoteTrackPublication;
using zintra_test_support::FakeTextStreamReader;
using Orchestrator = LiveKitRealtimeOrchestrator;

// Writes each sample as two bytes, low byte first: -2 becomes 0xFFFE and is stored as FE FF.
// Samples must lie in -32768..32767; the cast to int16_t would wrap anything beyond.
std::string pcm_of(const std::vector<int>& samples) {
  std::string out(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto bits = static_cast<uint16_t>(static_cast<int16_t>(samples[i]));
    out[2 * i] = static_cast<char>(bits & 0xff);
    out[2 * i + 1] = static_cast<char>(bits >> 8);
  }
  return out;
}

// The inverse of pcm_of. The bytes go through uint8_t first because a signed char such as FE would
// otherwise extend its sign over the high byte. An odd last byte is ignored by the division.
std::vector<int> samples_of(const std::string& pcm) {
  std::vector<int> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(pcm[2 * i]) |
                                                        (static_cast<uint8_t>(pcm[2 * i + 1]) << 8)));
  return out;
}

// The samples per channel are given separately from the data, so a test can build a frame whose
// stated duration does not match its bytes, such as real audio with a duration of 0.
livekit::AudioFrameEvent frame_event(std::string pcm, int sample_rate, int samples_per_channel) {
  return livekit::AudioFrameEvent{.frame = {.data = std::move(pcm), .sample_rate = sample_rate, .num_channels = 1,
                                            .samples_per_channel = samples_per_channel}};
}

// The consistent form for one channel: 480 samples at 48000 Hz state a duration of 10 ms.
livekit::AudioFrameEvent frame_event(const std::vector<int>& samples, int sample_rate) {
  return frame_event(pcm_of(samples), sample_rate, static_cast<int>(samples.size()));
}

// The phase is computed in double from left to right, so i / rate is never an integer division.
// Sample 0 is 0, and an amplitude below 32767 keeps the values within 16 bits.
std::vector<int> sine(int rate, double hz, int n, double amplitude) {
  std::vector<int> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    out[static_cast<std::size_t>(i)] =
        static_cast<int>(std::lround(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate)));
  return out;
}

// Counts the sign changes between neighbours, with 0 taken as positive: {5, 0, -3, 2} gives 2.
// Each full period of a tone gives two, so the count measures pitch without depending on the
// sample rate. Empty and single-sample input give 0.
int zero_crossings(const std::vector<int>& samples) {
  int n = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) n += (samples[i - 1] < 0) != (samples[i] < 0);
  return n;
}

// ---- The noise gate ------------------------------------------------------------------------

TEST(LiveKitNoiseGate, DecidesAndMeasuresAsNumPy) {
  std::ifstream in(zintra_test_support::test_data_path("livekit/noise_gate.json"));
  ASSERT_TRUE(in) << "missing tests/data/livekit/noise_gate.json";
  const auto cases = zintra_core::Json::parse(in);
  // A golden file that was cut short would otherwise pass by running only a few cases.
  ASSERT_GE(cases.size(), 19u);
  for (const auto& c : cases) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    const std::vector<int> samples = c["samples"];
    const double duration = c["duration"];
    // Duration is samples per channel over the rate: 0 per channel gives a duration of 0.
    const int per_channel = duration > 0 ? static_cast<int>(std::lround(duration * 48000)) : 0;
    const auto event = frame_event(pcm_of(samples), 48000, per_channel);
    EXPECT_EQ(Orchestrator::is_noise_audio(event), c["noise"].get<bool>()) << c["reason"];
    // Goldens without measured levels check the decision alone.
    if (c.contains("rms_bits")) {
      const auto levels = Orchestrator::noise_levels(event.frame.data);
      uint32_t bits = 0;
      // The rms is compared by its 32-bit pattern, so even a difference in the last place fails. A
      // tolerance could hide a summation that differs from NumPy's and tips a frame lying right at
      // a threshold.
      std::memcpy(&bits, &levels.rms, sizeof bits);
      EXPECT_EQ(bits, c["rms_bits"].get<uint32_t>()) << "rms " << levels.rms << " against " << c["rms"];
      EXPECT_EQ(levels.spike_ratio(), c["spike_ratio"].get<double>());
    }
  }
}

TEST(LiveKitNoiseGate, EmptyAndTimelessFramesAreNoiseBeforeAnyArithmetic) {
  // An odd byte count would fail the arithmetic: these frames never reach it.
  EXPECT_TRUE(Orchestrator::is_noise_audio(frame_event("", 48000, 480)));
  EXPECT_TRUE(Orchestrator::is_noise_audio(frame_event("\x01\x02\x03", 48000, 0)));
  EXPECT_TRUE(Orchestrator::is_noise_audio(frame_event("\x01\x02\x03", 0, 480)));
  // The counterpart: one sample at 48000 Hz is a duration above zero, so the same three bytes now
  // reach the arithmetic and are refused as half a sample too many.
  EXPECT_THROW(Orchestrator::is_noise_audio(frame_event("\x01\x02\x03", 48000, 1)), zintra_core::ValueError);
}

// ---- Resampling ----------------------------------------------------------------------------

TEST(LiveKitResampling, OneFrameAtATime) {
  struct Case {
    const char* name;
    int in_rate;
    int n;
  };
  // Each input lasts 200 ms: 9600 / 48000, 3200 / 16000 and 8820 / 44100 are all 0.2 s. The rates
  // cover halving, raising by 3:2 and a ratio that is not a simple one.
  for (const Case c : {Case{"48 kHz", 48000, 9600}, Case{"16 kHz", 16000, 3200}, Case{"44.1 kHz", 44100, 8820}}) {
    SCOPED_TRACE(c.name);
    // The amplitude of 12000 stays well below full scale, so clipping cannot disturb the count of
    // crossings.
    const auto in = sine(c.in_rate, 440.0, c.n, 12000.0);
    const auto out = samples_of(Orchestrator::resample_audio(pcm_of(in), c.in_rate, 24000));
    // 200 ms in, 200 ms out.
    EXPECT_NEAR(static_cast<double>(out.size()), 4800.0, 1.0);
    // The tone keeps its pitch: 176 zero crossings in 200 ms of 440 Hz.
    const int crossings = zero_crossings(out);
    EXPECT_NEAR(crossings, zero_crossings(in), 0.02 * zero_crossings(in));
    // 440 Hz over 0.2 s is 88 periods with two crossings each. The 2 % allow about 3.5 crossings
    // for the edges, where the filter has no neighbouring samples.
    EXPECT_NEAR(crossings, 176, 0.02 * 176);
  }
  // One 10 ms frame at 48 kHz gives half as many samples.
  EXPECT_EQ(Orchestrator::resample_audio(pcm_of(sine(48000, 440.0, 480, 8000.0)), 48000, 24000).size(), 480u);
}

TEST(LiveKitResampling, ValuesBeyondFullScaleAreClipped) {
  // A full-scale square wave overshoots when filtered (Gibbs): the overshoot is clipped.
  std::vector<int> square(4800);
  // The sign flips every 80 samples, starting at -32768: a period of 160 samples, or 300 Hz at 48
  // kHz, repeated 30 times over the 4800 samples.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 80) % 2 ? 32767 : -32768;
  const auto out = samples_of(Orchestrator::resample_audio(pcm_of(square), 48000, 24000));
  ASSERT_FALSE(out.empty());
  const auto [low, high] = std::minmax_element(out.begin(), out.end());
  // Both ends of the range must be hit exactly. An overshoot of 33000 that was cast without
  // clipping would wrap to -32536 and turn a peak into a trough.
  EXPECT_EQ(*low, -32768);
  EXPECT_EQ(*high, 32767);
  // More than ten samples at each limit show flattened peaks, not a single value that happened to
  // land there.
  EXPECT_GT(std::count(out.begin(), out.end(), 32767), 10);
  EXPECT_GT(std::count(out.begin(), out.end(), -32768), 10);
}

// ---- The room's side, through the orchestrator's registered handlers ----------------------------

class LiveKitOutputTest : public LiveKitTest {
 protected:
  // Sets the room up in a scope of the test's, runs `fire` (the room's callbacks), then leaves the
  // scope, which waits for the reader tasks; returns what they put on the output queue.
  std::vector<RealtimeEvent> run_room(const std::function<void()>& fire) {
    auto room = livekit::Room::create();
    auto input_queue = std::make_shared<RealtimeEventQueue>();
    auto output_queue = std::make_shared<RealtimeEventQueue>();
    auto state = std::make_shared<RealtimeState>();
    // Both stay empty because only setup_room is run, not start: the events then come from the
    // room's callbacks alone, with no streamer taking part.
    const InputStreamers inputs;
    const OutputStreamers outputs;
    // Declared outside the scope, since it needs the group that exists only inside, yet has to
    // outlive the reader tasks the scope waits for on its way out.
    std::optional<LiveKitRealtimeOrchestrator> orchestrator;
    zc::syncify([&]() -> Task<void> {
      const zc::Executor ex = co_await boost::asio::this_coro::executor;
      auto running = zc::task_group_scope(ex, [&](zc::TaskGroupScope& group) -> Task<void> {
        orchestrator.emplace(room, group, input_queue, output_queue, inputs, outputs, state,
                             zintra_core::LoggerManager().get_logger("zintra_ridizirad.test.livekit"));
        auto setting_up = orchestrator->setup_room();
        co_await std::move(setting_up);
        // The order matters: the handlers exist only after setup_room, and they must still be open
        // while the callbacks fire. Closing comes last, and readers already started go on to
        // finish their streams.
        fire();
        orchestrator->close_room_callbacks();
      });
      auto guarded = run_with_deadline(std::move(running));
      co_await std::move(guarded);
    }());
    // Read only after the scope has ended, when no reader can add anything more, so draining until
    // the queue is empty gets the complete result.
    std::vector<RealtimeEvent> events;
    while (auto event = output_queue->get_nowait()) events.push_back(std::move(*event));
    return events;
  }

  // The track's name is also the key under which the fake backend finds its frames, so
  // track_frames has to be filled before the callback is fired.
  void subscribe(livekit::TrackKind kind, const std::string& name) {
    backend->fire_track_subscribed(std::make_shared<FakeRemoteTrack>(kind, name),
                                   std::make_shared<FakeRemoteTrackPublication>(),
                                   std::make_shared<FakeRemoteParticipant>("agent"));
  }
};

TEST_F(LiveKitOutputTest, AgentAudioIsGatedAndBroughtTo24kHz) {
  const auto at_24k = sine(24000, 300.0, 240, 9000.0);
  const auto at_48k = sine(48000, 300.0, 480, 9000.0);
  std::vector<int> spiky = sine(48000, 300.0, 480, 9000.0);
  // Sets samples 0, 90, 180, 270 and 360 to full scale: 5 of 480 stand far above a tone that peaks
  // at 9000, which the gate takes for noise.
  for (int i = 0; i < 5; ++i) spiky[static_cast<std::size_t>(i) * 90] = 32767;
  // In order: silence (dropped), 24 kHz audio (passed as it is), spikes (dropped), 48 kHz audio
  // (resampled), and the same good audio with 0 samples per channel (dropped for its duration
  // alone).
  backend->track_frames["agent-audio"] = {frame_event(std::vector<int>(480, 0), 48000), frame_event(at_24k, 24000),
                                          frame_event(spiky, 48000), frame_event(at_48k, 48000),
                                          frame_event(pcm_of(at_48k), 48000, 0)};
  backend->track_frames["agent-video"] = {frame_event(at_24k, 24000)};
  backend->track_frames["second-audio"] = {frame_event(at_24k, 24000)};

  const auto events = run_room([&] {
    subscribe(livekit::TrackKind::KIND_VIDEO, "agent-video");
    subscribe(livekit::TrackKind::KIND_AUDIO, "agent-audio");
    subscribe(livekit::TrackKind::KIND_AUDIO, "second-audio");
  });

  // No stream for the video track; one reader per audio track.
  EXPECT_EQ(backend->count("create_audio_stream agent-video"), 0);
  EXPECT_EQ(backend->count("create_audio_stream agent-audio"), 1);
  EXPECT_EQ(backend->count("create_audio_stream second-audio"), 1);
  // The silent, the spiky and the timeless frames are dropped.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) {
    EXPECT_EQ(event.type, RealtimeEventType::OUTPUT);
    EXPECT_EQ(event.data_type, RealtimeDataType::AUDIO);
    ASSERT_TRUE(event.data_is_bytes());
    EXPECT_TRUE(event.metadata.empty());
  }
  // The readers interleave; each reader's own events keep their order (the agent's 24 kHz frame
  // before its resampled 48 kHz one).
  const std::string passed = pcm_of(at_24k);
  const std::string resampled = Orchestrator::resample_audio(pcm_of(at_48k), 48000, 24000);
  // The size is in bytes: 480 samples at 48 kHz become 240 at 24 kHz, two bytes each.
  EXPECT_EQ(resampled.size(), 480u);
  std::vector<std::string> data;
  for (const auto& event : events) data.push_back(std::get<Bytes>(event.data).data);
  // Both audio tracks carry the same 24 kHz frame, and it must come through byte for byte, without
  // a pass through the resampler.
  EXPECT_EQ(std::count(data.begin(), data.end(), passed), 2);
  const auto at = std::find(data.begin(), data.end(), resampled);
  ASSERT_NE(at, data.end());
  // Asks for at least one, not exactly one, because the second reader's equal frame may fall on
  // either side of the resampled one.
  EXPECT_GE(std::count(data.begin(), at, passed), 1);
}

TEST_F(LiveKitOutputTest, TranscriptionStreamsBecomeInputOrOutputText) {
  using Attributes = std::optional<std::map<std::string, std::string>>;
  const auto output = [](const char* text) { return RealtimeEvent::output_text(text); };
  const auto input = [](const char* text) { return RealtimeEvent::input_text(text); };
  const RealtimeEvent complete = RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE);
  // Taken from the fixture's backend before the loop replaces it, so the cases rely on each new
  // fake backend having the same local identity.
  const std::string local = backend->local_identity;
  const std::vector<std::string> two = {"Hel", "lo there"};
  // Only the exact value "true" marks a segment as final; such a stream yields no text and no
  // completion, whoever sent it.
  const Attributes final_segment = std::map<std::string, std::string>{{"lk.transcription_final", "true"}};
  struct Case {
    const char* name;
    Attributes attributes;
    std::string sender;
    std::vector<std::string> chunks;
    std::vector<RealtimeEvent> want;
  };
  const std::vector<Case> cases = {
      {"final segment of the agent: nothing", final_segment, "agent", two, {}},
      {"final segment of the local participant: nothing", final_segment, local, two, {}},
      {"the agent, no attributes", std::nullopt, "agent", two, {output("Hel"), output("lo there"), complete}},
      {"the local participant: input text, no completion", std::nullopt, local, two, {input("Hel"), input("lo there")}},
      {"the agent, an empty stream: the completion alone", std::nullopt, "agent", {}, {complete}},
      {"empty attributes", std::map<std::string, std::string>{}, "agent", {"a"}, {output("a"), complete}},
      {"\"True\" is not final", std::map<std::string, std::string>{{"lk.transcription_final", "True"}}, "agent",
       {"a"}, {output("a"), complete}},
      {"\"false\" is not final", std::map<std::string, std::string>{{"lk.transcription_final", "false"}}, local,
       {"a"}, {input("a")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh backend per case, so the handler that receives the stream is the one registered by
    // this case's own orchestrator.
    backend = std::make_shared<FakeRtcBackend>();
    RtcBackendForTests registered_here(backend);
    const auto events = run_room([&] {
      const livekit::TextStreamInfo info{.topic = "lk.transcription", .attributes = c.attributes};
      // Inside the lambda an ASSERT returns from the lambda only: run_room still closes the
      // callbacks and leaves the scope, and the comparison below runs as well.
      ASSERT_TRUE(backend->fire_text_stream("lk.transcription", std::make_shared<FakeTextStreamReader>(info, c.chunks),
                                            c.sender));
    });
    EXPECT_EQ(events, c.want);
  }
}

TEST_F(LiveKitOutputTest, CallbacksWhileTheScopeShutsDownAreDroppedWithoutRaising) {
  backend->track_frames["agent-audio"] = {frame_event(sine(24000, 300.0, 240, 9000.0), 24000)};
  auto room = livekit::Room::create();
  auto output_queue = std::make_shared<RealtimeEventQueue>();
  const InputStreamers inputs;
  const OutputStreamers outputs;
  std::optional<LiveKitRealtimeOrchestrator> orchestrator;
  bool fired_without_error = false;
  std::exception_ptr error;
  zc::syncify([&]() -> Task<void> {
    const zc::Executor ex = co_await boost::asio::this_coro::executor;
    auto running = zc::task_group_scope(ex, [&](zc::TaskGroupScope& group) -> Task<void> {
      orchestrator.emplace(room, group, std::make_shared<RealtimeEventQueue>(), output_queue, inputs, outputs,
                           std::make_shared<RealtimeState>(),
                           zintra_core::LoggerManager().get_logger("zintra_ridizirad.test.livekit"));
      auto setting_up = orchestrator->setup_room();
      co_await std::move(setting_up);
      // The failing task makes the scope cancel its body, which is waiting below. The lambda has
      // no captures, so nothing dangles when the temporary is gone before the task runs.
      group.create_task([]() -> Task<void> {
        throw RidiziradRuntimeError("a task failed");
        // Never reached, but it makes the lambda a coroutine. Without it the throw would happen at
        // the call, in the body itself, before there was a task to fail.
        co_return;
      }());
      try {
        // Gives the task time to fail. If no cancellation arrived within the 50 rounds, the
        // handler below would not run and fired_without_error would stay false.
        auto waiting = yield_rounds(50);
        co_await std::move(waiting);
      } catch (...) {
        // The scope is shutting down; the room's callbacks are still open.
        subscribe(livekit::TrackKind::KIND_AUDIO, "agent-audio");
        const livekit::TextStreamInfo info{.topic = "lk.transcription", .attributes = std::nullopt};
        backend->fire_text_stream("lk.transcription",
                                  std::make_shared<FakeTextStreamReader>(info, std::vector<std::string>{"hi"}), "agent");
        // Reached only when both callbacks have returned normally.
        fired_without_error = true;
        // The cancellation has to go on to the scope; swallowing it would make the body look as if
        // it had finished normally.
        throw;
      }
    });
    try {
      auto guarded = run_with_deadline(std::move(running));
      co_await std::move(guarded);
    } catch (...) {
      error = std::current_exception();
    }
  }());
  EXPECT_TRUE(fired_without_error);
  ASSERT_TRUE(error);
  // The scope reports the failed task as a group. An error raised by a callback would have left
  // the flag above unset.
  EXPECT_THROW(std::rethrow_exception(error), zintra_core::ErrorGroup);
  // Neither the audio frame nor the text "hi" was delivered, so the late callbacks were dropped
  // and not merely delayed.
  EXPECT_TRUE(output_queue->empty());
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session::livekit_test
