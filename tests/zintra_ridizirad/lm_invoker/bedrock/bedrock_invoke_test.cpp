// BedrockLMInvoker's calls against the loopback Bedrock fake (support/bedrock_fake.hpp, whose
// replies the AWS SDK parses and whose signatures it recomputes): the provider contract on both
// roads, the reply shapes as one table read standard and streamed with the same output, stream
// cases the service sends in no single frame (read from memory), incomplete streams and refused
// usage, formats and regions end to end, and the request bodies the SDK sends alike.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "../lm_invoker_test_kit.hpp"
#include "../malformed_reply_kit.hpp"
#include "support/bedrock_fake.hpp"
#include "support/test_data.hpp"
#include "zintra_clients/aws/client.hpp"
#include "zintra_clients/transport/stream.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/bedrock_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/message.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using schema::Message;
namespace fake = zintra_test_support::bedrock_fake;

// ---- Scripted events, as ConverseStream sends them ----------------------------------------------

Json text_delta(int index, const std::string& text) {
  return {{"contentBlockDelta", {{"contentBlockIndex", index}, {"delta", {{"text", text}}}}}};
}
Json tool_start(int index, const std::string& id, const std::string& name) {
  return {{"contentBlockStart", {{"contentBlockIndex", index}, {"start", {{"toolUse", {{"toolUseId", id}, {"name", name}}}}}}}};
}
Json tool_input(int index, const std::string& fragment) {
  return {{"contentBlockDelta", {{"contentBlockIndex", index}, {"delta", {{"toolUse", {{"input", fragment}}}}}}}};
}
Json block_stop(int index) { return {{"contentBlockStop", {{"contentBlockIndex", index}}}}; }
Json message_stop(const std::string& reason = "end_turn") { return {{"messageStop", {{"stopReason", reason}}}}; }
Json metadata(Json usage) { return {{"metadata", {{"usage", std::move(usage)}, {"metrics", {{"latencyMs", 7}}}}}}; }
Json usage(int input, int output) { return {{"inputTokens", input}, {"outputTokens", output}, {"totalTokens", input + output}}; }

std::vector<Json> answer(const std::string& text, const std::string& reason = "end_turn") {
  return {{{"messageStart", {{"role", "assistant"}}}}, text_delta(0, text), block_stop(0), message_stop(reason),
          metadata(usage(12, 5))};
}

const Json kAnswerSchema = {{"title", "Answer"}, {"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};

// The output without what differs between two calls of one content (the duration).
Json comparable(const schema::LMOutput& output) {
  Json json = output.to_json();
  json.erase("duration");
  return json;
}

// Events handed out from memory, ending with `failure` when one is given.
class ListedEvents : public zintra_clients::transport::AsyncStream<Json> {
 public:
  explicit ListedEvents(std::vector<Json> events, std::exception_ptr failure = nullptr)
      : events_(events.begin(), events.end()), failure_(std::move(failure)) {}
  zintra_core::Task<std::optional<Json>> next() override {
    if (events_.empty()) {
      if (failure_) std::rethrow_exception(failure_);
      co_return std::nullopt;
    }
    Json event = std::move(events_.front());
    events_.pop_front();
    co_return event;
  }

 private:
  std::deque<Json> events_;
  std::exception_ptr failure_;
};

// Reads events from memory through the invoker's stream loop.
class BedrockStreamReader : public BedrockLMInvoker {
 public:
  BedrockStreamReader(Passkey key, Options options) : BedrockLMInvoker(key, std::move(options)) {}
  static std::shared_ptr<BedrockStreamReader> create(Options options) {
    return BaseLMInvoker::make<BedrockStreamReader>(std::move(options));
  }
  schema::LMOutput read(std::vector<Json> events, const std::shared_ptr<zintra_core::EventEmitter>& emitter,
                        int* first_chunks = nullptr) const {
    output_transformer::OutputTransformerChain chain({}, emitter, [first_chunks] {
      if (first_chunks) ++*first_chunks;
    });
    ListedEvents stream(std::move(events));
    return syncify(process_stream(stream, chain));
  }
  // The provider hook itself, with a streamer and the stream flag as given.
  schema::LMOutput call(bool stream, const std::shared_ptr<zintra_core::EventEmitter>& emitter, Kwargs config = {}) {
    output_transformer::OutputTransformerChain chain({}, emitter);
    const Json messages = Json::array({{{"role", "user"}, {"content", Json::array({{{"text", "Hi"}}})}}});
    return syncify(do_invoke(messages, config, &chain, stream));
  }
};

class BedrockInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::add_routes(server); }

  // A model of the fake answering `events` on both operations.
  void script(const std::string& model, std::vector<Json> events) {
    server.on("POST", "/model/" + model + "/converse", [events](const RecordedRequest& r) {
      if (auto refused = fake::refusal(r)) return *refused;
      return fake::converse_reply_of(events);
    });
    server.on("POST", "/model/" + model + "/converse-stream", [events](const RecordedRequest& r) {
      if (auto refused = fake::refusal(r)) return *refused;
      return fake::stream_reply_of(events);
    });
  }

  BedrockLMInvoker::Options options_for(const std::string& model, const FakeServer* on = nullptr) const {
    BedrockLMInvoker::Options o;
    o.model_name = model;
    o.access_key_id = fake::kKeyId;
    o.secret_access_key = zintra_core::SecretStr(fake::kSecret);
    o.model_kwargs.set("endpoint_url", (on ? on : &server)->base_url());
    return o;
  }

  std::shared_ptr<BedrockLMInvoker> invoker_for(const std::string& model, bool with_schema = false,
                                                std::optional<zintra_core::RetryConfig> retry = std::nullopt) {
    auto o = options_for(model);
    if (with_schema) o.common.response_schema = kAnswerSchema;
    o.common.retry_config = std::move(retry);
    return BedrockLMInvoker::create(std::move(o));
  }

  FakeServer server;
};

zintra_core::RetryConfig one_retry() {
  return zintra_core::RetryConfig{.max_retries = 1, .timeout = 10.0, .base_delay = 0.001, .jitter = false};
}

// ---- The provider contract ---------------------------------------------------------------------

TEST_F(BedrockInvokeTest, KeepsTheProviderContract) {
  FakeServer contract;
  const std::vector<Json> events = answer("{\"city\": \"Paris\"}");
  const Reply throttled =
      Reply::json({{"message", "Too many requests, please wait before trying again."}}, 429)
          .with_header("x-amzn-ErrorType", "ThrottlingException:http://internal.amazon.com/coral/com.amazon.bedrock/");
  contract.on("POST", "/model/contract/converse",
              failing_every_other(throttled, [&](const RecordedRequest&) { return fake::converse_reply_of(events); }));
  contract.on("POST", "/model/contract/converse-stream",
              failing_every_other(throttled, [&](const RecordedRequest&) { return fake::stream_reply_of(events); }));
  for (const bool stream : {false, true})
    check_provider_contract<BedrockLMInvoker>(options_for("contract", &contract), "botocore.errorfactory.ThrottlingException",
                                              stream);

  // A throttling exception as the stream's first frame is classified and retried as a 429 is.
  FakeServer mid_stream;
  mid_stream.on("POST", "/model/contract/converse-stream",
                failing_every_other(fake::stream_reply({fake::exception_frame("throttlingException", "Too many tokens.")}),
                                    [&](const RecordedRequest&) { return fake::stream_reply_of(events); }));
  check_provider_contract<BedrockLMInvoker>(options_for("contract", &mid_stream), "botocore.exceptions.EventStreamError",
                                            true);
}

