// The OpenAI realtime session and orchestrator: the loops over an in-process socket (no network),
// and whole conversations against the Realtime fake that the official SDK checks
// (support/openai_realtime_fake.hpp).
#include "zintra_ridizirad/realtime_session/openai_realtime_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "../realtime_test_kit.hpp"
#include "support/fake_server.hpp"
#include "support/openai_realtime_fake.hpp"
#include "support/scoped_env.hpp"
#include "zintra_clients/openai/realtime.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_ridizirad/realtime_session/audio.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/event_input_streamer.hpp"

namespace zintra_ridizirad::realtime_session {
namespace {

using namespace zintra_ridizirad::exceptions;
using input_streamer::EventInputStreamer;
using test_kit::quick_retries;
using test_kit::RecordingInputStreamer;
using test_kit::RecordingOutputStreamer;
using test_kit::run_with_deadline;
using test_kit::ScriptedMessageSocket;
using test_kit::start_task;
using zintra_core::Json;
using zintra_core::Task;
using zintra_test_support::FakeServer;
using zintra_test_support::ScopedEnv;
namespace zc = zintra_core::concurrency;
namespace fake = zintra_test_support::openai_realtime_fake;
namespace openai = zintra_clients::openai;

// The tests plant this key in server errors and requests, then search logs and exceptions for it,
// so it must be a text that can't turn up there by chance.
constexpr const char* kKey = "sk-test-CANARY-5b9e2f7a13";
// The tests for a normal end expect this line in the log, and those for overflow, time limit and
// cancellation expect it to be absent.
constexpr const char* kSuccess = "Conversation ended successfully.";
constexpr const char* kUndecodable = "Unable to decode audio payload.";

// An event whose type says audio while its data is text. The factory sets the type and the
// assignment then swaps the data, giving a mismatch the send loop has to skip.
RealtimeEvent audio_with_text_data() {
  RealtimeEvent event = RealtimeEvent::input_audio(Bytes{"x"});
  event.data = std::string("abc");
  return event;
}

// The opposite mismatch: a text event holding the four bytes a, b, a single quote and 0x01. The
// send loop is expected to write them as a quoted bytes literal, with the last byte escaped.
RealtimeEvent text_with_bytes_data() {
  RealtimeEvent event = RealtimeEvent::input_text("");
  event.data = Bytes{"ab'\x01"};
  return event;
}

// Builds the message expected for one user text. In the send tests it is followed by
// `kResponseCreate`, which asks the service to answer; audio appends go out without it.
Json item_create(const std::string& text) {
  Json part = Json::object();
  part["type"] = "input_text";
  part["text"] = text;
  Json item = Json::object();
  item["type"] = "message";
  item["role"] = "user";
  item["content"] = Json::array({part});
  return Json{{"type", "conversation.item.create"}, {"item", item}};
}
const Json kResponseCreate = Json{{"type", "response.create"}};

// One orchestrator over a scripted socket, outside any session.
struct Rig {
  // Not owned: the connection holds the socket, so this pointer is usable only as long as
  // `connection` lives.
  ScriptedMessageSocket* socket = nullptr;
  std::unique_ptr<openai::AsyncRealtimeConnection> connection;
  std::shared_ptr<RealtimeEventQueue> input_queue = std::make_shared<RealtimeEventQueue>();
  std::shared_ptr<RealtimeEventQueue> output_queue = std::make_shared<RealtimeEventQueue>();
  std::shared_ptr<RealtimeState> state = std::make_shared<RealtimeState>();
  InputStreamers inputs;
  OutputStreamers outputs;

