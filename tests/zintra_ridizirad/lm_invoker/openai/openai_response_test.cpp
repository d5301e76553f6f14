// OpenAILMInvoker's reading of replies: complete responses into LMOutput, and event streams into
// block and activity events, on hand-made replies (the fake server's own replies are read end to
// end in openai_invoke_test.cpp).
#include <gtest/gtest.h>

#include <deque>

#include "../lm_invoker_test_kit.hpp"
#include "openai_test_support.hpp"
#include "zintra_clients/transport/stream.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/schema/tool.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using zintra_core::ExternalError;
using zintra_core::Task;
using zintra_core::concurrency::syncify;

// Serves two shapes of image in the item-order test: bare, as an image_generation_call result, and
// behind a data:image/png;base64, prefix, as a code interpreter output whose mime type the test
// expects to match that prefix.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAAJJRU5ErkJggg==";

// Cached tokens are part of the input and reasoning tokens part of the output, so the total adds
// only the two outer counts: usage(10, 4, 7, 3) totals 17. Nothing here checks that a part fits in
// its whole, which lets a test build counts that the usage record refuses.
Json usage(int input, int cached, int output, int reasoning) {
  return {{"input_tokens", input},
          {"input_tokens_details", {{"cached_tokens", cached}}},
          {"output_tokens", output},
          {"output_tokens_details", {{"reasoning_tokens", reasoning}}},
          {"total_tokens", input + output}};
}

// The error and incomplete_details keys are null whatever the status, so a test of a failed or cut
// reply overwrites them on the returned object. The default usage of 3 input and 2 output tokens
// is what the hook test later expects to find.
Json response(Json output, std::string status = "completed", Json usage_record = usage(3, 0, 2, 0)) {
  return {{"id", "resp_1"}, {"object", "response"}, {"status", std::move(status)}, {"error", nullptr},
          {"incomplete_details", nullptr}, {"output", std::move(output)}, {"usage", std::move(usage_record)}};
}

Json text_part(std::string text, Json annotations = Json::array()) {
  return {{"type", "output_text"}, {"text", std::move(text)}, {"annotations", std::move(annotations)}};
}

// The parts as a vector: a braced list of one part given as Json is that part itself to clang.
Json message_item(std::vector<Json> content) {
  return {{"id", "msg_1"}, {"type", "message"}, {"status", "completed"}, {"role", "assistant"}, {"content", std::move(content)}};
}

// The change runs on the options before the invoker is created from them; an empty function leaves
// the defaults. Hooks set this way stay with the invoker, so whatever they capture by reference
// must live as long as calls are made on it.
std::shared_ptr<OpenHooksInvoker> invoker_with(std::function<void(OpenAILMInvoker::Options&)> change = {}) {
  auto options = options_for();
  if (change) change(options);
  return OpenHooksInvoker::create(std::move(options));
}

// Carries the same name as the function_call item in the item-order test. The empty properties
// object keeps it a valid schema for a call without arguments.
zintra_core::Tool noop_tool() {
  return zintra_core::Tool("get_weather", std::nullopt, Json{{"type", "object"}, {"properties", Json::object()}});
}

// ---- Complete responses -----------------------------------------------------------------------

