// The xAI orchestrator over an in-process socket: client messages byte for byte, the dispatch of
// server events, barge-in, the end of a response, audio decoding and odd shapes of server output.
#include <gtest/gtest.h>

#include "xai_realtime_test_util.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_ridizirad::realtime_session::xai_test {
namespace {

namespace fake_events {
// Server events as the xAI fake writes them (its own tests go through the websocket).
std::string typed(std::string type, Json fields = Json::object()) {
  // A field named "type" in fields would overwrite the one set here, because the loop assigns by
  // key. With the default empty object the result is just the type, as in typed("response.done").
  Json out = {{"type", std::move(type)}};
  for (auto& [k, v] : fields.items()) out[k] = v;
  return out.dump();
}
}  // namespace fake_events
using fake_events::typed;

RealtimeEvent termination() { return RealtimeEvent::activity(RealtimeActivityType::TERMINATION); }

// Fills the input queue, runs send_model_input to its end and compares the texts on the socket
// with the expected list, character by character. Order counts: a text event must give the item
// first and the response request second, while audio bytes give a single append and no response
// request.
TEST(XAIRealtimeOrchestrator, SendLoopTable) {
  // The blanks after the colons and commas are part of the expectation, since the comparison is on
  // raw strings and not on parsed JSON. The literal is split in two and joined by the compiler
  // without a line break.
  const std::string item_hello =
      R"({"type": "conversation.item.create", "item": {"type": "message", "role": "user", "content": )"
      R"([{"type": "input_text", "text": "hello"}]}})";
  const std::string respond = R"({"type": "response.create"})";
  struct Case {
    const char* name;
    std::vector<RealtimeEvent> events;
    std::vector<std::string> sent;
  };
  // Bytes that hold a NUL are built with an explicit length, as a plain literal would stop at the
  // first zero byte. The three bytes 00 01 02 make the 24 bits 000000 000000 000100 000010, which
  // base64 writes as "AAEC". An empty list of sent texts means the socket must stay untouched.
  const std::vector<Case> cases = {
      {"text: the item, then the response request", {RealtimeEvent::input_text("hello")}, {item_hello, respond}},
      {"text is written as json.dumps writes it (ASCII escapes)",
       {RealtimeEvent::input_text("h\xc3\xa9 \"q\"")},
       {R"({"type": "conversation.item.create", "item": {"type": "message", "role": "user", "content": )"
        R"([{"type": "input_text", "text": "h\u00e9 \"q\""}]}})",
        respond}},
      {"bytes in a TEXT event go as Python's str() of bytes",
       {RealtimeEvent{RealtimeEventType::INPUT, Bytes{"hi\n"}, RealtimeDataType::TEXT}},
       {R"({"type": "conversation.item.create", "item": {"type": "message", "role": "user", "content": )"
        R"([{"type": "input_text", "text": "b'hi\\n'"}]}})",
        respond}},
      {"an activity other than termination goes as text",
       {RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION)},
       {R"({"type": "conversation.item.create", "item": {"type": "message", "role": "user", "content": )"
        R"([{"type": "input_text", "text": "interruption"}]}})",
        respond}},
      {"audio bytes are appended in base64",
       {RealtimeEvent::input_audio(Bytes{std::string("\x00\x01\x02", 3)})},
       {R"({"type": "input_audio_buffer.append", "audio": "AAEC"})"}},
      {"empty audio, audio as text and images send nothing",
       {RealtimeEvent::input_audio(Bytes{}), RealtimeEvent{RealtimeEventType::INPUT, std::string("AAEC"),
                                                           RealtimeDataType::AUDIO},
        RealtimeEvent::input_image(Bytes{"\xff\xd8"})},
       {}},
      {"nothing queued behind a termination is sent", {termination(), RealtimeEvent::input_audio(Bytes{"x"})}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XaiHarness h;
    // Everything is queued before the loop starts, so the order of the events is fixed and no
    // timing enters the test.
    for (const auto& e : c.events) h.input_queue->put_nowait(e);
    // The send loop runs until it meets a termination, so one is added behind the events of the
    // case. The row that already has its own stops at that one, and the audio "x" behind it must
    // not reach the socket.
    h.input_queue->put_nowait(termination());
    h.run([](XAIRealtimeOrchestrator& o) { return o.send_model_input(); });
    // A termination ends the send loop with a cancellation, not with a normal return, so the
    // harness must have caught an error here and it must be of that kind.
    EXPECT_TRUE(zintra_core::exceptions::is_cancellation(h.error));
    EXPECT_EQ(texts_sent(h.socket), c.sent);
  }
}

