// AnthropicLMInvoker against the loopback fake whose replies the official SDK parses
// (support/anthropic_fake.hpp): the request of a call, every block kind of a reply, the same
// LMOutput streamed and standard, block events, errors inside streams and cut streams (retried
// where nothing reached the caller), token counting and the context window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../lm_invoker_test_kit.hpp"
#include "anthropic_test_support.hpp"
#include "zintra_clients/anthropic/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"
#include "support/test_data.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::SseScriptEvent;
namespace fake = zintra_test_support::anthropic_fake;
using schema::MessageRole;

// Gives each test a fresh server with the standard fake routes, where the model name selects the
// reply, such as "rich" or "cut". Tests that need a particular sequence of replies or an altered
// message set up a second server of their own and leave this one unused or for a follow-up call.
class AnthropicInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::add_routes(server); }

  // Builds a new invoker on every call, but on the fixture's one server, so requests of several
  // invokers end up in the same log. Leaving out the schema or the retry settings stores an empty
  // value for it in the options.
  std::shared_ptr<OpenAnthropicInvoker> invoker_for(const std::string& model,
                                                    std::optional<schema::ResponseSchema> schema = std::nullopt,
                                                    std::optional<zintra_core::RetryConfig> retry = std::nullopt) {
    auto options = options_for(&server, model);
    options.common.response_schema = std::move(schema);
    options.common.retry_config = std::move(retry);
    return OpenAnthropicInvoker::create(std::move(options));
  }

  FakeServer server;
};

// One system and one user message, because the two travel differently: the system text leaves the
// message list and becomes a field of its own in the request body.
const std::vector<schema::Message> kConversation = {message(MessageRole::SYSTEM, {std::string("Be brief.")}),
                                                    message(MessageRole::USER, {std::string("Weather in Paris?")})};

// Allows exactly one further attempt, so a retried call shows as 2 requests. The short delay
// without jitter keeps the tests fast.
zintra_core::RetryConfig one_retry() { return zintra_core::RetryConfig{.max_retries = 1, .timeout = 10.0, .base_delay = 0.001, .jitter = false}; }

TEST_F(AnthropicInvokeTest, AStandardCallSendsTheConfigurationAndReadsTheReply) {
  auto invoker = invoker_for(fake::kModel);
  auto output = syncify(invoker->invoke(kConversation));
  EXPECT_EQ(output.text(), fake::kText);
  ASSERT_TRUE(output.token_usage);
  EXPECT_EQ(output.token_usage->input_tokens, 14);
  EXPECT_EQ(output.token_usage->output_tokens, 9);
  // The whole object is compared, so a null stop_sequence or another extra field slipping into the
  // finish details would fail here.
  EXPECT_EQ(output.finish_details, Json({{"stop_reason", "end_turn"}}));

  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/v1/messages");
  EXPECT_EQ(log[0].header("anthropic-beta"), "files-api-2025-04-14");
  EXPECT_EQ(log[0].header("x-api-key"), kTestKey);
  // The body is compared as a whole, so a field that is added or dropped fails the test. The call
  // itself passes neither max_tokens nor cache_control; they have to come from the invoker's
  // configuration.
  EXPECT_EQ(*log[0].json, Json({{"model", fake::kModel},
                                {"messages", {{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "Weather in Paris?"}}}}}}},
                                {"system", "Be brief."},
                                {"max_tokens", 2048},
                                {"cache_control", {{"type", "ephemeral"}}}}));
}

