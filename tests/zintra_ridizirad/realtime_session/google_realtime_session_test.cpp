// The Google realtime session and orchestrator: message handling and session resumption against
// an in-process live session, and whole conversations (reconnection, closes, outside ends) against
// the loopback Gemini Live fake.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "realtime_test_kit.hpp"
#include "support/fake_server.hpp"
#include "support/google_fake.hpp"
#include "support/google_live_fake.hpp"
#include "support/scoped_env.hpp"
#include "support/test_data.hpp"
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
  // Nothing leaves the process: each input is kept in call order for the test to compare
  // afterwards.
  Task<void> send_realtime_input(google::RealtimeInput input) override {
    sent.push_back(std::move(input));
    co_return;
  }
  // Each call adds one inner vector, so the size of tool_responses counts the sends and not the
  // single answers.
  Task<void> send_tool_response(std::vector<Json> function_responses) override {
    tool_responses.push_back(std::move(function_responses));
    co_return;
  }
  // One stream per scripted turn; once the turns are used up, reads raise as a closed socket does.
  std::unique_ptr<zintra_clients::transport::AsyncStream<Json>> receive() override {
    class Stream : public zintra_clients::transport::AsyncStream<Json> {
     public:
      // An absent optional and an empty list mean different things here: absent stands for a
      // broken connection, an empty list for a turn that ends without messages.
      explicit Stream(std::optional<std::vector<Json>> messages) : messages_(std::move(messages)) {}
      Task<std::optional<Json>> next() override {
        // Checked before messages_ is dereferenced. The error appears when the read is awaited,
        // not when receive() hands out the stream.
        if (!messages_) throw zintra_core::ConnectionError("closed");
        // An empty result marks the end of this turn only; a reader that wants more has to call
        // receive() again.
        if (at_ == messages_->size()) co_return std::nullopt;
        co_return (*messages_)[at_++];
      }

     private:
      std::optional<std::vector<Json>> messages_;
      std::size_t at_ = 0;
    };
    std::optional<std::vector<Json>> turn;
    // Each receive() takes one turn from the front. With a single scripted turn, the first stream
    // delivers it and the second raises on its first read.
    if (!turns.empty()) {
      turn = std::move(turns.front());
      turns.erase(turns.begin());
    }
    return std::make_unique<Stream>(std::move(turn));
  }
  Task<void> close() override { co_return; }
  std::vector<google::RealtimeInput> sent;
  std::vector<std::vector<Json>> tool_responses;
  std::vector<std::vector<Json>> turns;
};

// The orchestrator's hooks within reach of the tests.
class ExposedOrchestrator : public GoogleRealtimeOrchestrator {
 public:
  using GoogleRealtimeOrchestrator::GoogleRealtimeOrchestrator;
  using GoogleRealtimeOrchestrator::process_activity_output;
  using GoogleRealtimeOrchestrator::process_audio_output;
  using GoogleRealtimeOrchestrator::process_session_resumption;
  using GoogleRealtimeOrchestrator::process_text_output;
  using GoogleRealtimeOrchestrator::execute_tool_calling;
  using GoogleRealtimeOrchestrator::process_tool_call;
  using GoogleRealtimeOrchestrator::receive_model_output;
  using GoogleRealtimeOrchestrator::send_model_input;
};

// Runs `body` with an orchestrator over `live`, fresh queues and `state`.
void with_orchestrator(FakeLiveSession& live, std::shared_ptr<RealtimeState> state,
                       const std::function<Task<void>(ExposedOrchestrator&)>& body, const GoogleToolDict& tools = {}) {
  // Both streamer collections are empty, so the orchestrator under test talks only to its queues,
  // the state and the live session.
  const InputStreamers inputs;
  const OutputStreamers outputs;
  zc::syncify([&]() -> Task<void> {
    // The orchestrator is a local of the group's body, so a test must read its queues inside
    // `body`. What it needs later has to be copied into captured variables or live in `state`,
    // which the caller also holds.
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
  // The emptiness check keeps get() from waiting for an event that nobody will push, so drain
  // takes what is there and returns.
  while (!queue.empty()) {
    auto getting = queue.get();
    RealtimeEvent event = co_await std::move(getting);
    std::string text = std::string(to_string(event.type)) + ":" + event.payload();
    // The role appears only where the metadata has one, which gives "activity:text_complete user"
    // for a finished input transcription and a bare "activity:text_complete" otherwise.
    if (event.metadata.contains("role")) text += " " + event.metadata["role"].get<std::string>();
    out.push_back(text);
  }
  co_return out;
}

Json audio_part(const std::string& bytes) {
  // The data is a binary JSON value, as opposed to text. A plain string in its place is what the
  // table below uses for inline data that gets skipped.
  return {{"inlineData", {{"mimeType", "audio/pcm"}, {"data", Json::binary({bytes.begin(), bytes.end()})}}}};
}

TEST(GoogleRealtimeOrchestrator, EventsOfOneServerContentTable) {
  struct Case {
    const char* name;
    Json content;
    std::vector<std::string> events;
    bool interruption = false;
  };
  // The model's text part "T" leaves no event in either row that has one; the texts come from the
  // transcriptions. Flags count only when they are the boolean true, so 1, "true" and null all
  // have no effect.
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
      // The expected lists depend on this call order: audio first, then the transcriptions, then
      // the activities. Only the third handler is awaited.
      o.process_audio_output(c.content);
      o.process_text_output(c.content);
      auto processing = o.process_activity_output(c.content);
      co_await std::move(processing);
      auto draining = drain(*o.output_queue);
      events = co_await std::move(draining);
    });
    EXPECT_EQ(events, c.events);
    // Read after the orchestrator is gone, since the flag lives in the shared state and not in the
    // orchestrator.
    EXPECT_EQ(zc::syncify(state->get_interruption()), c.interruption);
  }
}

