// OpenAILMInvoker and AzureOpenAILMInvoker end to end through `invoke` (and the input-token counting hook)
// against the loopback fake whose replies the official SDK parses (support/openai_fake.hpp).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../lm_invoker_test_kit.hpp"
#include "openai_test_support.hpp"
#include <boost/asio/this_coro.hpp>

#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "support/scoped_env.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/schema/tool.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/openai_batch_operations.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_ridizirad/schema/config.hpp"
#include "zintra_ridizirad/schema/credentials.hpp"
#include "zintra_ridizirad/schema/native_tool.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"
#include "support/test_data.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using schema::MessageRole;
using schema::NativeTool;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::ScopedEnv;
namespace fake = zintra_test_support::openai_fake;

// The handler answers "18 C in " plus the `city` argument, or "18 C in ?" when the model leaves it
// out. The tool-round tests look for exactly "18 C in Paris" in the request that follows the call,
// so a change to this wording has to be made there too.
zintra_core::Tool weather_tool() {
  return zintra_core::Tool("get_weather", "Weather of a city.",
                           Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}},
                           [](Json args) -> Task<Json> { co_return "18 C in " + args.value("city", std::string("?")); });
}

// GoogleTest builds a new fixture for each test, so every test starts with its own server and an
// empty request log. The exact request and connection counts below, and the reads of the last
// request, depend on that.
class OpenAIInvoke : public ::testing::Test {
 protected:
  OpenAIInvoke() { fake::add_routes(server_); }

  // Points the invoker at the standard routes under /v1. A test that scripts its own replies
  // registers them under another prefix such as /v2 and then overwrites `base_url`, which keeps
  // the standard routes from answering in their place.
  OpenAILMInvoker::Options options(std::string model) const {
    auto o = options_for(std::move(model));
    o.base_url = server_.base_url() + "/v1";
    return o;
  }
  // Only requests to the standard path are returned, in a new vector on each call. Requests to a
  // test's own prefix, to /token or to the counting endpoint are not among them; those tests read
  // `server_.requests()` instead.
  std::vector<RecordedRequest> responses_requests() const { return server_.requests_to("/v1/responses"); }

  FakeServer server_;
};

// ---- Standard and streamed ---------------------------------------------------------------------

TEST_F(OpenAIInvoke, StreamedAndStandardCallsGiveTheSameOutputForEveryReplyShape) {
  RecordingTracer tracer;
  // (kBomReplyModel: a standard reply after a UTF-8 byte-order mark reads as its stream.)
  for (const std::string model : {"gpt-4.1-mini", "rich", "incomplete", fake::kUsageCachedAboveInputModel,
                                   fake::kUsageReasoningAboveOutputModel, fake::kNoUsageModel, fake::kBomReplyModel}) {
    // The options are moved into the invoker, so each model needs a fresh set. One invoker then
    // makes all three calls for its model, which also shows that a call leaves nothing behind that
    // changes the next one.
    auto o = options(model);
    o.common.tools = {weather_tool()};
    o.common.thinking = true;
    auto invoker = OpenAILMInvoker::create(std::move(o));
    auto standard = syncify(invoker->invoke("What is the weather in Paris?"));
    EventCollector events;
    // Passing an event emitter is what turns the call into a streamed one; nothing else differs
    // from the standard call above. The request bodies checked after the loop confirm it.
    auto streamed = syncify(invoker->invoke("What is the weather in Paris?", {.event_emitter = events.emitter()}));
    EXPECT_EQ(comparable_output(standard), comparable_output(streamed)) << model;
    check_stream_contract(events.events());
    EXPECT_EQ(events.text(), standard.text()) << model;
    EXPECT_FALSE(standard.texts().empty()) << model;
    // A synchronous handler gets the very same stream (through the invoker's plain-call road).
    EventCollector sync_events(testing::Handling::synchronous);
    auto sync_streamed = syncify(invoker->invoke("What is the weather in Paris?", {.event_emitter = sync_events.emitter()}));
    EXPECT_EQ(comparable_output(sync_streamed), comparable_output(streamed)) << model;
    testing::expect_same_events(events.events(), sync_events.events());
  }
  const auto requests = responses_requests();
  // Seven models times three calls make 21. The "rich" reply holds a tool call, and the total
  // shows that it starts no second round when `max_calls` is not given. Adding a model to the list
  // raises this number by three.
  ASSERT_EQ(requests.size(), 21u);  // standard, streamed, streamed to a synchronous handler
  // The fallback given to `value` is the opposite of what is expected, here and on the next line,
  // so a body that lacks "stream" altogether fails the check instead of passing by default. Index
  // 0 is the first model's standard call and index 1 its streamed one.
  EXPECT_EQ(requests[0].json->value("stream", true), false);
  EXPECT_EQ(requests[1].json->value("stream", false), true);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test-key");
}

// A standard call of text messages writes its input as text (the invoker's own class, plain
// configuration); a subclass formats the messages as a tree, which is dumped. The two bodies are
// the same bytes, for every client lifecycle and for parameters that take the tree after all.
TEST_F(OpenAIInvoke, TextMessagesAreSentAsTheFormattedTreesTextByteForByte) {
  using schema::Message;
  struct Case {
    std::string name;
    schema::LMInput input;
    std::optional<Kwargs> hyperparameters;
  };
  // The texts are picked for where two JSON writers could differ: quotes, a backslash, a newline,
  // a tab, a control character and non-ASCII letters, then a message of two text parts, a second
  // system message in mid-conversation, and a text of 2000 characters.
  const std::vector<Message> conversation = {
      message(MessageRole::SYSTEM, {std::string("Be brief.")}),
      message(MessageRole::USER, {std::string("Line\n\"quoted\" \\ tab\t caf\u00e9 \u2713 \x01"), std::string("two")}),
      message(MessageRole::ASSISTANT, {std::string("An answer.")}),
      message(MessageRole::SYSTEM, {std::string("Later system text.")}),
      message(MessageRole::USER, {std::string(2000, 'x')}),
  };
  const std::vector<Case> cases = {
      {"one text", schema::LMInput(std::string("What is the capital of France?")), std::nullopt},
      {"a conversation", schema::LMInput(conversation), std::nullopt},
      {"plain parameters", schema::LMInput(conversation), Kwargs{{"temperature", 0.25}, {"max_output_tokens", 7}}},
      {"call options", schema::LMInput(std::string("Hi")),
       Kwargs{{"extra_body", {{"store", false}}}, {"extra_headers", {{"X-Trace", "t1"}}}}},
  };
  for (const auto lifecycle : {schema::ClientLifecycle::PERSISTENT, schema::ClientLifecycle::EPHEMERAL}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (lifecycle == schema::ClientLifecycle::PERSISTENT ? " persistent" : " ephemeral"));
      // Index 0 holds what the plain class sent and index 1 what the subclass sent, following the
      // order of the loop below.
      std::vector<std::string> bodies, texts;
      for (const bool subclass : {false, true}) {
        auto o = options("gpt-4.1-mini");
        o.common.client_config = schema::ClientConfig::create({.lifecycle = lifecycle});
        std::shared_ptr<OpenAILMInvoker> invoker;
        // OpenHooksInvoker stands for the subclass here. The type of the invoker is the only thing
        // that differs between the two runs; model, lifecycle, input and parameters are the same.
        if (subclass) {
          invoker = OpenHooksInvoker::create(std::move(o));
        } else {
          invoker = OpenAILMInvoker::create(std::move(o));
        }
        auto out = syncify(invoker->invoke(c.input, {.hyperparameters = c.hyperparameters}));
        texts.push_back(out.text());
        // `syncify` returns once the call is finished, so the last logged request is the one just
        // made. Reading it any later would pick up the other class's request.
        const auto request = responses_requests().back();
        EXPECT_EQ(request.header("content-type"), "application/json");
        bodies.push_back(request.body);
      }
      // The raw bodies are compared, not parsed trees, so a difference in key order, spacing or
      // escaping fails as well.
      EXPECT_EQ(bodies[0], bodies[1]);
      EXPECT_EQ(texts[0], texts[1]);
      // Two empty answers would also be equal, so the comparison above counts only with a text
      // that is there.
      EXPECT_FALSE(texts[0].empty());
      EXPECT_EQ(Json::parse(bodies[0])["stream"], false);
    }
  }
}