// The "rich" reply mixes thinking, server-side tools, cited text and client tool calls. The checks
// follow how blocks turn into output items, which isn't one to one: some are merged, some are
// matched with a result and some keep their id.
TEST_F(AnthropicInvokeTest, EveryBlockKindOfAReply) {
  auto invoker = invoker_for("rich");
  auto output = syncify(invoker->invoke(kConversation));
  std::vector<std::string> kinds;
  for (const auto& item : output.outputs) kinds.push_back(item.type);
  // The reply's three text blocks give a single text item, with the citation after it. The web
  // search and the bash run both appear as code_exec_result, in the places where they were called.
  EXPECT_EQ(kinds, (std::vector<std::string>{"thinking", "thinking", "code_exec_result", "text", "citation",
                                             "code_exec_result", "tool_call", "tool_call"}));
  const auto thinkings = output.thinkings();
  ASSERT_EQ(thinkings.size(), 2u);
  EXPECT_EQ(thinkings[0].type, "thinking");
  EXPECT_EQ(thinkings[0].data, "EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds");
  // A redacted block has no readable thinking, just its data, which must be kept unchanged so that
  // it can be sent back in a later turn.
  EXPECT_EQ(thinkings[1], (schema::Thinking{.type = "redacted_thinking", .data = "EmwKAhgBEgy3va3pzix/LafPsn4aDFIT2Xlxh0L5L8rLVyIwxtE3rAFBa8cr3qpP"}));
  EXPECT_EQ(output.text(), "Paris is sunny, 24 °C, says example.com.");
  const auto citations = output.citations();
  ASSERT_EQ(citations.size(), 1u);
  EXPECT_EQ(citations[0].content, "Sunny, 24 °C in Paris today.");
  // The output_text is the stretch of the answer that the citation supports. Here it is "sunny, 24
  // °C", a part of the joined text checked above, while the citation's content is the passage
  // quoted from the source.
  EXPECT_EQ(citations[0].metadata, Json({{"type", "web_search_result_location"},
                                         {"url", "https://example.com/weather"},
                                         {"title", "Paris weather"},
                                         {"output_text", "sunny, 24 °C"}}));
  const auto code = output.code_exec_results();
  ASSERT_EQ(code.size(), 2u);
  EXPECT_EQ(code[0].id, "srvtoolu_01") << "a web search keeps its id: no result block of its kind is read";
  EXPECT_EQ(Json::parse(code[0].code), Json({{"query", "weather in Paris"}}));
  EXPECT_TRUE(code[0].output.empty());
  EXPECT_EQ(code[1].id, "") << "a matched record gives up its id";
  ASSERT_EQ(code[1].output.size(), 1u);
  // The result is kept as a string that itself holds JSON, so it is taken from the variant and
  // parsed before stdout can be read.
  EXPECT_EQ(Json::parse(std::get<std::string>(code[1].output[0]))["stdout"], "42\n");
  const auto calls = output.tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (schema::ToolCall{.id = "toolu_01", .name = "get_weather", .args = {{"city", "Paris"}, {"days", {1, 2}}}}));
  // A call without arguments must give an empty object, not null, so that code reading args can
  // treat it like the others.
  EXPECT_EQ(calls[1].args, Json::object());
  ASSERT_TRUE(output.token_usage);
  EXPECT_EQ(output.token_usage->to_json(),
            schema::TokenUsage::from_token_details(150, 50, 30, 20, 0).to_json());
  EXPECT_EQ(output.finish_details["stop_reason"], "tool_use");

  // With a response schema, the forced tool's input is the structured output.
  auto structured = syncify(invoker_for("structured", Json{{"title", "Answer"}, {"type", "object"}, {"properties", Json::object()}})
                                ->invoke(kConversation));
  ASSERT_EQ(structured.structured_outputs().size(), 1u);
  // The forced tool call is used up in making the structured output. It must not show up as a tool
  // call as well, or a caller would try to run a tool it never defined.
  EXPECT_EQ(std::get<Json>(structured.structured_outputs()[0]), Json({{"city", "Paris"}, {"temperature", 24}}));
  EXPECT_TRUE(structured.tool_calls().empty());
}

// (kBomReplyModel: a standard message after a UTF-8 byte-order mark reads as its stream.)
TEST_F(AnthropicInvokeTest, StreamedAndStandardCallsGiveTheSameOutput) {
  // The standard call of each model is the reference, and the streamed output must equal it. This
  // guards the two separate ways a reply is read: whole from one JSON body, or put together from
  // events.
  for (const char* model : {fake::kModel, "rich", fake::kBomReplyModel}) {
    SCOPED_TRACE(model);
    auto invoker = invoker_for(model);
    auto standard = syncify(invoker->invoke(kConversation));
    RecordingTracer tracer;
    EventCollector events;
    auto streamed = syncify(invoker->invoke(kConversation, {.event_emitter = events.emitter()}));
    EXPECT_EQ(comparable_output(streamed), comparable_output(standard));
    check_stream_contract(events.events());
    // The text pieces handed to the caller, joined, must give the final text, so nothing is lost
    // or sent twice on the way.
    EXPECT_EQ(events.text(), standard.text());
    // A synchronous handler gets the very same stream (through the invoker's plain-call road).
    EventCollector sync_events(testing::Handling::synchronous);
    auto sync_streamed = syncify(invoker->invoke(kConversation, {.event_emitter = sync_events.emitter()}));
    EXPECT_EQ(comparable_output(sync_streamed), comparable_output(streamed));
    testing::expect_same_events(events.events(), sync_events.events());
  }
}