// ---- Reply shapes: one table, both roads --------------------------------------------------------

TEST_F(BedrockInvokeTest, ReplyShapesStandardAndStreamedGiveTheSameOutput) {
  struct Case {
    std::string name;
    std::vector<Json> events;
    bool with_schema;
    std::function<void(const schema::LMOutput&)> check;
  };
  const Json tool_answer = {{"text", "Sunny."}};
  const std::vector<Case> cases = {
      {"usage-cached",
       {text_delta(0, "Hi"), block_stop(0), message_stop(),
        metadata({{"inputTokens", 20}, {"outputTokens", 7}, {"cacheReadInputTokens", 10}, {"cacheWriteInputTokens", 5}})},
       false,
       [](const schema::LMOutput& out) {
         ASSERT_TRUE(out.token_usage);
         EXPECT_EQ(out.token_usage->input_tokens, 35);
         EXPECT_EQ(out.token_usage->output_tokens, 7);
         EXPECT_EQ(out.token_usage->to_json(), schema::TokenUsage::from_token_details(35, 7, 10, 5, 0).to_json());
         EXPECT_EQ(out.finish_details, Json({{"stopReason", "end_turn"}}));
       }},
      {"usage-plain",
       answer("Hi"),
       false,
       [](const schema::LMOutput& out) {
         ASSERT_TRUE(out.token_usage);
         EXPECT_EQ(out.token_usage->to_json(), schema::TokenUsage::from_token_details(12, 5, 0, 0, 0).to_json());
       }},
      {"text-then-tool",
       {text_delta(0, "Let me check."), block_stop(0), tool_start(1, "tooluse_1", "get_weather"),
        tool_input(1, "{\"city\": "), tool_input(1, "\"Paris\"}"), block_stop(1), message_stop("tool_use"),
        metadata(usage(30, 12))},
       false,
       [](const schema::LMOutput& out) {
         ASSERT_EQ(out.outputs.size(), 2u);
         EXPECT_EQ(out.outputs[0].type, "text");
         EXPECT_EQ(out.text(), "Let me check.");
         ASSERT_EQ(out.tool_calls().size(), 1u);
         EXPECT_EQ(out.tool_calls()[0],
                   (schema::ToolCall{.id = "tooluse_1", .name = "get_weather", .args = {{"city", "Paris"}}}));
         EXPECT_EQ(out.finish_details, Json({{"stopReason", "tool_use"}}));
       }},
      {"empty-text",
       {text_delta(0, ""), block_stop(0), message_stop(), metadata(usage(3, 0))},
       false,
       [](const schema::LMOutput& out) { EXPECT_TRUE(out.outputs.empty()); }},
      {"schema",
       {text_delta(0, "Here."), block_stop(0), tool_start(1, "tooluse_2", "Answer"), tool_input(1, tool_answer.dump()),
        block_stop(1), message_stop("tool_use"), metadata(usage(30, 12))},
       true,
       [&](const schema::LMOutput& out) {
         EXPECT_EQ(out.text(), "Here.");
         EXPECT_TRUE(out.tool_calls().empty());
         ASSERT_EQ(out.structured_outputs().size(), 1u);
         EXPECT_EQ(std::get<Json>(out.structured_outputs()[0]), tool_answer);
       }},
      {"two-text-blocks",
       {text_delta(0, "One."), block_stop(0), text_delta(1, "Two."), block_stop(1), message_stop(), metadata(usage(3, 2))},
       false,
       [](const schema::LMOutput& out) {
         ASSERT_EQ(out.outputs.size(), 2u);
         EXPECT_EQ(std::get<std::string>(out.outputs[1].output), "Two.");
       }},
      {"tool-without-input",
       {tool_start(0, "tooluse_3", "now"), block_stop(0), message_stop("tool_use"), metadata(usage(3, 2))},
       false,
       [](const schema::LMOutput& out) {
         ASSERT_EQ(out.tool_calls().size(), 1u);
         EXPECT_EQ(out.tool_calls()[0].args, Json::object());
       }},
      {"metadata-twice",
       {text_delta(0, "Hi"), block_stop(0), message_stop(), metadata(usage(1, 1)), metadata(usage(40, 9))},
       false,
       [](const schema::LMOutput& out) {
         ASSERT_TRUE(out.token_usage);
         EXPECT_EQ(out.token_usage->input_tokens, 40) << "the last metadata stands";
       }},
      {"tool-result-start",
       {{{"contentBlockStart", {{"contentBlockIndex", 0}, {"start", {{"toolResult", {{"toolUseId", "tooluse_9"}}}}}}}},
        block_stop(0), text_delta(1, "Done."), block_stop(1), message_stop(), metadata(usage(3, 2))},
       false,
       [](const schema::LMOutput& out) {
         ASSERT_EQ(out.outputs.size(), 1u) << "a start of another kind opens no tool block";
         EXPECT_EQ(out.text(), "Done.");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.name, c.events);
    auto invoker = invoker_for(c.name, c.with_schema);
    const auto standard = syncify(invoker->invoke(std::string("Weather in Paris?")));
    c.check(standard);
    RecordingTracer tracer;
    EventCollector events;
    const auto streamed = syncify(invoker->invoke(std::string("Weather in Paris?"), {.event_emitter = events.emitter()}));
    EXPECT_EQ(comparable(streamed), comparable(standard));
    // A call with a response schema never streams.
    EXPECT_EQ(server.requests().back().path, "/model/" + c.name + (c.with_schema ? "/converse" : "/converse-stream"));
    std::string texts;
    std::size_t text_items = 0;
    for (const auto& item : streamed.outputs) {
      if (item.type != "text") continue;
      texts += std::get<std::string>(item.output);
      ++text_items;
    }
    if (c.with_schema || text_items == 0) {
      EXPECT_TRUE(events.events().empty()) << "text blocks alone emit events";
      continue;
    }
    check_stream_contract(events.events());
    EXPECT_EQ(events.text(), texts);
    // One id per text block, from its start to its end.
    std::set<std::string> ids;
    for (const auto& e : events.events()) ids.insert(e.id.value_or(""));
    EXPECT_EQ(ids.size(), text_items);
  }
  // The fake's own reply shapes (which the SDK check parses) read alike on both roads.
  auto shapes = invoker_for(fake::kShapesModel);
  RecordingTracer tracer;
  EventCollector events;
  EXPECT_EQ(comparable(syncify(shapes->invoke(std::string("Hi"), {.event_emitter = events.emitter()}))),
            comparable(syncify(shapes->invoke(std::string("Hi")))));
  check_stream_contract(events.events());
  // A streamer with the stream flag off is a standard call: no events.
  auto hook = BedrockStreamReader::create(options_for("usage-plain"));
  for (const bool stream : {false, true}) {
    EventCollector events;
    EXPECT_EQ(hook->call(stream, events.emitter()).text(), "Hi");
    EXPECT_EQ(events.events().empty(), !stream);
    EXPECT_EQ(server.requests().back().path, stream ? "/model/usage-plain/converse-stream" : "/model/usage-plain/converse");
  }
}

// Every block started in `events` ended, once.
void expect_blocks_closed(const std::vector<CollectedEvent>& events) {
  std::map<std::string, int> open;
  for (const auto& e : events) {
    if (e.type.ends_with("_start")) ++open[e.id.value_or("")];
    if (e.type.ends_with("_end")) {
      EXPECT_GE(--open[e.id.value_or("")], 0) << "an end without a start";
    }
  }
  for (const auto& [id, count] : open) EXPECT_EQ(count, 0) << "block " << id << " never ended";
}

// Cases no single ConverseStream frame carries, and malformed streams, read from memory.
TEST_F(BedrockInvokeTest, StreamEventsReadFromMemory) {
  auto reader = BedrockStreamReader::create(options_for("memory"));
  {
    SCOPED_TRACE("a delta and a stop in one event");
    EventCollector events;
    int first_chunks = 0;
    Json both = text_delta(0, "Hi");
    both["contentBlockStop"] = {{"contentBlockIndex", 0}};
    const auto out = reader->read({{{"messageStart", {{"role", "assistant"}}}}, both, message_stop()}, events.emitter(),
                                  &first_chunks);
    EXPECT_EQ(out.text(), "Hi");
    std::vector<std::string> types;
    for (const auto& e : events.events()) types.push_back(e.type);
    EXPECT_EQ(types, (std::vector<std::string>{"response_start", "response", "response_end"}));
    EXPECT_EQ(first_chunks, 1) << "marked on the first event only";
    EXPECT_FALSE(out.token_usage) << "no metadata, no usage";
  }
  {
    SCOPED_TRACE("text and tool input in one block");
    EventCollector events;
    Json delta = text_delta(0, "Checking.");
    delta["contentBlockDelta"]["delta"]["toolUse"] = {{"input", "{\"a\": 1}"}};
    const auto out = reader->read({tool_start(0, "t", "f"), delta, block_stop(0), message_stop()}, events.emitter());
    ASSERT_EQ(out.outputs.size(), 2u);
    EXPECT_EQ(out.outputs[0].type, "text");
    EXPECT_EQ(out.tool_calls().at(0).args, Json({{"a", 1}}));
  }
  struct Failing {
    std::string name;
    std::vector<Json> events;
    std::string error;  // the error's text
  };
  const std::vector<Failing> failing = {
      {"invalid tool input", {tool_start(0, "t", "f"), tool_input(0, "{\"a\": "), block_stop(0), message_stop()},
       "Expecting value: line 1 column 7 (char 6)"},
      {"metadata without usage", {{{"metadata", {{"metrics", {{"latencyMs", 1}}}}}}}, "'usage'"},
      {"usage without outputTokens", {metadata({{"inputTokens", 1}})}, "'outputTokens'"},
      {"messageStop without stopReason", {{{"messageStop", Json::object()}}}, "'stopReason'"},
      {"block start without start", {{{"contentBlockStart", {{"contentBlockIndex", 0}}}}}, "'start'"},
      {"block delta without delta", {{{"contentBlockDelta", {{"contentBlockIndex", 0}}}}}, "'delta'"},
      {"tool input with no tool block", {tool_input(0, "{}")}, "'input'"},
      {"no messageStop",
       {text_delta(0, "Hel"), text_delta(0, "lo")},
       "An error occurred while reading from response stream: the stream ended before messageStop."},
  };
  for (const auto& f : failing) {
    SCOPED_TRACE(f.name);
    EventCollector events;
    try {
      reader->read(f.events, events.emitter());
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), f.error);
    }
    expect_blocks_closed(events.events());
  }
}