  Rig() {
    auto owned = std::make_unique<ScriptedMessageSocket>();
    // The pointer has to be taken before the move below empties `owned`. It is how the tests
    // script incoming messages and read what was sent.
    socket = owned.get();
    // The list names the texts to mask. The error row of `ReceiveLoopTable` relies on it to see
    // asterisks in place of the key.
    connection = std::make_unique<openai::AsyncRealtimeConnection>(std::move(owned), std::vector<std::string>{kKey});
  }
  std::vector<Json> sent() const {
    std::vector<Json> out;
    for (const auto& m : socket->sent) out.push_back(Json::parse(m.data));
    return out;
  }
  // Takes what is queued without waiting and stops at the first empty answer, so it suits a queue
  // whose producers have finished. The events are removed, and a second call would find none of
  // them.
  std::vector<RealtimeEvent> drain(RealtimeEventQueue& queue) const {
    std::vector<RealtimeEvent> out;
    while (auto e = queue.get_nowait()) out.push_back(std::move(*e));
    return out;
  }
  // Runs `body` with an orchestrator made inside a task-group scope.
  Task<void> with_orchestrator(bool resample, std::function<Task<void>(OpenAIRealtimeOrchestrator&)> body) {
    // `body` is a by-value parameter, so the coroutine's frame keeps the callable alive across
    // every suspension. The lambda below may capture by reference because this frame awaits it to
    // its end.
    auto ex = co_await boost::asio::this_coro::executor;
    auto running = zc::task_group_scope(ex, [&](zc::TaskGroupScope& group) -> Task<void> {
      // The orchestrator holds on to the scope's group, so it is created inside the scope and is
      // gone before the scope ends.
      OpenAIRealtimeOrchestrator orchestrator(*connection, group, input_queue, output_queue, inputs, outputs, state,
                                              zintra_core::LoggerManager().get_logger("test.openai_realtime"), resample);
      auto running_body = body(orchestrator);
      co_await std::move(running_body);
    });
    co_await std::move(running);
    // As the session does: the connection's close ends a read still in flight.
    auto closing = connection->close();
    co_await std::move(closing);
  }
  // The send loop over `events`; true when it ended with CancelledError.
  bool run_send_loop(const std::vector<RealtimeEvent>& events, bool resample = false) {
    // Everything is queued before the loop starts, so the order is fixed and no producer task is
    // needed. The events must include a TERMINATION, or the loop would wait for more until the
    // deadline.
    for (const auto& e : events) input_queue->put_nowait(e);
    bool cancelled = false;
    zc::syncify(with_orchestrator(resample, [&](OpenAIRealtimeOrchestrator& o) -> Task<void> {
      try {
        auto sending = o.send_model_input();
        // The deadline turns a loop that never ends into a failing test instead of a hanging one.
        co_await run_with_deadline(std::move(sending), 5.0);
      } catch (const zintra_core::CancelledError&) {
        // A TERMINATION makes the send loop end by throwing `CancelledError`. It is caught here,
        // inside the scope, and reported as a flag so that it doesn't travel on through the task
        // group.
        cancelled = true;
      }
    }));
    return cancelled;
  }
};

TEST(OpenAIRealtimeOrchestratorTest, SendLoopTable) {
  const auto termination = RealtimeEvent::activity(RealtimeActivityType::TERMINATION);
  struct Case {
    std::string name;
    std::vector<RealtimeEvent> events;
    std::vector<Json> sent;
  };
  // Each text produces two messages, the item and the request for a response, even when it is
  // empty. Audio bytes 00 01 02 become "AAEC" in base64. The explicit length 3 is needed because
  // the literal would otherwise end at its leading zero byte. Empty audio, audio holding text, and
  // images send nothing, and the loop must go on past them to the TERMINATION.
  const std::vector<Case> cases = {
      {"text", {RealtimeEvent::input_text("hello"), termination}, {item_create("hello"), kResponseCreate}},
      {"empty text still sent", {RealtimeEvent::input_text(""), termination}, {item_create(""), kResponseCreate}},
      {"bytes in a text event", {text_with_bytes_data(), termination}, {item_create("b\"ab'\\x01\""), kResponseCreate}},
      {"another activity is text", {RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION), termination},
       {item_create("interruption"), kResponseCreate}},
      {"audio", {RealtimeEvent::input_audio(Bytes{std::string("\x00\x01\x02", 3)}), termination},
       {Json{{"type", "input_audio_buffer.append"}, {"audio", "AAEC"}}}},
      {"nothing for empty audio, text audio and images",
       {RealtimeEvent::input_audio(Bytes{""}), audio_with_text_data(), RealtimeEvent::input_image(Bytes{"\x89PNG"}),
        termination},
       {}},
      {"audio behind the termination is never sent",
       {termination, RealtimeEvent::input_audio(Bytes{std::string("\x00\x01\x02", 3)})},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig per row, so that no sent message or leftover event reaches the next one.
    Rig rig;
    EXPECT_TRUE(rig.run_send_loop(c.events));
    EXPECT_EQ(rig.sent(), c.sent);
  }
}

TEST(OpenAIRealtimeOrchestratorTest, InputAudioIsResampledTo24kHzAndItsTailFlushedAtTheEnd) {
  // 100 ms of 16 kHz audio in five chunks, then the end: 150 ms of 24 kHz audio in all, each
  // chunk as soon as the resampler gives it out.
  std::vector<float> samples(1600);
  // A 500 Hz tone at 0.3 of full scale, far enough below the limit that clipping plays no part in
  // the comparison.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(2 * M_PI * 500 * i / 16000.0);
  const std::string pcm = audio::float_to_pcm16_clipped(samples);
  std::vector<RealtimeEvent> events;
  // 1600 samples of two bytes are 3200 bytes. Steps of 640 bytes, or 320 samples, cut them into
  // five chunks of 20 ms.
  for (std::size_t at = 0; at < pcm.size(); at += 640) events.push_back(RealtimeEvent::input_audio(Bytes{pcm.substr(at, 640)}));
  events.push_back(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
  Rig rig;
  EXPECT_TRUE(rig.run_send_loop(events, /*resample=*/true));
  std::string sent_audio;
  for (const auto& m : rig.sent()) {
    EXPECT_EQ(m["type"], "input_audio_buffer.append");
    sent_audio += zintra_core::text::base64_decode(m["audio"].get<std::string>());
  }
  // At least two messages show that audio goes out while input is still arriving, not in one piece
  // at the end.
  EXPECT_GE(rig.sent().size(), 2u);
  // Resampling chunk by chunk must give the same bytes as resampling everything at once, so the
  // resampler has to carry its state across chunks and release its tail at the end. Comparing
  // inside `EXPECT_TRUE` keeps thousands of raw bytes out of a failure message.
  EXPECT_TRUE(sent_audio == audio::resample_pcm16(pcm, 16000, 24000));
  // 1600 x 24000 / 16000 = 2400 samples, which are 4800 bytes.
  EXPECT_EQ(sent_audio.size(), 4800u);
}

TEST(OpenAIRealtimeOrchestratorTest, ReceiveLoopTable) {
  // The server's message repeats the key, as a service may when it rejects one, so the logged
  // warning can be checked for masking.
  const std::string error_event =
      Json{{"type", "error"},
           {"event_id", "event_9"},
           {"error", {{"type", "invalid_request_error"}, {"message", std::string("Bad key ") + kKey}}}}
          .dump();
  auto delta = [](const char* type, Json value) { return Json{{"type", type}, {"delta", value}}.dump(); };
  struct Case {
    std::string name;
    std::vector<std::string> messages;
    std::vector<std::string> outputs;  // "<data_type>:<payload>"
    std::vector<std::string> warnings;
  };
  // An empty delta is dropped silently, while an undecodable one is dropped with a warning. The
  // audio row needs the length 9, six characters of "audio:" plus three bytes, because the payload
  // contains a zero. The last row holds an unhandled type, an array instead of an object and a
  // numeric type: the loop must read past all three without a word.
  const std::vector<Case> cases = {
      {"response.done", {R"({"type":"response.done","response":{"output":[]}})"}, {"text:text_complete"}, {}},
      {"empty audio delta", {delta("response.output_audio.delta", "")}, {}, {}},
      {"undecodable audio delta", {delta("response.output_audio.delta", "A@==")}, {}, {kUndecodable}},
      {"audio delta", {delta("response.output_audio.delta", "AAEC")}, {std::string("audio:\x00\x01\x02", 9)}, {}},
      {"transcript deltas", {delta("response.output_audio_transcript.delta", "Hi"),
                             delta("response.output_audio_transcript.delta", "")}, {"text:Hi"}, {}},
      {"an error event: one warning, no event",
       {error_event},
       {},
       {"OpenAI realtime server error (invalid_request_error): Bad key **********"}},
      {"other events ignored", {R"({"type":"session.updated"})", "[1]", R"({"type":7})"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zintra_core::logging::LogCapture logs;
    Rig rig;
    for (const auto& m : c.messages) rig.socket->push_text(m);
    // The end marker follows the scripted messages, so the loop finishes by itself once it has
    // read them all.
    rig.socket->push_end();
    zc::syncify(rig.with_orchestrator(true, [&](OpenAIRealtimeOrchestrator& o) -> Task<void> {
      auto receiving = o.receive_model_output();
      co_await run_with_deadline(std::move(receiving), 5.0);
    }));
    std::vector<std::string> outputs;
    for (const auto& e : rig.drain(*rig.output_queue)) {
      // "text_complete" marks the end of a response and must arrive as an ACTIVITY event; a
      // transcript piece such as "Hi", or audio, must arrive as OUTPUT.
      EXPECT_EQ(e.type, e.data_type == RealtimeDataType::TEXT && e.payload() == "text_complete"
                            ? RealtimeEventType::ACTIVITY
                            : RealtimeEventType::OUTPUT);
      outputs.push_back(to_string(e.data_type) + ":" + e.payload());
    }
    EXPECT_EQ(outputs, c.outputs);
    // The whole list is compared, so an unexpected warning in a row that lists none fails as well.
    EXPECT_EQ(logs.texts(zintra_core::logging::Level::warning), c.warnings);
    // The stream's end: exactly one TERMINATION, on the input queue.
    auto inputs = rig.drain(*rig.input_queue);
    // The TERMINATION goes to the input queue because the send loop reads that one: this is how
    // the end of the stream also ends the sending side. The assertion guards the index below.
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0], RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
  }
}

TEST(OpenAIRealtimeOrchestratorTest, ACancelledOrFailedReceiveStillQueuesTheTermination) {
  // In the cancelled case nothing is scripted, so the read stays pending until the cancel; in the
  // failed case the read meets the scripted error.
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "failed");
    Rig rig;
    if (!cancel) rig.socket->push_error(std::make_exception_ptr(zintra_core::RuntimeError("connection lost")));
    zc::syncify(rig.with_orchestrator(true, [&](OpenAIRealtimeOrchestrator& o) -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // A task of its own, so the test can cancel the receive loop from outside while it waits.
      auto task = start_task(ex, o.receive_model_output());
      // Gives the task its turns to enter the loop and reach the read. A cancel that came before
      // it had started would say nothing about the loop's own clean-up.
      co_await test_kit::yield_rounds();
      if (cancel) task->cancel();
      auto joining = task->join();
      co_await run_with_deadline(std::move(joining), 5.0);
      // The join returns normally in both cases, and the outcome is read from the task afterwards.
      // Both must keep their own result, a cancellation or the connection's error, besides queuing
      // the TERMINATION.
      if (cancel) EXPECT_TRUE(task->cancelled());
      else EXPECT_THROW(std::rethrow_exception(task->error), zintra_core::RuntimeError);
    }));
    auto inputs = rig.drain(*rig.input_queue);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0], RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    EXPECT_TRUE(rig.drain(*rig.output_queue).empty());
  }
}