TEST(OpenAIResponse, EveryItemKindInResponseOrder) {
  // Both options matter to the expected list: the tool lets the function_call through and thinking
  // lets the reasoning summaries through. The end of the test parses the same output without them.
  auto invoker = invoker_with([](auto& o) {
    o.common.tools = {noop_tool()};
    o.common.thinking = true;
  });
  // Seven items become eleven outputs: two thinkings, one tool call, one code result, one MCP
  // call, one attachment, three texts and two citations. The empty summary, the empty last text
  // part and the web search call add nothing.
  Json output = Json::array(
      {{{"id", "rs_1"}, {"type", "reasoning"},
        {"summary", {{{"type", "summary_text"}, {"text", "First."}}, {{"type", "summary_text"}, {"text", ""}}, {{"type", "summary_text"}, {"text", "Third."}}}}},
       {{"id", "fc_1"}, {"type", "function_call"}, {"call_id", "call_1"}, {"name", "get_weather"}, {"arguments", "{}"}},
       {{"id", "ci_1"}, {"type", "code_interpreter_call"}, {"code", "print(1)"},
        {"outputs", {{{"type", "logs"}, {"logs", "1\n"}}, {{"type", "image"}, {"url", std::string("data:image/png;base64,") + kPng}}}}},
       {{"id", "mcp_1"}, {"type", "mcp_call"}, {"server_label", "wiki"}, {"name", "ask"}, {"arguments", ""}, {"output", nullptr}},
       {{"id", "ws_1"}, {"type", "web_search_call"}, {"status", "completed"}},
       {{"id", "ig_1"}, {"type", "image_generation_call"}, {"result", kPng}},
       message_item({text_part("One.", {{{"type", "url_citation"}, {"url", "https://e.com"}, {"start_index", 0}},
                                        {{"type", "file_citation"}, {"file_id", "file-1"}, {"index", 2}}}),
                     text_part("Two."),
                     {{"type", "refusal"}, {"refusal", "No."}},
                     text_part("")})});
  auto out = invoker->process_standard_output(response(output));
  std::vector<std::string> kinds;
  for (const auto& item : out.outputs) kinds.push_back(item.type);
  // Order is part of the check. Both citations hang on the first text part, yet they come after
  // all three texts of the message.
  EXPECT_EQ(kinds, (std::vector<std::string>{"thinking", "thinking", "tool_call", "code_exec_result", "mcp_call",
                                             "attachment", "text", "text", "text", "citation", "citation"}));
  // Index 1 is the third summary, because the empty second one was dropped. The parts have no ids
  // of their own, so the id is that of the reasoning item.
  EXPECT_EQ(out.thinkings()[1].id, "rs_1");
  EXPECT_EQ(out.thinkings()[1].thinking, "Third.");
  EXPECT_EQ(out.tool_calls()[0].id, "call_1");
  EXPECT_EQ(out.tool_calls()[0].args, Json::object());
  const auto code = out.code_exec_results()[0];
  ASSERT_EQ(code.output.size(), 2u);
  // A code result mixes kinds in one list: logs are plain strings and images are attachments,
  // hence the std::get on each alternative. The ASSERT on the size guards the indexing.
  EXPECT_EQ(std::get<std::string>(code.output[0]), "1\n");
  const auto image = std::get<std::shared_ptr<schema::Attachment>>(code.output[1]);
  EXPECT_EQ(image->mime_type, "image/png");
  // An empty argument string reads as an empty object, just like the "{}" of the function call
  // above, and a null output becomes an absent value rather than a JSON null.
  EXPECT_EQ(out.mcp_calls()[0].args, Json::object());
  EXPECT_FALSE(out.mcp_calls()[0].output.has_value());
  EXPECT_EQ(out.texts(), (std::vector<std::string>{"One.", "Two.", "No."}));
  const auto citations = out.citations();
  EXPECT_EQ(citations[0].content, "url_citation");
  // The whole annotation is kept as metadata, including fields that only one annotation type has,
  // such as index.
  EXPECT_EQ(citations[1].metadata, (Json{{"type", "file_citation"}, {"file_id", "file-1"}, {"index", 2}}));
  // A null incomplete_details is normalised to an object with a null reason, so readers can look
  // up the reason for any status.
  EXPECT_EQ(out.finish_details, (Json{{"status", "completed"}, {"incomplete_details", {{"reason", nullptr}}}}));

  // Without tools the function call is dropped; without thinking the reasoning is.
  auto plain = invoker_with();
  auto bare = plain->process_standard_output(response(output));
  EXPECT_TRUE(bare.tool_calls().empty());
  EXPECT_TRUE(bare.thinkings().empty());
}

TEST(OpenAIResponse, StructuredOutputIsRepairedAndRefusalsStayText) {
  // Breaks strict JSON in three ways: a Markdown fence around it, single-quoted strings and a
  // trailing comma. Parsing it as it stands would fail.
  const std::string malformed = "```json\n{'city': 'Paris', \"temp\": 18,}\n```";
  Json output = Json::array({message_item({text_part(malformed), {{"type", "refusal"}, {"refusal", "I can't."}}})});
  auto mapping = invoker_with([](auto& o) {
    // A schema given as JSON yields the structured output as plain Json; the model class further
    // down yields a ModelInstance for the very same reply.
    o.common.response_schema = schema::ResponseSchema(Json{{"title", "W"}, {"type", "object"}, {"properties", Json::object()}});
  });
  auto out = mapping->process_standard_output(response(output));
  // One output is the structured value and the other the refusal, which is not read against the
  // schema.
  ASSERT_EQ(out.outputs.size(), 2u);
  EXPECT_EQ(std::get<Json>(*out.structured_output()), (Json{{"city", "Paris"}, {"temp", 18}}));
  EXPECT_EQ(out.texts(), std::vector<std::string>{"I can't."});

  auto model = invoker_with([](auto& o) {
    o.common.response_schema = weather_model();
  });
  auto typed = model->process_standard_output(response(output));
  auto instance = std::get<std::shared_ptr<const schema::ModelInstance>>(*typed.structured_output());
  EXPECT_EQ(instance->class_name(), "Weather");
}

