// LangChainLMInvoker: the call, standard and streamed, and the reading of replies, through the
// scripted FakeChatModel.
#include <gtest/gtest.h>

#include "../lm_invoker_test_kit.hpp"
#include "support/langchain_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/langchain_core/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/langchain_lm_invoker.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using testing::comparable;
using testing::EventCollector;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::concurrency::syncify;
namespace fake = zintra_test_support::langchain;
namespace lc = langchain_core;

// The handler ignores its arguments. What counts for these tests is that a tool is set at all,
// since that decides whether tool calls in a reply are read.
zintra_core::Tool echo_tool() {
  return zintra_core::Tool::from_sync("get_weather", "Weather by city.", Json{{"type", "object"}},
                                      [](const Json&) { return Json("sunny"); });
}

// A null usage leaves usage_metadata unset, which is how a reply that reports no usage looks.
// Missing metadata is an empty object, so it carries no finish reason.
lc::AIMessage reply(std::string text, Json usage = nullptr, Json metadata = Json::object()) {
  lc::AIMessage message(std::move(text));
  if (!usage.is_null()) message.usage_metadata = std::move(usage);
  message.response_metadata = std::move(metadata);
  return message;
}

// The collector chooses the kind of call: with one, its emitter is set and the invoker streams;
// with null, the emitter stays unset and the call is a standard one. The streaming tests use both
// forms to compare the two outputs.
schema::LMOutput invoke_with(const std::shared_ptr<LangChainLMInvoker>& invoker, EventCollector* events = nullptr,
                             std::optional<Kwargs> hyperparameters = std::nullopt) {
  InvokeOptions options;
  options.hyperparameters = std::move(hyperparameters);
  if (events) options.event_emitter = events->emitter();
  auto call = invoker->invoke(std::string("q"), std::move(options));
  return syncify(std::move(call));
}

