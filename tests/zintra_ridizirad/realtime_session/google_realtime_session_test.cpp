// The Google realtime session and orchestrator: message handling and session resumption against
// an in-process live session, and whole conversations (reconnection, closes, outside ends) against
// the loopback Gemini Live fake.
#include <gtest/gtest.h>

#include "realtime_test_kit.hpp"
#include "support/fake_server.hpp"
#include "support/google_fake.hpp"
#include "support/google_live_fake.hpp"
#include "support/scoped_env.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/realtime_session/google_realtime_session.hpp"
#include "zintra_ridizirad/realtime_session/input_streamer/event_input_streamer.hpp"

namespace zintra_ridizirad::realtime_session {
namespace {

using namespace test_kit;
using zintra_core::Json;
namespace google = zintra_clients::google;
namespace live_fake = zintra_test_support::google_live_fake;

// ---- An in-process live session ---------------------------------------------------------------

class FakeLiveSession : public google::LiveSession {
 public:
  Task<void> send_realtime_input(google::RealtimeInput input) override {
    sent.push_back(std::move(input));
    co_return;
  }
  Task<void> send_tool_response(std::vector<Json>) override { co_return; }
  std::unique_ptr<zintra_clients::transport::AsyncStream<Json>> receive() override {
    class Stream : public zintra_clients::transport::AsyncStream<Json> {
     public:
      explicit Stream(std::vector<Json> messages) : messages_(std::move(messages)) {}
      Task<std::optional<Json>> next() override {
        if (at_ == messages_.size()) co_return std::nullopt;
        co_return messages_[at_++];
      }

     private:
      std::vector<Json> messages_;
      std::size_t at_ = 0;
    };
    return std::make_unique<Stream>(std::vector<Json>{});
  }
  Task<void> close() override { co_return; }
  std::vector<google::RealtimeInput> sent;
};

// The orchestrator's hooks within reach of the tests.
class ExposedOrchestrator : public GoogleRealtimeOrchestrator {
 public:
  using GoogleRealtimeOrchestrator::GoogleRealtimeOrchestrator;
  using GoogleRealtimeOrchestrator::process_activity_output;
  using GoogleRealtimeOrchestrator::process_audio_output;
  using GoogleRealtimeOrchestrator::process_session_resumption;
  using GoogleRealtimeOrchestrator::process_text_output;
  using GoogleRealtimeOrchestrator::send_model_input;
};

// Runs `body` with an orchestrator over `live`, fresh queues and `state`.
void with_orchestrator(FakeLiveSession& live, std::shared_ptr<RealtimeState> state,
                       const std::function<Task<void>(ExposedOrchestrator&)>& body) {
  const InputStreamers inputs;
  const OutputStreamers outputs;
  const GoogleToolDict tools;
  zc::syncify([&]() -> Task<void> {
    auto running = zc::task_group_scope(co_await boost::asio::this_coro::executor, [&](zc::TaskGroupScope& g) -> Task<void> {
      ExposedOrchestrator orchestrator(live, g, std::make_shared<RealtimeEventQueue>(),
                                       std::make_shared<RealtimeEventQueue>(), inputs, outputs, state, tools,
                                       zintra_core::LoggerManager().get_logger("google-test"));
      auto running_body = body(orchestrator);
      co_await std::move(running_body);
    });
    co_await std::move(running);
  }());
}

// What the output queue holds, as "<type>:<payload>[ role]" texts.
Task<std::vector<std::string>> drain(RealtimeEventQueue& queue) {
  std::vector<std::string> out;
  while (!queue.empty()) {
    auto getting = queue.get();
    RealtimeEvent event = co_await std::move(getting);
    std::string text = std::string(to_string(event.type)) + ":" + event.payload();
    if (event.metadata.contains("role")) text += " " + event.metadata["role"].get<std::string>();
    out.push_back(text);
  }
  co_return out;
}

Json audio_part(const std::string& bytes) {
  return {{"inlineData", {{"mimeType", "audio/pcm"}, {"data", Json::binary({bytes.begin(), bytes.end()})}}}};
}

TEST(GoogleRealtimeOrchestrator, EventsOfOneServerContentTable) {
  struct Case {
    const char* name;
    Json content;
    std::vector<std::string> events;
    bool interruption = false;
  };
  const std::vector<Case> cases = {
      {"every field, in the order of the handlers",
       {{"modelTurn", {{"parts", Json::array({audio_part("A1"), {{"text", "T"}}, audio_part("A2")})}}},
        {"inputTranscription", {{"text", "hi"}, {"finished", true}}},
        {"outputTranscription", {{"text", "yo"}, {"finished", true}}},
        {"generationComplete", true},
        {"turnComplete", true}},
       {"output:A1", "output:A2", "input:hi", "activity:text_complete user", "output:yo",
        "activity:text_complete assistant", "activity:text_complete assistant", "activity:text_complete"}},
      {"an input transcription with empty text but finished gives only the user's mark",
       {{"inputTranscription", {{"text", ""}, {"finished", true}}}}, {"activity:text_complete user"}},
      {"finished null, turnComplete 1 or \"true\" give nothing",
       {{"inputTranscription", {{"text", ""}, {"finished", nullptr}}}, {"turnComplete", 1}, {"generationComplete", "true"}},
       {}},
      {"inline data that is not bytes is skipped silently",
       {{"modelTurn", {{"parts", Json::array({{{"inlineData", {{"data", "%%%"}}}}, audio_part("A")})}}}}, {"output:A"}},
      {"two audio parts, a text part and interrupted: the flag is raised, then the activity",
       {{"modelTurn", {{"parts", Json::array({audio_part("A1"), audio_part("A2"), {{"text", "T"}}})}}}, {"interrupted", true}},
       {"output:A1", "output:A2", "activity:interruption"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLiveSession live;
    auto state = std::make_shared<RealtimeState>();
    std::vector<std::string> events;
    with_orchestrator(live, state, [&](ExposedOrchestrator& o) -> Task<void> {
      o.process_audio_output(c.content);
      o.process_text_output(c.content);
      auto processing = o.process_activity_output(c.content);
      co_await std::move(processing);
      auto draining = drain(*o.output_queue);
      events = co_await std::move(draining);
    });
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(zc::syncify(state->get_interruption()), c.interruption);
  }
}

TEST(GoogleRealtimeOrchestrator, SessionResumptionTable) {
  struct Step {
    Json message;
    Json handle_after;
    bool reconnects = false;
  };
  const std::vector<Step> steps = {
      {{{"sessionResumptionUpdate", {{"newHandle", "h1"}, {"resumable", false}}}}, nullptr},
      {{{"sessionResumptionUpdate", {{"newHandle", ""}, {"resumable", true}}}}, nullptr},
      {{{"sessionResumptionUpdate", {{"newHandle", "h2"}, {"resumable", true}}}}, "h2"},
      {{{"sessionResumptionUpdate", {{"newHandle", "h3"}, {"resumable", false}}}}, "h2"},
      {{{"sessionResumptionUpdate", {{"newHandle", "h4"}, {"resumable", true}}}, {"goAway", {{"timeLeft", "10s"}}}},
       "h4", true},
  };
  FakeLiveSession live;
  auto state = std::make_shared<RealtimeState>();
  zintra_core::logging::LogCapture logs;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.message.dump());
    bool reconnects = false;
    with_orchestrator(live, state, [&](ExposedOrchestrator& o) -> Task<void> {
      try {
        auto resuming = o.process_session_resumption(step.message);
        co_await std::move(resuming);
      } catch (const ReconnectNeededError& e) {
        reconnects = true;
        EXPECT_EQ(e.code(), "ZINTRA-INF-RECONNECT-NEEDED");
      }
    });
    EXPECT_EQ(reconnects, step.reconnects);
    EXPECT_EQ(zc::syncify(state->get_session_handler()), step.handle_after);
  }
  EXPECT_TRUE(logs.contains("Connection closing in 10s. Restarting the session..."));
}

TEST(GoogleRealtimeOrchestrator, SendLoop) {
  FakeLiveSession live;
  auto state = std::make_shared<RealtimeState>();
  bool ended = false;
  with_orchestrator(live, state, [&](ExposedOrchestrator& o) -> Task<void> {
    o.input_queue->put_nowait(RealtimeEvent::input_audio(Bytes{"a"}));
    o.input_queue->put_nowait(RealtimeEvent::input_audio(Bytes{"b"}, {{"mime_type", "audio/wav"}}));
    o.input_queue->put_nowait(RealtimeEvent::input_image(Bytes{"c"}));
    o.input_queue->put_nowait(RealtimeEvent::input_image(Bytes{"d"}, {{"mime_type", "image/png"}}));
    o.input_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION));
    o.input_queue->put_nowait(RealtimeEvent::input_text("hello"));
    for (int i = 0; i < 10; ++i) o.input_queue->put_nowait(RealtimeEvent::input_audio(Bytes{std::to_string(i)}));
    o.input_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    o.input_queue->put_nowait(RealtimeEvent::input_text("never sent"));
    try {
      auto sending = o.send_model_input();
      co_await std::move(sending);
    } catch (const zintra_core::CancelledError&) {
      ended = true;
    }
  });
  EXPECT_TRUE(ended);
  std::vector<std::string> sent;
  for (const auto& input : live.sent) {
    if (input.text) sent.push_back("text:" + *input.text);
    if (input.audio) sent.push_back("audio:" + input.audio->data + ":" + input.audio->mime_type);
    if (input.video) sent.push_back("video:" + input.video->data + ":" + input.video->mime_type);
  }
  std::vector<std::string> expected = {"audio:a:audio/pcm",  "audio:b:audio/wav", "video:c:image/jpeg",
                                       "video:d:image/png", "text:interruption", "text:hello"};
  for (int i = 0; i < 10; ++i) expected.push_back("audio:" + std::to_string(i) + ":audio/pcm");
  EXPECT_EQ(sent, expected);
}