// The invoker's own class sends its messages without awaiting prepare_messages (its preparation is
// the base's, which changes nothing); a subclass that prepares them its own way is still heard on
// every attempt, standard and streamed, and the caller's messages stay as they were.
TEST_F(OpenAIInvoke, ASubclassThatPreparesItsMessagesIsHeardOnEveryCall) {
  // Adds a visible mark to each text and counts how often it was asked to. The count shows that
  // the override ran, and the mark in the request body shows that its result is what was sent.
  class Preparing : public OpenAILMInvoker {
   public:
    using OpenAILMInvoker::OpenAILMInvoker;
    static std::shared_ptr<Preparing> create(Options options) { return make<Preparing>(std::move(options)); }
    int prepared = 0;

   protected:
    // The messages arrive by value, so appending changes the coroutine's own vector and not the
    // caller's. A content that is not a string is left alone, because `get_if` gives null for it.
    Task<std::vector<schema::Message>> prepare_messages(std::vector<schema::Message> messages) override {
      ++prepared;
      for (auto& m : messages)
        for (auto& content : m.contents)
          if (auto* text = std::get_if<std::string>(&content)) *text += " [prepared]";
      co_return messages;
    }
  };
  const std::vector<schema::Message> input = {message(MessageRole::USER, {std::string("Hello")})};
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "standard");
    // A new invoker for each mode starts `prepared` at 0, so the two calls below must bring it to
    // exactly 2, both in the standard and in the streamed pass.
    auto invoker = Preparing::create(options("gpt-4.1-mini"));
    EventCollector events;
    InvokeOptions invoke_options;
    if (stream) invoke_options.event_emitter = events.emitter();
    syncify(invoker->invoke(schema::LMInput(input), invoke_options));
    syncify(invoker->invoke(schema::LMInput(input), invoke_options));
    EXPECT_EQ(invoker->prepared, 2);
    const Json body = *responses_requests().back().json;
    EXPECT_EQ(body["input"][0]["content"][0]["text"], "Hello [prepared]");
  }
  // After four calls that each added the mark to their own messages, the input must still read
  // "Hello" without it.
  EXPECT_EQ(std::get<std::string>(input[0].contents[0]), "Hello");
  // The same input through the plain class goes out unmarked, so the mark seen above can only have
  // come from the override.
  auto plain = OpenAILMInvoker::create(options("gpt-4.1-mini"));
  syncify(plain->invoke(schema::LMInput(input)));
  EXPECT_EQ((*responses_requests().back().json)["input"][0]["content"][0]["text"], "Hello");
}

// Each row names a model whose reply carries an error and says whether the call is streamed.
// "stream-error" is listed only as streamed, since its error exists only in the stream; its
// standard call is checked after the loop.
TEST_F(OpenAIInvoke, FailedResponsesAndStreamErrorsRaiseTheErrorTheReplyCarries) {
  // The reply's error (code "server_error", no status) is raised through the error translation,
  // standard and streamed alike; a code the OpenAI table does not know and a message no pattern
  // matches leave it a runtime error that keeps the provider's message.
  struct Case {
    std::string model;
    bool stream;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{"failed", false, "The model failed to finish."},
                                         {"failed", true, "The model failed to finish."},
                                         {"stream-error", true, "The stream broke off."}}) {
    SCOPED_TRACE(c.model + (c.stream ? " streamed" : " standard"));
    auto invoker = OpenAILMInvoker::create(options(c.model));
    EventCollector events;
    InvokeOptions invoke_options;
    if (c.stream) invoke_options.event_emitter = events.emitter();
    try {
      syncify(invoker->invoke("hi", invoke_options));
      // ADD_FAILURE records the failure and carries on, so the remaining rows still run. An
      // exception of another type is not caught here and fails the test through GoogleTest.
      ADD_FAILURE() << "no error";
    } catch (const exceptions::InvokerRuntimeError& e) {
      const Json info = e.debug_info();
      // The empty fallback makes a missing "original_message" fail the comparison, as none of the
      // expected messages is empty.
      EXPECT_EQ(info.value("original_message", ""), c.message);
    }
  }
  // Unstreamed, the stream-error model answers normally.
  EXPECT_FALSE(syncify(OpenAILMInvoker::create(options("stream-error"))->invoke("hi")).text().empty());
}

// One streamed call is examined from both ends: the kinds of output gathered in the result, and
// the kinds of event sent on the way. No `max_calls` is given, so the tool call is only reported
// here; the next test has it answered.
TEST_F(OpenAIInvoke, RichReplyBecomesEveryOutputKindAndItsStreamEveryEventKind) {
  auto o = options("rich");
  o.common.tools = {weather_tool()};
  o.common.thinking = true;
  auto invoker = OpenAILMInvoker::create(std::move(o));
  EventCollector events;
  auto out = syncify(invoker->invoke("Weather?", {.event_emitter = events.emitter()}));
  EXPECT_EQ(out.thinkings().size(), 1u);
  // This one must be an ASSERT, since the next line reads element 0.
  ASSERT_EQ(out.tool_calls().size(), 1u);
  EXPECT_EQ(out.tool_calls()[0].args, (Json{{"city", "Paris"}}));
  EXPECT_EQ(out.code_exec_results().size(), 1u);
  EXPECT_EQ(out.mcp_calls().size(), 1u);
  EXPECT_EQ(out.attachments().size(), 1u);
  EXPECT_EQ(out.citations().size(), 2u);
  EXPECT_EQ(out.text(), "Paris is sunny, says example.com.");
  EXPECT_EQ(out.token_usage->input_tokens, fake::kInputTokens);
  // A set drops repeats and order, so the comparison below says which event types occur and
  // nothing about how often or in what sequence. It fails both for a missing type and for one that
  // is not in the list.
  std::set<std::string> types;
  for (const auto& event : events.events()) types.insert(event.type);
  EXPECT_EQ(types, (std::set<std::string>{"thinking_start", "thinking", "thinking_end", "code_start", "code", "code_end",
                                          "activity", "response_start", "response", "response_end"}));
}