// ---- Faults mended -----------------------------------------------------------------------------

// A stream that ends before "messageStop" fails (never a partial success) with its open text block
// ended. Retried when nothing reached the caller yet; after delivered text the base never repeats
// an attempt (the caller could not tell two attempts' streams apart), so the failure is the call's.
TEST_F(BedrockInvokeTest, AnUnfinishedStreamFails) {
  server.on("POST", "/model/unfinished/converse-stream",
            failing_every_other(fake::stream_reply_of({{{"messageStart", {{"role", "assistant"}}}}}),
                                [](const RecordedRequest&) { return fake::stream_reply_of(answer("Hello.")); }));
  {
    RecordingTracer tracer;
    EventCollector events;
    auto retried = invoker_for("unfinished", false, one_retry());
    EXPECT_EQ(syncify(retried->invoke(std::string("Hi"), {.event_emitter = events.emitter()})).text(), "Hello.");
    check_stream_contract(events.events());
    EXPECT_EQ(server.requests_to("/model/unfinished/converse-stream").size(), 2u);
  }
  script("cut-after-text", {text_delta(0, "Hel"), text_delta(0, "lo")});
  EventCollector events;
  auto invoker = invoker_for("cut-after-text", false, one_retry());
  EXPECT_THROW(syncify(invoker->invoke(std::string("Hi"), {.event_emitter = events.emitter()})),
               exceptions::ProviderInternalError);
  expect_blocks_closed(events.events());
  EXPECT_EQ(events.text(), "Hello") << "what was streamed before the cut";
  EXPECT_EQ(events.events().back().type, "response_end");
  EXPECT_EQ(server.requests_to("/model/cut-after-text/converse-stream").size(), 1u);
}