// ---- The session ----------------------------------------------------------------------------

class TestSession : public GoogleRealtimeSession {
 public:
  using GoogleRealtimeSession::build_config;
  using GoogleRealtimeSession::can_reconnect;
  using GoogleRealtimeSession::GoogleRealtimeSession;
};

TEST(GoogleRealtimeSession, ConfigurationAndReconnectionRule) {
  TestSession session({.model_name = "abc",
                       .api_key = "k-123",
                       .config = Json{{"response_modalities", {"TEXT"}}, {"temperature", 0.2}}});
  EXPECT_EQ(session.config, (Json{{"response_modalities", {"TEXT"}},
                                  {"input_audio_transcription", Json::object()},
                                  {"output_audio_transcription", Json::object()},
                                  {"temperature", 0.2}}));
  EXPECT_EQ(session.client_params.api_key, "k-123");
  auto group = [](std::vector<std::exception_ptr> errors) {
    return zintra_core::exceptions::ErrorGroup("unhandled errors in a TaskGroup", std::move(errors));
  };
  const auto rne = std::make_exception_ptr(ReconnectNeededError());
  EXPECT_TRUE(TestSession::can_reconnect(group({rne, rne})));
  EXPECT_FALSE(TestSession::can_reconnect(group({rne, std::make_exception_ptr(zintra_core::ValueError("x"))})));
}