TEST(OpenAIRealtimeOrchestratorTest, DecodeAudio) {
  auto logger = zintra_core::LoggerManager().get_logger("test.openai_realtime");
  zintra_core::logging::LogCapture logs;
  // A null or empty delta is no decoding failure: it gives no audio and, as checked below, no
  // warning.
  EXPECT_EQ(OpenAIRealtimeOrchestrator::decode_audio(nullptr, logger), "");
  EXPECT_EQ(OpenAIRealtimeOrchestrator::decode_audio("", logger), "");
  EXPECT_EQ(OpenAIRealtimeOrchestrator::decode_audio("AAEC", logger), std::string("\x00\x01\x02", 3));
  EXPECT_TRUE(logs.texts(zintra_core::logging::Level::warning).empty());
  EXPECT_EQ(OpenAIRealtimeOrchestrator::decode_audio("AAE", logger), "");  // wrong padding
  EXPECT_EQ(OpenAIRealtimeOrchestrator::decode_audio(12, logger), "");     // "12" is no whole group
  // One warning for each of the two bad values above. The valid and the empty ones added none.
  EXPECT_EQ(logs.texts(zintra_core::logging::Level::warning), (std::vector<std::string>{kUndecodable, kUndecodable}));
}

// ---- The session --------------------------------------------------------------------------------