// Counts the usage record refuses keep the answer, streamed or not: no usage, the status "invalid"
// with the record's reason, one warning naming the model.
TEST_F(AnthropicInvokeTest, RefusedUsageKeepsTheAnswerStreamedOrNot) {
  auto invoker = invoker_for(fake::kUsageThinkingAboveOutputModel);
  // Holds the output of the standard pass for the streamed pass to compare with. The loop has to
  // run false before true, since reading the optional while it is empty would be undefined.
  std::optional<Json> standard;
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "standard");
    // Created inside the loop, so the single warning expected below belongs to this call and not
    // to the earlier pass.
    zintra_core::logging::LogCapture logs;
    EventCollector events;
    InvokeOptions options;
    if (streamed) options.event_emitter = events.emitter();
    auto out = syncify(invoker->invoke(kConversation, std::move(options)));
    EXPECT_EQ(out.text(), fake::kText);
    EXPECT_FALSE(out.token_usage);
    EXPECT_EQ(out.metadata["zintra.usage.status"], "invalid");
    // Thinking tokens are part of the output tokens, so 20 of them within an output of 9 can't be
    // right and the record refuses the counts. The checks compare just the beginning, which leaves
    // room for more text after the reason.
    const std::string reason = "Thinking tokens (20) cannot be greater than output tokens (9).";
    EXPECT_TRUE(out.metadata["zintra.usage.invalid_reason"].get<std::string>().starts_with(reason));
    const auto warnings = logs.texts(zintra_core::logging::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(std::string("Invalid token usage from 'anthropic/") +
                                        fake::kUsageThinkingAboveOutputModel + "': " + reason))
        << warnings[0];
    if (streamed) {
      EXPECT_EQ(comparable_output(out), *standard);
    } else {
      standard = comparable_output(out);
    }
  }
}

TEST_F(AnthropicInvokeTest, BlockEventsOfAStream) {
  auto invoker = invoker_for("rich");
  EventCollector events;
  auto output = syncify(invoker->invoke(kConversation, {.event_emitter = events.emitter()}));
  std::vector<std::string> types;
  std::map<std::string, std::set<std::string>> ids_by_kind;
  for (const auto& event : events.events()) {
    // A block may send its text in several pieces, and their number doesn't matter here. Equal
    // neighbours are therefore stored once: code_start, code, code, code_end becomes code_start,
    // code, code_end. Separate blocks don't merge, because an end and a start lie between them.
    if (types.empty() || types.back() != event.type) types.push_back(event.type);
    // The kind is the part before the underscore, so "code_start" gives "code". Plain "code" has
    // no underscore; find then returns npos and substr keeps the whole word. An event without an
    // id would enter the set as an empty string and upset the counts below.
    ids_by_kind[event.type.substr(0, event.type.find('_'))].insert(event.id.value_or(""));
  }
  // Runs of equal types collapsed: thinking, web search code, three texts, bash code; redacted
  // thinking, results and client tool calls give no event.
  EXPECT_EQ(types, (std::vector<std::string>{"thinking_start", "thinking", "thinking_end", "code_start", "code", "code_end",
                                             "response_start", "response", "response_end", "response_start", "response",
                                             "response_end", "response_start", "response", "response_end", "code_start",
                                             "code", "code_end"}));
  // Three ids for three text blocks also means that the start, text and end events of one block
  // share their id; otherwise the set would be larger.
  EXPECT_EQ(ids_by_kind["response"].size(), 3u) << "a new block id per block";
  EXPECT_EQ(ids_by_kind["code"].size(), 2u);
  // The streamed thinking equals the first thinking item alone, since the redacted one sends no
  // event.
  EXPECT_EQ(events.text("thinking"), output.thinkings()[0].thinking);
  // The code text of both blocks runs together here, so it is cut after the first closing brace to
  // leave the search input. That works because this input is a flat object; a nested one would be
  // cut too early.
  EXPECT_EQ(Json::parse(events.text("code").substr(0, events.text("code").find('}') + 1)), Json({{"query", "weather in Paris"}}));
}