// A session whose connection fails at once: the failure leaves `start` unchanged, after the start
// line; empty tools leave the caller's own entry, tools that cannot be declared yet stop construction.
class RefusedSession : public GoogleRealtimeSession {
 public:
  using GoogleRealtimeSession::GoogleRealtimeSession;

 protected:
  Task<std::unique_ptr<google::LiveSession>> connect(zintra_core::Kwargs) override {
    throw zintra_core::ValueError("no connection");
    co_return nullptr;
  }
};

TEST(GoogleRealtimeSession, StartLineFailuresAndTools) {
  zintra_core::logging::LogCapture logs;
  RefusedSession session({.model_name = "abc",
                          .api_key = "k-123",
                          .tools = std::vector<zintra_core::schema::Tool>{},
                          .config = Json{{"tools", Json::array({{{"google_search", Json::object()}}})}}});
  EXPECT_EQ(session.config["tools"], Json::array({{{"google_search", Json::object()}}}));
  auto output = std::make_shared<RecordingOutputStreamer>();
  auto input = std::make_shared<RecordingInputStreamer>();
  const InputStreamers inputs = inputs_of(input);
  const OutputStreamers outputs = outputs_of(output);
  EXPECT_THROW(zc::syncify(session.start(inputs, outputs)), zintra_core::ValueError);
  EXPECT_TRUE(logs.contains("Starting 'GoogleRealtimeSession' with model: 'abc'."));
  EXPECT_EQ(output->count("initialize"), 0);
  std::vector<zintra_core::schema::Tool> tools = {
      zintra_core::schema::Tool("f", "d", Json{{"type", "object"}})};
  EXPECT_THROW(GoogleRealtimeSession({.model_name = "abc", .tools = tools}), exceptions::RidiziradNotImplementedError);
}