// A ConverseStream answered 2xx with no event stream (a whole JSON reply, a page, an image, a page
// labelled as a stream) is the same answer on every attempt: InvokerRuntimeError after one
// request, its debug text naming what came, the stream's type and the request, the reply's first
// bytes (the secret key blanked) in "reply_excerpt". A page that trickles in is refused as soon
// as one sent whole. A stream that stops before messageStop, cleanly or inside a frame, is the
// provider's retryable failure naming its events and the request: retried while it delivered no
// text, never after.
TEST_F(BedrockInvokeTest, AReplyThatIsNoEventStreamIsRefusedOnceAndACutStreamSaysWhereItStopped) {
  using zintra_test_support::Ms;
  const std::string page = std::string("<!DOCTYPE html><html><head><title>Sign in - Example Corp SSO</title></head>"
                                       "<body><p>Authentication required. Key ") +
                           fake::kSecret + " refused.</p></body></html>";
  // The page's head at once, then twenty seconds of it in small pieces.
  Reply trickled = Reply::chunks({"<!DOCTYPE html><html><head><title>Sign in"}, "text/html; charset=utf-8");
  for (int i = 0; i < 100; ++i) trickled.pieces.push_back({"<p>Authentication required.</p>", Ms(200)});
  // A page a byte a second, labelled as the stream's type or with no type: its first byte shows
  // it is none.
  auto byte_a_second = [](std::optional<std::string> type) {
    const std::string head = "<!DOCTYPE html><html><head><title>Sign in</title>";
    std::vector<std::string> bytes;
    for (const char c : head) bytes.emplace_back(1, c);
    Reply reply = Reply::chunks(std::move(bytes), type.value_or(""));
    std::erase_if(reply.headers, [&](const auto& field) { return !type && field.first == "Content-Type"; });
    for (std::size_t i = 1; i < reply.pieces.size(); ++i) reply.pieces[i].delay = Ms(1000);
    return reply;
  };
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, 'x');
  const std::string where = "where a stream's is application/vnd.amazon.eventstream";
  struct Row {
    std::string name;
    Reply reply;
    std::string error_class;
    bool retryable;
    std::vector<std::string> named;  // in the original message, besides the request
    std::string excerpt;             // the start of "reply_excerpt" ("": none)
    std::size_t requests;            // under three retries
  };
  const std::vector<Row> rows = {
      {"a whole JSON reply", Reply::json(fake::converse_reply()), "InvokerRuntimeError", false,
       {"its Content-Type is application/json, " + where}, "{\"output\":", 1},
      {"an HTML login page", Reply::text(page, 200, "text/html; charset=utf-8"), "InvokerRuntimeError", false,
       {"its Content-Type is text/html; charset=utf-8, " + where},
       "<!DOCTYPE html><html><head><title>Sign in - Example Corp SSO</title></head><body><p>Authentication required. "
       "Key ********** refused.",
       1},
      {"an HTML page trickling in for twenty seconds", trickled, "InvokerRuntimeError", false,
       {"its Content-Type is text/html; charset=utf-8, " + where}, "<!DOCTYPE html><html><head><title>Sign in", 1},
      {"a PNG image", Reply::text(png, 200, "image/png"), "InvokerRuntimeError", false,
       {"its Content-Type is image/png, " + where}, "", 1},
      {"an HTML page labelled as an event stream", Reply::text(page, 200, "application/vnd.amazon.eventstream"),
       "InvokerRuntimeError", false,
       {"its body holds nothing of one (Content-Type application/vnd.amazon.eventstream; "}, "<!DOCTYPE html>", 1},
      {"a page labelled as an event stream, a byte a second", byte_a_second("application/vnd.amazon.eventstream"),
       "InvokerRuntimeError", false, {"its body holds nothing of one (Content-Type application/vnd.amazon.eventstream; "},
       "<", 1},
      {"a page without a content type, a byte a second", byte_a_second(std::nullopt), "InvokerRuntimeError", false,
       {"its body holds nothing of one (no Content-Type; "}, "<", 1},
      {"a clean end after three events",
       fake::stream_reply_of({{{"messageStart", {{"role", "assistant"}}}}, text_delta(0, "Hel"), text_delta(0, "lo")}),
       "ProviderInternalError", true, {"the event stream ended before its messageStop event, after 3 events"}, "", 1},
      {"an empty body", Reply::text("", 200, "application/vnd.amazon.eventstream"), "ProviderInternalError", true,
       {"the event stream ended before its messageStop event, after 0 events"}, "", 4},
      {"a body cut inside its second frame",
       fake::stream_reply(fake::frames_of({{{"messageStart", {{"role", "assistant"}}}}, text_delta(0, "Hello")}), true),
       "ProviderInternalError", true, {"the event stream ended inside a frame, after 1 event "}, "", 4},
  };
  auto retry = three_quick_retries();
  // Below the trickle's twenty seconds: a page read to its end would end the attempt instead.
  retry.timeout = 10.0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string model = "not-a-stream-" + std::to_string(&row - rows.data());
    const std::string path = "/model/" + model + "/converse-stream";
    server.on("POST", path, [reply = row.reply](const RecordedRequest& r) {
      if (auto refused = fake::refusal(r)) return *refused;
      return reply;
    });
    EventCollector events;
    auto invoker = invoker_for(model, false, retry);
    try {
      syncify(invoker->invoke(std::string("Hi"), {.event_emitter = events.emitter()}));
      ADD_FAILURE() << "a success";
    } catch (const exceptions::BaseInvokerError& e) {
      Json info = e.debug_info();
      // Every text is UTF-8, a PNG's excerpt too.
      std::string dumped;
      ASSERT_NO_THROW(dumped = info.dump());
      EXPECT_EQ(e.class_name(), row.error_class) << dumped;
      EXPECT_EQ(e.retryable(), row.retryable);
      const std::string original = info.value("original_message", "");
      EXPECT_NE(original.find("POST " + server.url(path)), std::string::npos) << original;
      for (const auto& text : row.named) EXPECT_NE(original.find(text), std::string::npos) << text << " in " << original;
      // The page's words are quoted, never read as the provider's message.
      EXPECT_EQ(original.find("Authentication required"), std::string::npos) << original;
      if (!row.excerpt.empty()) {
        EXPECT_EQ(info.value("reply_excerpt", "").rfind(row.excerpt, 0), 0u) << dumped;
      }
      EXPECT_EQ((e.what() + dumped).find(fake::kSecret), std::string::npos) << dumped;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "raised " << zintra_core::exceptions::class_name_of(std::current_exception()) << ": " << e.what();
    }
    expect_blocks_closed(events.events());
    EXPECT_EQ(server.requests_to(path).size(), row.requests);
  }
}

// A valid stream whose frames come a few bytes at a time is read as one that comes at once: only
// a first byte no frame starts with refuses a body early.
TEST_F(BedrockInvokeTest, AStreamThatComesSlowlyIsReadWhole) {
  using zintra_test_support::Ms;
  std::string wire;
  for (const std::string& frame : fake::frames_of(fake::stream_events())) wire += frame;
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < wire.size(); i += 7) pieces.push_back(wire.substr(i, 7));
  Reply slow = Reply::chunks(std::move(pieces), "application/vnd.amazon.eventstream");
  for (std::size_t i = 1; i < slow.pieces.size(); ++i) slow.pieces[i].delay = Ms(1);
  server.on("POST", "/model/slow/converse-stream", [slow](const RecordedRequest&) { return slow; });
  script("whole", fake::stream_events());
  EventCollector at_once;
  EventCollector slowly;
  const schema::LMOutput whole =
      syncify(invoker_for("whole", false, one_retry())->invoke(std::string("Hi"), {.event_emitter = at_once.emitter()}));
  const schema::LMOutput read =
      syncify(invoker_for("slow", false, one_retry())->invoke(std::string("Hi"), {.event_emitter = slowly.emitter()}));
  EXPECT_FALSE(whole.text().empty());
  EXPECT_EQ(read.text(), whole.text());
  EXPECT_EQ(slowly.text(), at_once.text());
  EXPECT_EQ(read.tool_calls().size(), whole.tool_calls().size());
  EXPECT_EQ(server.requests_to("/model/slow/converse-stream").size(), 1u);
}

// A frame as it goes on the wire around a header block given as bytes: prelude, CRCs and all.
std::string frame_around(const std::string& headers, const std::string& payload) {
  auto be32 = [](std::string& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto crc = [](const std::string& bytes) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  };
  std::string out;
  be32(out, static_cast<std::uint32_t>(16 + headers.size() + payload.size()));
  be32(out, static_cast<std::uint32_t>(headers.size()));
  be32(out, crc(out));
  out += headers + payload;
  be32(out, crc(out));
  return out;
}