TEST(OpenAIResponse, TokenUsageAndUnusableUsage) {
  auto invoker = invoker_with();
  // The uncached and response counts are derived: 10 input less 4 cached leaves 6, and 7 output
  // less 3 reasoning leaves 4. The usage has no cache write count, so that one is expected as 0.
  auto out = invoker->process_standard_output(response(Json::array(), "completed", usage(10, 4, 7, 3)));
  ASSERT_TRUE(out.token_usage);
  EXPECT_EQ(out.token_usage->input_tokens, 10);
  EXPECT_EQ(out.token_usage->output_tokens, 7);
  EXPECT_EQ(out.token_usage->input_token_details->cached_tokens, 4);
  EXPECT_EQ(out.token_usage->input_token_details->uncached_tokens, 6);
  EXPECT_EQ(out.token_usage->input_token_details->cache_write_tokens, 0);
  EXPECT_EQ(out.token_usage->output_token_details->thinking_tokens, 3);
  EXPECT_EQ(out.token_usage->output_token_details->response_tokens, 4);
  // Counts the record refuses, and no usage at all, keep the answer.
  for (const Json& bad : {usage(3, 4, 2, 0), usage(3, 0, 2, 5), Json(nullptr)}) {
    // The three bad records are 4 cached out of 3 input tokens, 5 reasoning out of 2 output
    // tokens, and null. Each must cost only the token usage: the text survives and the metadata
    // says why the usage is missing.
    auto kept = invoker->process_standard_output(response(Json::array({message_item({text_part("Hi")})}), "completed", bad));
    EXPECT_EQ(kept.text(), "Hi") << bad;
    EXPECT_FALSE(kept.token_usage) << bad;
    EXPECT_EQ(kept.metadata[observability::SpanAttribute::USAGE_STATUS], "invalid") << bad;
    EXPECT_TRUE(kept.metadata[observability::SpanAttribute::USAGE_INVALID_REASON].is_string()) << bad;
  }
}

TEST(OpenAIResponse, FailedResponsesRaiseTheEmbeddedError) {
  auto invoker = invoker_with();
  // The code and status are Json rather than string and int so that null can stand for an
  // attribute the error does not have.
  struct Case {
    Json error;
    std::string message;
    Json code;
    Json status_code;
  };
  // The rows cover the fallbacks: a null error still raises, with the general message; a code of
  // "429" also supplies the number 429 as status; a separate status_code of "503" is turned into a
  // number while the code stays as it was. A code that is a word gives no status.
  for (const Case& c : std::vector<Case>{
           {nullptr, "The model provider reported an error in the response.", nullptr, nullptr},
           {{{"code", "rate_limit_exceeded"}, {"message", "Slow down."}}, "Slow down.", "rate_limit_exceeded", nullptr},
           {{{"code", "429"}}, "The model provider reported an error in the response.", "429", 429},
           {{{"code", "server_error"}, {"status_code", "503"}}, "The model provider reported an error in the response.", "server_error", 503},
       }) {
    Json failed = response(Json::array(), "failed");
    failed["error"] = c.error;
    try {
      invoker->process_standard_output(failed);
      // FAIL returns from the test instead of throwing, so the handler below does not swallow it,
      // but the remaining rows are then skipped.
      FAIL() << "no error for " << c.error;
    } catch (const ExternalError& error) {
      // The expected message is a std::string, so EXPECT_EQ compares the text. With a literal on
      // that side it would compare pointers, which is why the stream tests use EXPECT_STREQ.
      EXPECT_EQ(error.what(), c.message);
      EXPECT_EQ(error.attribute("code"), c.code) << c.error;
      EXPECT_EQ(error.attribute("status_code"), c.status_code) << c.error;
    }
  }
  // Incomplete is not a failure.
  Json incomplete = response(Json::array({message_item({text_part("Part")})}), "incomplete");
  incomplete["incomplete_details"] = {{"reason", "max_output_tokens"}};
  auto out = invoker->process_standard_output(incomplete);
  EXPECT_EQ(out.text(), "Part");
  EXPECT_EQ(out.finish_details, (Json{{"status", "incomplete"}, {"incomplete_details", {{"reason", "max_output_tokens"}}}}));
}

