// The Anthropic invoker against a broken or hostile server (the loopback fake): streams whose
// events come out of order, tool inputs that are not an object, and batch results with broken,
// too deep, too long or too many lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../lm_invoker_test_kit.hpp"
#include "anthropic_test_support.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/anthropic_batch_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_result_lines.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {
// Named: unity builds put this file beside the folder's other tests.
namespace anthropic_hardening {

using operations::batch_operations::MAX_BATCH_RESULT_LINE_BYTES;
using operations::batch_operations::MAX_BATCH_RESULTS;
using zintra_core::concurrency::syncify;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::SseScriptEvent;
namespace fake = zintra_test_support::anthropic_fake;

// One retry is allowed so that a request count of 1 means something: with retries off, the count
// would be 1 whether or not the error was classed as worth retrying. The tiny delay without jitter
// keeps an unwanted second attempt quick and repeatable.
zintra_core::RetryConfig one_quick_retry() {
  return zintra_core::RetryConfig{.max_retries = 1, .timeout = 10.0, .base_delay = 0.001, .jitter = false};
}

// The name is the one the scripted tool_use blocks carry, so the calls in the replies refer to a
// tool that the request declared.
zintra_core::Tool weather_tool() {
  return zintra_core::Tool("get_weather", "Weather of a city.",
                           Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}});
}

TEST(AnthropicHardening, AStreamOutOfOrderRaisesTheInvalidResponseErrorOnceNotAnEmptySuccess) {
  // The message opens with an empty content list, so no block index is valid until a
  // content_block_start adds one.
  const Json start = {{"type", "message_start"},
                      {"message", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", fake::kModel},
                                   {"content", Json::array()}, {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}}};
  const Json text_block = {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}};
  // The index is a parameter because it decides the case: 0 is refused when no block was started,
  // and 1 is refused when block 0 is the one block there is.
  const auto delta = [](int index) {
    return Json{{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", "Hi"}}}};
  };
  const Json end_delta = {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 2}}}};
  const Json stop = {{"type", "message_stop"}};
  // Each case breaks the order at one block event and then still sends message_delta and
  // message_stop. The stream is therefore complete, and the failure can't be taken for a cut
  // connection. In the second case block 0 is started, so index 0 would be accepted and index 1 is
  // the first one past the end.
  const std::vector<std::pair<const char*, std::vector<Json>>> cases = {
      {"a delta before its block start", {start, delta(0), end_delta, stop}},
      {"a delta at an index past the blocks", {start, text_block, delta(1), end_delta, stop}},
      {"a stop without a start", {start, Json{{"type", "content_block_stop"}, {"index", 0}}, end_delta, stop}},
  };
  for (const auto& [name, events] : cases) {
    SCOPED_TRACE(name);
    // A new server per case starts the request count at zero, which the check after the call
    // depends on.
    FakeServer server;
    std::vector<SseScriptEvent> script;
    // The SSE event name is copied from the payload's own type, so the two agree and the order of
    // events stays the one thing wrong with the script.
    for (const Json& event : events) script.push_back({.data = event.dump(), .event = event["type"].get<std::string>()});
    server.on("POST", "/v1/messages", {Reply::sse(script)});
    auto options = options_for(&server);
    options.common.retry_config = one_quick_retry();
    auto invoker = AnthropicLMInvoker::create(std::move(options));
    EventCollector events_seen;
    try {
      // The emitter is what turns the call into a streamed one; without it the invoker would ask
      // for a plain JSON reply, which this route doesn't serve.
      syncify(invoker->invoke("Hi", {.event_emitter = events_seen.emitter()}));
      ADD_FAILURE() << "events out of order read as a success";
    } catch (const zintra_core::BaseError& e) {
      // The message and the debug info are searched as one text, so the test holds whichever of
      // the two carries the underlying error's class name and reason.
      const std::string text = std::string(e.what()) + " " + e.debug_info().dump();
      EXPECT_NE(text.find("APIResponseValidationError"), std::string::npos) << text;
      EXPECT_NE(text.find("must be the index of a started content block"), std::string::npos) << text;
    }
    // A retry would make this 2. The same bad order would come back, so the error has to be final
    // at the first attempt.
    EXPECT_EQ(server.request_count(), 1u) << "not retried";
  }
}