// Feeds server messages to the receive loop and checks four effects together: the output queue,
// the calls still held, the number of warnings, and the single termination left on the input
// queue. A row that expects nothing therefore also proves that the message did not end the loop
// with an error.
TEST(XAIRealtimeOrchestrator, DispatchTable) {
  // The length is given because the first byte is zero; built from the bare literal, the string
  // would be empty.
  const std::string pcm("\x00\x01\x02", 3);
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::vector<std::string> output;
    // The defaults let a row leave out its last members; a row that expects a warning but no held
    // call must still write the 0 for pending, as in "{}, 0, 1".
    std::size_t pending = 0;
    std::size_t warnings = 0;
  };
  const std::vector<Case> cases = {
      {"audio delta", {typed("response.output_audio.delta", {{"delta", "AAEC"}})}, {"output:audio:" + pcm}},
      {"both text-delta kinds reach the one handler, in order",
       {typed("response.output_audio_transcript.delta", {{"delta", "spoken"}}),
        typed("response.text.delta", {{"delta", "typed"}})},
       {"output:text:spoken", "output:text:typed"}},
      {"input transcription goes to the output queue as input text",
       {typed("conversation.item.input_audio_transcription.completed", {{"transcript", "heard"}})},
       {"input:text:heard"}},
      {"a transcription holding 'delta' instead of 'transcript' gives nothing",
       {typed("conversation.item.input_audio_transcription.completed", {{"delta", "heard"}})}, {}},
      {"a finished function call is held, not queued",
       {typed("response.function_call_arguments.done", {{"call_id", "c1"}, {"name", "f"}, {"arguments", "{}"}})},
       {}, 1},
      {"response.done: the end of the turn", {typed("response.done")}, {"activity:text_complete"}},
      {"speech events queue nothing",
       {typed("input_audio_buffer.speech_started"), typed("input_audio_buffer.speech_stopped")}, {}},
      {"declared but unhandled types are ignored without a word",
       {typed("session.updated"), typed("response.created"), typed("response.output_audio.done"),
        typed("conversation.item.added"), typed("response.function_call_arguments.delta", {{"delta", "{"}}),
        typed("response.output_audio_transcript.done", {{"transcript", "all"}})},
       {}},
      {"a message without type is ignored silently", {R"({"delta": "AAEC"})"}, {}},
      {"an error event: one warning, no event",
       {typed("error", {{"error", {{"type", "invalid_request_error"}, {"message", "bad voice"}}}})}, {}, 0, 1},
      {"text that is not JSON: one warning, and the next message is handled",
       {"not json", typed("response.text.delta", {{"delta", "next"}})}, {"output:text:next"}, 0, 1},
      {"JSON that is not an object: skipped like malformed text",
       {"[1, 2]", "\"response.done\"", typed("response.done")}, {"activity:text_complete"}, 0, 2},
      {"empty and absent deltas give nothing and no warning",
       {typed("response.output_audio.delta"), typed("response.output_audio.delta", {{"delta", ""}}),
        typed("response.text.delta", {{"delta", ""}}), typed("response.text.delta")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row and before the harness, so the count covers just this row, including
    // anything logged while the harness is set up.
    zintra_core::logging::LogCapture capture;
    XaiHarness h;
    h.receive(c.messages);
    EXPECT_FALSE(h.error);
    EXPECT_EQ(drain_summaries(*h.output_queue), c.output);
    // The function call row sends no response.done, so its call is still held when the stream
    // ends. A response.done would take it out of the pending list.
    EXPECT_EQ(h.orchestrator->pending_tool_calls().size(), c.pending);
    EXPECT_EQ(warnings_of(capture).size(), c.warnings);
    // The stream's end: exactly one termination, on the input queue.
    EXPECT_EQ(drain_summaries(*h.input_queue), std::vector<std::string>{"activity:termination"});
  }
}

// The table above just counts warnings; this fixes the wording, in which the error's type and
// message are joined by a colon. Comparing the full list also rules out a second warning.
TEST(XAIRealtimeOrchestrator, ErrorEventWarningNamesTypeAndMessage) {
  zintra_core::logging::LogCapture capture;
  XaiHarness h;
  h.receive({typed("error", {{"error", {{"type", "invalid_request_error"}, {"message", "Unknown voice 'x'"}}}})});
  EXPECT_EQ(warnings_of(capture), std::vector<std::string>{
                                      "Received an error event from XAI WebSocket: invalid_request_error: Unknown voice 'x'"});
}

// The flag must be up before the cancel goes out, so that output still arriving while the cancel
// is being sent is already filtered.
TEST(XAIRealtimeOrchestrator, SpeechStartRaisesTheFlagBeforeTheCancelAndStopClearsIt) {
  XaiHarness h;
  h.receive({typed("input_audio_buffer.speech_started"), typed("input_audio_buffer.speech_stopped"),
             typed("input_audio_buffer.speech_started")});
  EXPECT_EQ(texts_sent(h.socket), (std::vector<std::string>{R"({"type": "response.cancel"})",
                                                            R"({"type": "response.cancel"})"}));
  // One entry for each of the two texts sent, holding the interruption flag as it stood at that
  // send. A false would mean the cancel left before the flag was raised.
  EXPECT_EQ(h.socket.flags, (std::vector<bool>{true, true}));
  // The last event was a speech start, so the flag is still up after the stream has ended.
  EXPECT_TRUE(zc::syncify(h.state->get_interruption()));
  // No interruption activity: the flag alone filters the output.
  EXPECT_EQ(drain_summaries(*h.output_queue), std::vector<std::string>{});

  // The first harness ends on a start and so cannot show that a stop clears the flag; this one
  // ends on the stop.
  XaiHarness stopped;
  stopped.receive({typed("input_audio_buffer.speech_started"), typed("input_audio_buffer.speech_stopped")});
  EXPECT_FALSE(zc::syncify(stopped.state->get_interruption()));
}

TEST(XAIRealtimeOrchestrator, ResponseDoneHandsPendingCallsOverAsOneBatch) {
  // The arguments are themselves JSON text inside a JSON string, as the handler expects them, and
  // are parsed into an object before they reach a batch.
  const auto call = [](const char* id) {
    return typed("response.function_call_arguments.done", {{"call_id", id}, {"name", "f"}, {"arguments", "{\"a\": 1}"}});
  };
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    // One inner list per batch, in the order the batches were queued. An empty outer list means
    // that no batch was queued at all, not that an empty one was.
    std::vector<std::vector<std::string>> batches;  // ids
  };
  const std::vector<Case> cases = {
      {"no pending calls: only the end of the turn", {typed("response.done")}, {}},
      {"two calls: one batch in arrival order", {call("c1"), call("c2"), typed("response.done")}, {{"c1", "c2"}}},
      {"calls after the last response.done stay pending", {call("c1"), typed("response.done"), call("c2")}, {{"c1"}}},
  };
  // Must be called before receive: whether tools exist decides if the calls of a finished response
  // are queued as a batch or skipped.
  const auto with_tool_f = [](XaiHarness& h) {
    h.tools.insert_or_assign("f", zintra_core::Tool("f", "A tool.", Json{{"type", "object"}},
                                                    [](Json) -> Task<Json> { co_return Json(); }));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XaiHarness h;
    with_tool_f(h);
    h.receive(c.messages);
    std::vector<std::vector<std::string>> batches;
    // Empties the queue without waiting; the loop ends when get_nowait has nothing more to give.
    while (auto batch = h.orchestrator->tool_call_queue().get_nowait()) {
      std::vector<std::string> ids;
      for (const auto& tc : *batch) {
        ids.push_back(tc.id);
        EXPECT_EQ(tc.args, (Json{{"a", 1}}));
      }
      batches.push_back(ids);
    }
    EXPECT_EQ(batches, c.batches);
    // Each row has a single response.done, so one end of turn is expected whether or not calls
    // were pending, and the calls themselves must not show up on the output queue.
    EXPECT_EQ(drain_summaries(*h.output_queue), std::vector<std::string>{"activity:text_complete"});
  }
  // The last row once more, now looking at what stays behind: c1 left with its batch, and c2,
  // which came after response.done, is still held.
  XaiHarness h;
  with_tool_f(h);
  h.receive({call("c1"), typed("response.done"), call("c2")});
  ASSERT_EQ(h.orchestrator->pending_tool_calls().size(), 1u);
  EXPECT_EQ(h.orchestrator->pending_tool_calls()[0].id, "c2");

  // Without tools there is no tool loop to take a batch: every finished response's calls are the
  // server's own, skipped at once instead of kept for the rest of the conversation.
  DebugLogging debug;
  zintra_core::logging::LogCapture capture;
  XaiHarness no_tools;
  std::vector<std::string> many;
  // A hundred finished responses with one call each, 200 messages in all. Calls that were kept
  // would pile up here, and the reused id "c" shows that a repeated call is skipped again and not
  // merged with the earlier one.
  for (int i = 0; i < 100; ++i) {
    many.push_back(call("c"));
    many.push_back(typed("response.done"));
  }
  no_tools.receive(many);
  EXPECT_EQ(no_tools.orchestrator->tool_call_queue().size(), 0u);
  EXPECT_TRUE(no_tools.orchestrator->pending_tool_calls().empty());
  // Counts just the debug records with this exact text, so other debug output does not disturb the
  // result. One record per call proves that the calls were seen and dropped, not lost unnoticed.
  std::size_t skipped = 0;
  for (const auto& r : capture.records())
    if (r.level == zintra_core::logging::Level::debug && r.text == "Skipping server-side tool call: 'f'") ++skipped;
  EXPECT_EQ(skipped, 100u);
}