TEST(OpenAIResponse, OutputHooksRunAfterEachItemAndBeforeTheUsage) {
  std::vector<std::string> seen;
  auto invoker = invoker_with([&](auto& o) {
    // The size noted by the first hook shows when it runs: 0 after the web search call, which adds
    // no output, and 1 after the message, whose text is already there.
    o.output_hooks = {[&](const Json& item, schema::LMOutput& out) {
                        seen.push_back("first " + item["type"].get<std::string>() + " " + std::to_string(out.outputs.size()));
                        // Writes a usage that must not last. The final count of 3 input tokens,
                        // not 100, proves that the reply's usage is set after the hooks.
                        out.token_usage = schema::TokenUsage::from_token_details(100, 100);
                      },
                      [&](const Json& item, schema::LMOutput&) { seen.push_back("second " + item["type"].get<std::string>()); }};
  });
  auto out = invoker->process_standard_output(
      response(Json::array({{{"type", "web_search_call"}, {"id", "ws"}}, message_item({text_part("Hi")})})));
  // Both hooks finish with one item before the next item is read, in the order they were
  // registered.
  EXPECT_EQ(seen, (std::vector<std::string>{"first web_search_call 0", "second web_search_call", "first message 1", "second message"}));
  EXPECT_EQ(out.token_usage->input_tokens, 3);
}

// ---- Streams ----------------------------------------------------------------------------------

class ScriptedEvents : public zintra_clients::transport::AsyncStream<Json> {
 public:
  explicit ScriptedEvents(std::vector<Json> events) : events_(events.begin(), events.end()) {}
  // Hands out the events in order without ever waiting, then returns nullopt, which marks the end
  // of the stream. Further calls after the end return nullopt again.
  Task<std::optional<Json>> next() override {
    if (events_.empty()) co_return std::nullopt;
    Json event = std::move(events_.front());
    events_.pop_front();
    co_return event;
  }

 private:
  std::deque<Json> events_;
};

// What one streamed call left behind: the final output, the events the emitter delivered, and how
// often the chain's callback ran.
struct StreamRun {
  schema::LMOutput output;
  std::vector<CollectedEvent> events;
  int marks = 0;
  std::vector<std::string> hooked;
};

// The fields are merged over the type, so a top-level "type" among them would replace it. Item
// types are nested under "item" and do not clash.
Json ev(std::string type, Json fields = Json::object()) {
  Json event = {{"type", std::move(type)}};
  event.update(fields);
  return event;
}

// Runs the whole script through a chain with no transformers and blocks until the output is ready.
// Exceptions reach the caller, which the failure tests rely on.
StreamRun run_stream(const std::shared_ptr<OpenHooksInvoker>& invoker, std::vector<Json> events) {
  EventCollector collector;
  StreamRun run;
  // The callback refers to the local run, and the emitter belongs to the collector, so both are
  // declared before the chain and outlive it.
  output_transformer::OutputTransformerChain chain({}, collector.emitter(), [&] { ++run.marks; });
  ScriptedEvents stream(std::move(events));
  try {
    run.output = syncify(invoker->process_streaming_output(stream, chain));
  } catch (...) {
    run.events = collector.events();
    throw;
  }
  run.events = collector.events();
  return run;
}

// The terminal event carries the whole response, from which the final output is read. With no
// argument the output is empty, for tests that look only at the events.
Json completed(Json output = Json::array()) { return ev("response.completed", {{"response", response(std::move(output))}}); }