// With `max_calls` at 2 the tool call in the first reply is answered by the handler, and a second
// request carries the whole turn back. That second request is what the test examines, because its
// input is rebuilt from the invoker's own output objects.
TEST_F(OpenAIInvoke, ToolLoopSendsTheMixedTurnBackAsValidItems) {
  auto o = options("rich");
  o.common.tools = {weather_tool()};
  o.common.thinking = true;
  auto invoker = OpenAILMInvoker::create(std::move(o));
  syncify(invoker->invoke(std::vector<schema::Message>{message(MessageRole::SYSTEM, {std::string("Be brief.")}),
                                                        message(MessageRole::USER, {std::string("Weather?")})},
                          {.max_calls = 2}));
  const auto requests = responses_requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json& second = *requests[1].json;
  // The system message travels in "instructions", which is why the list of input items below
  // starts with the user's message and has no system entry.
  EXPECT_EQ(second["instructions"], "Be brief.");
  // Each input item is reduced to one word: "role:" and the role for a message, or the type for
  // anything else. The positions in the expected list are the ones used further down, with the
  // function call at index 2 and its output at index 4.
  std::vector<std::string> shapes;
  for (const auto& item : second["input"])
    shapes.push_back(item.contains("role") ? "role:" + item["role"].get<std::string>() : item["type"].get<std::string>());
  EXPECT_EQ(shapes, (std::vector<std::string>{"role:user", "reasoning", "function_call", "role:assistant", "function_call_output"}));
  for (const auto& item : second["input"]) {
    // Items such as the function call and its output have no "content" and are skipped. In the
    // others each part must be of a type the text roles use, "input_text" or "output_text".
    if (!item.contains("content")) continue;
    for (const auto& part : item["content"]) EXPECT_TRUE(part["type"] == "input_text" || part["type"] == "output_text") << part;
  }
  EXPECT_EQ(second["input"][4]["output"], "18 C in Paris");
  // Arguments travel as a string inside the JSON body, so this compares text. The space after the
  // colon counts, and writing the object again without it would fail.
  EXPECT_EQ(second["input"][2]["arguments"], "{\"city\": \"Paris\"}");
}