// Two messages spliced into one stream: the first (signed thinking, then half a tool call) is
// still open when the second starts. Read on, the output would mix the first one's signed thinking
// with the second one's call and drop the half call; it is the malformed-reply error instead.
TEST(AnthropicHardening, ASecondMessageInsideTheFirstIsAMalformedStreamNotASuccess) {
  // The id is the one difference between the two message starts, so the second is a well-formed
  // start that is wrong only because of where it arrives.
  const auto start = [](const char* id) {
    return Json{{"type", "message_start"},
                {"message", {{"id", id}, {"type", "message"}, {"role", "assistant"}, {"model", fake::kModel},
                             {"content", Json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                             {"usage", {{"input_tokens", 30}, {"output_tokens", 1}}}}}};
  };
  const auto tool_start = [](int index, const char* id) {
    return Json{{"type", "content_block_start"}, {"index", index},
                {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", "get_weather"}, {"input", Json::object()}}}};
  };
  const auto input = [](int index, const char* piece) {
    return Json{{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}};
  };
  const auto block_stop = [](int index) { return Json{{"type", "content_block_stop"}, {"index", index}}; };
  // The call at index 1 gets no content_block_stop, and its input ends inside the string "Par. The
  // second message counts its blocks from 0 again and closes properly, so its later events look
  // normal. The second message_start is the point where the splice can be noticed, before its
  // tool_use takes index 0 from the finished thinking block.
  const std::vector<Json> events = {
      start("msg_first"),
      {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}},
      {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "Paris, then."}}}},
      {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "signature_delta"}, {"signature", "EqQBCgIYAhIM1gbcDa9GJwZA"}}}},
      block_stop(0),
      tool_start(1, "toolu_first"),
      input(1, "{\"city\": \"Par"),
      start("msg_second"),
      tool_start(0, "toolu_second"),
      input(0, "{\"city\": \"Lyon\"}"),
      block_stop(0),
      {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}}, {"usage", {{"output_tokens", 40}}}},
      {{"type", "message_stop"}}};
  std::vector<SseScriptEvent> script;
  for (const Json& event : events) script.push_back({.data = event.dump(), .event = event["type"].get<std::string>()});
  FakeServer server;
  server.on("POST", "/v1/messages", {Reply::sse(script)});
  auto options = options_for(&server);
  options.common.tools = {weather_tool()};
  // Thinking and the tool are both switched on, so the block kinds in the reply are ones this
  // request could have asked for and the splice is the one oddity.
  options.common.thinking = Json{{"enabled", true}, {"kwargs", {{"type", "enabled"}}}};
  options.common.retry_config = one_quick_retry();
  auto invoker = AnthropicLMInvoker::create(std::move(options));
  EventCollector events_seen;
  try {
    syncify(invoker->invoke("Weather?", {.event_emitter = events_seen.emitter()}));
    ADD_FAILURE() << "a spliced stream read as a success";
  } catch (const zintra_core::BaseError& e) {
    const std::string text = std::string(e.what()) + " " + e.debug_info().dump();
    EXPECT_NE(text.find("APIResponseValidationError"), std::string::npos) << text;
    // This wording differs from the block index message of the test above. It shows that the
    // second message_start itself was refused, not some later event whose index happened not to
    // fit.
    EXPECT_NE(text.find("arrived while the message it would replace was still open"), std::string::npos) << text;
  }
  EXPECT_EQ(server.request_count(), 1u) << "not retried";
}