// The termination on the input queue is what stops the send loop, so it has to be queued when the
// receive loop fails or is cancelled, not just when the stream closes normally as in the dispatch
// table. Without it the sending side would go on waiting for input.
TEST(XAIRealtimeOrchestrator, ReceiveLoopQueuesOneTerminationHoweverItEnds) {
  // A broken connection: the termination first, then the error.
  XaiHarness broken;
  // Pushed ahead of the error so that one message is handled before the connection breaks; its
  // text must still be on the output queue afterwards.
  broken.socket.push_text(typed("response.text.delta", {{"delta", "x"}}));
  broken.socket.push_error(std::make_exception_ptr(
      zintra_core::ExternalError("websockets.exceptions.ConnectionClosedError", "no close frame received or sent")));
  broken.run([](XAIRealtimeOrchestrator& o) { return o.receive_model_output(); });
  // (The error of the scope's body comes as the group's one member.)
  ASSERT_TRUE(broken.error);
  // The error is rethrown to reach its type. An exception that is not an ErrorGroup passes the
  // catch and fails the test.
  try {
    std::rethrow_exception(broken.error);
  } catch (const zintra_core::ErrorGroup& group) {
    // A fatal check, because the next line reads element 0.
    ASSERT_EQ(group.errors().size(), 1u);
    EXPECT_EQ(zintra_core::exceptions::describe(group.errors()[0]).message, "no close frame received or sent");
  }
  EXPECT_EQ(drain_summaries(*broken.input_queue), std::vector<std::string>{"activity:termination"});
  EXPECT_EQ(drain_summaries(*broken.output_queue), std::vector<std::string>{"output:text:x"});

  // A cancelled receive loop.
  XaiHarness cancelled;
  cancelled.run([](XAIRealtimeOrchestrator& o) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto receiving = start_task(ex, o.receive_model_output());
    // Lets the new task start and reach its wait for a message. Cancelled before that, it might
    // not have entered the loop, and the test would say nothing about how the loop cleans up.
    co_await yield_rounds();
    receiving->cancel();
    // Waits for the task to finish before its state is read; its cancellation stays within the
    // task, which is why the harness reports no error below.
    co_await receiving->join();
    EXPECT_TRUE(receiving->cancelled());
  });
  EXPECT_FALSE(cancelled.error);
  EXPECT_EQ(drain_summaries(*cancelled.input_queue), std::vector<std::string>{"activity:termination"});
}