// An emitter is passed, yet the request must go out with "stream" false and no event may be
// emitted: a response schema overrides the wish to stream.
TEST_F(OpenAIInvoke, StructuredOutputDoesNotStreamAndIsParsed) {
  server_.on("POST", "/v2/responses", [](const RecordedRequest&) {
    // The reply's text is `{"city": "Paris",}`, whose trailing comma strict JSON forbids. The
    // result must still be the object with its one key, so the parsing of structured output has to
    // tolerate this.
    Json item = {{"id", "msg_1"}, {"type", "message"}, {"status", "completed"}, {"role", "assistant"},
                 {"content", {{{"type", "output_text"}, {"text", "{\"city\": \"Paris\",}"}, {"annotations", Json::array()}}}}};
    return Reply::json(fake::response_object("m", "completed", Json::array({item}), fake::responses_usage()));
  });
  auto o = options("m");
  o.base_url = server_.base_url() + "/v2";
  o.common.response_schema = schema::ResponseSchema(Json{{"title", "City"}, {"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}});
  auto invoker = OpenAILMInvoker::create(std::move(o));
  EventCollector events;
  auto out = syncify(invoker->invoke("City?", {.event_emitter = events.emitter()}));
  // The schema was given as a Json tree, so the result is held as Json. `std::get` throws if it is
  // held as another type, which fails the test.
  EXPECT_EQ(std::get<Json>(*out.structured_output()), (Json{{"city", "Paris"}}));
  EXPECT_TRUE(events.events().empty());
  const auto body = *server_.requests().back().json;
  EXPECT_EQ(body["stream"], false);
  // The schema's "title" becomes the name of the format that is sent.
  EXPECT_EQ(body["text"]["format"]["name"], "City");
}

// The frequent delta events are read without a JSON tree; every other text takes the full parse.
// Both must read an event the same way, and refuse the same texts.
TEST_F(OpenAIInvoke, DeltaEventsReadWithoutATreeAsTheFullParseReadsThem) {
  struct Case {
    std::string data;
    std::optional<std::string> delta;  // nullopt: the call fails
  };
  // The shared start of a delta event stops after a comma, so each row adds its remaining members
  // and the closing brace itself.
  const std::string head = R"({"type":"response.output_text.delta","sequence_number":3,"item_id":"msg_1",)";
  // Some rows aim at one trap each. The nested row has a brace inside a string, which must not end
  // the object, and bare NaN and -Infinity, which standard JSON lacks. A lone surrogate becomes
  // U+FFFD, the bytes EF BF BD. Of two "delta" members the last wins. An "error" of null is no
  // error, while an "error" object makes the call fail.
  const std::vector<Case> cases = {
      {head + R"("output_index":0,"content_index":0,"delta":"plain","logprobs":[]})", "plain"},
      {head + R"("delta":"esc \"q\" \\ \/ \b\f\n\r\t \u00e9 \ud83d\ude00 caf\u00c9"})", "esc \"q\" \\ / \b\f\n\r\t \xc3\xa9 \xf0\x9f\x98\x80 caf\xc3\x89"},
      {head + "\"delta\":\"raw \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}", "raw \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {head + R"("nested":{"a":[1,-2.5e3,true,false,null,NaN,-Infinity,{"b":"}"}]},"delta":"after"})", "after"},
      {" \n" + head + R"("delta":"spaced"} )", "spaced"},
      // Texts the scan leaves to the full parse, which reads them its own way.
      {head + R"("delta":"lone \udc00 surrogate"})", "lone \xef\xbf\xbd surrogate"},
      {head + R"("delta":"first","delta":"last"})", "last"},
      {head + R"("error":null,"delta":"no error"})", "no error"},
      // And texts both refuse.
      {head + R"("delta":"unterminated})", std::nullopt},
      {head + R"("delta":"x"} trailing)", std::nullopt},
      {head + R"("delta":"x","error":{"message":"broke"}})", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets a path of its own, /delta0/v1, /delta1/v1 and so on, so that its script cannot
    // be served to another row's invoker.
    const std::string path = "/delta" + std::to_string(n++) + "/v1";
    // The completed response has an empty output list, so the text under test comes from the delta
    // event alone.
    Json done = fake::response_object("m", "completed", Json::array(), fake::responses_usage());
    // The row's text is sent as raw event data between two well-formed events. It is not built as
    // a Json tree, because dumping one would tidy away the escapes, duplicates and broken endings
    // that the rows are about.
    server_.on("POST", path + "/responses",
               std::vector<Reply>{Reply::sse({{.data = R"({"type":"response.content_part.added"})"},
                                              {.data = c.data},
                                              {.data = Json{{"type", "response.completed"}, {"response", done}}.dump()}})});
    auto o = options("m");
    o.base_url = server_.base_url() + path;
    auto invoker = OpenAILMInvoker::create(std::move(o));
    EventCollector events;
    try {
      syncify(invoker->invoke("hi", {.event_emitter = events.emitter()}));
      // Reaching this line means the text was accepted, which is wrong for a row without a delta.
      // The ASSERT returns from the test at that point, so the next line never dereferences an
      // empty optional.
      ASSERT_TRUE(c.delta) << c.data << " was read";
      EXPECT_EQ(events.text(), *c.delta) << c.data;
    } catch (const std::exception& error) {
      // A thrown error is the expected end only for the rows without a delta; for the others its
      // message is printed beside the text that was refused.
      EXPECT_FALSE(c.delta) << c.data << ": " << error.what();
    }
  }
}

// A text of megabytes in one delta, repeated whole by the events after it (the text's "done" event,
// the finished item, the completed response): the stream's reading keeps the delta's text for them
// instead of decoding it again, so the output must still be exactly the completed response's text,
// whether it repeats the deltas or not.
TEST_F(OpenAIInvoke, ALongDeltaRepeatedByLaterEventsGivesTheCompletedText) {
  // The loop adds whole lines of 25 bytes until 3 MiB (3145728 bytes) is reached, so it stops at
  // 125830 lines or 3145750 bytes.
  std::string text;
  while (text.size() < (std::size_t(3) << 20)) text += "line \"quoted\" caf\xc3\xa9 \xf0\x9f\x98\x80\n";
  std::string changed = text;
  // The middle is byte 1572875, which is 62915 whole lines, so the replaced byte is the "l" that
  // starts a line, and the two halves below also part there. A repeated line of another length
  // could put the middle inside the accented letter or the emoji and leave invalid UTF-8.
  changed[changed.size() / 2] = '#';
  const std::string half = text.substr(0, text.size() / 2);
  // `deltas` is what the stream sends piece by piece, `final_text` what the later events claim the
  // text to be. With `done_events` false, both the text's and the item's "done" events are left
  // out, and only the completed response repeats the text.
  struct Case {
    std::string name;
    std::vector<std::string> deltas;
    std::string final_text;
    bool done_events;
  };
  const std::vector<Case> cases = {
      {"repeated by every later event", {text}, text, true},
      {"repeated by the completed response only", {text}, text, false},
      {"completed with another text", {text}, changed, true},
      {"two long deltas", {half, text.substr(half.size())}, text, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json part = {{"type", "output_text"}, {"text", c.final_text}, {"annotations", Json::array()}};
    const Json item = {{"id", "msg_1"}, {"type", "message"}, {"status", "completed"}, {"role", "assistant"},
                       {"content", Json::array({part})}};
    // The order follows a real stream: the part opens, the deltas arrive, the optional "done"
    // events repeat the text, and the completed response ends it.
    std::vector<zintra_test_support::SseScriptEvent> events = {{.data = R"({"type":"response.content_part.added"})"}};
    for (const auto& delta : c.deltas)
      events.push_back({.data = Json{{"type", "response.output_text.delta"}, {"delta", delta}}.dump()});
    if (c.done_events) {
      events.push_back({.data = Json{{"type", "response.output_text.done"}, {"text", c.final_text}}.dump()});
      events.push_back({.data = Json{{"type", "response.output_item.done"}, {"item", item}}.dump()});
    }
    const Json done = fake::response_object("m", "completed", Json::array({item}), fake::responses_usage());
    events.push_back({.data = Json{{"type", "response.completed"}, {"response", done}}.dump()});
    const std::string path = "/long" + std::to_string(n++) + "/v1";
    server_.on("POST", path + "/responses", std::vector<Reply>{Reply::sse(events)});
    auto o = options("m");
    o.base_url = server_.base_url() + path;
    auto invoker = OpenAILMInvoker::create(std::move(o));
    EventCollector collected;
    const auto output = syncify(invoker->invoke("hi", {.event_emitter = collected.emitter()}));
    // Comparing inside EXPECT_TRUE keeps a failure from printing strings of three megabytes.
    EXPECT_TRUE(output.text() == c.final_text);
    // The emitted events must add up to the deltas, even in the row whose completed response
    // differs. In that row the listener has heard the original text while the output holds the
    // changed one.
    std::string streamed;
    for (const auto& delta : c.deltas) streamed += delta;
    EXPECT_TRUE(collected.text() == streamed);
  }
}

// Usage the usage record refuses, or none at all, must not cost the delivered answer on any road a
// response takes: the standard reply, the stream's terminal event, and a batch result line.
TEST_F(OpenAIInvoke, UnusableUsageKeepsTheAnswerOnEveryRoad) {
  // `model` picks the fake's reply and also identifies the batch result line. `reason` is the full
  // text expected in the metadata: 20 cached tokens against 12 input tokens, 9 thinking tokens
  // against 7 output tokens, or no usage at all.
  struct Case {
    const char* model;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {fake::kUsageCachedAboveInputModel,
       "Cached tokens (20) plus cache write tokens (0) cannot be greater than input tokens (12). Lower the cached "
       "tokens and retry."},
      {fake::kUsageReasoningAboveOutputModel,
       "Thinking tokens (9) cannot be greater than output tokens (7). Lower the thinking tokens and retry."},
      {fake::kNoUsageModel, "The response carried no usage."},
  };
  // One batch result file serves all three models. It has one JSON object per line, each ended by
  // a newline and made from the same reply body the model has in a direct call.
  std::string result_lines;
  for (const Case& c : cases) result_lines += fake::batch_result_line(c.model, fake::responses_body(c.model)).dump() + "\n";
  // Retrieving the batch takes two steps: the batch object names its output file, and that file's
  // content holds the result lines. Both ids have to match the paths registered here.
  server_.on("GET", "/v1/batches/batch_usage",
             {Reply::json(fake::batch_object({.id = "batch_usage", .output_file_id = "file-usage"}))});
  server_.on("GET", "/v1/files/file-usage/content", {Reply::text(result_lines, 200, "application/octet-stream")});
  auto batch_invoker = OpenAILMInvoker::create(options("gpt-4.1-mini"));
  // The cast to a reference throws `std::bad_cast` if the invoker's batch operations are of
  // another type. The results are fetched once, before the loop, and then looked up by model.
  auto batch_outputs = syncify(
      dynamic_cast<operations::batch_operations::OpenAIBatchOperations&>(batch_invoker->batch()).retrieve("batch_usage"));

  for (const Case& c : cases) {
    auto invoker = OpenAILMInvoker::create(options(c.model));
    EventCollector events;
    // The three outputs of one model are gathered first, so that the same checks can run on each.
    // `at` throws if the batch result for a model was lost because of its usage, which fails the
    // test.
    const std::vector<std::pair<std::string, schema::LMOutput>> roads = {
        {"standard", syncify(invoker->invoke("Say something."))},
        {"stream", syncify(invoker->invoke("Say something.", {.event_emitter = events.emitter()}))},
        {"batch", batch_outputs.at(c.model)},
    };
    for (const auto& [road, output] : roads) {
      SCOPED_TRACE(std::string(c.model) + ", " + road);
      EXPECT_EQ(output.text(), fake::kText);
      // The usage is left empty, not filled with zeros or partial numbers. What was wrong with it
      // is found only in the two metadata entries checked next.
      EXPECT_FALSE(output.token_usage);
      EXPECT_EQ(output.metadata.value(observability::SpanAttribute::USAGE_STATUS, Json()), "invalid");
      EXPECT_EQ(output.metadata.value(observability::SpanAttribute::USAGE_INVALID_REASON, Json()), c.reason);
      EXPECT_EQ(output.finish_details, (Json{{"status", "completed"}, {"incomplete_details", {{"reason", nullptr}}}}));
    }
    EXPECT_EQ(events.text(), fake::kText);
  }
}

// ---- Clients, errors and retries -----------------------------------------------------------------

TEST_F(OpenAIInvoke, EphemeralClientsConnectPerCallPersistentOnesReuse) {
  // The default options give an invoker whose two calls open two connections; the count of the
  // persistent client below builds on that number.
  auto ephemeral = OpenAILMInvoker::create(options("gpt-4.1-mini"));
  syncify(ephemeral->invoke("a"));
  syncify(ephemeral->invoke("b"));
  EXPECT_EQ(server_.connections_accepted(), 2);

  // The persistent part runs in a single coroutine because its HTTP client is tied to that
  // coroutine's executor. With a separate `syncify` for each call, the second one could not count
  // on the executor the client was made for.
  auto done = syncify([&]() -> Task<int> {
    auto http = std::make_shared<zintra_clients::transport::HttpClient>(co_await boost::asio::this_coro::executor);
    auto o = options("gpt-4.1-mini");
    o.common.client_config = schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT, .http_client = http});
    auto persistent = OpenAILMInvoker::create(std::move(o));
    auto first = persistent->invoke("c");
    co_await std::move(first);
    auto second = persistent->invoke("d");
    co_await std::move(second);
    // The persistent invoker keeps its resources between calls, so they are released here, while
    // the executor is still running.
    auto released = persistent->release_resources();
    co_await std::move(released);
    co_return server_.connections_accepted();
  }());
  // Two connections from the ephemeral calls and one shared by both persistent calls make 3. Had
  // the second persistent call connected anew, the count would be 4.
  EXPECT_EQ(done, 3);
}