// A ConverseStream whose frames turn corrupt after the first (checksums, lengths, header types
// that the event-stream format refuses) is the provider's broken reply: ProviderInternalError,
// as a body cut short is, never the library's InvokerRuntimeError.
TEST_F(BedrockInvokeTest, ACorruptFrameIsTheProvidersError) {
  const std::string start = fake::event_frame("messageStart", {{"role", "assistant"}});
  const std::string good = fake::event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "Hi"}}}});
  std::string bad_prelude_crc = good;
  bad_prelude_crc[9] ^= 0x10;
  std::string bad_message_crc = good;
  bad_message_crc[good.size() - 1] ^= 0x01;
  std::string bad_payload_byte = good;
  bad_payload_byte[good.size() - 8] ^= 0x04;
  const std::string event_headers = std::string("\x0b:event-type\x07\x00\x11", 15) + "contentBlockDelta";
  struct Row {
    const char* what;
    std::string frame;
  };
  const std::vector<Row> rows = {
      {"prelude CRC", bad_prelude_crc},
      {"message CRC", bad_message_crc},
      {"a payload byte flipped", bad_payload_byte},
      {"header type 10", frame_around(event_headers + std::string("\x01x\x0a", 3), "{}")},
      {"header type 255", frame_around(std::string("\x01x\xff", 3), "{}")},
      {"a header cut inside its value", frame_around(std::string("\x01x\x07\x00\x09" "abc", 8), "{}")},
      {"a header name past the block", frame_around(std::string("\x20x", 2), "{}")},
      {"a repeated header", frame_around(event_headers + event_headers, "{}")},
      {"headers over 128 KiB", frame_around(std::string(128 * 1024 + 1, '\0'), "")},
      {"total length below 16", [] {
         std::string f = frame_around("", "");
         f[3] = 8;  // the prelude CRC no longer matches either: refused on one or the other
         return f;
       }()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string model = std::string("corrupt-") + std::to_string(&row - rows.data());
    server.on("POST", "/model/" + model + "/converse-stream", [frames = std::vector<std::string>{start, row.frame}](const RecordedRequest& r) {
      if (auto refused = fake::refusal(r)) return *refused;
      return fake::stream_reply(frames);
    });
    EventCollector events;
    auto invoker = invoker_for(model);
    try {
      syncify(invoker->invoke(std::string("Hi"), {.event_emitter = events.emitter()}));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::ProviderInternalError& e) {
      EXPECT_EQ(std::string(e.what()).find("An unexpected error occurred"), std::string::npos) << e.what();
    } catch (...) {
      ADD_FAILURE() << "raised " << zintra_core::exceptions::class_name_of(std::current_exception());
    }
  }
}

// A value nested 100,000 deep, built without a recursive copy.
Json nested(std::size_t depth) {
  Json value = 1;
  for (std::size_t i = 0; i < depth; ++i) {
    Json outer = Json::object();
    outer["a"] = std::move(value);
    value = std::move(outer);
  }
  return value;
}

// A caller's mapping nested 100,000 deep, wherever an invoke takes one, ends in a typed error
// before anything is sent (a trace attribute that is no scalar is dropped), never in a stack
// overflow.
TEST_F(BedrockInvokeTest, DeeplyNestedCallerValuesRaiseTypedErrors) {
  script("deep", answer("Hello."));
  struct Row {
    const char* what;
    std::function<void()> call;
    std::string error;  // "Class: start of the message"
  };
  const std::vector<Row> rows = {
      {"a hyperparameter alone",
       [&] {
         Kwargs hyperparameters;
         hyperparameters.set("additionalModelRequestFields", nested(100000));
         syncify(invoker_for("deep")->invoke(std::string("Hi"), {.hyperparameters = std::move(hyperparameters)}));
       },
       "RecursionError: maximum recursion depth exceeded while taking the keyword argument 'additionalModelRequestFields'"},
      {"a hyperparameter before another",
       [&] {
         Kwargs hyperparameters;
         hyperparameters.set("additionalModelRequestFields", nested(100000));
         hyperparameters.set("temperature", 0.5);
         syncify(invoker_for("deep")->invoke(std::string("Hi"), {.hyperparameters = std::move(hyperparameters)}));
       },
       "RecursionError: maximum recursion depth exceeded while taking the keyword argument 'additionalModelRequestFields'"},
      {"a response schema",
       [&] {
         auto o = options_for("deep");
         o.common.response_schema = nested(100000);
         syncify(BedrockLMInvoker::create(std::move(o))->invoke(std::string("Hi")));
       },
       "RidiziradValueError: Invalid response schema: nested deeper than 1000 levels. Fix the response schema and retry."},
      {"a tool given as a mapping",
       [&] {
         auto o = options_for("deep");
         Json tool = Json::object();
         tool["name"] = "t";
         tool["parameters"] = nested(100000);
         o.common.tools.emplace_back(std::move(tool));
         syncify(BedrockLMInvoker::create(std::move(o))->invoke(std::string("Hi")));
       },
       "RidiziradValueError: Invalid tool: nested deeper than 1000 levels. Fix the tool and retry."},
      {"the arguments of a tool call in the history",
       [&] {
         schema::ToolCall call;
         call.id = "c1";
         call.name = "t";
         call.args = nested(100000);
         std::vector<schema::MessageContent> contents;
         contents.emplace_back(std::move(call));
         std::vector<Message> history;
         history.push_back(Message::user("Hi"));
         history.push_back(Message::assistant(std::move(contents)));
         syncify(invoker_for("deep")->invoke(std::move(history)));
       },
       "RidiziradValueError: Invalid tool call 't': its arguments are nested deeper than 1000 levels. Fix the message and retry."},
      {"message metadata",
       [&] {
         std::vector<Message> history;
         history.push_back(Message::user("Hi", nested(100000)));
         syncify(invoker_for("deep")->invoke(std::move(history)));
       },
       "RidiziradValueError: Invalid message metadata: nested deeper than 1000 levels. Fix the message and retry."},
      {"trace attributes",
       [&] {
         Json attributes = Json::object();
         attributes["a"] = nested(100000);
         syncify(invoker_for("deep")->invoke(std::string("Hi"), {.trace_attributes = std::move(attributes)}));
       },
       ""},
      {"streamed",
       [&] {
         Kwargs hyperparameters;
         hyperparameters.set("additionalModelRequestFields", nested(100000));
         EventCollector events;
         syncify(invoker_for("deep")->invoke(std::string("Hi"), {.hyperparameters = std::move(hyperparameters),
                                                                  .event_emitter = events.emitter()}));
       },
       "RecursionError: maximum recursion depth exceeded while taking the keyword argument 'additionalModelRequestFields'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.error.empty()) {
      EXPECT_NO_THROW(row.call());
      continue;
    }
    try {
      row.call();
      ADD_FAILURE() << "no error";
    } catch (...) {
      const auto described = zintra_core::exceptions::describe(std::current_exception());
      const std::string got = described.class_name + ": " + described.message;
      EXPECT_EQ(got.rfind(row.error, 0), 0u) << got.substr(0, 300);
    }
  }
  // Only the call whose deep trace attribute was dropped reached the service.
  EXPECT_EQ(server.requests_to("/model/deep/converse").size(), 1u);
  EXPECT_TRUE(server.requests_to("/model/deep/converse-stream").empty());
}