TEST(OpenAIStream, BlockIdsFollowTheLatestStart) {
  auto invoker = invoker_with();
  // Eleven events in, nine out: the unknown kind is skipped without an error, and
  // response.completed emits nothing to the caller.
  auto run = run_stream(invoker, {ev("response.output_text.delta", {{"delta", "early"}}),
                                  ev("response.content_part.added"),
                                  ev("response.output_text.delta", {{"delta", "a"}}),
                                  ev("response.reasoning_summary_part.added"),
                                  ev("response.output_text.delta", {{"delta", "b"}}),
                                  ev("response.reasoning_summary_text.delta", {{"delta", "t"}}),
                                  ev("response.reasoning_summary_part.done"),
                                  ev("response.output_text.done"),
                                  ev("response.code_interpreter_call_code.delta", {{"delta", "x"}}),
                                  ev("response.unknown.kind"),
                                  completed()});
  ASSERT_EQ(run.events.size(), 9u);
  // A delta that arrives before any start has no block to belong to and gets an empty id, but is
  // still delivered.
  EXPECT_EQ(run.events[0].id, "");
  EXPECT_EQ(run.events[0].type, "response");
  const auto first = run.events[1].id;
  const auto second = run.events[3].id;
  EXPECT_EQ(run.events[1].type, "response_start");
  EXPECT_EQ(first->size(), 36u);
  EXPECT_NE(first, second);
  EXPECT_EQ(run.events[2].id, first);
  // The id follows the latest start of any kind, and a done event does not clear it. So the text
  // "b", sent after the reasoning part began, shares the thinking block's id, and so does the code
  // delta that comes after both done events.
  for (std::size_t i = 4; i < 9; ++i) EXPECT_EQ(run.events[i].id, second) << i;
  EXPECT_EQ(run.events[6].type, "thinking_end");
  EXPECT_EQ(run.events[7].type, "response_end");
  EXPECT_EQ(run.events[8].type, "code");
  EXPECT_EQ(run.marks, 1);  // the chain runs its first-chunk callback once
}

TEST(OpenAIStream, ActivitiesHooksAndTerminalEvents) {
  std::vector<std::string> hooked;
  auto invoker = invoker_with([&](auto& o) {
    // The co_return makes the lambda a coroutine, as the Task<void> return type needs. Its
    // captures live in the stored closure, not in the task, and hooked must outlive the invoker's
    // calls.
    o.streaming_hooks = {[&](const Json& event, output_transformer::OutputTransformerChain&) -> Task<void> {
      hooked.push_back(event["type"].get<std::string>());
      co_return;
    }};
  });
  // Six events give three activities: a web search with an empty action and a finished message are
  // passed over.
  auto run = run_stream(
      invoker,
      {ev("response.output_item.done", {{"item", {{"type", "web_search_call"}, {"action", {{"type", "search"}, {"query", "q"}}}}}}),
       ev("response.output_item.done", {{"item", {{"type", "web_search_call"}, {"action", Json::object()}}}}),
       ev("response.output_item.done", {{"item", {{"type", "mcp_list_tools"}, {"server_label", "wiki"}, {"tools", Json::array()}}}}),
       ev("response.output_item.done",
          {{"item", {{"type", "mcp_call"}, {"server_label", "wiki"}, {"name", "ask"}, {"arguments", R"({"q":1})"}}}}),
       ev("response.output_item.done", {{"item", {{"type", "message"}}}}),
       ev("response.incomplete", {{"response", response(Json::array({message_item({text_part("Hi")})}), "incomplete")}})});
  ASSERT_EQ(run.events.size(), 3u);
  EXPECT_EQ(run.events[0].value, (Json{{"type", "search"}, {"query", "q"}}));
  EXPECT_EQ(run.events[1].value, (Json{{"type", "mcp_list_tools"}, {"server_name", "wiki"}, {"tools", Json::array()}}));
  // The activity renames the item's fields, server_label to server_name and name to tool_name, and
  // parses the arguments string into an object.
  EXPECT_EQ(run.events[2].value, (Json{{"type", "mcp_call"}, {"server_name", "wiki"}, {"tool_name", "ask"}, {"args", {{"q", 1}}}}));
  EXPECT_NE(run.events[0].id, run.events[1].id);
  // No text delta was sent, so this text can only come from the response inside the terminal
  // event. An incomplete response ends the stream normally, as a completed one does.
  EXPECT_EQ(run.output.text(), "Hi");
  EXPECT_EQ(run.output.finish_details["status"], "incomplete");
  // Hooks see every event of the script, including the two that produced no activity and the
  // terminal one.
  EXPECT_EQ(hooked.size(), 6u);
  EXPECT_EQ(hooked.back(), "response.incomplete");
}