// The replies in the script are served in order, first the 429 and then a completed response. One
// retry is therefore just enough, and the "completed" status can only come from the second reply.
TEST_F(OpenAIInvoke, RateLimitIsRetriedAfterItsHintAndAuthFailureIsTyped) {
  server_.on("POST", "/v3/responses",
             std::vector<Reply>{Reply::json({{"error", {{"message", "Slow down."}, {"type", "requests"}, {"code", "rate_limit_exceeded"}}}}, 429)
                                    .with_header("retry-after", "0"),
                                Reply::json(fake::response_object("m", "completed", Json::array(), fake::responses_usage()))});
  auto o = options("m");
  o.base_url = server_.base_url() + "/v3";
  zintra_core::RetryConfig retry;
  retry.max_retries = 1;
  // Short delays, together with a "retry-after" of 0, keep the wait between the attempts
  // negligible.
  retry.base_delay = 0.01;
  retry.max_delay = 0.05;
  retry.timeout = 30.0;
  o.common.retry_config = retry;
  auto invoker = OpenAILMInvoker::create(std::move(o));
  auto out = syncify(invoker->invoke("hi"));
  EXPECT_EQ(out.finish_details["status"], "completed");

  // A 401 must surface as ProviderAuthError, a type a caller can catch separately from the runtime
  // error that other failures become.
  server_.on("POST", "/v4/responses", std::vector<Reply>{Reply::json({{"error", {{"message", "Incorrect API key provided."}, {"type", "invalid_request_error"}, {"code", "invalid_api_key"}}}}, 401)});
  auto bad = options("m");
  bad.base_url = server_.base_url() + "/v4";
  auto refused = OpenAILMInvoker::create(std::move(bad));
  EXPECT_THROW(syncify(refused->invoke("hi")), exceptions::ProviderAuthError);
}

// The shared provider checks are run for the standard and the streamed call. The route is
// registered once and serves both passes, so the handler built for it carries over from the first
// to the second; the options are built anew because each pass moves them away.
TEST_F(OpenAIInvoke, KeepsTheProviderContract) {
  const Reply limited =
      Reply::json({{"error", {{"message", "Slow down."}, {"type", "requests"}, {"code", "rate_limit_exceeded"}}}}, 429)
          .with_header("retry-after", "0");
  server_.on("POST", "/v7/responses", failing_every_other(limited, fake::responses_reply));
  for (const bool stream : {false, true}) {
    auto o = options("structured");
    o.base_url = server_.base_url() + "/v7";
    check_provider_contract<OpenAILMInvoker>(std::move(o), "openai.RateLimitError", stream);
  }
}

// Two refusals of different kinds. In the first the request is sent but its reply stalls; in the
// second the client rejects the arguments, and the server must not hear of the call.
TEST_F(OpenAIInvoke, AStallTimesOutAndAModelKeyIsRefusedBeforeSending) {
  server_.on("POST", "/v5/responses", std::vector<Reply>{Reply::sse({{.data = "{}"}}).stall_after(0)});
  auto o = options("m");
  o.base_url = server_.base_url() + "/v5";
  zintra_core::RetryConfig retry;
  // The timeout is given in seconds, so the stalled reply is abandoned after about a third of a
  // second per attempt.
  retry.timeout = 0.3;
  o.common.retry_config = retry;
  auto invoker = OpenAILMInvoker::create(std::move(o));
  try {
    syncify(invoker->invoke("hi"));
    FAIL() << "no error";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("timed out"), std::string::npos) << error.what();
  }

  // The stalled call above has already been logged, so the check at the end compares with this
  // count and not with zero.
  const auto before = server_.request_count();
  auto plain = OpenAILMInvoker::create(options("gpt-4.1-mini"));
  try {
    syncify(plain->invoke("hi", {.hyperparameters = Kwargs{{"model", "other"}}}));
    FAIL() << "no error";
  } catch (const exceptions::InvokerRuntimeError& error) {
    // The client's TypeError, resolved by the invoker's translator as any unrecognised failure.
    EXPECT_NE(zintra_core::pyfmt::str(error.debug_info()).find("got multiple values for keyword argument 'model'"),
              std::string::npos)
        << zintra_core::pyfmt::str(error.debug_info());
  }
  // An unchanged count shows that the duplicated "model" was refused before any request went out.
  EXPECT_EQ(server_.request_count(), before);
}

// ---- MCP authorization ---------------------------------------------------------------------------