// A host streamer that pushes a script of events per connection.
class ScriptedInput : public input_streamer::EventInputStreamer {
 public:
  explicit ScriptedInput(std::vector<std::vector<RealtimeEvent>> scripts) : scripts_(std::move(scripts)) {}
  Task<void> stream_input() override {
    const std::size_t at = connection_++;
    if (at < scripts_.size())
      for (const auto& event : scripts_[at]) push(event);
    co_return;
  }
  Task<void> initialize(std::shared_ptr<RealtimeState> state, std::shared_ptr<RealtimeEventQueue> queue) override {
    ++initialized;
    states.push_back(state);
    co_await EventInputStreamer::initialize(std::move(state), std::move(queue));
  }
  Task<void> close() override {
    ++closed;
    co_await EventInputStreamer::close();
  }
  int initialized = 0;
  int closed = 0;
  std::vector<std::shared_ptr<RealtimeState>> states;

 private:
  std::vector<std::vector<RealtimeEvent>> scripts_;
  std::size_t connection_ = 0;
};

struct LiveServer {
  LiveServer() : env("GOOGLE_GEMINI_BASE_URL", server.base_url()) { live_fake::add_routes(server); }
  zintra_test_support::FakeServer server;
  zintra_test_support::ScopedEnv env;
  std::vector<Json> setups() const {
    std::vector<Json> out;
    for (const auto& entry : server.websocket_log()) {
      if (!entry.from_client) continue;
      Json message = Json::parse(entry.data);
      if (message.contains("setup")) out.push_back(message["setup"]);
    }
    return out;
  }
};

// Runs a conversation to its end; `guarded`: under the kit's hang guard (which reports any
// TimeoutError as a hang, so a run whose own time limit is tested goes without it).
std::exception_ptr run_session(GoogleRealtimeSession& session, const InputStreamers& inputs,
                               const OutputStreamers& outputs, bool guarded = true) {
  std::exception_ptr error;
  try {
    if (guarded)
      zc::syncify(run_with_deadline(session.start(inputs, outputs)));
    else
      zc::syncify(session.start(inputs, outputs));
  } catch (...) {
    error = std::current_exception();
  }
  return error;
}

TEST(GoogleRealtimeSession, GoAwayReconnectsWithTheLastHandleOnTheSameState) {
  LiveServer live;
  zintra_core::logging::LogCapture logs;
  auto input = std::make_shared<ScriptedInput>(std::vector<std::vector<RealtimeEvent>>{
      {RealtimeEvent::input_text("Hi"), RealtimeEvent::input_text("go away")},
      {RealtimeEvent::activity(RealtimeActivityType::TERMINATION)}});
  auto output = std::make_shared<RecordingOutputStreamer>();
  GoogleRealtimeSession session({.model_name = live_fake::kLiveModel, .api_key = "fake-google-key"});
  const InputStreamers inputs = inputs_of(input);
  const OutputStreamers outputs = outputs_of(output);
  std::exception_ptr error = run_session(session, inputs, outputs);
  EXPECT_FALSE(error);
  const std::vector<Json> setups = live.setups();
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_EQ(setups[0]["sessionResumption"], Json::object());
  EXPECT_EQ(setups[1]["sessionResumption"], (Json{{"handle", "handle-1"}}));
  EXPECT_EQ(setups[1]["generationConfig"]["responseModalities"], Json::array({"AUDIO"}));
  EXPECT_TRUE(setups[1].contains("inputAudioTranscription"));
  EXPECT_TRUE(logs.contains("Starting 'GoogleRealtimeSession' with model: 'gemini-live-fake'."));
  EXPECT_TRUE(logs.contains("Connection closing in 10s. Restarting the session..."));
  EXPECT_TRUE(logs.contains("Conversation ended successfully."));
  // Each streamer closed once per connection and initialized again on the same state.
  EXPECT_EQ(input->initialized, 2);
  EXPECT_EQ(input->closed, 2);
  EXPECT_EQ(output->count("initialize"), 2);
  EXPECT_EQ(output->count("close"), 2);
  ASSERT_EQ(input->states.size(), 2u);
  EXPECT_EQ(input->states[0], input->states[1]);
  EXPECT_EQ(output->count("handle:" + std::string(live_fake::kTranscript)), 1);
}