TEST_F(AnthropicInvokeTest, AnEmptyTextBlockStillEndsAndAddsNothing) {
  FakeServer quiet;
  quiet.on("POST", "/v1/messages", [](const RecordedRequest&) {
    Json message = fake::message_for(fake::kModel);
    // The empty block comes first, so the test also shows that it doesn't disturb the block after
    // it.
    message["content"] = Json::array({{{"type", "text"}, {"text", ""}}, {{"type", "text"}, {"text", "Hi"}}});
    return Reply::sse(fake::stream_events(message));
  });
  auto invoker = OpenAnthropicInvoker::create(options_for(&quiet));
  RecordingTracer tracer;
  EventCollector events;
  auto output = syncify(invoker->invoke("Hi", {.event_emitter = events.emitter()}));
  check_stream_contract(events.events());
  // Two blocks were streamed but one item remains: the empty text leaves no item of its own, while
  // the stream check above still covers its events.
  EXPECT_EQ(output.outputs.size(), 1u);
  EXPECT_EQ(output.text(), "Hi");
}

TEST_F(AnthropicInvokeTest, AnOverloadInsideAStreamIsRetriedWhenNothingReachedTheCaller) {
  FakeServer flaky;
  // First attempt: the error right after message_start; second: the whole reply.
  flaky.on("POST", "/v1/messages",
           {Reply::sse({{.data = Json{{"type", "message_start"}, {"message", fake::message_for(fake::kModel)}}.dump(), .event = "message_start"},
                        {.data = Json{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}.dump(),
                         .event = "error"}}),
            Reply::sse(fake::stream_events(fake::message_for(fake::kModel)))});
  auto options = options_for(&flaky);
  options.common.retry_config = one_retry();
  auto invoker = OpenAnthropicInvoker::create(std::move(options));
  EventCollector events;
  auto output = syncify(invoker->invoke("Hi", {.event_emitter = events.emitter()}));
  EXPECT_EQ(output.text(), fake::kText);
  EXPECT_EQ(flaky.request_count(), 2u);

  // After a delta reached the caller the overload is the caller's, typed as an overload.
  auto once = invoker_for("stream-overloaded", std::nullopt, one_retry());
  EventCollector seen;
  EXPECT_THROW(syncify(once->invoke("Hi", {.event_emitter = seen.emitter()})), exceptions::ProviderOverloadedError);
  // Shows that events really had reached the handler before the error, which is the condition that
  // rules out a retry.
  EXPECT_FALSE(seen.events().empty());
}

TEST_F(AnthropicInvokeTest, KeepsTheProviderContract) {
  FakeServer contract;
  // A rate limit in the API's own error format. The retry-after of 0 asks for no wait, so retried
  // attempts don't slow the test down.
  const Reply limited =
      Reply::json({{"type", "error"}, {"error", {{"type", "rate_limit_error"}, {"message", "Slow down."}}}}, 429)
          .with_header("retry-after", "0");
  contract.on("POST", "/v1/messages", failing_every_other(limited, [](const RecordedRequest& request) {
                Json message = fake::message_for(fake::kModel);
                message["content"] = Json::array({{{"type", "text"}, {"text", "{\"city\": \"Paris\"}"}}});
                // The same message is sent as a stream or as plain JSON, depending on what the
                // request asked for, so the contract is checked against equal content in both
                // modes.
                return request.json->value("stream", false) ? Reply::sse(fake::stream_events(message, false))
                                                           : Reply::json(message);
              }));
  for (const bool stream : {false, true})
    check_provider_contract<AnthropicLMInvoker>(options_for(&contract), "anthropic.RateLimitError", stream);
}