// A standard reply carries the tool input as a finished JSON value, while a stream carries it as
// text that has to be parsed first. Both must end in the same refusal, so the cases run through
// one invoker in both modes.
TEST(AnthropicHardening, ToolInputsThatAreNoObjectAreRefusedOnBothRoads) {
  // These are all valid JSON, so parsing succeeds and the refusal has to come from the check on
  // the value's type.
  const std::vector<std::pair<const char*, Json>> cases = {{"a list", Json::array({1, 2})}, {"a text", "x"}, {"a number", 3}};
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    const Json message = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", fake::kModel},
                          {"content", Json::array({{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_weather"}, {"input", input}}})},
                          {"stop_reason", "tool_use"}, {"stop_sequence", nullptr},
                          {"usage", {{"input_tokens", 3}, {"output_tokens", 2}}}};
    // Streamed: the input arrives as JSON fragments and is read at the block's stop.
    Json started = message;
    // The streamed message starts with no content, and the block arrives through its own events.
    // For the list case the single fragment is the text [1,2], which replaces the empty object
    // given at the block's start.
    started["content"] = Json::array();
    const std::vector<Json> stream = {
        {{"type", "message_start"}, {"message", started}},
        {{"type", "content_block_start"}, {"index", 0},
         {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_weather"}, {"input", Json::object()}}}},
        {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}},
        {{"type", "content_block_stop"}, {"index", 0}},
        {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 2}}}},
        {{"type", "message_stop"}}};
    std::vector<SseScriptEvent> script;
    for (const Json& event : stream) script.push_back({.data = event.dump(), .event = event["type"].get<std::string>()});
    FakeServer server;
    // The handler holds the script and the message by reference. Both are declared before the
    // server and so outlive it; moving the server above them would leave a running handler with
    // dangling references.
    server.on("POST", "/v1/messages", [&](const RecordedRequest& request) {
      // The request's own stream flag picks the form of the reply, so one route serves both passes
      // of the loop below.
      if (request.json && request.json->value("stream", false)) return Reply::sse(script);
      return Reply::json(message);
    });
    auto options = options_for(&server);
    options.common.tools = {weather_tool()};
    options.common.retry_config = one_quick_retry();
    auto invoker = AnthropicLMInvoker::create(std::move(options));
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "streamed" : "standard");
      EventCollector events;
      InvokeOptions invoke_options;
      // The emitter is set for the streamed pass alone; leaving it unset keeps the first pass a
      // standard call.
      if (streamed) invoke_options.event_emitter = events.emitter();
      try {
        syncify(invoker->invoke("Hi", std::move(invoke_options)));
        ADD_FAILURE() << "a tool input that is not an object was accepted";
      } catch (const zintra_core::BaseError& e) {
        // The record's own validation error, kept as the invoker error's cause.
        const std::string text = std::string(e.what()) + " " + e.debug_info().dump();
        EXPECT_NE(text.find("Input should be a valid dictionary"), std::string::npos) << text;
      }
    }
    // One request per mode makes 2. A retry in either mode would raise the count to 3 or more.
    EXPECT_EQ(server.request_count(), 2u) << "refused at parse time, not retried";
  }
}

// Reading results takes two requests: the batch object reports the status "ended" and a results
// URL, and the file is then fetched from that URL. The fixture serves both from one server, so a
// test that serves several files needs a different batch id for each.
class AnthropicBatchLinesTest : public ::testing::Test {
 protected:
  // A finished batch `id` whose results file is `body`.
  void serve_results(const std::string& id, std::string body) {
    // The results URL is built when the request arrives, from the server's own address. Capturing
    // this is sound because the server that runs the handler is a member of the same fixture.
    server.on("GET", "/v1/messages/batches/" + id, [this, id](const RecordedRequest&) {
      return Reply::json(fake::batch_object(id, "ended", server.url("/v1/messages/batches/" + id + "/results")));
    });
    server.on("GET", "/v1/messages/batches/" + id + "/results", {Reply::text(std::move(body), 200, "application/binary")});
  }
  std::shared_ptr<OpenAnthropicInvoker> make_invoker() { return OpenAnthropicInvoker::create(options_for(&server)); }

  FakeServer server;
};