TEST(OpenAIRealtimeSessionTest, ConstructionTable) {
  // One row of the construction table: a null `expected` selects the failing branch, anything else
  // is the complete config the session must end up with.
  struct Case {
    std::string name;
    std::optional<std::string> api_key;
    const char* env;
    Json config;
    Json expected;  // null: RidiziradValueError
  };
  const Json nested = Json{{"audio", {{"output", {{"voice", "marin"}}}}}};
  // The caller's config is laid over the default `type`, so a `type` of the caller's replaces it
  // and other entries are added unchanged. An empty key, given or in the variable, counts as none.
  const std::vector<Case> cases = {
      {"no config", kKey, nullptr, nullptr, Json{{"type", "realtime"}}},
      {"empty config", kKey, nullptr, Json::object(), Json{{"type", "realtime"}}},
      {"the caller's type wins", kKey, nullptr, Json{{"type", "transcription"}}, Json{{"type", "transcription"}}},
      {"a nested mapping unchanged", kKey, nullptr, nested,
       Json{{"type", "realtime"}, {"audio", {{"output", {{"voice", "marin"}}}}}}},
      {"empty key, the variable set", "", kKey, nullptr, Json{{"type", "realtime"}}},
      {"empty key, the variable unset", "", nullptr, nullptr, nullptr},
      {"no key, the variable empty", std::nullopt, "", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("OPENAI_API_KEY", c.env);
    zintra_core::logging::LogCapture logs;
    OpenAIRealtimeSession::Options options{.model_name = "gpt-realtime", .api_key = c.api_key, .config = c.config};
    // A null config is a valid input, but a null `expected` can't be a real result, since every
    // built session has at least a `type`. That makes it free to mean failure.
    if (c.expected.is_null()) {
      try {
        OpenAIRealtimeSession session(options);
        ADD_FAILURE() << "no error";
      } catch (const RidiziradValueError& e) {
        EXPECT_STREQ(e.what(),
                     "The API key is missing. Provide `api_key` or set the 'OPENAI_API_KEY' environment variable and "
                     "retry.");
      }
    } else {
      OpenAIRealtimeSession session(options);
      EXPECT_EQ(session.config, c.expected);
      EXPECT_EQ(session.model_name, "gpt-realtime");
    }
    // The notice comes first, also when the key is missing.
    ASSERT_FALSE(logs.texts().empty());
    EXPECT_TRUE(logs.texts().front().starts_with("The 'OpenAIRealtimeSession' class is currently in beta"));
  }
  EXPECT_EQ(openai_realtime_schema::DEFAULT_REALTIME_SESSION_CONFIG, Json({{"type", "realtime"}}));
  // Only a `format` under `audio.input` counts; the second call has one under `audio.output` and
  // must be refused.
  EXPECT_TRUE(OpenAIRealtimeSession::declares_input_format(Json{{"audio", {{"input", {{"format", {{"type", "audio/pcmu"}}}}}}}}));
  EXPECT_FALSE(OpenAIRealtimeSession::declares_input_format(Json{{"audio", {{"output", {{"format", "x"}}}}}}));

  // With the variable unset, the key can only come from the keyword arguments below.
  ScopedEnv env("OPENAI_API_KEY", nullptr);
  auto session = OpenAIRealtimeSession::from_kwargs(
      zintra_core::Kwargs{{"model_name", "m"}, {"api_key", kKey}, {"config", Json{{"voice", "cedar"}}}});
  EXPECT_EQ(session->config, Json({{"type", "realtime"}, {"voice", "cedar"}}));
  // An unknown name is reported as a `TypeError` even though this call also lacks a key, so the
  // names are checked before the credentials. The next call shows the same error for an absent
  // `model_name`.
  EXPECT_THROW(OpenAIRealtimeSession::from_kwargs(zintra_core::Kwargs{{"model_name", "m"}, {"tools", Json::array()}}),
               zintra_core::TypeError);
  EXPECT_THROW(OpenAIRealtimeSession::from_kwargs(zintra_core::Kwargs{{"api_key", kKey}}), zintra_core::TypeError);
}

// A conversation against the fake over ws:// (OPENAI_BASE_URL), with the key from the options.
struct Conversation {
  // Declared first, so the server exists before the constructor body asks for its URL and is
  // destroyed after the variable's guard.
  FakeServer server;
  // The guard starts with the variable unset because the URL is known only once the server is
  // there; the constructor body then sets it. A session built while this struct lives connects to
  // the fake.
  ScopedEnv base_url{"OPENAI_BASE_URL", nullptr};
  Conversation() {
    fake::add_routes(server);
    ::setenv("OPENAI_BASE_URL", server.url("/v1").c_str(), 1);
  }
  std::vector<Json> sent() const {
    std::vector<Json> out;
    for (const auto& m : server.websocket_messages()) out.push_back(Json::parse(m));
    return out;
  }
};

// Estimates a tone's frequency from its rising zero crossings: n crossings span n - 1 periods.
// Three crossings at samples 0, 100 and 200 at 24000 Hz give 2 x 24000 / 200 = 240 Hz. Fewer than
// two crossings contain no full period and give 0.
double zero_crossing_frequency(const std::string& pcm, int rate) {
  auto s = audio::pcm16_to_float(pcm);
  std::vector<double> crossings;
  // The crossing is placed between the two samples by linear interpolation. From -0.1 to 0.3 the
  // fraction is -0.1 / -0.4 = 0.25, so it lies a quarter of a sample after the first one.
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) crossings.push_back(static_cast<double>(i - 1) + s[i - 1] / (s[i - 1] - s[i]));
  if (crossings.size() < 2) return 0;
  return (static_cast<double>(crossings.size()) - 1) * rate / (crossings.back() - crossings.front());
}