TEST(GoogleRealtimeOrchestrator, SessionResumptionTable) {
  struct Step {
    Json message;
    // The handle stored in the state once the step is done; null while no usable one has arrived.
    Json handle_after;
    bool reconnects = false;
  };
  // A handle is stored only if it is non-empty and marked resumable, and an unusable update does
  // not erase the last good one: after "h2" is stored, "h3" is ignored because it is not
  // resumable. The last step shows that an update and a go-away in one message store "h4" before
  // the error is raised.
  const std::vector<Step> steps = {
      {{{"sessionResumptionUpdate", {{"newHandle", "h1"}, {"resumable", false}}}}, nullptr},
      {{{"sessionResumptionUpdate", {{"newHandle", ""}, {"resumable", true}}}}, nullptr},
      {{{"sessionResumptionUpdate", {{"newHandle", "h2"}, {"resumable", true}}}}, "h2"},
      {{{"sessionResumptionUpdate", {{"newHandle", "h3"}, {"resumable", false}}}}, "h2"},
      {{{"sessionResumptionUpdate", {{"newHandle", "h4"}, {"resumable", true}}}, {"goAway", {{"timeLeft", "10s"}}}},
       "h4", true},
  };
  FakeLiveSession live;
  // The state is shared by all steps while each step gets a new orchestrator, so the rows depend
  // on their order and the handle has to survive in the state alone.
  auto state = std::make_shared<RealtimeState>();
  zintra_core::logging::LogCapture logs;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.message.dump());
    bool reconnects = false;
    with_orchestrator(live, state, [&](ExposedOrchestrator& o) -> Task<void> {
      // Caught inside the body, so that the error does not pass through the task group and can be
      // matched by its own type.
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
    // Audio without metadata goes out as "audio/pcm" and an image as "image/jpeg"; a "mime_type"
    // in the metadata replaces that default, as the second event of each kind shows.
    o.input_queue->put_nowait(RealtimeEvent::input_audio(Bytes{"a"}));
    o.input_queue->put_nowait(RealtimeEvent::input_audio(Bytes{"b"}, {{"mime_type", "audio/wav"}}));
    o.input_queue->put_nowait(RealtimeEvent::input_image(Bytes{"c"}));
    o.input_queue->put_nowait(RealtimeEvent::input_image(Bytes{"d"}, {{"mime_type", "image/png"}}));
    // The live session gets an interruption as the plain text "interruption", in its place among
    // the other inputs.
    o.input_queue->put_nowait(RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION));
    o.input_queue->put_nowait(RealtimeEvent::input_text("hello"));
    // Ten numbered chunks in a row would reveal reordering, merging or dropping in the loop.
    for (int i = 0; i < 10; ++i) o.input_queue->put_nowait(RealtimeEvent::input_audio(Bytes{std::to_string(i)}));
    // Termination ends the loop by raising CancelledError, so the text queued behind it must stay
    // unsent.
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
  // Each set field of an input becomes one entry, so an input that carried two kinds of content
  // would add an extra line and fail the comparison.
  for (const auto& input : live.sent) {
    if (input.text) sent.push_back("text:" + *input.text);
    if (input.audio) sent.push_back("audio:" + input.audio->data + ":" + input.audio->mime_type);
    if (input.video) sent.push_back("video:" + input.video->data + ":" + input.video->mime_type);
  }
  std::vector<std::string> expected = {"audio:a:audio/pcm",  "audio:b:audio/wav", "video:c:image/jpeg",
                                       "video:d:image/png", "text:interruption", "text:hello"};
  for (int i = 0; i < 10; ++i) expected.push_back("audio:" + std::to_string(i) + ":audio/pcm");
  // Comparing the whole list checks the order and also that "never sent" is missing from the end.
  EXPECT_EQ(sent, expected);
}

// ---- Tool calls -------------------------------------------------------------------------------

using zintra_core::schema::Tool;

// Tools of the tool tests: "echo" answers its arguments, "fail" raises, "none" answers null.
GoogleToolDict test_tools() {
  GoogleToolDict tools;
  const Json schema = {{"type", "object"}};
  // Because the tool returns its arguments, a response also shows exactly what the tool was called
  // with.
  tools.emplace("echo", Tool::from_sync("echo", "Echoes.", schema, [](const Json& args) { return args; }));
  // The return type has to be written out, since a body that only throws would otherwise be
  // deduced as returning void.
  tools.emplace("fail", Tool::from_sync("fail", "Fails.", schema, [](const Json&) -> Json {
                  throw zintra_core::ValueError("boom");
                }));
  tools.emplace("none", Tool::from_sync("none", "Nothing.", schema, [](const Json&) { return Json(); }));
  return tools;
}

// Keeps apart the shapes a server may send: a null `id` or `name` leaves the key out, while ""
// sends it empty; missing `args` leave the key out, while Json() sends an explicit null.
Json call(const char* id, const char* name, std::optional<Json> args = std::nullopt) {
  Json out = Json::object();
  if (id) out["id"] = id;
  if (name) out["name"] = name;
  if (args) out["args"] = *args;
  return out;
}