TEST(OpenAIStream, StreamingHooksRunAfterTheBuiltInHandlingOfTheSameEvent) {
  // Each hook call notes the events the caller had received by then: an event's own block and
  // activity events are already there.
  EventCollector collector;
  std::vector<std::string> seen;
  auto invoker = invoker_with([&](auto& o) {
    o.streaming_hooks = {[&](const Json& event, output_transformer::OutputTransformerChain&) -> Task<void> {
      // Takes the events as they stand at this call. The collector is shared with the chain below,
      // so the last one shows what the built-in handling has already emitted.
      const auto received = collector.events();
      seen.push_back(event["type"].get<std::string>() + " after " +
                     (received.empty() ? std::string("nothing") : received.back().type));
      co_return;
    }};
  });
  output_transformer::OutputTransformerChain chain({}, collector.emitter());
  ScriptedEvents stream(
      {ev("response.content_part.added"), ev("response.output_text.delta", {{"delta", "Hi"}}),
       ev("response.output_item.done", {{"item", {{"type", "web_search_call"}, {"action", {{"type", "search"}, {"query", "q"}}}}}}),
       completed(Json::array({message_item({text_part("Hi")})}))});
  auto output = syncify(invoker->process_streaming_output(stream, chain));
  EXPECT_EQ(output.text(), "Hi");
  // The last entry still says activity because response.completed emits no event of its own; the
  // newest one is the web search.
  EXPECT_EQ(seen, (std::vector<std::string>{"response.content_part.added after response_start",
                                            "response.output_text.delta after response",
                                            "response.output_item.done after activity",
                                            "response.completed after activity"}));
}

TEST(OpenAIStream, ErrorsFailuresAndCutStreams) {
  std::vector<std::string> hooked;
  auto invoker = invoker_with([&](auto& o) {
    o.streaming_hooks = {[&](const Json& event, output_transformer::OutputTransformerChain&) -> Task<void> {
      hooked.push_back(event["type"].get<std::string>());
      co_return;
    }};
  });
  {
    EventCollector collector;
    int marks = 0;
    output_transformer::OutputTransformerChain chain({}, collector.emitter(), [&] { ++marks; });
    // The completed event after the error would give a normal output if it were reached, so the
    // test also proves that the error ends the reading at once.
    ScriptedEvents stream({ev("error", {{"code", "server_error"}, {"message", "Broke."}}), completed()});
    try {
      syncify(invoker->process_streaming_output(stream, chain));
      FAIL() << "no error";
    } catch (const ExternalError& error) {
      EXPECT_STREQ(error.what(), "Broke.");
      EXPECT_EQ(error.attribute("code"), "server_error");
    }
    // The error was raised before anything reached the chain, so its first-chunk callback never
    // ran.
    EXPECT_EQ(marks, 0);
  }
  {
    Json failed = response(Json::array(), "failed");
    failed["error"] = {{"code", "rate_limit_exceeded"}, {"message", "Later."}};
    // A response.failed event raises the error embedded in its response, as a failed complete
    // reply does. The response.created before it passes without one.
    EXPECT_THROW(run_stream(invoker, {ev("response.created"), ev("response.failed", {{"response", failed}})}), ExternalError);
  }
  // One list covers both blocks above, as they share the invoker. Neither the error event nor
  // response.failed reached the hooks, since raising comes first; only response.created did.
  EXPECT_EQ(hooked, std::vector<std::string>{"response.created"});
  // A stream cut before its terminal event is a connection error the OpenAI strategy retries.
  try {
    // The stream simply runs out after a partial text. The text received so far must not be
    // returned as if it were a whole answer.
    run_stream(invoker, {ev("response.content_part.added"), ev("response.output_text.delta", {{"delta", "Hal"}})});
    FAIL() << "no error";
  } catch (const ExternalError& error) {
    // The qualified name is checked because the C++ type is the same ExternalError as for the
    // other failures; the name tells a lost connection from an error the provider reported. The
    // message counts the events read, here the two of the script.
    EXPECT_EQ(error.qualified_name(), "openai.APIConnectionError");
    EXPECT_STREQ(error.what(),
                 "Connection error: the event stream ended before its response.completed or response.incomplete "
                 "event, after 2 events.");
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