TEST_F(AnthropicBatchLinesTest, AnUnreadableLineIsAnErroredResultOfItsOwnAndTheOthersAreKept) {
  const std::vector<Json> good = fake::batch_result_lines();
  // The brackets balance, so the line is correct JSON in form and its depth of 5000 is the one
  // reason to refuse it.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The first line breaks off before the value of "result", and the third holds the byte 0xff,
  // which can't occur in UTF-8.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", R"({"custom_id": "req-x", "result": )"},
       {"nested too deep", deep},
       {"bytes that are not UTF-8", "{\"custom_id\": \"\xff\"}"}};
  int n = 0;
  for (const auto& [name, bad] : cases) {
    SCOPED_TRACE(name);
    // The id changes with each case because the routes of earlier cases stay on the shared server.
    // It also has to appear in the error message checked below.
    const std::string id = "msgbatch_bad_" + std::to_string(++n);
    // The bad line third, between good lines; a blank line counts in the numbering.
    serve_results(id, good[0].dump() + "\n" + good[1].dump() + "\n\n" + bad + "\n" + good[2].dump() + "\n" + good[3].dump() + "\n");
    LogCapture logs;
    const auto results = syncify(make_invoker()->batch().retrieve(id));
    ASSERT_EQ(results.size(), 5u);
    for (const char* kept : {fake::kSucceededId, fake::kErroredId, fake::kCanceledId, fake::kExpiredId})
      EXPECT_TRUE(results.contains(kept)) << kept;
    // The result is filed under its line number, not under a custom_id, since an unreadable line
    // offers no id to rely on. That holds even where the text req-x is visible in the broken line.
    const schema::LMOutput& broken = results.at("line 4");
    EXPECT_TRUE(broken.outputs.empty());
    EXPECT_EQ(broken.finish_details["error"]["type"], "response_parse_error");
    const std::string message = broken.finish_details["error"]["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with("Failed to parse line 4 of the results of batch job '" + id + "': ")) << message;
    // The capture is created anew for each case, so this demands exactly one warning per bad line,
    // with the same text that the result carries.
    EXPECT_EQ(logs.texts(Level::warning), std::vector<std::string>{message});
  }
}

TEST_F(AnthropicBatchLinesTest, AResultsFileOverTheLineOrCountLimitIsRefusedNamingIt) {
  const std::string expired = R"({"custom_id":"r","result":{"type":"expired"}})";
  std::string many;
  many.reserve((expired.size() + 1) * (MAX_BATCH_RESULTS + 1));
  // The loop includes its upper bound and so writes one line more than the limit: with a limit of
  // 3 it would run for 0, 1, 2 and 3 and write 4. The lines share the custom_id "r", so the limit
  // must count lines and not distinct ids.
  for (std::size_t i = 0; i <= MAX_BATCH_RESULTS; ++i) many += expired + "\n";
  // In the first body the custom_id value alone fills the limit, and the JSON around it pushes the
  // line over. Good lines stand on both sides of it, yet the whole retrieval is refused, unlike an
  // unreadable line, which costs just its own result.
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"a line over the limit",
       expired + "\n{\"custom_id\":\"" + std::string(MAX_BATCH_RESULT_LINE_BYTES, 'x') + "\"}\n" + expired + "\n",
       "A result line of batch job 'msgbatch_long' exceeds the limit of " + std::to_string(MAX_BATCH_RESULT_LINE_BYTES) +
           " bytes per result."},
      {"one result past the count",
       many, "The results of batch job 'msgbatch_many' exceed the limit of " + std::to_string(MAX_BATCH_RESULTS) + " results per job."},
  };
  for (const auto& [name, body, expected] : cases) {
    SCOPED_TRACE(name);
    // The first letter of the case name picks the id: "a line..." gives msgbatch_long and "one
    // result..." gives msgbatch_many. The expected messages contain these ids, so a renamed or
    // added case has to keep to this rule.
    const std::string id = std::string(name)[0] == 'a' ? "msgbatch_long" : "msgbatch_many";
    serve_results(id, body);
    try {
      syncify(make_invoker()->batch().retrieve(id));
      ADD_FAILURE() << "the results were read whole";
    } catch (const exceptions::RidiziradValueError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

}  // namespace anthropic_hardening
}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