TEST_F(OpenAIInvoke, McpTokensPerAttemptWithTheCallersKeywordsNeverStoredOrSent) {
  server_.on("POST", "/v6/responses",
             std::vector<Reply>{Reply::json({{"error", {{"message", "boom"}, {"type", "server_error"}, {"code", nullptr}}}}, 500),
                                Reply::json(fake::response_object("m", "completed", Json::array(), fake::responses_usage())),
                                Reply::json(fake::response_object("m", "completed", Json::array(), fake::responses_usage()))});
  // The list is shared between the test and the token function, which captures the pointer by
  // value. The function's copies therefore all write to the one list the test reads.
  auto calls = std::make_shared<std::vector<Json>>();
  auto token_fn = schema::McpAuthFunction([calls](const Kwargs& kwargs) -> Task<std::string> {
    // Recording comes before the token is built, so the first call gives "tok-1" and the second
    // "tok-2". The number in a request tells which call of the function its token came from.
    calls->push_back(kwargs.values());
    co_return "tok-" + std::to_string(calls->size());
  });
  auto o = options("m");
  o.base_url = server_.base_url() + "/v6";
  // The order here fixes the positions checked later: the connector is tool 0 in the body and the
  // web search tool 1.
  o.common.tools = {NativeTool::mcp_connector("connector_gmail", "gmail", token_fn), NativeTool::web_search()};
  zintra_core::RetryConfig retry;
  retry.max_retries = 1;
  retry.base_delay = 0.0;
  retry.max_delay = 0.0;
  retry.timeout = 30.0;
  o.common.retry_config = retry;
  auto invoker = OpenHooksInvoker::create(std::move(o));
  // A snapshot of the invoker's own tools, taken before any token exists. Comparing with it after
  // the call shows that the token was put into a copy made for the request.
  const Json before = builtin_tools(*invoker);
  // The auth keywords come in among the hyperparameters but are meant for the token function
  // alone, so they have to be taken out before the body is built. This call uses up two of the
  // three scripted replies, the 500 and the success of its retry.
  syncify(invoker->invoke("mail?", {.hyperparameters = Kwargs{{"mcp_connector_auth_kwargs", {{"user", "ann"}}}}}));
  // The retry called the function again with the same keywords.
  EXPECT_EQ(*calls, (std::vector<Json>{{{"user", "ann"}}, {{"user", "ann"}}}));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_FALSE(request.json->contains("mcp_connector_auth_kwargs"));
  // The retry has to carry the token of its own attempt. Finding "tok-1" here would mean that the
  // body of the failed attempt had been sent again.
  EXPECT_EQ((*requests[1].json)["tools"][0]["authorization"], "tok-2");
  EXPECT_EQ((*requests[1].json)["tools"][1], (Json{{"type", "web_search"}}));
  EXPECT_EQ(builtin_tools(*invoker), before);
  // Without keywords the function gets none.
  syncify(invoker->invoke("mail?"));
  // The keywords belonged to the first call only. The second call reaches the function with an
  // empty object, so they were not kept in the invoker.
  EXPECT_EQ(calls->back(), Json::object());
}

// A tool round: the function call is answered and the next round's request (here retried once)
// resolves the connector's token again for its own copy of the tools, with the same keywords.
TEST_F(OpenAIInvoke, McpTokensResolvedAgainForEachToolRoundAndItsRetry) {
  // The first reply asks for the weather tool. Its "call_id" is what ties the function's output to
  // this call in the next request, and it is checked there.
  const Json call_item = {{"id", "fc_1"},         {"type", "function_call"}, {"status", "completed"}, {"call_id", "call_1"},
                          {"name", "get_weather"}, {"arguments", "{\"city\": \"Paris\"}"}};
  const Json text_item = {{"id", "msg_1"},
                          {"type", "message"},
                          {"status", "completed"},
                          {"role", "assistant"},
                          {"content", {{{"type", "output_text"}, {"text", "Sunny."}, {"annotations", Json::array()}}}}};
  // Three replies cover two rounds: the function call ends round one, the 500 fails the first
  // attempt of round two, and the text answers its retry.
  server_.on("POST", "/v7/responses",
             std::vector<Reply>{
                 Reply::json(fake::response_object("m", "completed", Json::array({call_item}), fake::responses_usage())),
                 Reply::json({{"error", {{"message", "boom"}, {"type", "server_error"}, {"code", nullptr}}}}, 500),
                 Reply::json(fake::response_object("m", "completed", Json::array({text_item}), fake::responses_usage()))});
  auto calls = std::make_shared<std::vector<Json>>();
  auto token_fn = schema::McpAuthFunction([calls](const Kwargs& kwargs) -> Task<std::string> {
    calls->push_back(kwargs.values());
    co_return "round-tok-" + std::to_string(calls->size());
  });
  auto o = options("m");
  o.base_url = server_.base_url() + "/v7";
  o.common.tools = {weather_tool()};
  o.common.tools.push_back(NativeTool::mcp_connector("connector_gmail", "gmail", token_fn));
  zintra_core::RetryConfig retry;
  retry.max_retries = 1;
  retry.base_delay = 0.0;
  retry.max_delay = 0.0;
  o.common.retry_config = retry;
  auto invoker = OpenHooksInvoker::create(std::move(o));
  const Json before = builtin_tools(*invoker);

  // `max_calls` of 2 allows the follow-up request after the tool has run. A retry does not use up
  // this allowance, since three requests are sent in all.
  auto out = syncify(invoker->invoke(
      "Weather?", {.hyperparameters = Kwargs{{"mcp_connector_auth_kwargs", {{"user", "ann"}}}}, .max_calls = 2}));
  EXPECT_EQ(out.text(), "Sunny.");
  // Three equal entries, one for each request: round one, the failed attempt of round two, and its
  // retry.
  EXPECT_EQ(*calls, (std::vector<Json>(3, Json{{"user", "ann"}})));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Json& body = *requests[i].json;
    EXPECT_FALSE(body.contains("mcp_connector_auth_kwargs")) << i;
    Json connector;
    // The connector is looked up by its type because the weather tool is in the same list. If none
    // is found, `connector` stays null and the comparison below fails.
    for (const auto& tool : body["tools"])
      if (tool.value("type", "") == "mcp") connector = tool;
    // Request 0 must carry "round-tok-1", request 1 "round-tok-2" and request 2 "round-tok-3", so
    // no token is reused between rounds or attempts.
    EXPECT_EQ(connector["authorization"], "round-tok-" + std::to_string(i + 1)) << i;
  }
  // The second round answers the call: the function's output goes back with the fresh token.
  const Json& answered = *requests[2].json;
  // Without this flag the loop would pass silently on a request that has no function output in it.
  bool has_output = false;
  for (const auto& item : answered["input"])
    if (item.value("type", "") == "function_call_output") {
      has_output = true;
      EXPECT_EQ(item["call_id"], "call_1");
      EXPECT_EQ(item["output"], "18 C in Paris");
    }
  EXPECT_TRUE(has_output);
  // No token stayed behind in the invoker's own tools.
  EXPECT_EQ(builtin_tools(*invoker), before);
  // The tokens share the prefix "round-tok", so one search of the printed tools covers all three.
  EXPECT_EQ(zintra_core::pyfmt::str(builtin_tools(*invoker)).find("round-tok"), std::string::npos);
}