TEST(GoogleRealtimeOrchestrator, ToolCallBatchTable) {
  struct Case {
    const char* name;
    Json calls;
    // Each response mapping, in call order; none at all when nothing may be sent.
    std::vector<Json> responses;
    // The arguments that the tool_call activity reports for each call, which are {} whenever the
    // message had none or null.
    std::vector<Json> tool_call_args;
  };
  // A failed call does not spoil its batch. In the third row the unknown name and the raising tool
  // each produce an "error" entry and the third call still gets its "output", which is null and
  // not left out.
  const std::vector<Case> cases = {
      {"two usable calls: one batch, answered together in call order",
       Json::array({call("c1", "echo", Json{{"a", 1}}), call("c2", "echo", Json{{"b", {1, 2}}})}),
       {{{"output", {{"a", 1}}}}, {{"output", {{"b", {1, 2}}}}}},
       {{{"a", 1}}, {{"b", {1, 2}}}}},
      {"absent, empty or null args invoke the tool with {}",
       Json::array({call("c1", "echo"), call("c2", "echo", Json::object()), call("c3", "echo", Json())}),
       {{{"output", Json::object()}}, {{"output", Json::object()}}, {{"output", Json::object()}}},
       {Json::object(), Json::object(), Json::object()}},
      {"an unknown name, a raising tool, a tool answering null",
       Json::array({call("c1", "nope"), call("c2", "fail"), call("c3", "none")}),
       {{{"error", "'nope'"}}, {{"error", "boom"}}, {{"output", nullptr}}},
       {Json::object(), Json::object(), Json::object()}},
      {"calls without a usable id or name are dropped: nothing sent, no activity",
       Json::array({call(nullptr, "echo"), call("", "echo"), call("c3", nullptr), call("c4", "")}), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLiveSession live;
    std::vector<RealtimeEvent> events;
    std::size_t queued = 0;
    with_orchestrator(
        live, std::make_shared<RealtimeState>(),
        [&](ExposedOrchestrator& o) -> Task<void> {
          // A batch is queued even if none of its calls is usable: every row expects a queue size
          // of 1, so the dropping happens later, in the tool loop.
          o.process_tool_call(Json{{"functionCalls", c.calls}});
          // Measured before the loop starts, because the loop takes the batch out.
          queued = o.tool_call_queue->size();
          auto ex = co_await boost::asio::this_coro::executor;
          // The tool loop does not end by itself when the queue is empty, so it runs as a separate
          // task beside the checks and is cancelled below.
          auto looping = start_task(ex, o.execute_tool_calling());
          // The batch taken and, when it has usable calls, answered.
          while (!o.tool_call_queue->empty() || (!c.responses.empty() && live.tool_responses.empty())) {
            // Each yield gives the tool loop a turn on the executor; without it this loop would
            // spin and the batch would stay where it is.
            auto yielding = yield_rounds(1);
            co_await std::move(yielding);
          }
          // For a batch without usable calls, the emptied queue is the only sign of progress. The
          // extra rounds give a wrongly sent answer or a late event time to appear.
          auto settling = yield_rounds(10);
          co_await std::move(settling);
          looping->cancel();
          // The deadline turns a loop that ignores its cancellation into a failure instead of a
          // test that hangs.
          auto joining = run_with_deadline(looping->join());
          co_await std::move(joining);
          while (auto event = o.output_queue->get_nowait()) events.push_back(std::move(*event));
        },
        test_tools());
    EXPECT_EQ(queued, 1u);
    if (c.responses.empty()) {
      EXPECT_TRUE(live.tool_responses.empty());
      EXPECT_TRUE(events.empty());
      continue;
    }
    // However many calls the batch has, their answers go out in one send.
    ASSERT_EQ(live.tool_responses.size(), 1u);
    const std::vector<Json>& sent = live.tool_responses[0];
    ASSERT_EQ(sent.size(), c.responses.size());
    std::vector<Json> calls;
    std::vector<Json> results;
    // Starts and completions share the output queue, so they are separated here by payload before
    // they are compared.
    for (const auto& event : events) {
      ASSERT_EQ(event.type, RealtimeEventType::ACTIVITY);
      if (event.payload() == "tool_call") calls.push_back(event.metadata);
      if (event.payload() == "tool_call_complete") results.push_back(event.metadata);
    }
    // These stop the test before the loop below indexes into a list that is too short.
    ASSERT_EQ(calls.size(), c.responses.size());
    ASSERT_EQ(results.size(), c.responses.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const std::string id = c.calls[i]["id"];
      const std::string name = c.calls[i]["name"];
      EXPECT_EQ(sent[i], (Json{{"id", id}, {"name", name}, {"response", c.responses[i]}, {"scheduling", "INTERRUPT"}}));
      // The runs start in call order; their completions may interleave.
      EXPECT_EQ(calls[i], (Json{{"id", id}, {"name", name}, {"args", c.tool_call_args[i]}, {"data", nullptr}}));
      // The completion's metadata holds just the result and no id, so it is looked up by value and
      // not by position.
      EXPECT_NE(std::find(results.begin(), results.end(), Json{{"result", c.responses[i]}}), results.end());
    }
  }
}

TEST(GoogleRealtimeOrchestrator, ContentBeforeToolCallsAndResumptionLast) {
  FakeLiveSession live;
  // A single message carries all four kinds of content, so the result depends only on the order in
  // which the receive loop deals with its parts.
  const Json message = {{"serverContent", {{"outputTranscription", {{"text", "yo"}}}}},
                        {"toolCall", {{"functionCalls", Json::array({call("c1", "echo")})}}},
                        {"sessionResumptionUpdate", {{"newHandle", "h9"}, {"resumable", true}}},
                        {"goAway", {{"timeLeft", "1s"}}}};
  live.turns.push_back(std::vector<Json>{message});
  auto state = std::make_shared<RealtimeState>();
  bool reconnects = false;
  std::vector<std::string> events;
  std::size_t batches = 0;
  with_orchestrator(
      live, state,
      [&](ExposedOrchestrator& o) -> Task<void> {
        try {
          auto receiving = o.receive_model_output();
          co_await std::move(receiving);
        } catch (const ReconnectNeededError&) {
          reconnects = true;
        }
        // No tool loop runs in this test, so the queued batch is still there to be counted after
        // the error.
        batches = o.tool_call_queue->size();
        auto draining = drain(*o.output_queue);
        events = co_await std::move(draining);
      },
      test_tools());
  // The handler that raised ran after the content's events and the batch were queued.
  EXPECT_TRUE(reconnects);
  EXPECT_EQ(events, std::vector<std::string>{"output:yo"});
  EXPECT_EQ(batches, 1u);
  // The new handle was stored before the reconnect error was raised, so the next connection could
  // resume with it.
  EXPECT_EQ(zc::syncify(state->get_session_handler()), "h9");
}

// The receive loop never waits for a tool, so a server that sends tool calls faster than the tools
// answer fills the tool-call queue: within its bound the calls wait, past it the receive loop ends
// with the overflow error. Each row: the tool-call messages of one turn while the only tool stalls.
TEST(GoogleRealtimeOrchestrator, ToolCallBacklogIsBoundedTable) {
  struct Case {
    const char* name;
    std::vector<Json> messages;
    // The limit on the waiting tool calls, in bytes and not in number of batches.
    std::size_t bound;
    bool overflows;
  };
  const auto calls_of = [](int n, Json args) {
    std::vector<Json> out;
    for (int i = 0; i < n; ++i) {
      const std::string id = "c" + std::to_string(i);
      // call() builds a JSON string from the pointer, so it does not matter that `id` ends with
      // the iteration.
      out.push_back({{"toolCall", {{"functionCalls", Json::array({call(id.c_str(), "stall", args)})}}}});
    }
    return out;
  };
  // Batches without calls must also count towards the bound; at zero cost, no number of them would
  // ever overflow it.
  std::vector<Json> empty_batches(2000, Json{{"toolCall", {{"functionCalls", Json::array()}}}});
  // Four of these overflow even if the tool loop has already taken the first one: the other three
  // still hold 3 * 2000 = 6000 characters, above 4096.
  const Json big_args = {{"text", std::string(2000, 'x')}};
  // The bound applies to what would be added behind waiting batches. A single batch of over 8000
  // bytes is therefore accepted while the queue is empty, though it alone exceeds 4096; otherwise
  // it could not be processed at all.
  const std::vector<Case> cases = {
      {"a few calls wait behind the stalled tool", calls_of(5, Json::object()), 4096, false},
      {"a flood of calls", calls_of(2000, Json::object()), 4096, true},
      {"a flood of empty batches", empty_batches, 4096, true},
      {"a few calls with large arguments", calls_of(4, big_args), 4096, true},
      {"one batch larger than the bound enters an empty queue",
       {{{"toolCall", {{"functionCalls", Json::array({call("c1", "stall", Json{{"text", std::string(8000, 'x')}})})}}}}},
       4096, false},
  };
  GoogleToolDict tools;
  tools.emplace("stall", Tool("stall", "Stalls.", Json{{"type", "object"}}, [](Json) -> Task<Json> {
                  // An hour's sleep stands for a tool that does not answer within the test; it
                  // ends only through the cancellation below.
                  auto sleeping = zc::sleep(3600);
                  co_await std::move(sleeping);
                  co_return Json();
                }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLiveSession live;
    live.turns.push_back(c.messages);
    std::optional<std::string> overflow;
    bool closed = false;
    with_orchestrator(
        live, std::make_shared<RealtimeState>(),
        [&](ExposedOrchestrator& o) -> Task<void> {
          // Set before either loop starts, so the first message already meets the reduced bound.
          o.max_pending_tool_call_bytes = c.bound;
          auto ex = co_await boost::asio::this_coro::executor;
          // The tool loop runs beside the receive loop, so the first batch can be taken and stall
          // while later ones pile up behind it.
          auto tool_loop = start_task(ex, o.execute_tool_calling());
          try {
            auto receiving = o.receive_model_output();
            co_await std::move(receiving);
          } catch (const RealtimeOutputOverflowError& e) {
            // The text is kept so that the check below can look for the limit it names.
            overflow = e.str();
          } catch (const zintra_core::ConnectionError&) {
            closed = true;  // the turn read whole, then the scripted socket's end
          }
          // Cancelling the loop also has to end the stalled tool, or the join below would run into
          // its deadline.
          tool_loop->cancel();
          auto joining = run_with_deadline(tool_loop->join());
          co_await std::move(joining);
        },
        tools);
    EXPECT_EQ(overflow.has_value(), c.overflows) << overflow.value_or("");
    // Each row ends in one of two ways: the overflow error, or the whole turn read and then the
    // end of the scripted connection.
    EXPECT_EQ(closed, !c.overflows);
    if (overflow) {
      EXPECT_NE(overflow->find("limit of 4096 bytes"), std::string::npos) << *overflow;
    }
  }
}

// ---- The session ----------------------------------------------------------------------------

class TestSession : public GoogleRealtimeSession {
 public:
  using GoogleRealtimeSession::build_config;
  using GoogleRealtimeSession::can_reconnect;
  using GoogleRealtimeSession::format_tool;
  using GoogleRealtimeSession::GoogleRealtimeSession;
};

TEST(GoogleRealtimeSession, ConfigurationAndReconnectionRule) {
  // The caller gives only two configuration entries. The check below expects both to be kept and
  // the two transcription entries to be added as empty objects.
  TestSession session({.model_name = "abc",
                       .api_key = "k-123",
                       .config = Json{{"response_modalities", {"TEXT"}}, {"temperature", 0.2}}});
  EXPECT_EQ(session.config, (Json{{"response_modalities", {"TEXT"}},
                                  {"input_audio_transcription", Json::object()},
                                  {"output_audio_transcription", Json::object()},
                                  {"temperature", 0.2}}));
  EXPECT_EQ(session.client_params.api_key, "k-123");
  // Wraps errors as a task group does, which is the form in which failures of a running
  // conversation reach the reconnection rule.
  auto group = [](std::vector<std::exception_ptr> errors) {
    return zintra_core::exceptions::ErrorGroup("unhandled errors in a TaskGroup", std::move(errors));
  };
  const auto rne = std::make_exception_ptr(ReconnectNeededError());
  // Reconnecting requires that every error in the group asks for it. One other error, such as the
  // ValueError in the second group, is enough to refuse, so it is not hidden by a new connection.
  EXPECT_TRUE(TestSession::can_reconnect(group({rne, rne})));
  EXPECT_FALSE(TestSession::can_reconnect(group({rne, std::make_exception_ptr(zintra_core::ValueError("x"))})));
}

TEST(GoogleRealtimeSession, ToolDeclarationTable) {
  const Json unit = {{"type", "string"}, {"enum", {"C", "F"}}};
  struct Case {
    const char* name;
    Json schema;
    Json parameters;  // null: refused
    // For a refused schema, the reference that the error message must name.
    const char* pointer = "";
  };
  // References are replaced by their definitions, and only the root "$defs" is removed; a property
  // that happens to contain that key keeps it. A reference that leads back to itself has no finite
  // expansion: "A" holds items of "B", which points to "A" again, so "#/$defs/A" is reported. A
  // reference outside the document is refused as well.
  const std::vector<Case> cases = {
      {"a property given as a reference to a definition: inlined, \"$defs\" left out",
       {{"type", "object"}, {"properties", {{"u", {{"$ref", "#/$defs/Unit"}}}}}, {"$defs", {{"Unit", unit}}}},
       {{"type", "object"}, {"properties", {{"u", unit}}}}},
      {"a schema without references: the same entries in the same order",
       {{"type", "object"}, {"required", {"a"}}, {"properties", {{"a", {{"type", "integer"}}}}}},
       {{"type", "object"}, {"required", {"a"}}, {"properties", {{"a", {{"type", "integer"}}}}}}},
      {"members beside \"$ref\" are dropped; a nested \"$defs\" stays",
       {{"type", "object"},
        {"properties", {{"u", {{"$ref", "#/$defs/Unit"}, {"description", "Unit."}}}, {"n", {{"$defs", 1}}}}},
        {"$defs", {{"Unit", unit}}}},
       {{"type", "object"}, {"properties", {{"u", unit}, {"n", {{"$defs", 1}}}}}}},
      {"a cyclic reference",
       {{"type", "object"},
        {"properties", {{"a", {{"$ref", "#/$defs/A"}}}}},
        {"$defs", {{"A", {{"type", "array"}, {"items", {{"$ref", "#/$defs/B"}}}}}, {"B", {{"$ref", "#/$defs/A"}}}}}},
       nullptr, "#/$defs/A"},
      {"a self reference",
       {{"type", "object"}, {"properties", {{"a", {{"$ref", "#/$defs/A"}}}}}, {"$defs", {{"A", {{"$ref", "#/$defs/A"}}}}}},
       nullptr, "#/$defs/A"},
      {"a remote reference",
       {{"type", "object"}, {"properties", {{"a", {{"$ref", "https://example.com/a.json"}}}}}}, nullptr,
       "https://example.com/a.json"},
  };
  TestSession session({.model_name = "abc", .api_key = "k-123"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tool tool("lookup", "Looks up.", c.schema);
    if (c.parameters.is_null()) {
      // Refused at construction, the tool and the reference named.
      try {
        // Bad schemas are refused before any connection exists, so the caller learns of them when
        // creating the session and not in mid-conversation.
        GoogleRealtimeSession refused({.model_name = "abc", .api_key = "k-123", .tools = std::vector<Tool>{tool}});
        ADD_FAILURE() << "not refused";
      } catch (const exceptions::RidiziradValueError& e) {
        EXPECT_NE(e.message().find("'lookup'"), std::string::npos) << e.message();
        // The quotes are part of the search text, so a longer reference that merely contains this
        // one would not match.
        EXPECT_NE(e.message().find("'" + std::string(c.pointer) + "'"), std::string::npos) << e.message();
      }
      continue;
    }
    const google::FunctionDeclaration declaration = session.format_tool(tool);
    EXPECT_EQ(declaration.name, "lookup");
    EXPECT_EQ(declaration.description, "Looks up.");
    EXPECT_EQ(declaration.behavior, "NON_BLOCKING");
    // The dumped texts are compared so that the order of the entries counts too, which an
    // order-blind comparison of objects would miss.
    EXPECT_EQ(declaration.parameters.dump(), c.parameters.dump());
  }
  // The declarations travel in the configuration, in list order.
  TestSession with_tools({.model_name = "abc",
                          .api_key = "k-123",
                          .tools = std::vector<Tool>{Tool("a", "A.", Json{{"type", "object"}}),
                                                     Tool("b", "B.", Json{{"type", "object"}})}});
  // All declarations share the first entry of "tools" instead of having one entry each.
  const Json& declarations = with_tools.config["tools"][0]["function_declarations"];
  ASSERT_EQ(declarations.size(), 2u);
  EXPECT_EQ(declarations[0]["name"], "a");
  EXPECT_EQ(declarations[1]["behavior"], "NON_BLOCKING");
  // The session also keeps the tools in a dictionary, alongside the declarations it sends.
  EXPECT_EQ(with_tools.tool_dict.size(), 2u);
}

// A session whose connection fails at once: the failure leaves `start` unchanged, after the start
// line; empty tools leave the caller's own entry.
class RefusedSession : public GoogleRealtimeSession {
 public:
  using GoogleRealtimeSession::GoogleRealtimeSession;

 protected:
  Task<std::unique_ptr<google::LiveSession>> connect(zintra_core::Kwargs) override {
    // The co_return after the throw is not reached, but it makes the function a coroutine, so the
    // error appears when the connection is awaited and not at the call.
    throw zintra_core::ValueError("no connection");
    co_return nullptr;
  }
};

TEST(GoogleRealtimeSession, StartLineFailuresAndTools) {
  zintra_core::logging::LogCapture logs;
  // The tool list is present but empty, and the configuration has its own "tools" entry. An empty
  // list must not overwrite that entry.
  RefusedSession session({.model_name = "abc",
                          .api_key = "k-123",
                          .tools = std::vector<zintra_core::schema::Tool>{},
                          .config = Json{{"tools", Json::array({{{"google_search", Json::object()}}})}}});
  EXPECT_EQ(session.config["tools"], Json::array({{{"google_search", Json::object()}}}));
  auto output = std::make_shared<RecordingOutputStreamer>();
  auto input = std::make_shared<RecordingInputStreamer>();
  const InputStreamers inputs = inputs_of(input);
  const OutputStreamers outputs = outputs_of(output);
  // The connection error arrives as the ValueError itself, not wrapped in an error group.
  EXPECT_THROW(zc::syncify(session.start(inputs, outputs)), zintra_core::ValueError);
  EXPECT_TRUE(logs.contains("Starting 'GoogleRealtimeSession' with model: 'abc'."));
  // The connection is made before the streamers are set up, so a failed one leaves them without an
  // initialize.
  EXPECT_EQ(output->count("initialize"), 0);
}

// A host streamer that pushes a script of events per connection.
class ScriptedInput : public input_streamer::EventInputStreamer {
 public:
  explicit ScriptedInput(std::vector<std::vector<RealtimeEvent>> scripts) : scripts_(std::move(scripts)) {}
  Task<void> stream_input() override {
    // The counter moves on with each connection, so a reconnected session gets the next script.
    // Once the scripts are used up, nothing is pushed and the input stays silent.
    const std::size_t at = connection_++;
    if (at < scripts_.size())
      for (const auto& event : scripts_[at]) push(event);
    co_return;
  }
  Task<void> initialize(std::shared_ptr<RealtimeState> state, std::shared_ptr<RealtimeEventQueue> queue) override {
    ++initialized;
    // The state is copied here before it is moved into the base call below; the tests compare
    // these pointers to see whether reconnections share one state.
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
  // The server has to be declared before `env`: members are initialized in declaration order, and
  // `env` needs the running server's base URL.
  LiveServer() : env("GOOGLE_GEMINI_BASE_URL", server.base_url()) { live_fake::add_routes(server); }
  zintra_test_support::FakeServer server;
  zintra_test_support::ScopedEnv env;
  // Every connection opens with one setup message, so the size of this list also counts the
  // connections made.
  std::vector<Json> setups() const {
    std::vector<Json> out;
    for (const auto& entry : server.websocket_log()) {
      // The log holds both directions, and only the client's messages are of interest here.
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
  // Returned and not thrown, so that a test can go on to check the streamers and the log after a
  // failed run. A null pointer means a normal end.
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
  // The outer list has one script per connection. The first conversation ends in a go-away, and
  // the second exists only to terminate after the reconnection.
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
  // The first setup asks for resumption without a handle; the second must carry the handle
  // received over the first connection. The rest of the configuration is sent again in full.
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
  // The transcript reached the streamer once over both connections, so resuming did not play it a
  // second time.
  EXPECT_EQ(output->count("handle:" + std::string(live_fake::kTranscript)), 1);
}

// A host streamer that pushes, per connection, stages of events, each once its condition holds.
class StagedInput : public input_streamer::EventInputStreamer {
 public:
  // An unset `ready` means that the events are pushed at once.
  struct Stage {
    std::function<bool()> ready;
    std::vector<RealtimeEvent> events;
  };
  explicit StagedInput(std::vector<std::vector<Stage>> connections) : connections_(std::move(connections)) {}
  Task<void> stream_input() override {
    const std::size_t at = connection_++;
    if (at >= connections_.size()) co_return;
    // Stages run strictly one after another, so a later condition is not looked at until the
    // earlier stage's events are pushed.
    for (const Stage& stage : connections_[at]) {
      // The function is tested before it is called, because calling an empty std::function throws.
      while (stage.ready && !stage.ready()) {
        // Sleeping hands the executor to the other tasks, whose progress is what makes the
        // condition true.
        auto waiting = zc::sleep(0.005);
        co_await std::move(waiting);
      }
      for (const auto& event : stage.events) push(event);
    }
  }

 private:
  std::vector<std::vector<StagedInput::Stage>> connections_;
  std::size_t connection_ = 0;
};

// The client messages of the conversation, in order.
std::vector<Json> client_messages(const LiveServer& live) {
  std::vector<Json> out;
  for (const auto& entry : live.server.websocket_log())
    if (entry.from_client) out.push_back(Json::parse(entry.data));
  return out;
}

bool sent_tool_response(const LiveServer& live) {
  // Scans the server's log anew on each call, so it can serve as a stage condition while the
  // conversation is still going on.
  for (const Json& message : client_messages(live))
    if (message.contains("toolResponse")) return true;
  return false;
}

// The tool of the SDK check's session conversation (tests/sdk_check/google_live.mjs), its schema
// written with references.
Tool weather_tool(std::vector<Json>* calls) {
  // The references nest: "days" leads to "Day", which leads to "Part". The session therefore has
  // to resolve definitions inside definitions before it declares the tool.
  const Json schema = {
      {"type", "object"},
      {"properties",
       {{"city", {{"type", "string"}, {"description", "The city."}}},
        {"units", {{"$ref", "#/$defs/Units"}, {"description", "Left out with the reference."}}},
        {"days", {{"type", "array"}, {"items", {{"$ref", "#/$defs/Day"}}}}}}},
      {"required", {"city"}},
      {"$defs",
       {{"Units", {{"type", "string"}, {"enum", {"celsius", "fahrenheit"}}}},
        {"Part", {{"type", "string"}, {"enum", {"morning", "evening"}}}},
        {"Day",
         {{"type", "object"},
          {"properties", {{"date", {{"type", "string"}}}, {"parts", {{"type", "array"}, {"items", {{"$ref", "#/$defs/Part"}}}}}}},
          {"required", {"date"}}}}}}};
  // The tool keeps the bare pointer, so the vector it points to must outlive the session that owns
  // the tool.
  return Tool::from_sync("get_weather", "Weather of a city, day by day.", schema, [calls](const Json& args) {
    calls->push_back(args);
    return Json{{"forecast", "sunny"}, {"highs", {3, 5}}};
  });
}

TEST(GoogleRealtimeSession, ToolConversationMatchesWhatTheOfficialSdkSends) {
  LiveServer live;
  std::vector<Json> calls;
  auto output = std::make_shared<RecordingOutputStreamer>();
  // The second stage waits for both the sent answer and the transcript that follows it.
  // Terminating after only one of them could cut the conversation short and leave messages out of
  // the comparison.
  auto input = std::make_shared<StagedInput>(std::vector<std::vector<StagedInput::Stage>>{
      {{nullptr, {RealtimeEvent::input_text("tool")}},
       // The end once the answer went out and the model's turn after it arrived.
       {[&] { return sent_tool_response(live) && output->count("handle:" + std::string(live_fake::kTranscript)) == 1; },
        {RealtimeEvent::activity(RealtimeActivityType::TERMINATION)}}}});
  GoogleRealtimeSession session(
      {.model_name = live_fake::kLiveModel, .api_key = "fake-google-key", .tools = std::vector<Tool>{weather_tool(&calls)}});
  const InputStreamers inputs = inputs_of(input);
  const OutputStreamers outputs = outputs_of(output);
  std::exception_ptr error = run_session(session, inputs, outputs);
  EXPECT_FALSE(error);
  EXPECT_EQ(calls, std::vector<Json>{(Json{{"city", "Oslo"}})});
  EXPECT_EQ(output->count("handle:tool_call"), 1);
  EXPECT_EQ(output->count("handle:tool_call_complete"), 1);
  std::ifstream in(zintra_test_support::test_data_path("google_client/live_sdk_requests.json"));
  // The recorded messages are an exact list, so an additional or missing client message fails the
  // test just as a changed one does.
  const Json fixture = Json::parse(in)["realtime session tools"]["messages"];
  const std::vector<Json> sent = client_messages(live);
  ASSERT_EQ(sent.size(), fixture.size());
  // Parsing both sides as nlohmann::json sorts the keys, so key order does not matter within a
  // message while the order of the messages does.
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(nlohmann::json::parse(sent[i].dump()), nlohmann::json::parse(fixture[i].dump())) << i;
}

// Two tool calls: the first batch runs a slow tool, the second waits in the queue behind it; then
// a go-away. The run is cancelled unanswered and the waiting batch goes with its connection.
TEST(GoogleRealtimeSession, GoAwayWhileAToolRunsCancelsItUnanswered) {
  LiveServer live;
  int runs = 0;
  bool finished = false;
  // `finished` is set only after the sleep, so it stays false if the run is cancelled there, while
  // `runs` has already counted the start.
  const Tool slow("get_weather", "Slow.", Json{{"type", "object"}}, [&](Json) -> Task<Json> {
    ++runs;
    auto sleeping = zc::sleep(3600);
    co_await std::move(sleeping);
    finished = true;
    co_return Json("late");
  });
  auto output = std::make_shared<RecordingOutputStreamer>();
  // The go-away is requested only when the first run has really begun. Sent earlier, it could
  // arrive before any tool was running and the test would check nothing.
  auto input = std::make_shared<StagedInput>(std::vector<std::vector<StagedInput::Stage>>{
      {{nullptr, {RealtimeEvent::input_text("tool"), RealtimeEvent::input_text("tool")}},
       {[&] { return runs == 1; }, {RealtimeEvent::input_text("go away")}}},
      {{nullptr, {RealtimeEvent::activity(RealtimeActivityType::TERMINATION)}}}});
  GoogleRealtimeSession session(
      {.model_name = live_fake::kLiveModel, .api_key = "fake-google-key", .tools = std::vector<Tool>{slow}});
  const InputStreamers inputs = inputs_of(input);
  const OutputStreamers outputs = outputs_of(output);
  std::exception_ptr error = run_session(session, inputs, outputs);
  EXPECT_FALSE(error);
  EXPECT_EQ(live.setups().size(), 2u);
  // One run in total means that the waiting second call was started neither on the old connection
  // nor on the new one.
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(finished);
  // Only the running call was announced. The waiting one left no activity, and neither of them got
  // a completion or an answer.
  EXPECT_EQ(output->count("handle:tool_call"), 1);
  EXPECT_EQ(output->count("handle:tool_call_complete"), 0);
  EXPECT_FALSE(sent_tool_response(live));
}

// The server's normal close (1000, 1001) ends the conversation as a TERMINATION does; any other
// close ends it with the task group's error. Every streamer is closed either way.
TEST(GoogleRealtimeSession, AServerCloseEndsNormallyOnlyWithANormalCode) {
  struct Case {
    const char* command;
    const char* error;  // the error group's one error; none for the normal end
  };
  // The command text itself travels to the server as input and asks for that close code, so the
  // rows differ only in the code that comes back.
  for (const Case& c : {Case{"close 1000", nullptr}, Case{"close 1001", nullptr},
                        Case{"close 1011", "websockets.exceptions.ConnectionClosedError"},
                        Case{"close 4000", "websockets.exceptions.ConnectionClosedError"}}) {
    SCOPED_TRACE(c.command);
    LiveServer live;
    zintra_core::logging::LogCapture logs;
    auto input = std::make_shared<ScriptedInput>(std::vector<std::vector<RealtimeEvent>>{{RealtimeEvent::input_text(c.command)}});
    auto output = std::make_shared<RecordingOutputStreamer>();
    GoogleRealtimeSession session({.model_name = live_fake::kLiveModel, .api_key = "fake-google-key"});
    const InputStreamers inputs = inputs_of(input);
    const OutputStreamers outputs = outputs_of(output);
    std::exception_ptr error = run_session(session, inputs, outputs);
    // The normal end also has to be logged as a success, which the error rows must not do.
    if (!c.error) {
      EXPECT_FALSE(error) << outcome_of(error);
      EXPECT_TRUE(logs.contains("Conversation ended successfully."));
    } else {
      ASSERT_TRUE(error);
      try {
        std::rethrow_exception(error);
      } catch (const zintra_core::exceptions::ErrorGroup& group) {
        // The close must be the group's only error; the other tasks stopped along with it must not
        // add errors of their own.
        ASSERT_EQ(group.errors().size(), 1u);
        try {
          std::rethrow_exception(group.errors()[0]);
        } catch (const zintra_core::ExternalError& e) {
          EXPECT_EQ(e.qualified_name(), c.error);
        }
      } catch (const std::exception& e) {
        // Reached only when the outer error is not a group. The group handler has to stand first,
        // since handlers are tried in order.
        ADD_FAILURE() << "not an error group: " << e.what();
      }
      EXPECT_FALSE(logs.contains("Conversation ended successfully."));
    }
    // Neither kind of close leads to a reconnection; that takes a go-away.
    EXPECT_EQ(live.setups().size(), 1u);
    EXPECT_EQ(input->closed, 1);
    EXPECT_EQ(output->count("close"), 1);
  }
}

TEST(GoogleRealtimeSession, OutsideEndsAreRaisedAfterTheCleanUp) {
  for (const bool by_timeout : {true, false}) {
    SCOPED_TRACE(by_timeout ? "the retry's time limit" : "the host cancelling start");
    LiveServer live;
    zintra_core::logging::LogCapture logs;
    // No scripts, so the input neither speaks nor terminates and only the outside event can end
    // the conversation.
    auto input = std::make_shared<ScriptedInput>(std::vector<std::vector<RealtimeEvent>>{});
    auto output = std::make_shared<RecordingOutputStreamer>();
    zintra_core::RetryConfig retry;
    // Enough to set up the local conversation, yet short enough to keep the test quick.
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
      // The time limit comes out as a plain TimeoutError, not inside an error group.
      EXPECT_THROW(std::rethrow_exception(error), zintra_core::TimeoutError);
    } else {
      zc::syncify([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Started as a separate task, because the test needs a handle to cancel it while it runs.
        auto started = start_task(ex, session.start(inputs, outputs));
        // Once the conversation is running: the setup answered, the streamers initialized.
        while (output->count("initialize") == 0 || live.setups().empty()) co_await yield_rounds(1);
        // A short pause beyond the first signs of life, so that the cancellation meets a settled
        // conversation and not its start-up.
        auto settling = zc::sleep(0.05);
        co_await std::move(settling);
        started->cancel();
        auto joining = run_with_deadline(started->join());
        co_await std::move(joining);
        // The outcome is taken from the task itself and checked below, outside the coroutine.
        error = started->error;
      }());
      EXPECT_TRUE(zintra_core::exceptions::is_cancellation(error));
    }
    // Whichever way the end came, both streamers must have been closed before start returned.
    EXPECT_EQ(input->closed, 1);
    EXPECT_EQ(output->count("close"), 1);
    EXPECT_FALSE(logs.contains("Conversation ended successfully."));
  }
}

// A server that answers every setup with a go-away: each reconnection waits longer than the last,
// and past the cap of reconnections that brought no content the session gives up with
// ReconnectNeededError instead of reconnecting as fast as the server answers.
TEST(GoogleRealtimeSession, AGoAwayStormIsReconnectedWithBackoffAndACap) {
  LiveServer live;
  zintra_core::logging::LogCapture logs;
  auto input = std::make_shared<ScriptedInput>(std::vector<std::vector<RealtimeEvent>>{});
  auto output = std::make_shared<RecordingOutputStreamer>();
  // The delay doubles from 0.02 s and is held at the maximum: 0.02, 0.04, then 0.05 in place of
  // 0.08.
  GoogleRealtimeSession session({.model_name = live_fake::kGoAwayModel,
                                 .api_key = "fake-google-key",
                                 .max_reconnects_without_content = 3,
                                 .reconnect_delay = 0.02,
                                 .max_reconnect_delay = 0.05});
  const InputStreamers inputs = inputs_of(input);
  const OutputStreamers outputs = outputs_of(output);
  const auto started = std::chrono::steady_clock::now();
  std::exception_ptr error = run_session(session, inputs, outputs);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const ReconnectNeededError& e) {
    // The number counts connections that ended without content: the first one plus the three
    // reconnections allowed.
    EXPECT_NE(e.str().find("4 times in a row"), std::string::npos) << e.str();
  } catch (...) {
    ADD_FAILURE() << "not a ReconnectNeededError: " << zintra_core::exceptions::describe(error).class_name;
  }
  // The first connection and three reconnections, after waits of 0.02, 0.04 and 0.05 s.
  EXPECT_EQ(live.setups().size(), 4u);
  // Only a lower limit of 0.11 s is checked, since a busy machine may take longer but the waits
  // cannot be shorter.
  EXPECT_GE(elapsed, 0.02 + 0.04 + 0.05);
  EXPECT_EQ(input->initialized, 4);
  EXPECT_EQ(input->closed, 4);
  EXPECT_EQ(output->count("close"), 4);
  // The message gives the delay and the position within the cap, here for the second reconnection.
  EXPECT_TRUE(logs.contains("Reconnecting in 0.04 s (2 of 3)..."));
  EXPECT_FALSE(logs.contains("Conversation ended successfully."));
}

// A session whose connections follow a script: each connection's server messages (one turn), and
// after the last a connection that breaks at once.
class ScriptedConnections : public GoogleRealtimeSession {
 public:
  // Both delays are 1 ms, so the waits between reconnections hardly add to the time the table
  // takes.
  ScriptedConnections(std::vector<std::vector<Json>> connections, int cap)
      : GoogleRealtimeSession({.model_name = "m",
                               .api_key = "k",
                               .max_reconnects_without_content = cap,
                               .reconnect_delay = 0.001,
                               .max_reconnect_delay = 0.001}),
        connections_(std::move(connections)) {}
  int connected = 0;

 protected:
  // Replaces the network connection with an in-process one, so the session's own reconnect loop
  // runs unchanged against the script.
  Task<std::unique_ptr<google::LiveSession>> connect(zintra_core::Kwargs) override {
    auto live = std::make_unique<FakeLiveSession>();
    const std::size_t at = static_cast<std::size_t>(connected++);
    // Beyond the script the session gets no turn, so its first read raises ConnectionError. That
    // is not a reconnect request, and it ends the conversation.
    if (at < connections_.size()) live->turns.push_back(connections_[at]);
    co_return std::unique_ptr<google::LiveSession>(std::move(live));
  }

 private:
  std::vector<std::vector<Json>> connections_;
};

TEST(GoogleRealtimeSession, ReconnectionsWithoutContentAreCappedTable) {
  const Json go_away = {{"goAway", {{"timeLeft", "0s"}}}};
  const Json audio = {{"serverContent", {{"modelTurn", {{"parts", Json::array({audio_part("A")})}}}}}};
  const Json resumption = {{"sessionResumptionUpdate", {{"newHandle", "h"}, {"resumable", true}}}};
  const Json empty_content = {{"serverContent", Json::object()}};
  const Json tool = {{"toolCall", {{"functionCalls", Json::array({call("c1", "nope")})}}}};
  // The two building blocks of the table: a connection that only says go-away, and one that
  // delivers audio first.
  const std::vector<Json> bare = {go_away};
  const std::vector<Json> spoken = {audio, go_away};
  struct Case {
    const char* name;
    std::vector<std::vector<Json>> connections;
    int cap;
    // Includes the final connection that breaks, so a script of four that never reaches the cap
    // gives 5.
    int connected;      // connections made
    bool gives_up;      // ReconnectNeededError; else the break after the script (an error group)
  };
  // The session gives up when go-aways without content in a row exceed the cap. With a cap of 2,
  // three bare connections do that and the last two scripts go unused. In the third row the count
  // runs 0, 1, 2, 0, 1, 2 because content sets it back, so the cap is not passed and the seventh
  // connection breaks. With a cap of 0, the first bare go-away already exceeds it.
  const std::vector<Case> cases = {
      {"go-aways alone: the cap, then ReconnectNeededError", {bare, bare, bare, bare, bare}, 2, 3, true},
      {"a cap of zero gives up at the first go-away without content", {bare, bare}, 0, 1, true},
      {"content resets the count", {spoken, bare, bare, spoken, bare, bare}, 2, 7, false},
      {"content on every connection is never capped", {spoken, spoken, spoken, spoken}, 1, 5, false},
      {"resumption updates and empty content are no content",
       {{resumption, go_away}, {empty_content, go_away}, {resumption, empty_content, go_away}}, 2, 3, true},
      {"a tool call is content", {{tool, go_away}, {tool, go_away}, {tool, go_away}}, 1, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConnections session(c.connections, c.cap);
    const InputStreamers inputs = inputs_of(std::make_shared<RecordingInputStreamer>());
    const OutputStreamers outputs = outputs_of(std::make_shared<RecordingOutputStreamer>());
    std::exception_ptr error = run_session(session, inputs, outputs);
    ASSERT_TRUE(error);
    bool gave_up = false;
    // The two expected error types are told apart here. Any other exception leaves the try block
    // and fails the test.
    try {
      std::rethrow_exception(error);
    } catch (const ReconnectNeededError&) {
      gave_up = true;
    } catch (const zintra_core::exceptions::ErrorGroup&) {
    }
    EXPECT_EQ(gave_up, c.gives_up) << zintra_core::exceptions::describe(error).class_name;
    EXPECT_EQ(session.connected, c.connected);
  }
}

// Audio sent faster than a stalled speaker plays it waits in the output buffer up to the session's
// bound; past it the conversation ends with the overflow error, every streamer closed.
TEST(GoogleRealtimeSession, AnAudioFloodBehindAStalledSpeakerEndsAtTheOutputBound) {
  LiveServer live;
  zintra_core::logging::LogCapture logs;
  auto input = std::make_shared<ScriptedInput>(std::vector<std::vector<RealtimeEvent>>{});
  // The first handle call takes an hour, so the speaker in effect accepts one chunk and everything
  // after it has to wait in the buffer.
  auto output = std::make_shared<RecordingOutputStreamer>(StreamerScript{.handle_delay = 3600});
  GoogleRealtimeSession session({.model_name = live_fake::kFloodModel, .api_key = "fake-google-key"});
  constexpr std::size_t kBound = 64 * 1024;
  // 65536 bytes, set before the start so that it applies to the whole conversation and the flood
  // reaches it quickly.
  session.max_output_buffer_bytes = kBound;
  const InputStreamers inputs = inputs_of(input);
  const OutputStreamers outputs = outputs_of(output);
  std::exception_ptr error = run_session(session, inputs, outputs);
  ASSERT_TRUE(ended_at_output_bound(error, kBound));
  // Exactly one chunk got as far as the streamer; the rest was still waiting when the bound was
  // passed.
  EXPECT_EQ(output->count("handle:" + std::string(live_fake::kFloodChunkBytes, '\x01')), 1);
  // An overflow is final: it does not lead to a reconnection, which would only bring the same
  // flood again.
  EXPECT_EQ(live.setups().size(), 1u);
  // Both streamers are closed although the speaker's handle call was still pending when the
  // conversation ended.
  EXPECT_EQ(input->closed, 1);
  EXPECT_EQ(output->count("close"), 1);
  EXPECT_FALSE(logs.contains("Conversation ended successfully."));
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session