// Counts the usage record refuses keep the answer on both roads: no usage, status "invalid", one
// warning naming the model.
TEST_F(BedrockInvokeTest, RefusedUsageKeepsTheAnswer) {
  script("bad-usage", {text_delta(0, "Kept."), block_stop(0), message_stop(),
                       metadata({{"inputTokens", -5}, {"outputTokens", 1}, {"cacheReadInputTokens", 10}})});
  auto invoker = invoker_for("bad-usage");
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "standard");
    zintra_core::logging::LogCapture logs;
    EventCollector events;
    InvokeOptions options;
    if (streamed) options.event_emitter = events.emitter();
    const auto out = syncify(invoker->invoke(std::string("Hi"), std::move(options)));
    EXPECT_EQ(out.text(), "Kept.");
    EXPECT_FALSE(out.token_usage);
    EXPECT_EQ(out.metadata["zintra.usage.status"], "invalid");
    EXPECT_TRUE(out.metadata["zintra.usage.invalid_reason"].get<std::string>().starts_with(
        "Cached tokens (10) plus cache write tokens (0) cannot be greater than input tokens (5)."));
    const auto warnings = logs.texts(zintra_core::logging::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Invalid token usage from 'bedrock/bad-usage'")) << warnings[0];
    EXPECT_EQ(out.finish_details, Json({{"stopReason", "end_turn"}}));
  }
}

// A standard reply is read for the members its output is built from: the common shape straight
// from the text, every other shape as a tree of those members, with the output and the errors a
// read of the whole reply gives. Each body that reads to an output reads to the same one when a
// repeated member first (which json_loads drops for the last) sends it down the tree road.
TEST_F(BedrockInvokeTest, StandardRepliesReadForTheirMembersAsTheWholeTreeReadsThem) {
  struct RawReply {
    std::string name;
    std::string body;
    std::vector<std::string> texts;  // the text items, in order
    Json finish_details;
    std::optional<std::int64_t> input_tokens;  // nullopt: the usage is refused ("invalid")
    std::string error;                         // the error's class name, empty for an output
    std::string message;                       // the start of its text
    std::string opening = {};                  // bytes before the body (and its repeated form)
  };
  const std::string usage = R"("usage": {"inputTokens": 12, "outputTokens": 5, "totalTokens": 17})";
  auto content = [](const std::string& blocks) {
    return R"("output": {"message": {"role": "assistant", "content": [)" + blocks + "]}}";
  };
  const std::string plain = "{" + content(R"({"text": "Hello, \"world\" \u00e9 \ud83d\ude00"})") +
                            R"(, "stopReason": "end_turn", )" + usage + R"(, "metrics": {"latencyMs": 42}})";
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<RawReply> replies = {
      {"plain", plain, {"Hello, \"world\" \xc3\xa9 \xf0\x9f\x98\x80"}, {{"stopReason", "end_turn"}}, 12},
      // A reply's JSON is read from its bytes: past a UTF-8 byte-order mark opening them, not two.
      {"plain, after a byte-order mark", plain, {"Hello, \"world\" \xc3\xa9 \xf0\x9f\x98\x80"},
       {{"stopReason", "end_turn"}}, 12, "", "", bom},
      {"plain, after two byte-order marks", plain, {}, nullptr, 0, "JSONDecodeError",
       "Expecting value: line 1 column 1 (char 0)", bom + bom},
      {"blocks of other kinds, empty texts, cached counts",
       "{" + content(R"({"reasoningContent": {"reasoningText": {"text": "hmm"}}}, {"text": ""}, {"text": "A"}, {"text": "B", "x": [1]})") +
           R"(, "stopReason": "max_tokens", "usage": {"inputTokens": 20, "outputTokens": 7, "cacheReadInputTokens": 10, "cacheWriteInputTokens": 5}})",
       {"A", "B"}, {{"stopReason", "max_tokens"}}, 35},
      {"members in another order, unknown ones",
       R"({"metrics": {}, )" + usage + R"(, "additionalModelResponseFields": {"a": [null, true, 1.5e3]}, "stopReason": "end_turn", )" +
           content(R"({"text": "Late."})") + "}",
       {"Late."}, {{"stopReason", "end_turn"}}, 12},
      {"a tool use", "{" + content(R"({"text": "Checking."}, {"toolUse": {"toolUseId": "t1", "name": "f", "input": {"a": 1}}})") +
                         R"(, "stopReason": "tool_use", )" + usage + "}",
       {"Checking."}, {{"stopReason", "tool_use"}}, 12},
      {"a repeated output keeps the last",
       "{" + content(R"({"text": "first"})") + ", " + content(R"({"text": "second"})") + R"(, "stopReason": "end_turn", )" + usage + "}",
       {"second"}, {{"stopReason", "end_turn"}}, 12},
      {"a null count", "{" + content(R"({"text": "Kept."})") + R"(, "stopReason": "end_turn", "usage": {"inputTokens": null, "outputTokens": 5}})",
       {"Kept."}, {{"stopReason", "end_turn"}}, std::nullopt},
      {"a count with a fraction", "{" + content(R"({"text": "Kept."})") + R"(, "stopReason": "end_turn", "usage": {"inputTokens": 3, "outputTokens": 5.0}})",
       {"Kept."}, {{"stopReason", "end_turn"}}, std::nullopt},
      {"a stop reason that is not text", "{" + content(R"({"text": "Hi"})") + R"(, "stopReason": null, )" + usage + "}",
       {"Hi"}, {{"stopReason", nullptr}}, 12},
      {"no output", R"({"stopReason": "end_turn", )" + usage + "}", {}, nullptr, 0, "KeyError", "'output'"},
      {"no input count", "{" + content(R"({"text": "Hi"})") + R"(, "stopReason": "end_turn", "usage": {"outputTokens": 5}})", {},
       nullptr, 0, "KeyError", "'inputTokens'"},
      {"no stop reason", "{" + content(R"({"text": "Hi"})") + ", " + usage + "}", {}, nullptr, 0, "KeyError", "'stopReason'"},
      {"content that is not a list",
       R"({"output": {"message": {"content": {"text": "Hi"}}}, "stopReason": "end_turn", )" + usage + "}", {}, nullptr, 0,
       "TypeError", "the reply's content is not a list"},
      {"an empty body", "", {}, nullptr, 0, "KeyError", "'output'"},
      {"not JSON", "{" + content(R"({"text": "Hi"})") + ",", {}, nullptr, 0, "JSONDecodeError", "Expecting"},
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.name);
    std::vector<std::string> bodies = {reply.body};
    if (reply.error.empty()) bodies.push_back(R"({"stopReason": "repeated", )" + reply.body.substr(1));
    for (std::string& body : bodies) body.insert(0, reply.opening);
    for (const auto& body : bodies) {
      FakeServer raw;
      raw.on("POST", "/model/" + zintra_clients::transport::quote(fake::kModel, "") + "/converse",
             [body](const RecordedRequest&) { return Reply::text(body, 200, "application/json"); });
      auto reader = BedrockStreamReader::create(options_for(fake::kModel, &raw));
      EventCollector events;
      if (!reply.error.empty()) {
        try {
          reader->call(false, events.emitter());
          ADD_FAILURE() << "no error";
        } catch (const zintra_core::Exception& e) {
          EXPECT_EQ(e.class_name(), reply.error);
          EXPECT_TRUE(std::string(e.what()).starts_with(reply.message)) << e.what();
        }
        continue;
      }
      const auto out = reader->call(false, events.emitter());
      std::vector<std::string> texts;
      for (const auto& item : out.outputs)
        if (item.type == "text") texts.push_back(std::get<std::string>(item.output));
      EXPECT_EQ(texts, reply.texts);
      EXPECT_EQ(out.finish_details, reply.finish_details);
      if (reply.input_tokens) {
        ASSERT_TRUE(out.token_usage);
        EXPECT_EQ(out.token_usage->input_tokens, *reply.input_tokens);
      } else {
        EXPECT_FALSE(out.token_usage);
        EXPECT_EQ(out.metadata["zintra.usage.status"], "invalid");
      }
      EXPECT_EQ(out.tool_calls().size(), reply.name == "a tool use" ? 1u : 0u);
    }
  }
}