TEST_F(AnthropicInvokeTest, ACutStreamIsAConnectionErrorNeverAnOutput) {
  FakeServer cutting;
  // The first reply ends after message_start without a message_stop. The connection closes in good
  // order, so the absent end event is the sign that the stream was cut. The second reply is whole,
  // which lets the retry succeed.
  cutting.on("POST", "/v1/messages",
             {Reply::sse({{.data = Json{{"type", "message_start"}, {"message", fake::message_for(fake::kModel)}}.dump(), .event = "message_start"}}),
              Reply::sse(fake::stream_events(fake::message_for(fake::kModel)))});
  auto options = options_for(&cutting);
  options.common.retry_config = one_retry();
  auto invoker = OpenAnthropicInvoker::create(std::move(options));
  EventCollector events;
  EXPECT_EQ(syncify(invoker->invoke("Hi", {.event_emitter = events.emitter()})).text(), fake::kText);
  EXPECT_EQ(cutting.request_count(), 2u) << "the cut attempt was retried";

  auto cut = invoker_for("cut");
  EventCollector seen;
  // Text received before the cut must not be returned as if it were the full answer, so the call
  // raises an error.
  EXPECT_THROW(syncify(cut->invoke("Hi", {.event_emitter = seen.emitter()})), exceptions::APIConnectionError);
}

TEST_F(AnthropicInvokeTest, StatusErrorsAreTyped) {
  EXPECT_THROW(syncify(invoker_for("overloaded")->invoke("Hi")), exceptions::ProviderOverloadedError);
  // The 529 after a UTF-8 byte-order mark is the 529 without it: the same class, message and
  // provider's message (read from its error object), streamed or not.
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "standard");
    // Makes a new invoker per model and gathers what the raised error reports into one value, so
    // two errors can be compared in a single check.
    auto raised = [&](const char* model) { return raised_by_invoke(*invoker_for(model), stream); };
    const RaisedError plain = raised("overloaded");
    EXPECT_EQ(plain.class_name, "ProviderOverloadedError");
    EXPECT_EQ(plain.provider_message, "Overloaded");
    // The comparison takes in the message as well, so a byte-order mark left in the body, or a
    // failure to parse the body because of it, would show up here.
    EXPECT_EQ(raised(fake::kBomOverloadedModel), plain);
  }
  EXPECT_THROW(syncify(invoker_for(fake::kMissingModel)->do_get_context_window()), zintra_core::ExternalError)
      << "the hook raises the client's error; the framework's wrapper translates it";
}

TEST_F(AnthropicInvokeTest, TokenCountingAndTheContextWindow) {
  auto options = options_for(&server);
  // A skill tool is used because it affects more than the tools list: it brings beta flags, and in
  // a normal call a container, which the counting request must leave out.
  options.common.tools = {schema::NativeTool(schema::NativeToolType::SKILL, Kwargs{{"type", "anthropic"}, {"skill_id", "pptx"}})};
  auto invoker = OpenAnthropicInvoker::create(std::move(options));
  // The two per-call values are given on purpose. They belong to generating a reply and must be
  // gone from the counting request checked below.
  auto [messages, config] = invoker->process_input(kConversation, Kwargs{{"max_tokens", 512}, {"temperature", 0.5}});
  Json formatted = invoker->format_messages(messages);
  EXPECT_EQ(syncify(invoker->do_count_input_tokens(formatted, config)), fake::kCountedTokens);
  const auto request = server.requests().back();
  EXPECT_EQ(request.target, "/v1/messages/count_tokens");
  // A plain call sends the files beta alone. The skill adds the skills and code execution betas,
  // and counting adds its own at the end; the header is compared as one string, so the order
  // matters too.
  EXPECT_EQ(request.header("anthropic-beta"),
            "files-api-2025-04-14,skills-2025-10-02,code-execution-2025-08-25,token-counting-2024-11-01");
  Json keys = Json::array();
  for (auto it = request.json->begin(); it != request.json->end(); ++it) keys.push_back(it.key());
  // The names are compared as a list, so their order counts as well: model before messages is the
  // order of writing, not the alphabetical one.
  EXPECT_EQ(keys, Json({"model", "messages", "system", "tools"})) << "no max_tokens, container or temperature";

  // The window is read with a request for the model, and both limits have to match what the fake
  // reports for it: the input limit first, then the output limit.
  auto window = syncify(invoker_for(fake::kAdaptiveModel)->do_get_context_window());
  EXPECT_EQ(window, schema::ContextWindow(fake::kMaxInputTokens, fake::kMaxOutputTokens));
}