TEST(OpenAIRealtimeSessionTest, OneSecondOf16kHzSpeechReachesTheServiceAt24kHz) {
  Conversation c;
  zintra_core::logging::LogCapture logs;
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.4f * std::sin(2 * M_PI * 440 * i / 16000.0);
  const std::string pcm = audio::float_to_pcm16_clipped(samples);
  ASSERT_EQ(pcm.size(), 32000u);
  zc::syncify([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    OpenAIRealtimeSession session({.model_name = fake::kModel, .api_key = kKey});
    auto pushed = std::make_shared<EventInputStreamer>();
    auto output = std::make_shared<RecordingOutputStreamer>();
    // The session runs as its own task because it has to be under way before anything can be
    // pushed: the loop below sleeps in short steps until the session has given the streamer its
    // input queue.
    auto task = start_task(ex, session.start(test_kit::inputs_of(pushed), test_kit::outputs_of(output)));
    while (!pushed->input_queue()) co_await zc::sleep(0.001);
    pushed->push(RealtimeEvent::input_audio(Bytes{pcm}));
    // Queued directly behind the audio, so the send loop must still deliver all of the second, the
    // resampler's tail included, before it ends.
    pushed->push(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    auto joining = task->join();
    co_await run_with_deadline(std::move(joining));
    EXPECT_FALSE(task->error);
  }());
  auto sent = c.sent();
  ASSERT_FALSE(sent.empty());
  // The session's config is the first message on the wire, which is why the audio loop below
  // starts at index 1.
  EXPECT_EQ(sent[0], Json({{"type", "session.update"}, {"session", {{"type", "realtime"}}}}));
  std::string audio;
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i]["type"], "input_audio_buffer.append");
    audio += zintra_core::text::base64_decode(sent[i]["audio"].get<std::string>());
  }
  // 16000 samples become 24000, or 48000 bytes. The margin of 4 bytes allows for two samples of
  // rounding.
  EXPECT_NEAR(static_cast<double>(audio.size()), 48000.0, 4.0);
  // The size alone wouldn't prove the pitch. Samples passed on at 16 kHz but read as 24 kHz would
  // measure 660 Hz, far outside the 2 percent, or 8.8 Hz, allowed here.
  EXPECT_NEAR(zero_crossing_frequency(audio, 24000), 440.0, 440.0 * 0.02);
  EXPECT_TRUE(logs.contains("Starting 'OpenAIRealtimeSession' with model: 'gpt-realtime'."));
  EXPECT_TRUE(logs.contains(kSuccess));
}