// Both calls need the access token, but only one refresh is expected: the first answer is valid
// for 3600 seconds, so the second call can use the token already held.
TEST_F(OpenAIInvoke, OAuthCredentialsRefreshThroughTheirOwnEndpoint) {
  server_.on("POST", "/token", [](const RecordedRequest&) {
    return Reply::json({{"access_token", "oauth-tok"}, {"expires_in", 3600}, {"token_type", "Bearer"}});
  });
  auto credentials = std::make_shared<schema::OAuthCredentials>(SecretStr("id"), SecretStr("secret"), SecretStr("refresh"),
                                                                schema::OAuthCredentialsOptions{.token_url = server_.url("/token")});
  auto o = options("gpt-4.1-mini");
  o.common.tools = {NativeTool::mcp_connector("connector_gmail", "gmail", credentials)};
  auto invoker = OpenAILMInvoker::create(std::move(o));
  syncify(invoker->invoke("a"));
  syncify(invoker->invoke("b"));
  int refreshes = 0;
  // The log mixes token requests with model requests, so the path decides what each one is checked
  // for. Both model requests must carry the refreshed access token, not the refresh token the
  // credentials were made with.
  for (const auto& request : server_.requests()) {
    if (request.path == "/token") ++refreshes;
    if (request.path == "/v1/responses") {
      EXPECT_EQ((*request.json)["tools"][0]["authorization"], "oauth-tok");
    }
  }
  EXPECT_EQ(refreshes, 1);
}

// ---- Counting -----------------------------------------------------------------------------------

TEST_F(OpenAIInvoke, CountingSendsWhatTheEndpointTakesWithoutIncludeStreamOrAuthKeywords) {
  auto o = options("gpt-4.1-mini");
  // The order matters again: the code interpreter is tool 0 and the connector, whose token is
  // checked below, is tool 1.
  o.common.tools = {NativeTool::code_interpreter(),
                    NativeTool::mcp_connector("c", "gmail", schema::McpAuthFunction([](const Kwargs&) -> Task<std::string> {
                                                co_return "count-tok";
                                              }))};
  // These defaults mix one setting that counting accepts, "truncation", with others that must not
  // reach the endpoint. They are merged in below, so their absence from the body shows that they
  // were filtered out and not that they were never there.
  o.common.default_hyperparameters = Kwargs{{"temperature", 0.2},
                                             {"stream", true},
                                             {"truncation", "auto"},
                                             {"max_output_tokens", 64},
                                             {"mcp_connector_auth_kwargs", {{"user", "ann"}}}};
  // The subclass opens the hooks that this test calls one by one. As `invoke` is not involved, its
  // error translation is not either, and the last check therefore expects the client's own
  // TypeError where `invoke` would raise an InvokerRuntimeError.
  auto invoker = OpenHooksInvoker::create(std::move(o));
  // The framework's count_input_tokens processes the input as invoke does; here its two parts.
  auto [messages, config] = invoker->handle_system_message(
      {message(MessageRole::SYSTEM, {std::string("Sys")}), message(MessageRole::USER, {std::string("Hi")})});
  Kwargs merged = config.merged(invoker->builtin_config()).merged(invoker->default_config());
  EXPECT_EQ(syncify(invoker->do_count_input_tokens(invoker->format_messages(messages), merged)), fake::kInputTokens);
  // Read straight after the count, so this is the counting request.
  const auto request = server_.requests().back();
  EXPECT_EQ(request.path, "/v1/responses/input_tokens");
  const Json& body = *request.json;
  EXPECT_FALSE(body.contains("include"));
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_FALSE(body.contains("mcp_connector_auth_kwargs"));
  // Sampling and output settings are no counting parameters: the endpoint would refuse them.
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("max_output_tokens"));
  // The system text has to be counted as well. It reaches the body through the configuration that
  // `handle_system_message` split off from the messages.
  EXPECT_EQ(body["instructions"], "Sys");
  EXPECT_EQ(body["truncation"], "auto");
  EXPECT_EQ(body["tools"][1]["authorization"], "count-tok");
  // A configuration repeating the model is still refused as the duplicated keyword.
  EXPECT_THROW(syncify(invoker->do_count_input_tokens(invoker->format_messages(messages),
                                                      merged.merged(Kwargs{{"model", "other"}}))),
               zintra_core::TypeError);
}

// ---- Request parity with the official SDK ------------------------------------------------------

std::string request_bodies_path() {
  // The fixture is written and read through this one path, so an update always lands in the file
  // the test compares with.
  return zintra_test_support::test_data_path("openai_lm/request_bodies.json");
}