// ---- Request parity with the official SDK ------------------------------------------------------

std::string anthropic_request_bodies_path() {
  // The test both writes and reads the fixture, so the path is kept in one place.
  return zintra_test_support::test_data_path("anthropic_lm/request_bodies.json");
}

// The requests of representative calls must be those of the committed fixture, which
// scripts/sdk-check.sh sends through the official SDK: given each body as the parameters of the
// same call, with the betas of our header as its `betas`, the SDK must send that body and header
// and parse the fake's reply. ZINTRA_UPDATE_FIXTURES=1 writes the fixture afresh.
TEST_F(AnthropicInvokeTest, RequestBodiesAreTheOnesTheOfficialSdkSends) {
  // Collects one entry per call under its label and compares the collection with the fixture at
  // the end. A new kind of request needs its own label, since a repeated one would overwrite the
  // earlier entry, and the fixture must then be written again.
  Json bodies = Json::object();
  auto record = [&](const std::string& label) {
    // Takes the newest request in the log, so record has to run right after the call it describes,
    // before another call is made.
    const auto request = server.requests().back();
    const auto beta = request.header("anthropic-beta");
    // A request without a beta header is stored as null, which keeps it apart from one whose
    // header is empty.
    bodies[label] = {{"path", request.path}, {"anthropic_beta", beta ? Json(*beta) : Json(nullptr)}, {"body", *request.json}};
  };
  const zintra_core::Tool weather("get_weather", "The weather of a city.",
                                  Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}});
  {
    auto options = options_for(&server);
    options.common.tools = {weather, schema::NativeTool::web_search(), schema::NativeTool::code_interpreter()};
    options.common.thinking = Json{{"enabled", true}, {"effort", "high"}, {"kwargs", {{"type", "enabled"}, {"budget_tokens", 1500}}}};
    auto invoker = OpenAnthropicInvoker::create(std::move(options));
    // The thinking budget of 1500 stays below max_tokens of 4096, and the temperature is 1, as the
    // Messages API demands when thinking with a budget is on.
    syncify(invoker->invoke(kConversation, {.hyperparameters = Kwargs{{"max_tokens", 4096}, {"temperature", 1}}}));
    record("function and native tools, thinking with a budget and effort");
    auto [messages, config] = invoker->process_input(kConversation, Kwargs{});
    // The count uses the same tools and thinking settings as the call above, so the two entries
    // show what the counting request keeps of them.
    syncify(invoker->do_count_input_tokens(invoker->format_messages(messages), config));
    record("input-token count");
  }
  {
    auto options = options_for(&server, fake::kAdaptiveModel);
    // Given as a plain true, with no budget or effort, so the request shows what the invoker
    // chooses for this model by itself.
    options.common.thinking = true;
    auto invoker = OpenAnthropicInvoker::create(std::move(options));
    syncify(invoker->invoke(kConversation));
    record("adaptive thinking");
    EventCollector events;
    syncify(invoker->invoke(kConversation, {.event_emitter = events.emitter()}));
    record("adaptive thinking, streamed");
  }
  {
    syncify(invoker_for("structured", Json{{"title", "Answer"}, {"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}})
                ->invoke(kConversation));
    record("structured output as a forced tool");
  }
  {
    auto uploaded = std::make_shared<schema::UploadedAttachment>("file_011", "anthropic");
    uploaded->mime_type = "application/pdf";
    auto url_image = std::make_shared<schema::URLAttachment>();
    url_image->url = "https://example.com/cat.jpg";
    url_image->mime_type = "image/jpeg";
    auto url_pdf = std::make_shared<schema::URLAttachment>();
    url_pdf->url = "https://example.com/report.pdf";
    url_pdf->mime_type = "application/pdf";
    // Covers three ways to pass a file: bytes inside the request, an uploaded file's id and a URL.
    // The MIME types are stated outright because a few leading bytes, an id or a link are not a
    // reliable way to tell an image from a document.
    syncify(invoker_for(fake::kModel)->invoke(std::vector<schema::Message>{message(
        MessageRole::USER, {std::string("Compare these."), attachment("\x89PNG\r\n", "image/png"),
                            attachment("%PDF-1.4", "application/pdf"), uploaded, url_image, url_pdf})}));
    record("image and document blocks");
  }
  {
    auto options = options_for(&server);
    options.common.tools = {weather};
    auto invoker = OpenAnthropicInvoker::create(std::move(options));
    std::vector<schema::Message> history = kConversation;
    // The assistant turn holds what an earlier reply would have produced, with the thinking first
    // and its signature and redacted data intact. The API expects these blocks back unchanged when
    // a tool result follows.
    history.push_back(message(MessageRole::ASSISTANT,
                              {schema::Thinking{.thinking = "A lookup is needed.", .type = "thinking", .data = "sig=="},
                               schema::Thinking{.type = "redacted_thinking", .data = "EmwKAhgB"}, std::string("Checking."),
                               schema::ToolCall{.id = "toolu_1", .name = "get_weather", .args = {{"city", "Paris"}}}}));
    // The result must carry the same id as the tool call, toolu_1, and come in the next user turn;
    // this is how the API pairs the two.
    history.push_back(message(MessageRole::USER, {schema::ToolResult{.id = "toolu_1", .output = "Sunny"}}));
    syncify(invoker->invoke(history));
    record("thinking blocks, a tool call and its result in the history");
    EventCollector events;
    syncify(invoker->invoke(history, {.event_emitter = events.emitter()}));
    record("thinking blocks, a tool call and its result in the history, streamed");
  }
  {
    auto options = options_for(&server);
    // One skill of each type. The first gives no version and the second names one, so the entry
    // records both forms of the container.
    options.common.tools = {schema::NativeTool(schema::NativeToolType::SKILL, Kwargs{{"type", "anthropic"}, {"skill_id", "pptx"}}),
                            schema::NativeTool(schema::NativeToolType::SKILL,
                                               Kwargs{{"type", "custom"}, {"skill_id", "skill_01"}, {"version", "1759178010641129"}})};
    syncify(OpenAnthropicInvoker::create(std::move(options))->invoke(kConversation));
    record("skills container");
  }
  // Just the value "1" starts an update. The stream is a temporary, so the file is flushed and
  // closed at the end of this statement, before it is opened for reading below. An update run then
  // compares the requests with what it has just written, so its passing proves nothing about them.
  if (const char* update = std::getenv("ZINTRA_UPDATE_FIXTURES"); update && std::string(update) == "1")
    std::ofstream(anthropic_request_bodies_path()) << bodies.dump(2) << "\n";
  std::ifstream in(anthropic_request_bodies_path());
  std::stringstream text;
  text << in.rdbuf();
  const Json fixture = Json::parse(text.str());
  // The loop below walks the recorded labels, so an entry left over in the fixture would go
  // unnoticed without this check. It stops the test when the numbers differ.
  ASSERT_EQ(fixture.size(), bodies.size());
  for (const auto& [label, entry] : bodies.items()) EXPECT_EQ(entry, fixture[label]) << label;
}

TEST_F(AnthropicInvokeTest, TheRetainedClient) {
  // Without a client setting the invoker is ephemeral, so there is no client to hand out and
  // asking for one is an error. The full text is checked because it tells the caller how to get
  // one.
  auto ephemeral = invoker_for(fake::kModel);
  try {
    ephemeral->client();
    ADD_FAILURE();
  } catch (const exceptions::RidiziradRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "client is not available in ephemeral mode; no client is retained between calls. Use a persistent client "
              "lifecycle and retry.");
  }
  auto options = options_for(&server);
  options.common.client_config = schema::ClientConfig::create({.lifecycle = schema::ClientLifecycle::PERSISTENT});
  auto persistent = OpenAnthropicInvoker::create(std::move(options));
  // The client is available before the first call, so a persistent invoker doesn't need a request
  // to have one.
  auto client = persistent->client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->base_url(), server.base_url());
  EXPECT_EQ(syncify(persistent->invoke("Hi")).text(), fake::kText);
  // Compares the handles, not the settings: the call in between must have left the very same
  // client in place instead of making a new one.
  EXPECT_EQ(persistent->client(), client) << "kept between calls";
  // A persistent client outlives the single calls, so it has to be released explicitly. This
  // happens here, while the server it is connected to still exists.
  syncify(persistent->release_resources());
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
