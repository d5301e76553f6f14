// The Pipecat orchestrator over an in-process socket: what it sends, what agent frames become, the
// audio conversion and the interruption rule.
#include <gtest/gtest.h>

#include <fstream>

#include "pipecat_realtime_test_util.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_ridizirad::realtime_session::pipecat_test {
namespace {

using zintra_core::logging::Level;

// Exercises the orchestrator's send, receive and output loops and its audio conversion, each on
// its own, through a harness that holds a scripted socket, two event queues and the session state.
// Most tests fill a queue or the socket first, run one loop inside a task-group scope, and only
// then compare the sent messages, the drained queues and the captured log lines. The capture has
// to exist before the loop runs, and draining a queue empties it, so each table row of the loop
// tests builds its own harness. The interruption test instead keeps the output loop running as a
// task while it queues events.
RealtimeEvent termination() { return RealtimeEvent::activity(RealtimeActivityType::TERMINATION); }

TEST(PipecatRealtimeOrchestrator, SendLoopTable) {
  // No byte here is zero, so building the string from a plain literal keeps all four; data with
  // zero bytes needs an explicit length.
  const std::string pcm = "\x01\x02\x03\x04";
  // An INTERRUPTION activity logs this same line, which is why the fourth case expects text,
  // image, text.
  const std::string text_warning = "Text input is currently not supported in Pipecat realtime session.";
  const std::string image_warning = "Image input is currently not supported in Pipecat realtime session.";
  struct Case {
    const char* name;
    std::vector<RealtimeEvent> events;  // a TERMINATION is appended
    std::vector<std::string> sent;      // binary messages
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"N bytes of audio: one frame at 16 kHz mono, no id, name or pts (the worked example)",
       {RealtimeEvent::input_audio(Bytes{pcm})},
       {golden("worked example: 4 PCM bytes at 16000 Hz mono")},
       {}},
      {"3,200 bytes go out unchanged in one frame",
       {RealtimeEvent::input_audio(Bytes{pcm_ramp(1600)})},
       {encode_audio_frame(pcm_ramp(1600), 16000, 1)},
       {}},
      {"empty audio sends nothing", {RealtimeEvent::input_audio(Bytes{})}, {}, {}},
      {"text, image and interruption each warn and send nothing",
       {RealtimeEvent::input_text("hi"), RealtimeEvent::input_image(Bytes{"\x89PNG"}),
        RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION)},
       {},
       {text_warning, image_warning, text_warning}},
      {"audio queued behind a TERMINATION is never sent",
       {RealtimeEvent::input_audio(Bytes{pcm}), termination(), RealtimeEvent::input_audio(Bytes{"\x05\x06"})},
       {encode_audio_frame(pcm, 16000, 1)},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipecatHarness h;
    for (const auto& e : c.events) h.input_queue->put_nowait(e);
    // The loop ends on a TERMINATION, so each case gets one. In the last case the loop already
    // stops at the case's own, and the audio behind it stays in the queue.
    h.input_queue->put_nowait(termination());
    zintra_core::logging::LogCapture capture;
    h.run([](PipecatRealtimeOrchestrator& o) { return o.send_model_input(); });
    // A TERMINATION leaves the send loop as a cancellation, not as a normal return.
    EXPECT_TRUE(zintra_core::exceptions::is_cancellation(h.error));
    std::vector<std::string> sent;
    for (const auto& m : h.socket.sent) {
      EXPECT_TRUE(m.binary);
      sent.push_back(m.data);
    }
    // Compares the whole list in order, so an extra frame fails as surely as a missing one.
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(warnings_of(capture), c.warnings);
  }
  // The frame decodes to exactly what was sent.
  const auto decoded = decode_frame(golden("worked example: 4 PCM bytes at 16000 Hz mono"));
  EXPECT_EQ(decoded.audio.bytes, pcm);
  EXPECT_EQ(decoded.audio.sample_rate, 16000u);
  EXPECT_EQ(decoded.audio.num_channels, 1u);
  // An unset pts is distinct from a pts of 0, hence the check on the optional itself.
  EXPECT_FALSE(decoded.audio.pts);
}