TEST(LangChainOutput, StandardReplies) {
  struct Case {
    const char* name;
    bool with_tools;
    lc::AIMessage message;
    Json expected_outputs;  // the output items' JSON forms
    Json expected_usage;    // null: no token usage
    Json expected_finish;
  };
  // The same message serves two cases, with and without tools. Its first call has arguments as an
  // object and its second as JSON text, which must be parsed so that both come out in the same
  // form.
  lc::AIMessage two_calls = reply("Let me look.", Json{{"input_tokens", 10}, {"output_tokens", 5}});
  two_calls.tool_calls = {lc::ToolCall{"get_weather", Json{{"city", "Oslo"}}, "c1"},
                          lc::ToolCall{"get_weather", Json("{\"city\": \"Lima\"}"), "c2"}};
  const Json text_item = {{"type", "text"}, {"output", "Let me look."}};
  const auto call_item = [](const char* id, const char* city) {
    return Json{{"type", "tool_call"}, {"output", {{"id", id}, {"name", "get_weather"}, {"args", {{"city", city}}}, {"data", nullptr}}}};
  };
  // The cached count, 10, is the third argument of from_token_details. A missing finish reason
  // still gives the key, with null. Without tools set, the two calls are dropped and just the text
  // remains.
  const Case cases[] = {
      {"text with usage details and finish reason", false,
       reply("Hello", Json{{"input_tokens", 100}, {"output_tokens", 20}, {"input_token_details", {{"cache_read", 10}}}},
             Json{{"finish_reason", "stop"}}),
       Json::array({{{"type", "text"}, {"output", "Hello"}}}),
       schema::TokenUsage::from_token_details(100, 20, 10).to_json(), Json{{"finish_reason", "stop"}}},
      {"usage without details, no finish reason", false, reply("Hi", Json{{"input_tokens", 3}, {"output_tokens", 2}}),
       Json::array({{{"type", "text"}, {"output", "Hi"}}}), schema::TokenUsage::from_token_details(3, 2).to_json(),
       Json{{"finish_reason", nullptr}}},
      {"no usage reported", false, reply("Hi"), Json::array({{{"type", "text"}, {"output", "Hi"}}}), nullptr,
       Json{{"finish_reason", nullptr}}},
      {"tool calls with tools set, one with JSON-text arguments", true, two_calls,
       Json::array({text_item, call_item("c1", "Oslo"), call_item("c2", "Lima")}),
       schema::TokenUsage::from_token_details(10, 5).to_json(), Json{{"finish_reason", nullptr}}},
      {"tool calls without tools", false, two_calls, Json::array({text_item}),
       schema::TokenUsage::from_token_details(10, 5).to_json(), Json{{"finish_reason", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps one case's script and recorded calls out of the next.
    auto chat = fake::FakeChatModel::create();
    chat->script({fake::FakeReply::of(c.message)});
    LangChainLMInvoker::Options options{.model = chat};
    if (c.with_tools) options.common.tools = {echo_tool()};
    const schema::LMOutput out = invoke_with(LangChainLMInvoker::create(std::move(options)));
    Json items = Json::array();
    for (const auto& item : out.outputs) items.push_back(item.to_json());
    EXPECT_EQ(items, c.expected_outputs);
    // Missing usage is turned into JSON null, so that one expected field covers both outcomes.
    EXPECT_EQ(out.token_usage ? out.token_usage->to_json() : Json(nullptr), c.expected_usage);
    EXPECT_EQ(out.finish_details, c.expected_finish);
  }
}

TEST(LangChainOutput, UsageBeyondItsTotalsIsMarkedInvalidNotRetried) {
  // The capture must be in place before the call, as the warning is logged while the reply is
  // read.
  zintra_core::logging::LogCapture logs;
  auto chat = fake::FakeChatModel::create();
  // The cached part, 9, is larger than the whole input of 5, so the numbers contradict each other.
  chat->script({fake::FakeReply::of(
      reply("Hello", Json{{"input_tokens", 5}, {"output_tokens", 1}, {"input_token_details", {{"cache_read", 9}}}}))});
  zintra_core::RetryConfig retry;
  // Two retries are allowed, so the single recorded call below proves that bad usage did not count
  // as a failed attempt.
  retry.max_retries = 2;
  auto invoker = LangChainLMInvoker::create({.model = chat, .common = {.retry_config = retry}});
  const schema::LMOutput out = invoke_with(invoker);
  EXPECT_EQ(out.text(), "Hello");
  EXPECT_FALSE(out.token_usage.has_value());
  EXPECT_EQ(out.metadata[observability::SpanAttribute::USAGE_STATUS], "invalid");
  EXPECT_TRUE(out.metadata.contains(observability::SpanAttribute::USAGE_INVALID_REASON));
  EXPECT_EQ(chat->calls().size(), 1u);
  std::size_t warnings = 0;
  // Only the start of the text is compared, because the reason that follows the model id may vary.
  for (const auto& text : logs.texts(zintra_core::logging::Level::warning))
    if (text.starts_with("Invalid token usage from 'langchain/fake_pkg.FakeChat:fake-model': ")) ++warnings;
  EXPECT_EQ(warnings, 1u);
}

// The title has to equal the name in the scripted tool calls, "Answer", as the invoker finds the
// structured value through the schema's tool.
const Json kStructuredAnswerSchema = {{"title", "Answer"},
                            {"type", "object"},
                            {"properties", {{"answer", {{"type", "integer"}}}}},
                            {"required", {"answer"}}};

// The fake has no native structured output here, so the value is read from a call of the schema's
// tool. The three replies are consumed in order: one good, one with unreadable arguments, one
// without a call.
TEST(LangChainOutput, StructuredReplies) {
  auto chat = fake::FakeChatModel::create();
  lc::AIMessage answered = reply("Some text too.", Json{{"input_tokens", 4}, {"output_tokens", 2}},
                                 Json{{"finish_reason", "tool_calls"}});
  answered.tool_calls = {lc::ToolCall{"Answer", Json{{"answer", 42}}, "c1"}};
  lc::AIMessage unreadable("");
  // The arguments lack a value after the colon and so are not valid JSON. LangChain reports such a
  // call apart from the readable ones.
  unreadable.invalid_tool_calls = {lc::InvalidToolCall{"Answer", "{\"answer\": }", "c2", std::nullopt}};
  chat->script({fake::FakeReply::of(answered), fake::FakeReply::of(unreadable), fake::FakeReply::text("no call")});
  auto invoker = LangChainLMInvoker::create({.model = chat, .common = {.response_schema = kStructuredAnswerSchema}});

  // The parsed value alone, usage and finish details from the raw message.
  const schema::LMOutput out = invoke_with(invoker);
  // A single item means that the text sent beside the tool call is left out of the outputs.
  ASSERT_EQ(out.outputs.size(), 1u);
  EXPECT_EQ(out.outputs[0].type, "structured");
  EXPECT_EQ(std::get<Json>(*out.structured_output()), (Json{{"answer", 42}}));
  EXPECT_EQ(out.token_usage->to_json(), schema::TokenUsage::from_token_details(4, 2).to_json());
  EXPECT_EQ(out.finish_details, (Json{{"finish_reason", "tool_calls"}}));

  // A failed parse and a missing one are the model's failures, never an empty success.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "unreadable arguments" : "no call of the schema's tool");
    EXPECT_THROW(invoke_with(invoker), exceptions::ProviderInternalError);
  }
  // Three calls used up three replies, so neither failure was retried under the default retry
  // configuration.
  EXPECT_EQ(chat->remaining_replies(), 0u);
}

// With native structured output the model itself returns a raw message, a parsed value and a
// parsing error. The two cases are an error that is set, and neither an error nor a parsed value.
TEST(LangChainOutput, StructuredParseFailureRaisesOutputParserException) {
  struct Case {
    const char* name;
    lc::StructuredOutputResult result;
  };
  lc::StructuredOutputResult failed;
  failed.raw = lc::AIMessage("raw");
  failed.parsing_error = std::make_exception_ptr(zintra_core::ValueError("bad value"));
  lc::StructuredOutputResult absent;
  absent.raw = lc::AIMessage("raw");
  const Case cases[] = {{"parsing error", failed}, {"parsed missing", absent}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chat = fake::FakeChatModel::create();
    chat->set_native_structured_output(true);
    chat->script({fake::FakeReply::structured_result(c.result)});
    // The spy joins through the retry configuration, where it sees the errors before they are
    // turned into the invoker's own types.
    testing::ClientErrorSpy spy;
    auto invoker = LangChainLMInvoker::create(
        {.model = chat, .common = {.response_schema = kStructuredAnswerSchema, .retry_config = spy.retry_config()}});
    try {
      invoke_with(invoker);
      ADD_FAILURE() << "no error";
    } catch (const exceptions::ProviderInternalError& error) {
      // The text says what happened, not that the provider's servers failed.
      const std::string text = error.what();
      EXPECT_NE(text.find("could not be parsed into the requested structured output"), std::string::npos) << text;
      EXPECT_EQ(text.find("Internal server error"), std::string::npos) << text;
    }
    // The caller gets ProviderInternalError, while the spy must have seen the framework's own
    // exception under its full class name.
    testing::check_client_errors_untouched(spy, "langchain_core.exceptions.OutputParserException");
  }
}

// The arguments are a piece of JSON text, not an object. The index is fixed at 0, and LangChain
// joins pieces that share an index into one call.
lc::ToolCallChunk piece(std::optional<std::string> name, std::string args, std::optional<std::string> id) {
  return lc::ToolCallChunk{std::move(name), std::move(args), std::move(id), 0};
}

TEST(LangChainStreaming, ThreeChunksMakeOneBlockAndTheToolCallComesFromTheSum) {
  auto chat = fake::FakeChatModel::create();
  // Usage and finish reason come with the last piece of text, so the output has them only if the
  // chunks are added up to the end.
  lc::AIMessageChunk last = fake::chunk("lo");
  last.usage_metadata = Json{{"input_tokens", 7}, {"output_tokens", 3}};
  last.response_metadata = Json{{"finish_reason", "stop"}};
  // The middle chunk has a tool call and no text. It must neither emit an event nor split the text
  // into two blocks.
  const std::vector<lc::AIMessageChunk> chunks = {
      fake::chunk("Hel"), fake::chunk("", {piece("get_weather", "{\"city\": \"Oslo\"}", "c1")}), last};
  // The same chunks are scripted twice: once for the streamed call and once for the standard call
  // at the end.
  chat->script({fake::FakeReply::stream(chunks), fake::FakeReply::stream(chunks)});
  auto invoker = LangChainLMInvoker::create({.model = chat, .common = {.tools = {echo_tool()}}});

  EventCollector events;
  const schema::LMOutput streamed = invoke_with(invoker, &events, Kwargs{{"temperature", 0.5}});
  const auto got = events.events();
  // Four events for three chunks: a start, "Hel", "lo" and an end. The size is asserted first
  // because the loop below indexes the expected array by it.
  ASSERT_EQ(got.size(), 4u);
  const std::string block = got[0].id.value_or("");
  EXPECT_FALSE(block.empty());
  const std::pair<const char*, Json> expected[] = {
      {"response_start", ""}, {"response", "Hel"}, {"response", "lo"}, {"response_end", ""}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_EQ(got[i].type, expected[i].first);
    EXPECT_EQ(got[i].id, block);
    // Values are compared for the two content events alone; for the start and the end, the type
    // and the shared block id are what is checked.
    if (i == 1 || i == 2) {
      EXPECT_EQ(got[i].value, expected[i].second);
    }
  }
  EXPECT_EQ(streamed.text(), "Hello");
  ASSERT_EQ(streamed.tool_calls().size(), 1u);
  EXPECT_EQ(streamed.tool_calls()[0].args, (Json{{"city", "Oslo"}}));
  EXPECT_EQ(streamed.finish_details, (Json{{"finish_reason", "stop"}}));

  // The stream asked for usage ahead of the call's settings.
  const auto calls = chat->calls();
  // The calls were copied before the standard call further down, which would add a second entry.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].streamed);
  EXPECT_EQ(calls[0].kwarg_keys, (std::vector<std::string>{"stream_usage", "temperature"}));
  EXPECT_EQ(calls[0].kwargs["stream_usage"], true);

  // A standard call of the same content gives the same output.
  const schema::LMOutput standard = invoke_with(invoker, nullptr, Kwargs{{"temperature", 0.5}});
  EXPECT_EQ(comparable(standard), comparable(streamed));
}

// A block opens with the first text and not with the first chunk, so a stream without text emits
// nothing, not even a start and an end.
TEST(LangChainStreaming, WhatEmitsAndWhatDoesNot) {
  struct Case {
    const char* name;
    std::vector<lc::AIMessageChunk> chunks;
    std::vector<std::string> contents;  // the content events' values, in order
    std::size_t events;
  };
  // LangChain also allows content as a list of parts. The second chunk mixes a text part with a
  // tool part, of which just "B" is emitted, and the third has no text. This gives start, "A", "B"
  // and end, four events.
  lc::AIMessageChunk parts_a(Json::array({Json{{"type", "text"}, {"text", "A"}, {"index", 0}}}));
  lc::AIMessageChunk parts_b(Json::array({Json{{"type", "text"}, {"text", "B"}, {"index", 0}},
                                          Json{{"type", "tool_use"}, {"input", "{}"}, {"index", 1}}}));
  lc::AIMessageChunk parts_tool(Json::array({Json{{"type", "tool_use"}, {"input", "{\"a\": 1}"}, {"index", 1}}}));
  const Case cases[] = {
      {"tool calls only", {fake::chunk("", {piece("get_weather", "{}", "c1")})}, {}, 0},
      {"no chunk at all", {}, {}, 0},
      {"lists of parts: the text parts' text", {parts_a, parts_b, parts_tool}, {"A", "B"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chat = fake::FakeChatModel::create();
    chat->script({fake::FakeReply::stream(c.chunks), fake::FakeReply::stream(c.chunks)});
    auto invoker = LangChainLMInvoker::create({.model = chat, .common = {.tools = {echo_tool()}}});
    EventCollector events;
    const schema::LMOutput streamed = invoke_with(invoker, &events);
    EXPECT_EQ(events.events().size(), c.events);
    std::vector<std::string> contents;
    for (const auto& event : events.events())
      if (event.type == "response") contents.push_back(event.value.get<std::string>());
    EXPECT_EQ(contents, c.contents);
    // The second scripted stream answers a standard call, which must give the same output even
    // where no event was emitted.
    EXPECT_EQ(comparable(invoke_with(invoker)), comparable(streamed));
  }
}

// The invoker passes stream_usage itself when it streams, so a setting of the same name gives the
// keyword twice.
TEST(LangChainStreaming, StreamUsageInTheSettingsIsRefusedBeforeTheStream) {
  auto chat = fake::FakeChatModel::create();
  chat->script({fake::FakeReply::stream({fake::chunk("never")})});
  EventCollector events;
  testing::ClientErrorSpy spy;
  auto invoker = LangChainLMInvoker::create({.model = chat, .common = {.retry_config = spy.retry_config()}});
  EXPECT_THROW(invoke_with(invoker, &events, Kwargs{{"stream_usage", false}}), exceptions::InvokerRuntimeError);
  // The caller sees InvokerRuntimeError; the TypeError behind it is visible through the spy. The
  // size is asserted because the next step reads the first entry.
  ASSERT_EQ(spy.seen().size(), 1u);
  try {
    std::rethrow_exception(spy.seen()[0]);
  } catch (const zintra_core::TypeError& e) {
    EXPECT_EQ(e.message(), "astream() got multiple values for keyword argument 'stream_usage'");
  }
  // No recorded call and no event: the clash ends the call before the model is reached and before
  // a block is opened.
  EXPECT_TRUE(chat->calls().empty());
  EXPECT_TRUE(events.events().empty());
}

TEST(LangChainContract, StandardAndStreamed) {
  for (bool stream : {false, true}) {
    auto chat = fake::FakeChatModel::create();
    // The first reply fails with a rate limit, so the output has to come from the second one. Its
    // two pieces join to {"sunny": true}, which is complete JSON only when put together.
    chat->script({fake::FakeReply::fail(lc::langchain_exception("Rate limited.", "MODEL_RATE_LIMIT")),
                  fake::FakeReply::stream({fake::chunk("{\"sunny\": "), fake::chunk("true}")})});
    const schema::LMOutput out = testing::check_provider_contract<LangChainLMInvoker>(
        {.model = chat}, "langchain_core.exceptions.LangChainException", stream);
    EXPECT_EQ(out.structured_output().has_value(), true);
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