std::shared_ptr<schema::Attachment> attachment(std::string data, std::string mime, std::string extension,
                                               std::string filename) {
  auto a = std::make_shared<schema::Attachment>();
  a->data = std::move(data);
  a->mime_type = std::move(mime);
  a->extension = std::move(extension);
  a->filename = std::move(filename);
  return a;
}

TEST_F(BedrockInvokeTest, FormatsAndRegionsEndToEnd) {
  // The fake refuses a format outside Bedrock's enums, as the service does...
  auto session = zintra_clients::aws::Session(fake::kKeyId, zintra_core::SecretStr(fake::kSecret));
  auto client = session.runtime_client(Kwargs{{"region_name", "us-east-1"}, {"endpoint_url", server.base_url()}});
  const Json jpg = {{{"role", "user"},
                     {"content", {{{"image", {{"format", "jpg"}, {"source", {{"bytes", "AAE="}}}}}}}}}};
  try {
    syncify(client->converse(fake::kModel, jpg));
    ADD_FAILURE() << "a jpg format was taken";
  } catch (const zintra_core::exceptions::ExternalError& e) {
    EXPECT_TRUE(e.is_instance("botocore.errorfactory.ValidationException")) << e.what();
  }
  // ...and takes the invoker's JPEG, sent as "jpeg".
  auto invoker = invoker_for(fake::kModel);
  const auto out = syncify(invoker->invoke(std::vector<Message>{
      Message::user(std::vector<schema::MessageContent>{std::string("What is this?"),
                                                        attachment("\xff\xd8\xff", "image/jpeg", "jpg", "cat.jpg")})}));
  EXPECT_EQ(out.text(), fake::kText);
  EXPECT_EQ((*server.requests().back().json)["messages"][0]["content"][1]["image"]["format"], "jpeg");

  // Two invokers from one mapping sign for their own regions.
  Kwargs shared;
  shared.set("endpoint_url", server.base_url());
  for (const std::string region : {"us-east-1", "eu-west-1"}) {
    auto o = options_for(fake::kModel);
    o.model_kwargs = shared;
    o.region_name = region;
    auto regional = BedrockLMInvoker::create(std::move(o));
    EXPECT_EQ(syncify(regional->invoke(std::string("Hi"))).text(), fake::kText);
    const auto authorization = server.requests().back().header("authorization").value_or("");
    EXPECT_NE(authorization.find("/" + region + "/bedrock/aws4_request"), std::string::npos) << authorization;
  }
  EXPECT_EQ(shared.values(), Json({{"endpoint_url", server.base_url()}}));
}

// build_lm_invoker makes the class from a model id, the access keys as a mapping and the
// constructor's keywords; the fake checks the signature made with those keys.
TEST_F(BedrockInvokeTest, TheBuilderMakesTheInvokerFromAccessKeys) {
  Kwargs config;
  config.set("region_name", "eu-west-1");
  config.set("model_kwargs", Json{{"endpoint_url", server.base_url()}});
  config.set("default_hyperparameters", Json{{"inferenceConfig", {{"temperature", 0.2}}}});
  const Json credentials = {{"access_key_id", fake::kKeyId}, {"secret_access_key", fake::kSecret}};
  auto invoker = build_lm_invoker(std::string("bedrock/") + fake::kModel, credentials, config);
  ASSERT_NE(std::dynamic_pointer_cast<BedrockLMInvoker>(invoker), nullptr);
  EXPECT_EQ(invoker->class_name(), "BedrockLMInvoker");
  EXPECT_EQ(invoker->model_name(), fake::kModel);
  EXPECT_EQ(syncify(invoker->invoke(std::string("Hi"))).text(), fake::kText);
  EXPECT_EQ((*server.requests().back().json)["inferenceConfig"], Json({{"temperature", 0.2}}));
  const auto authorization = server.requests().back().header("authorization").value_or("");
  EXPECT_NE(authorization.find(std::string("Credential=") + fake::kKeyId + "/"), std::string::npos) << authorization;
  EXPECT_NE(authorization.find("/eu-west-1/bedrock/aws4_request"), std::string::npos) << authorization;

  // Another secret signs otherwise, and the service refuses it.
  const Json wrong = {{"access_key_id", fake::kKeyId}, {"secret_access_key", "not-the-secret"}};
  auto refused = build_lm_invoker(std::string("bedrock/") + fake::kModel, wrong, config);
  EXPECT_THROW(syncify(refused->invoke(std::string("Hi"))), exceptions::BaseInvokerError);
}