TEST(PipecatRealtimeOrchestrator, ReceiveLoopTable) {
  // The warning carries the handled error, as a logged exception does.
  const std::string malformed =
      "Malformed Pipecat frame: Error parsing message with type 'pipecat.Frame'\n"
      "DecodeError: Error parsing message with type 'pipecat.Frame'";
  const std::string unexpected_text = "Ignoring unexpected text frame from Pipecat agent.";
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::vector<std::string> events;
    std::vector<std::string> warnings;
    std::vector<std::string> infos;
  };
  // Strings holding zero bytes carry their length: "output:audio:" is 13 characters and the PCM 4,
  // so 17. The literal is split before the "e" of the greeting because the hex escape would
  // otherwise swallow it. The lone 0xff byte announces a varint that goes on and then ends, so it
  // fails like the golden cut inside a varint.
  const std::vector<Case> cases = {
      {"transcription is input text; text and message are output text",
       {golden("transcription with every field set"), golden("text with every field set"),
        golden("message with data")},
       {"input:text:hello there", "output:text:Hallo, Gr\xc3\xbc\xc3\x9f" "e", R"(output:text:{"type": "bot-ready"})"},
       {},
       {}},
      {"empty texts pass as they are",
       {golden("empty text"), golden("empty transcription"), golden("empty message frame")},
       {"output:text:", "input:text:", "output:text:"},
       {},
       {}},
      {"24 kHz mono audio passes unchanged; default rate and channels too",
       {golden("audio with every field set"), encode_audio_frame(std::string("\x01\x00\x02\x00", 4), 0, 0)},
       {std::string("output:audio:\x10\x00\xf0\xff", 17), std::string("output:audio:\x01\x00\x02\x00", 17)},
       {},
       {}},
      {"a text message and a bad binary each warn; the next frame still works",
       {"T:hello", golden("cut inside a varint"), golden("empty text"), "T:{}", "\xff", golden("message with data")},
       {"output:text:", R"(output:text:{"type": "bot-ready"})"},
       {unexpected_text, malformed, unexpected_text, malformed},
       {}},
      {"a frame without a known case logs the info line",
       {golden("empty message"), golden("only a case number above 5")},
       {},
       {},
       {"Ignoring unsupported Pipecat frame type: None", "Ignoring unsupported Pipecat frame type: None"}},
      {"interruption sets the flag, then queues the activity", {golden("empty interruption")}, {"activity:interruption"},
       {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipecatHarness h;
    zintra_core::logging::LogCapture capture;
    h.receive(c.messages);
    // A normal close by the agent is not an error; the receive loop just returns.
    EXPECT_FALSE(h.error);
    EXPECT_EQ(drain_summaries(*h.output_queue), c.events);
    // The agent's close ends the conversation: exactly one TERMINATION.
    EXPECT_EQ(drain_summaries(*h.input_queue), std::vector<std::string>{"activity:termination"});
    EXPECT_EQ(warnings_of(capture), c.warnings);
    EXPECT_EQ(lines_of(capture, Level::info), c.infos);
    // No output loop runs here to clear the flag, so it still shows what the receive loop set. The
    // emptiness test comes first because some rows expect no events and have no element 0.
    EXPECT_EQ(zc::syncify(h.state->get_interruption()), !c.events.empty() && c.events[0] == "activity:interruption");
  }
}

TEST(PipecatRealtimeOrchestrator, ABrokenConnectionStillQueuesOneTermination) {
  PipecatHarness h;
  h.socket.push_binary(golden("empty text"));
  // The error is scripted behind a good frame, so the test also shows that what arrived before the
  // break is still queued.
  h.socket.push_error(std::make_exception_ptr(zintra_core::RuntimeError("connection lost")));
  h.run([](PipecatRealtimeOrchestrator& o) { return o.receive_model_output(); });
  // Unlike a normal close, the broken connection leaves the loop as an error, yet the input queue
  // still gets its TERMINATION.
  ASSERT_TRUE(h.error);
  EXPECT_EQ(drain_summaries(*h.output_queue), std::vector<std::string>{"output:text:"});
  EXPECT_EQ(drain_summaries(*h.input_queue), std::vector<std::string>{"activity:termination"});
}

// Reads the second number of Linux's statm, the resident pages, and counts 4096 bytes for each:
// 1,000 pages give 4,096,000. If the file cannot be read, both counts stay 0 and so does the
// result.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

TEST(PipecatRealtimeOrchestrator, AudioConversionTable) {
  struct Case {
    const char* name;
    std::string audio;
    std::uint32_t rate;
    std::uint32_t channels;
    std::optional<double> ratio;  // output bytes / input bytes (none: no output)
    std::vector<std::string> warnings;
  };
  const std::string mono = pcm_ramp(1600);  // 3,200 bytes
  // The ratio is 24000 / rate / channels, as the output is 24 kHz mono: 48 kHz stereo gives 24000
  // / 48000 / 2 = 0.25. The rates 7999, 8000, 192000 and 192001 pin both ends of the accepted
  // range, which includes its bounds.
  const std::vector<Case> cases = {
      {"24 kHz stereo: mixed down to half the bytes", pcm_ramp(2400), 24000, 2, 0.5, {}},
      {"16 kHz mono: about 1.5 times the samples", mono, 16000, 1, 1.5, {}},
      {"48 kHz mono: about half the samples", mono, 48000, 1, 0.5, {}},
      {"48 kHz stereo: resampled, then mixed down", pcm_ramp(3200), 48000, 2, 0.25, {}},
      {"three channels: dropped with one warning", pcm_ramp(1800), 24000, 3, std::nullopt,
       {"Ignoring Pipecat audio frame with unsupported channel count: 3"}},
      {"an odd byte count is trimmed to whole samples", mono + "\x01", 16000, 1, 1.5,
       {"Trimming incomplete sample frame from Pipecat audio: 1 bytes"}},
      {"a stereo frame cut inside a frame loses the partial frame", pcm_ramp(2401), 16000, 2, 0.75,
       {"Trimming incomplete sample frame from Pipecat audio: 2 bytes"}},
      {"7,999 Hz is refused", mono, 7999, 1, std::nullopt,
       {"Ignoring Pipecat audio frame with unsupported sample rate: 7999"}},
      {"192,001 Hz is refused", mono, 192001, 1, std::nullopt,
       {"Ignoring Pipecat audio frame with unsupported sample rate: 192001"}},
      {"the bounds themselves are converted", mono, 8000, 1, 3.0, {}},
      {"192 kHz", pcm_ramp(9600), 192000, 1, 0.125, {}},
  };
  PipecatHarness h;
  // The harness builds its orchestrator only in run(), so an empty body is enough to get one. All
  // rows then share it, and differing formats follow one another through the same object.
  h.run([](PipecatRealtimeOrchestrator&) -> Task<void> { co_return; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zintra_core::logging::LogCapture capture;
    const auto out = h.orchestrator->convert_output_audio(c.audio, c.rate, c.channels);
    EXPECT_EQ(out.has_value(), c.ratio.has_value());
    if (out && c.ratio) {
      // Takes off the partial sample frame before applying the ratio. The cut stereo case has 4802
      // bytes in frames of 4, so 2 are trimmed and 4800 * 0.75 = 3600 are expected.
      const double expected = (c.audio.size() - c.audio.size() % (2 * c.channels)) * *c.ratio;
      EXPECT_EQ(out->size() % 2, 0u);
      // The resampler's exact sample count may differ a little from the ratio, so 1 percent plus 4
      // bytes is allowed: 52 bytes either way for an expected 4800.
      EXPECT_NEAR(static_cast<double>(out->size()), expected, expected * 0.01 + 4);
    }
    EXPECT_EQ(warnings_of(capture), c.warnings);
  }
  // The filter kept between frames leaves no state behind: every frame converts as a whole clip,
  // also after a frame of another format.
  const std::string clip = audio::resample_pcm16(mono, 16000, 24000, 1);
  EXPECT_EQ(h.orchestrator->convert_output_audio(mono, 16000, 1), clip);
  EXPECT_EQ(h.orchestrator->convert_output_audio(mono, 16000, 1), clip);
  EXPECT_EQ(h.orchestrator->convert_output_audio(mono, 48000, 1), audio::resample_pcm16(mono, 48000, 24000, 1));
  EXPECT_EQ(h.orchestrator->convert_output_audio(mono, 16000, 1), clip);
  // The output format passes as the same bytes, moved rather than copied.
  std::string big = pcm_ramp(48000);
  // Taken before the move. The string holds 96,000 bytes, far beyond any inline buffer, so a move
  // hands over the heap block and the address stays the same, while a copy would show a new one.
  const char* storage = big.data();
  const auto same = h.orchestrator->convert_output_audio(std::move(big), 24000, 1);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->data(), storage);
}

TEST(PipecatRealtimeOrchestrator, AOneHertzFrameIsDroppedWithoutGrowingMemory) {
  PipecatHarness h;
  zintra_core::logging::LogCapture capture;
  const std::size_t before = resident_bytes();
  // Converted, these 1,600 samples at 1 Hz would become 1,600 * 24,000 = 38.4 million samples,
  // about 77 MB. The rate has to be refused before any output is allocated.
  h.receive({encode_audio_frame(pcm_ramp(1600), 1, 1)});
  const std::size_t after = resident_bytes();
  EXPECT_FALSE(h.error);
  EXPECT_TRUE(drain_summaries(*h.output_queue).empty());
  EXPECT_EQ(warnings_of(capture),
            std::vector<std::string>{"Ignoring Pipecat audio frame with unsupported sample rate: 1"});
  // The sizes are unsigned, so a shrinking process is counted as 0 growth instead of wrapping
  // round. The limit is 10 MiB, well below what the conversion would need.
  EXPECT_LT(after > before ? after - before : 0, std::size_t(10) << 20);
}

TEST(PipecatRealtimeOrchestrator, InterruptionDropsOnlyWhatWasQueuedBeforeIt) {
  PipecatHarness h;
  auto second = std::make_shared<RecordingOutputStreamer>();
  // Has to be replaced before run(), which hands the list to the orchestrator as it builds it.
  h.outputs = outputs_of(h.output, second);
  h.run([&h, second](PipecatRealtimeOrchestrator& o) -> Task<void> {
    // No session starts the streamers here, so both are initialised by hand before the output loop
    // uses them.
    auto first_init = h.output->initialize(h.state);
    co_await std::move(first_init);
    auto second_init = second->initialize(h.state);
    co_await std::move(second_init);
    h.output_queue->put_nowait(RealtimeEvent::output_audio(Bytes{"before"}));
    DecodedFrame interruption;
    interruption.case_name = "interruption";
    // Sets the flag and queues the activity, so together with the next line the queue holds
    // "before", the interruption and "after" while the flag is set, all before the output loop
    // starts.
    auto processing = o.process_model_output(interruption);
    co_await std::move(processing);
    h.output_queue->put_nowait(RealtimeEvent::output_text("after"));
    auto ex = co_await boost::asio::this_coro::executor;
    // Runs as a task of its own because the body must go on queueing events while the loop works,
    // and stops it by cancelling.
    auto loop = start_task(ex, o.stream_output());
    while (second->count("handle:after") == 0) co_await zc::sleep(0.001);
    // An activity taken while the flag is clear still reaches every streamer.
    h.output_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION));
    while (second->count("handle:interruption") < 2) co_await zc::sleep(0.001);
    loop->cancel();
    // Waits until the cancelled loop has really ended, so it no longer uses the queue or the
    // streamers when the body returns.
    auto joining = loop->join();
    co_await std::move(joining);
  });
  EXPECT_FALSE(h.error);
  for (const auto* s : {h.output.get(), second.get()}) {
    std::vector<std::string> handled;
    for (const auto& call : s->calls())
      if (call.what.starts_with("handle:")) handled.push_back(call.what.substr(7));
    // "before" is missing, and each interruption shows once per streamer: the first came with the
    // flag set, the second with it clear.
    EXPECT_EQ(handled, (std::vector<std::string>{"interruption", "after", "interruption"}));
  }
  // The output loop cleared the flag when it dealt with the interruption; had it stayed set, later
  // output would be at risk of being dropped too.
  EXPECT_FALSE(zc::syncify(h.state->get_interruption()));
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session::pipecat_test