TEST(OpenAIRealtimeSessionTest, TheServerClosingEndsTheConversationNormally) {
  Conversation c;
  zintra_core::logging::LogCapture logs;
  auto output = std::make_shared<RecordingOutputStreamer>();
  zc::syncify([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The model name selects the fake's behaviour. With this one the server closes the connection,
    // so the test pushes no TERMINATION of its own.
    OpenAIRealtimeSession session({.model_name = fake::kClosingModel, .api_key = kKey});
    auto pushed = std::make_shared<EventInputStreamer>();
    auto task = start_task(ex, session.start(test_kit::inputs_of(pushed), test_kit::outputs_of(output)));
    while (!pushed->input_queue()) co_await zc::sleep(0.001);
    pushed->push(RealtimeEvent::input_text("hi"));
    auto joining = task->join();
    co_await run_with_deadline(std::move(joining));
    // A close by the server is a normal end: the task carries no error, and the success line is
    // logged.
    EXPECT_FALSE(task->error);
  }());
  std::vector<std::string> handled;
  for (const auto& call : output->calls())
    if (call.what.starts_with("handle:")) handled.push_back(call.what.substr(7));
  // The speaker gets the events in the order the server sent them, text and audio mixed, with the
  // end of the response last. The prefix cut off above, "handle:", is seven characters long.
  EXPECT_EQ(handled, (std::vector<std::string>{"Hello", " there.", fake::kAudioPcm, "text_complete"}));
  EXPECT_EQ(output->count("close"), 1);
  // Checking the last info line, not just its presence, shows that success is claimed only after
  // everything else was logged.
  EXPECT_EQ(logs.texts(zintra_core::logging::Level::info).back(), kSuccess);
  auto sent = c.sent();
  // The session's config, the text item and the request for a response. The count is asserted
  // first because the lines below index into the list.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], item_create("hi"));
  EXPECT_EQ(sent[2], kResponseCreate);
}