// Parameters the call sets itself are refused before anything is sent, on both roads.
TEST_F(BedrockInvokeTest, ReservedParametersAreRefusedBeforeSending) {
  auto hook = BedrockStreamReader::create(options_for(fake::kModel));
  for (const bool stream : {false, true}) {
    for (const char* reserved : {"modelId", "messages"}) {
      SCOPED_TRACE(reserved);
      EventCollector events;
      try {
        hook->call(stream, events.emitter(), Kwargs{{reserved, "x"}});
        ADD_FAILURE() << "no error";
      } catch (const zintra_core::TypeError& e) {
        EXPECT_EQ(std::string(e.what()), std::string(stream ? "converse_stream" : "converse") +
                                             "() got multiple values for keyword argument '" + reserved + "'");
      }
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

// A call of texts alone is written from the messages themselves: its body is, byte for byte, the
// one written from format_messages' tree, which a subclass keeps (texts that need escapes,
// control characters, DEL, multi-byte UTF-8, an empty text, several messages, keywords with and
// without a blob). A text the JSON writer refuses goes by the tree and fails as it did.
TEST_F(BedrockInvokeTest, TextCallsAreWrittenAsTheTreeIsDumped) {
  struct Row {
    const char* what;
    std::vector<Message> messages;
    Kwargs hyperparameters;
  };
  std::vector<Row> rows;
  rows.push_back({"plain", {Message::user("Hi")}, {}});
  rows.push_back({"escapes and control characters",
                  {Message::user(std::string("a \"quote\", a \\ backslash\n\r\t\b\f and \x01\x1f\x7f"))},
                  {}});
  rows.push_back({"multi-byte UTF-8 and an empty text",
                  {Message::user(std::vector<schema::MessageContent>{std::string("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
                                                                     std::string()})},
                  {}});
  rows.push_back({"a conversation with keywords",
                  {Message::system("Be brief."), Message::user("One?"), Message::assistant("Two."), Message::user("Three?")},
                  Kwargs{{"inferenceConfig", Json{{"maxTokens", 16}, {"temperature", 0.5}}}}});
  {
    Kwargs blob;
    blob.set("additionalModelRequestFields", Json{{"data", Json::binary({0xff, 0x00, 0x41})}});
    rows.push_back({"a keyword holding a blob", {Message::user("Hi")}, std::move(blob)});
  }
  auto tree = BedrockStreamReader::create(options_for(fake::kModel));
  auto text = invoker_for(fake::kModel);
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    syncify(tree->invoke(row.messages, {.hyperparameters = row.hyperparameters}));
    const std::string from_tree = server.requests().back().body;
    syncify(text->invoke(row.messages, {.hyperparameters = row.hyperparameters}));
    EXPECT_EQ(server.requests().back().body, from_tree);
  }
  EXPECT_NE(server.requests().back().body.find(R"("data":"/wBB")"), std::string::npos);
  // A text the JSON writer refuses fails as the tree's road fails, with nothing sent.
  const std::size_t sent = server.requests().size();
  std::vector<std::string> errors;
  for (BedrockLMInvoker* invoker : {static_cast<BedrockLMInvoker*>(tree.get()), text.get()}) {
    try {
      syncify(invoker->invoke(std::string("bad \xff byte")));
      ADD_FAILURE() << "no error";
    } catch (...) {
      const auto described = zintra_core::exceptions::describe(std::current_exception());
      errors.push_back(described.class_name + ": " + described.message);
    }
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], errors[1]);
  EXPECT_NE(errors[1].find("UTF-8"), std::string::npos) << errors[1];
  EXPECT_EQ(server.requests().size(), sent);
  // A transport failure is named alike on both roads (the text road awaits the layer's call in
  // its own frame and renames the failure there): an endpoint where nothing listens.
  std::string endpoint;
  {
    FakeServer closed;
    endpoint = closed.base_url();
  }
  errors.clear();
  for (const bool subclass : {true, false}) {
    auto o = options_for(fake::kModel);
    o.model_kwargs.update("endpoint_url", endpoint);
    std::shared_ptr<BedrockLMInvoker> invoker = subclass ? BedrockStreamReader::create(std::move(o))
                                                         : BedrockLMInvoker::create(std::move(o));
    try {
      syncify(invoker->invoke(std::string("Hi")));
      ADD_FAILURE() << "no error";
    } catch (...) {
      const auto described = zintra_core::exceptions::describe(std::current_exception());
      std::string cause;
      try {
        std::rethrow_exception(std::current_exception());
      } catch (const zintra_core::Exception& e) {
        if (e.cause()) cause = zintra_core::exceptions::describe(e.cause()).class_name;
      }
      errors.push_back(described.class_name + " (" + cause + "): " + described.message);
    }
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], errors[1]);
  EXPECT_NE(errors[1].find("EndpointConnectionError"), std::string::npos) << errors[1];
}

// The invoker's own class sends its messages without awaiting prepare_messages (its preparation is
// the base's, which changes nothing); a subclass that prepares them its own way is still heard on
// every call, standard and streamed, and the caller's messages stay as they were.
TEST_F(BedrockInvokeTest, ASubclassThatPreparesItsMessagesIsHeardOnEveryCall) {
  class Preparing : public BedrockLMInvoker {
   public:
    Preparing(Passkey key, Options options) : BedrockLMInvoker(key, std::move(options)) {}
    static std::shared_ptr<Preparing> create(Options options) { return BaseLMInvoker::make<Preparing>(std::move(options)); }
    int prepared = 0;

   protected:
    zintra_core::Task<std::vector<Message>> prepare_messages(std::vector<Message> messages) override {
      ++prepared;
      for (auto& m : messages)
        for (auto& content : m.contents)
          if (auto* text = std::get_if<std::string>(&content)) *text += " [prepared]";
      co_return messages;
    }
  };
  const std::vector<Message> input = {Message::user("Hello")};
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "standard");
    auto invoker = Preparing::create(options_for(fake::kModel));
    EventCollector events;
    const InvokeOptions how{.event_emitter = stream ? events.emitter() : nullptr};
    for (int call = 0; call < 2; ++call) syncify(invoker->invoke(schema::LMInput(input), how));
    EXPECT_EQ(invoker->prepared, 2);
    const auto sent = server.requests().back();
    EXPECT_TRUE(sent.path.ends_with(stream ? "/converse-stream" : "/converse")) << sent.path;
    EXPECT_EQ((*sent.json)["messages"][0]["content"][0]["text"], "Hello [prepared]");
  }
  EXPECT_EQ(std::get<std::string>(input[0].contents[0]), "Hello");
  syncify(invoker_for(fake::kModel)->invoke(schema::LMInput(input)));
  EXPECT_EQ((*server.requests().back().json)["messages"][0]["content"][0]["text"], "Hello");
}

// ---- Request parity with the official SDK ------------------------------------------------------

// The request bodies of representative calls must be those of the committed fixture, which
// scripts/sdk-check.sh sends through ConverseCommand (base64 bytes as Uint8Array): the SDK must send
// the same JSON to the same path. ZINTRA_UPDATE_FIXTURES=1 writes the fixture afresh.
TEST_F(BedrockInvokeTest, RequestBodiesAreTheOnesTheOfficialSdkSends) {
  Json bodies = Json::object();
  auto record = [&](const std::string& label) {
    const auto request = server.requests().back();
    bodies[label] = {{"path", request.path}, {"body", *request.json}};
  };
  const zintra_core::Tool weather("get_weather", "The weather of a city.",
                                  Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}});
  const std::vector<Message> conversation = {Message::system("Be brief."), Message::user("Weather in Paris?")};
  {
    auto o = options_for(fake::kModel);
    o.common.tools = {weather};
    auto invoker = BedrockLMInvoker::create(std::move(o));
    syncify(invoker->invoke(conversation,
                            {.hyperparameters = Kwargs{{"inferenceConfig", Json{{"maxTokens", 256}, {"temperature", 0.5}}}}}));
    record("system and tools");
    EventCollector events;
    syncify(invoker->invoke(conversation, {.event_emitter = events.emitter()}));
    record("system and tools, streamed");
  }
  {
    syncify(invoker_for(fake::kModel, true)->invoke(conversation));
    record("forced schema tool");
  }
  {
    syncify(invoker_for(fake::kModel)->invoke(std::vector<Message>{Message::user(std::vector<schema::MessageContent>{
        std::string("Compare these."), attachment("\xff\xd8\xff\xe0", "image/jpeg", "jpg", "cat.jpg"),
        attachment("%PDF-1.4", "application/pdf", "pdf", "Q3 report (final).pdf"),
        attachment(std::string("\x00\x00\x00\x18", 4) + "ftypmp42", "video/mp4", "mp4", "clip.mp4")})}));
    record("image, document and video blocks");
  }
  {
    auto o = options_for(fake::kModel);
    o.common.tools = {weather};
    schema::ToolCall call{.id = "tooluse_1", .name = "get_weather", .args = {{"city", "Paris"}}};
    syncify(BedrockLMInvoker::create(std::move(o))
                ->invoke(std::vector<Message>{
                    Message::user("Weather in Paris?"),
                    Message::assistant(std::vector<schema::MessageContent>{std::string("Checking."), call}),
                    Message::user(schema::ToolResult{.id = "tooluse_1", .output = "Sunny, 24 °C"})}));
    record("a tool round");
  }
  const std::string path = zintra_test_support::test_data_path("bedrock_lm/request_bodies.json");
  if (const char* update = std::getenv("ZINTRA_UPDATE_FIXTURES"); update && std::string(update) == "1")
    std::ofstream(path) << bodies.dump(2) << "\n";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const Json fixture = Json::parse(text.str());
  ASSERT_EQ(fixture.size(), bodies.size());
  for (const auto& [label, entry] : bodies.items()) EXPECT_EQ(entry, fixture[label]) << label;
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