// The bodies of representative requests must be those of the committed fixture, which
// scripts/sdk-check.sh sends through the official SDK (it must send the same bytes' JSON and parse
// the replies). ZINTRA_UPDATE_FIXTURES=1 writes the fixture afresh.
TEST_F(OpenAIInvoke, RequestBodiesAreTheOnesTheOfficialSdkSends) {
  Json bodies = Json::object();
  // Takes the last request the server saw, so it has to run directly after the call it documents.
  // For a call of several rounds only the final request is kept. Labels must be unique, because a
  // repeated one would overwrite the earlier entry.
  auto record = [&](const std::string& label) {
    const auto request = server_.requests().back();
    bodies[label] = {{"path", request.path}, {"body", *request.json}};
  };
  const auto conversation = std::vector<schema::Message>{message(MessageRole::SYSTEM, {std::string("Be brief.")}),
                                                         message(MessageRole::USER, {std::string("Hi")})};
  {
    auto invoker = OpenAILMInvoker::create(options("gpt-4.1-mini"));
    syncify(invoker->invoke(conversation, {.hyperparameters = Kwargs{{"temperature", 0.5}, {"max_output_tokens", 64}}}));
    record("text with instructions and hyperparameters");
    EventCollector events;
    syncify(invoker->invoke(conversation, {.event_emitter = events.emitter()}));
    record("streamed");
  }
  {
    // One request holds each kind of tool side by side with reasoning switched on, so a change in
    // how any of them is written shows up in a single entry.
    auto o = options("gpt-4.1-mini");
    o.common.tools = {weather_tool(),
                      NativeTool::web_search(),
                      NativeTool::code_interpreter(),
                      NativeTool::mcp_server("https://mcp.example.com/sse", "docs", std::vector<std::string>{"search"}),
                      NativeTool::mcp_connector("connector_gmail", "gmail", std::string("tok")),
                      NativeTool::data_store({schema::AttachmentStore{.id = "vs_1", .provider = "openai"}}),
                      NativeTool::image_generation(Kwargs{{"quality", "low"}})};
    o.common.thinking = schema::ThinkingConfig({.enabled = true, .effort = "low"});
    auto invoker = OpenHooksInvoker::create(std::move(o));
    syncify(invoker->invoke(conversation));
    record("every tool kind and reasoning");
    // Counting is done through the hooks, with the built-in configuration merged in so that the
    // tools and reasoning settings are part of what is counted. The entry records its own path,
    // which differs from that of the other requests.
    auto [messages, config] = invoker->handle_system_message(conversation);
    syncify(invoker->do_count_input_tokens(invoker->format_messages(messages), config.merged(invoker->builtin_config())));
    record("input-token count");
  }
  {
    // The bytes only need to look like the start of a PNG or PDF file, since the fake does not
    // read them. The two local files, the two URLs and the uploaded id together cover the ways an
    // attachment can be given.
    auto png = attachment("\x89PNG\r\n", "image/png", "a.png");
    // The extra keyword is filed under the OpenAI provider.
    png->with_kwargs(schema::ModelProvider::OPENAI, {{"detail", "low"}});
    auto pdf = attachment("%PDF-1.4", "application/pdf", "doc.pdf");
    auto url_image = std::make_shared<schema::URLAttachment>(
        schema::URLAttachmentArgs{.url = "https://example.com/cat.jpg", .mime_type = "image/jpeg"});
    auto url_pdf = std::make_shared<schema::URLAttachment>(
        schema::URLAttachmentArgs{.url = "https://example.com/paper.pdf", .mime_type = "application/pdf"});
    auto uploaded = std::make_shared<schema::UploadedAttachment>("file-abc123", "openai");
    auto invoker = OpenAILMInvoker::create(options("gpt-4.1-mini"));
    syncify(invoker->invoke(std::vector<schema::Message>{
        message(MessageRole::USER, {std::string("Compare these."), png, pdf, url_image, url_pdf, uploaded})}));
    record("attachments");
  }
  {
    auto o = options("structured");
    o.common.response_schema = weather_model();
    auto invoker = OpenAILMInvoker::create(std::move(o));
    syncify(invoker->invoke("Weather?"));
    record("structured output");
    // An untitled schema goes out under the fixed name (the API refuses a format without one).
    o = options("structured");
    // There is no "title" here, unlike the schema in the structured output test, where the title
    // gave the format its name.
    o.common.response_schema = schema::ResponseSchema(Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}});
    syncify(OpenAILMInvoker::create(std::move(o))->invoke("Weather?"));
    record("structured output, untitled schema");
  }
  {
    auto o = options("rich");
    o.common.tools = {weather_tool()};
    o.common.thinking = true;
    auto invoker = OpenAILMInvoker::create(std::move(o));
    // With two calls allowed, the recorded request is the second one. It contains the first
    // reply's reasoning, text and tool call turned back into input items, as well as the tool's
    // answer.
    syncify(invoker->invoke(conversation, {.max_calls = 2}));
    record("tool round with reasoning, text and a tool call");
  }
  // Only the exact value "1" rewrites the fixture. The stream is a temporary that closes at the
  // end of its statement, so the file is complete when it is read back below. In such a run the
  // comparison holds by construction and proves nothing about the bodies.
  if (const char* update = std::getenv("ZINTRA_UPDATE_FIXTURES"); update && std::string(update) == "1") {
    std::ofstream(request_bodies_path()) << bodies.dump(2) << "\n";
  }
  std::ifstream in(request_bodies_path());
  std::stringstream text;
  text << in.rdbuf();
  // A missing or empty file gives an empty text, which cannot be parsed, so the test fails with a
  // parse error instead of comparing with nothing.
  const Json fixture = Json::parse(text.str());
  // The loop below goes through the recorded bodies only, so it would not notice an entry that
  // exists just in the fixture. Comparing the sizes first catches that.
  ASSERT_EQ(fixture.size(), bodies.size());
  for (const auto& [label, entry] : bodies.items()) EXPECT_EQ(entry, fixture[label]) << label;
}

// ---- Azure --------------------------------------------------------------------------------------

TEST_F(OpenAIInvoke, AzureKeyAndEndpointRules) {
  using Azure = AzureOpenAILMInvoker;
  {
    // Confined to its own block so that this setting ends before the key is put into the
    // environment further down. The endpoint used here has the right ending, which leaves the key
    // as the only thing to refuse.
    ScopedEnv env("AZURE_OPENAI_API_KEY", nullptr);
    try {
      Azure::create({.azure_endpoint = "https://x/openai/v1", .azure_deployment = "d"});
      FAIL() << "no error";
    } catch (const exceptions::RidiziradValueError& error) {
      EXPECT_STREQ(error.what(),
                   "The API key is missing. Provide `api_key` or set the 'AZURE_OPENAI_API_KEY' environment variable and retry.");
    }
  }
  ScopedEnv env("AZURE_OPENAI_API_KEY", "env-key");
  // Each endpoint misses the required ending in its own way: a trailing slash, no "/v1", and a
  // query after the path. The last one also has a password and a key in it, which must not show up
  // in the error text. A key is given each time, so the refusal is about the endpoint.
  for (const std::string endpoint : {"https://x/openai/v1/", "https://x/openai", "https://user:pw@x/openai?api-key=s3cret"}) {
    try {
      Azure::create({.azure_endpoint = endpoint, .azure_deployment = "d", .api_key = SecretStr("k")});
      FAIL() << "no error for " << endpoint;
    } catch (const exceptions::ProviderInvalidArgsError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find(" is invalid. Use an endpoint that ends with '/openai/v1' and retry."), std::string::npos) << text;
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
      EXPECT_EQ(text.find("pw"), std::string::npos) << text;
    }
  }
  try {
    Azure::create({.azure_endpoint = "https://x/openai", .azure_deployment = "d", .api_key = SecretStr("k")});
  } catch (const exceptions::ProviderInvalidArgsError& error) {
    // The message starts with the invoker's class name in brackets, and the error also offers that
    // name by itself through `invoker_class_name`. An endpoint without credentials in it is quoted
    // in full.
    EXPECT_EQ(error.message(), "[AzureOpenAILMInvoker] The Azure OpenAI endpoint 'https://x/openai' is invalid. Use an endpoint that ends with '/openai/v1' and retry.");
    EXPECT_EQ(error.invoker_class_name(), "AzureOpenAILMInvoker");
  }
  zintra_core::RetryConfig retry;
  retry.timeout = 90.0;
  // Three keys compete here. The empty `api_key` counts as not given, the "no" among the client
  // keywords is not used, and the one from the environment ends up in the Authorization header.
  auto invoker = Azure::create({.azure_endpoint = server_.base_url() + "/openai/v1",
                                .azure_deployment = "my-deployment",
                                .api_key = SecretStr(""),
                                .model_kwargs = Kwargs{{"timeout", 1}, {"api_key", "no"}, {"default_headers", {{"x-extra", "1"}}}},
                                .common = {.retry_config = retry}});
  EXPECT_EQ(invoker->model_name(), "my-deployment");
  EXPECT_EQ(invoker->model_provider(), "azure-openai");
  EXPECT_EQ(invoker->class_name(), "AzureOpenAILMInvoker");
  // The fixture registers only the routes under /v1. Adding these after the invoker was built is
  // early enough, since the request is sent only by `invoke`.
  fake::add_routes(server_, "/openai/v1");
  auto out = syncify(invoker->invoke("hi"));
  EXPECT_EQ(out.text(), fake::kText);
  const auto request = server_.requests().back();
  EXPECT_EQ(request.path, "/openai/v1/responses");
  // The deployment's name is sent in the "model" field and is also what `model_name` reports.
  EXPECT_EQ((*request.json)["model"], "my-deployment");
  EXPECT_EQ(request.header("Authorization"), "Bearer env-key");
  // Unlike the key, the extra header from the client keywords gets through, so `model_kwargs` is
  // not dropped as a whole.
  EXPECT_EQ(request.header("x-extra"), "1");
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