// Audio sent faster than a stalled speaker plays it waits in the output buffer up to the session's
// bound; past it the conversation ends with the overflow error, every streamer and the connection
// closed, instead of growing until the time limit.
TEST(OpenAIRealtimeSessionTest, AnAudioFloodBehindAStalledSpeakerEndsAtTheOutputBound) {
  Conversation c;
  zintra_core::logging::LogCapture logs;
  // The counter runs on across tests, so only the difference from this starting value means
  // anything.
  const int ended_before = fake::ended_connections();
  // An hour's delay per event keeps the speaker on its first event for the whole test, so whatever
  // follows has to wait in the output buffer.
  auto output = std::make_shared<RecordingOutputStreamer>(test_kit::StreamerScript{.handle_delay = 3600});
  auto pushed = std::make_shared<EventInputStreamer>();
  constexpr std::size_t kBound = 64 * 1024;
  std::exception_ptr error;
  zc::syncify([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    OpenAIRealtimeSession session({.model_name = fake::kFloodModel, .api_key = kKey});
    // Lowered to 65536 bytes before the start, so the flood reaches the bound quickly.
    session.max_output_buffer_bytes = kBound;
    auto task = start_task(ex, session.start(test_kit::inputs_of(pushed), test_kit::outputs_of(output)));
    while (!pushed->input_queue()) co_await zc::sleep(0.001);
    pushed->push(RealtimeEvent::input_text("hi"));
    auto joining = task->join();
    co_await run_with_deadline(std::move(joining));
    // Kept outside the coroutine, since the task is gone by the time the checks below run.
    error = task->error;
  }());
  ASSERT_TRUE(test_kit::ended_at_output_bound(error, kBound));
  // Far less than the flood reached the speaker, which was still on its first event.
  EXPECT_EQ(output->count("handle:Hello"), 1);
  EXPECT_EQ(output->count("close"), 1);
  EXPECT_FALSE(logs.contains(kSuccess));
  // The server notices the close in its own time, so the test polls for up to 2000 steps of at
  // least a millisecond, about two seconds, and then compares the exact count.
  for (int i = 0; i < 2000 && fake::ended_connections() == ended_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(fake::ended_connections(), ended_before + 1);
}

TEST(OpenAIRealtimeSessionTest, TimeLimitAndHostCancellationCloseEverythingAndClaimNoSuccess) {
  for (bool host_cancels : {false, true}) {
    SCOPED_TRACE(host_cancels ? "host cancels" : "time limit");
    Conversation c;
    zintra_core::logging::LogCapture logs;
    const int ended_before = fake::ended_connections();
    // Two input streamers, so that the check below shows each one closed exactly once and not only
    // the first.
    auto inputs = test_kit::inputs_of(std::make_shared<RecordingInputStreamer>(), std::make_shared<RecordingInputStreamer>());
    auto outputs = test_kit::outputs_of(std::make_shared<RecordingOutputStreamer>());
    zc::syncify([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // The time limit has to outlast the connection and the handshake, or the fake never sees a
      // conversation end: a loaded machine under the sanitizers needs more than a few tenths.
      const auto retry = quick_retries(0, host_cancels ? std::nullopt : std::optional<double>(1.0));
      // The config allows no retry, so one connection is all the fake should see. In the host's
      // case it also sets no time limit, which leaves the cancel as the only thing that can end
      // the conversation.
      OpenAIRealtimeSession session({.model_name = fake::kModel, .api_key = kKey, .retry_config = retry});
      auto task = start_task(ex, session.start(inputs, outputs));
      // The cancel waits until the server has received a message. Before that there might be no
      // open connection whose closing could be observed.
      if (host_cancels) {
        while (c.sent().empty()) co_await zc::sleep(0.005);
        task->cancel();
      }
      auto joining = task->join();
      co_await run_with_deadline(std::move(joining));
      // The two endings must stay distinguishable to the caller: a host's cancel is reported as a
      // cancellation, an expired limit as a `TimeoutError`.
      if (host_cancels) EXPECT_TRUE(task->cancelled());
      else EXPECT_THROW(std::rethrow_exception(task->error), zintra_core::TimeoutError);
    }());
    for (const auto& i : inputs) EXPECT_EQ(std::static_pointer_cast<RecordingInputStreamer>(i)->count("close"), 1);
    EXPECT_EQ(std::static_pointer_cast<RecordingOutputStreamer>(outputs[0])->count("close"), 1);
    EXPECT_FALSE(logs.contains(kSuccess));
    // The socket was closed: the server saw the connection end.
    for (int i = 0; i < 2000 && fake::ended_connections() == ended_before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Exactly one more: the connection was closed, and no second attempt was made after the
    // failure.
    EXPECT_EQ(fake::ended_connections(), ended_before + 1);
  }
}

TEST(OpenAIRealtimeSessionTest, EveryAttemptLogsItsStartLineAndTheKeyStaysOutOfErrors) {
  Conversation c;
  zintra_core::logging::LogCapture logs;
  std::string text;
  zc::syncify([&]() -> Task<void> {
    // A refused handshake is retried when the caller names it.
    zintra_core::RetryConfig retry = quick_retries(1, 5.0);
    // The exception is listed by its class name as text, and `is_instance` below checks the caught
    // error by that same name.
    retry.retry_on_exceptions = std::vector<std::string>{"InvalidStatus"};
    OpenAIRealtimeSession session({.model_name = fake::kRefusedModel, .api_key = kKey, .retry_config = retry});
    try {
      auto starting = session.start(test_kit::inputs_of(std::make_shared<RecordingInputStreamer>()),
                                    test_kit::outputs_of(std::make_shared<RecordingOutputStreamer>()));
      co_await run_with_deadline(std::move(starting));
    } catch (const zintra_core::ExternalError& e) {
      EXPECT_TRUE(e.is_instance("InvalidStatus"));
      // The message and the attributes are joined, so a single search covers both places where the
      // key could appear.
      text = std::string(e.what()) + e.attributes().dump();
    }
  }());
  // Proves that the handler above ran. Had nothing been thrown, `text` would be empty and the
  // search for the key would pass without having looked at anything.
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  int starts = 0;
  for (const auto& line : logs.texts()) {
    // The comparison yields 0 or 1, so the sum counts the exact start lines. The key is searched
    // for in every captured line, not only in these.
    starts += line == "Starting 'OpenAIRealtimeSession' with model: 'gpt-realtime-refused'.";
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
  // The first attempt and the one retry allowed by the config, each with its own start line.
  EXPECT_EQ(starts, 2);
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session