TEST(GoogleRealtimeSession, ServerCloseEndsWithAnErrorGroupAndEveryStreamerClosed) {
  LiveServer live;
  zintra_core::logging::LogCapture logs;
  auto input = std::make_shared<ScriptedInput>(
      std::vector<std::vector<RealtimeEvent>>{{RealtimeEvent::input_text("close 1000")}});
  auto output = std::make_shared<RecordingOutputStreamer>();
  GoogleRealtimeSession session({.model_name = live_fake::kLiveModel, .api_key = "fake-google-key"});
  const InputStreamers inputs = inputs_of(input);
  const OutputStreamers outputs = outputs_of(output);
  std::exception_ptr error = run_session(session, inputs, outputs);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const zintra_core::exceptions::ErrorGroup& group) {
    ASSERT_EQ(group.errors().size(), 1u);
    try {
      std::rethrow_exception(group.errors()[0]);
    } catch (const zintra_core::ExternalError& e) {
      EXPECT_EQ(e.qualified_name(), "websockets.exceptions.ConnectionClosedOK");
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an error group: " << e.what();
  }
  EXPECT_EQ(input->closed, 1);
  EXPECT_EQ(output->count("close"), 1);
  EXPECT_FALSE(logs.contains("Conversation ended successfully."));
}

TEST(GoogleRealtimeSession, OutsideEndsAreRaisedAfterTheCleanUp) {
  for (const bool by_timeout : {true, false}) {
    SCOPED_TRACE(by_timeout ? "the retry's time limit" : "the host cancelling start");
    LiveServer live;
    zintra_core::logging::LogCapture logs;
    auto input = std::make_shared<ScriptedInput>(std::vector<std::vector<RealtimeEvent>>{});
    auto output = std::make_shared<RecordingOutputStreamer>();
    zintra_core::RetryConfig retry;
    retry.timeout = 0.3;
    GoogleRealtimeSession session({.model_name = live_fake::kLiveModel,
                                   .api_key = "fake-google-key",
                                   .retry_config = by_timeout ? std::optional(retry) : std::nullopt});
    const InputStreamers inputs = inputs_of(input);
    const OutputStreamers outputs = outputs_of(output);
    std::exception_ptr error;
    if (by_timeout) {
      error = run_session(session, inputs, outputs, false);
      ASSERT_TRUE(error);
      EXPECT_THROW(std::rethrow_exception(error), zintra_core::TimeoutError);
    } else {
      zc::syncify([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto started = start_task(ex, session.start(inputs, outputs));
        // Once the conversation is running: the setup answered, the streamers initialized.
        while (output->count("initialize") == 0 || live.setups().empty()) co_await yield_rounds(1);
        auto settling = zc::sleep(0.05);
        co_await std::move(settling);
        started->cancel();
        auto joining = run_with_deadline(started->join());
        co_await std::move(joining);
        error = started->error;
      }());
      EXPECT_TRUE(zintra_core::exceptions::is_cancellation(error));
    }
    EXPECT_EQ(input->closed, 1);
    EXPECT_EQ(output->count("close"), 1);
    EXPECT_FALSE(logs.contains("Conversation ended successfully."));
  }
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session