// The result is an empty string both for an empty payload and for one that cannot be decoded; the
// warning alone tells the two apart, so each row checks both.
TEST(XAIRealtimeOrchestrator, DecodeAudioTable) {
  struct Case {
    const char* name;
    // A Json value and not a string, so that null, false and a number can be passed just as a
    // server might send them.
    Json value;
    std::string bytes;
    bool warns;
  };
  // Null, false and empty text count as no audio and pass quietly. The number 1234 becomes the
  // text "1234", whose digits have the base64 values 53, 54, 55 and 56; their 24 bits regroup into
  // the bytes d7 6d f8. "AQ" fails because its two characters lack the padding that "AQ==" has.
  const std::vector<Case> cases = {
      {"empty text", "", "", false},
      {"null", nullptr, "", false},
      {"false", false, "", false},
      {"a blank inside", "A A=", "", true},
      {"the URL-safe alphabet", "-_", "", true},
      {"bad padding", "AQ", "", true},
      {"non-ASCII", "AQ\xc3\xa9=", "", true},
      {"a number goes through its text form", 1234, std::string("\xd7\x6d\xf8", 3), false},
      {"valid", "AAEC", std::string("\x00\x01\x02", 3), false},
      {"valid with padding", "AQ==", std::string("\x01", 1), false},
  };
  XaiHarness h;
  // The body does nothing, since decode_audio is called directly on the orchestrator below. One
  // harness serves all rows, as the decoding needs no messages.
  h.run([](XAIRealtimeOrchestrator&) -> Task<void> { co_return; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zintra_core::logging::LogCapture capture;
    EXPECT_EQ(h.orchestrator->decode_audio(c.value), c.bytes);
    EXPECT_EQ(warnings_of(capture),
              c.warns ? std::vector<std::string>{"Unable to decode audio payload."} : std::vector<std::string>{});
  }
}

// Sends one odd message and then a good audio delta. The odd one may cost its own content and a
// warning, but the loop must go on to the next message without an error.
TEST(XAIRealtimeOrchestrator, OddShapesOfServerOutputNeverEndTheConversation) {
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> output;
    // Without a value, the row expects that no call is held; with one, exactly that call must be
    // pending.
    std::optional<schema::ToolCall> call;
    // Each wrongly typed member costs one warning, so a null call id together with arguments "[1]"
    // gives 2. Absent members and arguments that do not parse give 0.
    std::size_t warnings;
  };
  // Builds the event from up to three members. Null cannot mark a missing member, because a null
  // call id is itself one of the shapes tested, so a discarded value marks it instead and the key
  // is left out.
  const auto done = [](Json call_id, Json name, Json arguments) {
    Json fields = Json::object();
    if (!call_id.is_discarded()) fields["call_id"] = call_id;
    if (!name.is_discarded()) fields["name"] = name;
    if (!arguments.is_discarded()) fields["arguments"] = arguments;
    return typed("response.function_call_arguments.done", fields);
  };
  // Passed to done for a member that should not appear in the message.
  const Json absent(Json::value_t::discarded);
  const std::vector<Case> cases = {
      {"arguments that are JSON but not an object, and a null call id", done(nullptr, "f", "[1]"), {},
       schema::ToolCall{"", "f", Json::object(), std::nullopt}, 2},
      {"arguments 'null'", done("c", "f", "null"), {}, schema::ToolCall{"c", "f", Json::object(), std::nullopt}, 1},
      {"arguments holding a JSON text", done("c", "f", "\"x\""), {}, schema::ToolCall{"c", "f", Json::object(), std::nullopt}, 1},
      {"malformed arguments: none, silently", done("c", "f", "{\"a\":"), {},
       schema::ToolCall{"c", "f", Json::object(), std::nullopt}, 0},
      {"absent members: empty texts and no arguments", done(absent, absent, absent), {},
       schema::ToolCall{"", "", Json::object(), std::nullopt}, 0},
      {"arguments sent as an object rather than text", done("c", "f", Json{{"a", 1}}), {},
       schema::ToolCall{"c", "f", Json::object(), std::nullopt}, 1},
      {"a name that is not text", done("c", 5, "{\"a\": 1}"), {}, schema::ToolCall{"c", "", Json{{"a", 1}}, std::nullopt}, 1},
      {"a delta that is not text", typed("response.text.delta", {{"delta", 5}}), {}, std::nullopt, 1},
      {"a transcript that is not text", typed("conversation.item.input_audio_transcription.completed",
                                              {{"transcript", {"x"}}}), {}, std::nullopt, 1},
      {"an audio delta that is not text takes the decoding warning", typed("response.output_audio.delta", {{"delta", 5}}),
       {}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zintra_core::logging::LogCapture capture;
    XaiHarness h;
    // Whatever the shape, the next message is still handled.
    h.receive({c.message, typed("response.output_audio.delta", {{"delta", "AAEC"}})});
    EXPECT_FALSE(h.error);
    // A copy, because the row is const; the audio of the second message is expected after whatever
    // the odd message gave.
    auto output = c.output;
    output.push_back("output:audio:" + std::string("\x00\x01\x02", 3));
    EXPECT_EQ(drain_summaries(*h.output_queue), output);
    // No response.done is sent, so a call that was accepted is still pending here, although the
    // harness has no tools.
    if (c.call) {
      ASSERT_EQ(h.orchestrator->pending_tool_calls().size(), 1u);
      // Compares the whole call, so a bad member must turn into its empty form while the good ones
      // survive: the name 5 becomes "" but the arguments {"a": 1} are kept.
      EXPECT_EQ(h.orchestrator->pending_tool_calls()[0], *c.call);
    } else {
      EXPECT_TRUE(h.orchestrator->pending_tool_calls().empty());
    }
    EXPECT_EQ(warnings_of(capture).size(), c.warnings);
  }
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session::xai_test
