// The Anthropic client layer against the loopback fake that the official SDK checks
// (support/anthropic_fake.hpp): requests and their parity with the SDK's, replies, the accumulated
// stream, errors (inside streams too), the SDK's retries and the key in error texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/anthropic_fake.hpp"
#include "support/client_layer.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "zintra_clients/anthropic/client.hpp"
#include "zintra_clients/anthropic/errors.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "support/test_data.hpp"

namespace zintra_clients::anthropic {
namespace {

using namespace std::chrono_literals;
using zintra_core::ExternalError;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::ScopedEnv;
namespace client_layer = zintra_test_support::client_layer;
using zintra_test_support::RecordedRequest;
using zintra_test_support::Reply;
using zintra_test_support::SseScriptEvent;
namespace fake = zintra_test_support::anthropic_fake;

constexpr const char* kKey = "sk-ant-test-CANARY-5e1d0b7a";
const Json kMessages = Json::array({{{"role", "user"}, {"content", "Say something."}}});

ClientOptions loopback(const FakeServer& server, ClientOptions o = {}) {
  if (!o.api_key) o.api_key = SecretStr(kKey);
  o.base_url = server.base_url();
  o.transport.proxy.from_environment = false;
  if (o.timeout && *o.timeout == 600.0) o.timeout = 5.0;
  return o;
}

// Opens a stream and reads it to its end in one task (a stream is read where it was opened).
std::vector<Json> stream_events(AsyncAnthropic& client, const std::string& model, Kwargs params = {}) {
  return client_layer::read_stream([&] { return client.beta().messages().stream(model, kMessages, std::move(params)); });
}

// A message's content with what the wire may leave out made explicit (a text block's null
// citations), so a standard and an accumulated message compare.
Json comparable_content(Json content) {
  for (auto& block : content)
    if (block["type"] == "text" && (!block.contains("citations") || block["citations"].is_null()))
      block["citations"] = Json::array();
  return content;
}

// ---------------------------------------------------------------------------------------------
// Request parity with the official SDK (tests/data/anthropic_client/sdk_requests.json is written
// by scripts/sdk-check.sh from what `@anthropic-ai/sdk` sends for the same calls).

Json describe(const RecordedRequest& r) { return client_layer::describe_request(r, {"accept", "anthropic-beta"}); }

TEST(AnthropicRequestParity, EveryCallSendsWhatTheOfficialSdkSends) {
  const Json fixture = client_layer::sdk_requests("anthropic_client");
  FakeServer server;
  fake::add_routes(server);
  AsyncAnthropic client(loopback(server, {.api_key = SecretStr("sk-ant-fake")}));
  const Kwargs params{{"system", "Be brief."},
                      {"betas", {"files-api-2025-04-14", "skills-2025-10-02"}},
                      {"cache_control", {{"type", "ephemeral"}}}};
  Kwargs with_max_tokens = params;
  with_max_tokens.set("max_tokens", 2048);
  BetaMessageBatches& batches = client.beta().messages().batches();
  BetaFiles& files = client.beta().files();
  BetaSkills& skills = client.beta().skills();
  const FileUpload zip{"pdf-tools.zip", "PK", "application/zip"};
  const client_layer::LabelledCalls calls = {
      {"beta.messages.create", [&] { syncify(client.beta().messages().create(fake::kModel, kMessages, with_max_tokens)); }},
      {"beta.messages.create (stream)", [&] { stream_events(client, fake::kModel, with_max_tokens); }},
      {"beta.messages.count_tokens", [&] { syncify(client.beta().messages().count_tokens(fake::kModel, kMessages, params)); }},
      {"models.retrieve", [&] { syncify(client.models().retrieve(fake::kAdaptiveModel)); }},
      {"beta.messages.batches.create",
       [&] {
         const Json requests = Json::array({{{"custom_id", "q1"},
                                             {"params", {{"model", fake::kModel}, {"max_tokens", 2048}, {"messages", kMessages}}}}});
         syncify(batches.create({{"requests", requests}, {"betas", {"files-api-2025-04-14"}}}));
       }},
      {"beta.messages.batches.retrieve", [&] { syncify(batches.retrieve(fake::kBatchId)); }},
      {"beta.messages.batches.list", [&] { syncify(batches.list()); }},
      {"beta.messages.batches.cancel", [&] { syncify(batches.cancel(fake::kBatchId)); }},
      {"beta.messages.batches.results", [&] { client_layer::read_stream([&] { return batches.results(fake::kBatchId); }); }},
      {"beta.files.upload", [&] { syncify(files.upload({"notes.txt", "hello world", "text/plain"})); }},
      {"beta.files.list", [&] { client_layer::read_stream([&]() -> Task<std::unique_ptr<PagedItems>> { co_return files.list(); }); }},
      {"beta.files.retrieve_metadata", [&] { syncify(files.retrieve_metadata(fake::kFileId)); }},
      {"beta.files.download", [&] { syncify(files.download(fake::kFileId)); }},
      {"beta.files.delete", [&] { syncify(files.del(fake::kFileId)); }},
      {"beta.skills.create", [&] { syncify(skills.create({zip}, {{"display_title", "PDF tools"}})); }},
      {"beta.skills.list", [&] { syncify(skills.list()); }},
      {"beta.skills.list (page)", [&] { syncify(skills.list({{"page", "skills_page_2"}})); }},
      {"beta.skills.retrieve", [&] { syncify(skills.retrieve(fake::kSkillId)); }},
      {"beta.skills.delete", [&] { syncify(skills.del(fake::kSkillId)); }},
      {"beta.skills.versions.list", [&] { syncify(skills.versions().list(fake::kSkillId, {{"page", "versions_page_2"}})); }},
      {"beta.skills.versions.create", [&] { syncify(skills.versions().create(fake::kSkillId, {zip})); }},
      {"beta.skills.versions.retrieve", [&] { syncify(skills.versions().retrieve("1759178010000001", fake::kSkillId)); }},
      {"beta.skills.versions.delete", [&] { syncify(skills.versions().del("1759178010000001", fake::kSkillId)); }},
  };
  client_layer::expect_sdk_parity(server, fixture, calls, describe);
}

// ---------------------------------------------------------------------------------------------
// Messages

class AnthropicClientTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::add_routes(server); }
  FakeServer server;
  AsyncAnthropic client{loopback(server)};
};

// (A standard message after a UTF-8 byte-order mark reads as its stream, which has none.)
TEST_F(AnthropicClientTest, TheStreamAccumulatesTheStandardMessage) {
  for (const char* model : {fake::kModel, "rich", "structured", fake::kBomReplyModel}) {
    SCOPED_TRACE(model);
    Json whole = syncify(client.beta().messages().create(model, kMessages, {{"max_tokens", 64}}));
    EXPECT_EQ(whole, fake::message_for(model));
    auto events = stream_events(client, model, {{"max_tokens", 64}});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["type"], "message_start");
    ASSERT_EQ(events.back()["type"], "message_stop");
    const Json& final = events.back()["message"];
    EXPECT_EQ(comparable_content(final["content"]), comparable_content(whole["content"]));
    EXPECT_EQ(final["usage"], whole["usage"]);
    EXPECT_EQ(final["stop_reason"], whole["stop_reason"]);
    // Each block's stop event carries that block, complete.
    std::size_t stops = 0;
    for (const auto& event : events)
      if (event["type"] == "content_block_stop") {
        Json expected = comparable_content(Json::array({whole["content"][event["index"].get<std::size_t>()]}));
        EXPECT_EQ(comparable_content(Json::array({event["content_block"]})), expected);
        ++stops;
      }
    EXPECT_EQ(stops, whole["content"].size());
  }
}

TEST(AnthropicStream, AccumulationFollowsTheSdk) {
  MessageAccumulator acc;
  acc.apply({{"type", "message_start"}, {"message", {{"content", Json::array()}, {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}}}});
  acc.apply({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "tool_use"}, {"id", "t"}, {"name", "f"}, {"input", Json::object()}}}});
  // A delta for a block that never started is a reply out of order: refused, the message kept.
  EXPECT_EQ(client_layer::error_of([&] {
              acc.apply({{"type", "content_block_delta"}, {"index", 7}, {"delta", {{"type", "text_delta"}, {"text", "x"}}}});
            }).qualified_name(),
            "anthropic.APIResponseValidationError");
  Json stop = acc.apply({{"type", "content_block_stop"}, {"index", 0}});
  EXPECT_EQ(stop["content_block"]["input"], Json::object()) << "no fragment at all is an empty input";
  acc.apply({{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "server_tool_use"}, {"id", "s"}, {"name", "web_search"}, {"input", Json::object()}}}});
  for (const char* piece : {"{\"qu", "ery\": \"P", "aris\"}"})
    acc.apply({{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
  EXPECT_EQ(acc.apply({{"type", "content_block_stop"}, {"index", 1}})["content_block"]["input"], Json({{"query", "Paris"}}));
  acc.apply({{"type", "message_delta"}, {"delta", {{"stop_reason", "max_tokens"}, {"stop_sequence", nullptr}}}, {"usage", {{"output_tokens", 9}, {"input_tokens", nullptr}}}});
  EXPECT_FALSE(acc.stopped());
  Json end = acc.apply({{"type", "message_stop"}});
  EXPECT_TRUE(acc.stopped());
  EXPECT_EQ(end["message"]["usage"], Json({{"input_tokens", 5}, {"output_tokens", 9}}));
  EXPECT_EQ(end["message"]["stop_reason"], "max_tokens");
}

// The error a client's stream of these events (name, data) raises, sent by a fake that counts
// the requests.
using NamedEvents = std::vector<std::pair<std::string, std::string>>;
ExternalError stream_error_of(const NamedEvents& events, std::size_t& requests) {
  FakeServer server;
  std::vector<SseScriptEvent> script;
  for (const auto& [name, data] : events) script.push_back({.data = data, .event = name});
  server.on("POST", "/v1/messages", {Reply::sse(script)});
  AsyncAnthropic client(loopback(server));
  const ExternalError e = client_layer::error_of([&] { stream_events(client, "m"); });
  requests = server.request_count();
  return e;
}

TEST(AnthropicStream, EventsOutOfOrderRaiseTheInvalidResponseErrorNotAnEmptySuccess) {
  const std::string start = R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","content":[]}})";
  const std::string block = R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
  const std::string stop = R"({"type":"message_stop"})";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> events;  // name, data
  };
  const std::vector<Case> cases = {
      {"delta before its block start (the compact delta)",
       {{"message_start", start}, {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"}, {"message_stop", stop}}},
      {"delta before its block start (another shape)",
       {{"message_start", start}, {"content_block_delta", R"({"index": 0, "type": "content_block_delta", "delta": {"type": "text_delta", "text": "Hi"}})"}, {"message_stop", stop}}},
      {"delta at an index past the started blocks",
       {{"message_start", start}, {"content_block_start", block}, {"content_block_delta", R"({"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"Hi"}})"}, {"message_stop", stop}}},
      {"delta at a negative index",
       {{"message_start", start}, {"content_block_start", block}, {"content_block_delta", R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"Hi"}})"}, {"message_stop", stop}}},
      {"delta without an index",
       {{"message_start", start}, {"content_block_start", block}, {"content_block_delta", R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})"}, {"message_stop", stop}}},
      {"stop without a start",
       {{"message_start", start}, {"content_block_stop", R"({"type":"content_block_stop","index":0})"}, {"message_stop", stop}}},
      {"events before the message starts",
       {{"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"}, {"message_stop", stop}}},
  };
  // A second message started inside the first: refused, whatever the first one holds.
  const std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>> spliced = {
      {"a second message_start right after the first", {{"message_start", start}, {"message_start", start}, {"message_stop", stop}}},
      {"a second message_start after a block",
       {{"message_start", start}, {"content_block_start", block},
        {"content_block_stop", R"({"type":"content_block_stop","index":0})"}, {"message_start", start}, {"message_stop", stop}}},
  };
  for (const auto& [name, events] : spliced) {
    SCOPED_TRACE(name);
    std::size_t requests = 0;
    const ExternalError e = stream_error_of(events, requests);
    EXPECT_EQ(e.qualified_name(), "anthropic.APIResponseValidationError") << e.what();
    EXPECT_NE(std::string(e.what()).find("`message_start` event arrived while the message"), std::string::npos) << e.what();
  }
  // Messages one after the other are no splice.
  MessageAccumulator acc;
  for (int i = 0; i < 2; ++i) {
    acc.apply(zintra_core::text::json_loads(start));
    EXPECT_TRUE(acc.apply(zintra_core::text::json_loads(stop))["message"].is_object());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t requests = 0;
    const ExternalError e = stream_error_of(c.events, requests);
    EXPECT_EQ(e.qualified_name(), "anthropic.APIResponseValidationError") << e.what();
    EXPECT_NE(std::string(e.what()).find("must be the index of a started content block"), std::string::npos) << e.what();
    EXPECT_EQ(requests, 1u) << "not retried";
  }
}

// An event without a member its type requires (the SDK reads `event.delta.type` without
// looking) is the invalid-response error that names the event and the member, never an event
// skipped on the way to a clean end.
TEST(AnthropicStream, AnEventWithoutAMemberItsTypeRequiresIsTheInvalidResponseError) {
  const std::string start = R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","content":[]}})";
  const std::string block = R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
  const std::string end = R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})";
  const std::string stop = R"({"type":"message_stop"})";
  struct Case {
    std::string member;
    NamedEvents events;
  };
  const std::vector<Case> cases = {
      {"content_block_delta.delta", {{"message_start", start}, {"content_block_start", block},
                                     {"content_block_delta", R"({"type":"content_block_delta","index":0})"},
                                     {"message_delta", end}, {"message_stop", stop}}},
      {"content_block_delta.delta", {{"message_start", start}, {"content_block_start", block},
                                     {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":"Hi"})"},
                                     {"message_delta", end}, {"message_stop", stop}}},
      {"message_delta.usage", {{"message_start", start}, {"message_delta", R"({"type":"message_delta","delta":{}})"},
                               {"message_stop", stop}}},
      {"message_delta.delta", {{"message_start", start}, {"message_delta", R"({"type":"message_delta","usage":{}})"},
                               {"message_stop", stop}}},
      {"message_start.message", {{"message_start", R"({"type":"message_start"})"}, {"message_stop", stop}}},
      {"content_block_start.content_block",
       {{"message_start", start}, {"content_block_start", R"({"type":"content_block_start","index":0})"},
        {"message_stop", stop}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member + " in " + c.events[c.events.size() > 3 ? 2 : 1].second);
    std::size_t requests = 0;
    const ExternalError e = stream_error_of(c.events, requests);
    EXPECT_EQ(e.qualified_name(), "anthropic.APIResponseValidationError") << e.what();
    EXPECT_NE(std::string(e.what()).find("`" + c.member + "` must be an object"), std::string::npos) << e.what();
    EXPECT_EQ(requests, 1u) << "not retried";
  }
}

// Bytes handed over as given, for streams that do not come from a socket.
class ChunkBody final : public transport::AsyncStream<std::string> {
 public:
  explicit ChunkBody(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  Task<std::optional<std::string>> next() override {
    if (next_ >= chunks_.size()) co_return std::nullopt;
    co_return chunks_[next_++];
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

TEST(AnthropicStream, DeltasInterleavedAcrossBlocksAccumulateInTheirOwnBlocks) {
  // Deltas switch block and kind, and a delta in another spacing (read whole) comes between two
  // compact ones: each text lands in its own block's field.
  auto delta = [](int index, const char* kind, const char* key, const char* text) {
    return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":" + std::to_string(index) +
           ",\"delta\":{\"type\":\"" + kind + "\",\"" + key + "\":\"" + text + "\"}}\n\n";
  };
  std::string wire =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"\"},"
      "{\"type\":\"thinking\",\"thinking\":\"\"},{\"type\":\"text\",\"text\":\"\"}]}}\n\n";
  wire += delta(0, "text_delta", "text", "a") + delta(0, "text_delta", "text", "b") +
          delta(1, "thinking_delta", "thinking", "x") + delta(0, "text_delta", "text", "c") +
          delta(2, "text_delta", "text", "p") + delta(1, "thinking_delta", "thinking", "y");
  wire += "event: content_block_delta\ndata: {\"index\": 0, \"type\": \"content_block_delta\", \"delta\": {\"type\": \"text_delta\", \"text\": \"d\"}}\n\n";
  wire += delta(0, "text_delta", "text", "e") + delta(2, "text_delta", "text", "q");
  wire += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  auto stream = MessageStream::from_body(std::make_unique<ChunkBody>(std::vector<std::string>{wire}));
  Json message;
  syncify([&]() -> Task<void> {
    while (true) {
      auto reading = stream->next();
      auto event = co_await std::move(reading);
      if (!event) break;
      if ((*event)["type"] == "message_stop") message = (*event)["message"];
    }
  }());
  ASSERT_TRUE(message.is_object());
  EXPECT_EQ(message["content"][0]["text"], "abcde");
  EXPECT_EQ(message["content"][1]["thinking"], "xy");
  EXPECT_EQ(message["content"][2]["text"], "pq");
}

TEST(AnthropicStream, DeltasReadTheWayTheJsonReaderReadsThem) {
  // Text and thinking deltas have a fast reader of their own; whatever it accepts must come out as
  // the full reader gives it, and what it does not know goes to the full reader.
  const std::vector<std::string> datas = {
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})",
      R"({"type":"content_block_delta","index":12,"delta":{"type":"text_delta","text":"a\"b\\c\/d\b\f\n\r\t"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"caf\u00e9 \ud83d\ude00 Grüße 😀"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me think."}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lone \ud83d here"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"low \ude00 first"}})",
      R"({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "spaced"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"trailing"},"extra":1}})",
      R"({"type":"content_block_delta","index":01,"delta":{"type":"text_delta","text":"leading zero"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"cut)",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"bad \x escape"}})",
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"raw \xff byte\"}}",
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"tab\tinside\"}}",
  };
  for (const auto& data : datas) {
    SCOPED_TRACE(data);
    std::optional<Json> expected;
    std::string expected_error;
    try {
      expected = zintra_core::text::json_loads(data);
    } catch (const std::exception& e) {
      expected_error = e.what();
    }
    // The message starts with the blocks the deltas name (up to index 12).
    std::string blocks;
    for (int i = 0; i < 13; ++i) blocks += std::string(i ? "," : "") + R"({"type":"text","text":""})";
    std::string wire = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"content\":[" + blocks +
                       "]}}\n\nevent: content_block_delta\ndata: " + data + "\n\n";
    auto stream = MessageStream::from_body(std::make_unique<ChunkBody>(std::vector<std::string>{wire}));
    std::optional<Json> got;
    std::string got_error;
    try {
      syncify([&]() -> Task<void> {
        auto first = stream->next();
        co_await std::move(first);
        auto second = stream->next();
        got = co_await std::move(second);
      }());
    } catch (const std::exception& e) {
      got_error = e.what();
    }
    EXPECT_EQ(got_error, expected_error);
    EXPECT_EQ(got, expected);
  }
}

// A replayed body gives the errors a call's stream gives for the same bytes: a page or an error
// object in place of the stream, a stream that holds nothing, one cut inside its first line.
TEST(AnthropicStream, AReplayedBodyWithNoEventFailsAsACallsStreamDoes) {
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"a page", "<html><body>Sign in</body></html>\n"},
      {"an error object", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
      {"binary", "\xff\xd8\xff\xe0JFIF"},
      {"prose", "Service Unavailable\n"},
      {"nothing", ""},
      {"a cut first line", "eve"},
      {"a keep-alive only", ": ping\n\n"},
  };
  auto read_to_end = [](transport::AsyncStream<Json>& stream) -> Task<void> {
    while (true) {
      auto reading = stream.next();
      if (!co_await std::move(reading)) break;
    }
  };
  for (const auto& entry : bodies) {
    const std::string& body = entry.second;
    SCOPED_TRACE(entry.first);
    FakeServer server;
    server.on("POST", "/v1/messages", {Reply::text(body, 200, "text/event-stream")});
    AsyncAnthropic client(loopback(server, {.max_retries = 0}));
    const ExternalError called = client_layer::error_of([&] { stream_events(client, "claude-sonnet-4-5"); });
    const ExternalError replayed = client_layer::error_of([&] {
      auto stream = MessageStream::from_body(std::make_unique<ChunkBody>(std::vector<std::string>{body}));
      syncify(read_to_end(*stream));
    });
    EXPECT_EQ(replayed.qualified_name(), called.qualified_name()) << replayed.what() << "\n" << called.what();
    EXPECT_EQ(replayed.attributes().value("reply_excerpt", Json()), called.attributes().value("reply_excerpt", Json()));
    // A replay answers no request: its refusal names none.
    if (replayed.attributes().contains("reply_excerpt")) {
      EXPECT_NE(std::string(replayed.what()).find("(no Content-Type; status 200)"), std::string::npos) << replayed.what();
    }
  }
}

TEST_F(AnthropicClientTest, RequestsCarryTheHeadersTheBetasAndTheBody) {
  syncify(client.beta().messages().create(fake::kModel, kMessages,
                                          {{"max_tokens", 64}, {"betas", {"files-api-2025-04-14", "skills-2025-10-02"}},
                                           {"extra_headers", {{"x-trace", "1"}}}, {"extra_body", {{"max_tokens", 65}}}}));
  syncify(client.beta().messages().count_tokens(fake::kModel, kMessages, {{"system", "S"}}));
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  const auto& create = log[0];
  EXPECT_EQ(create.target, "/v1/messages");
  EXPECT_EQ(create.header("anthropic-beta"), "files-api-2025-04-14,skills-2025-10-02");
  EXPECT_EQ(create.header("x-trace"), "1");
  EXPECT_EQ(*create.json, Json({{"model", fake::kModel}, {"messages", kMessages}, {"max_tokens", 65}}))
      << "no betas and no stream key in a standard call's body; extra_body last";
  const auto& count = log[1];
  EXPECT_EQ(count.target, "/v1/messages/count_tokens");
  EXPECT_EQ(count.header("anthropic-beta"), "token-counting-2024-11-01");
  EXPECT_EQ(syncify(client.beta().messages().count_tokens(fake::kModel, kMessages))["input_tokens"], fake::kCountedTokens);

  for (const char* fixed : {"model", "messages", "stream"}) {
    try {
      syncify(client.beta().messages().create(fake::kModel, kMessages, {{fixed, true}}));
      ADD_FAILURE() << fixed;
    } catch (const zintra_core::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("AsyncMessages.create() got multiple values for keyword argument '") + fixed + "'");
    }
  }
  EXPECT_EQ(server.request_count(), 3u) << "a refused call sends nothing";

  // The betas on the body-as-text call the invoker makes: joined in order (a non-text one as its
  // text form), null for none, anything but a list refused before sending.
  struct BetasCase {
    Json betas;
    std::string header;  // "none" for no header; "error" for the TypeError
  };
  for (const BetasCase& c : std::vector<BetasCase>{{Json::array({"a-1", 7, true, "b-2"}), "a-1,7,true,b-2"},
                                                   {Json::array({"", "b-2"}), "b-2"},
                                                   {nullptr, "none"},
                                                   {"files-api-2025-04-14", "error"},
                                                   {Json::object(), "error"}}) {
    SCOPED_TRACE(c.betas.dump());
    const auto before = server.request_count();
    try {
      syncify(client.beta().messages().create_text(fake::kModel, kMessages, {{"max_tokens", 64}, {"betas", c.betas}}));
      EXPECT_NE(c.header, "error");
      EXPECT_EQ(server.requests().back().header("anthropic-beta").value_or("none"), c.header);
    } catch (const zintra_core::TypeError& e) {
      EXPECT_EQ(c.header, "error");
      EXPECT_EQ(std::string(e.what()), "betas must be a list, not " + std::string(c.betas.type_name()));
      EXPECT_EQ(server.request_count(), before) << "a refused call sends nothing";
    }
  }
}

// The body-as-text call reads its parameters into the request itself (body members, the betas'
// field); the standard call leaves them to the shared request path. Both send the same request,
// or refuse it with the same error, whatever the parameters.
TEST_F(AnthropicClientTest, TheTextCallSendsWhatTheStandardCallSends) {
  Kwargs with_handle{{"max_tokens", 64}, {"betas", {"files-api-2025-04-14"}}};
  with_handle.set_handle("http_trace", 7);
  struct Case {
    const char* name;
    Kwargs params;
  };
  const std::vector<Case> cases = {
      {"none", {}},
      {"the invoker's configuration",
       {{"betas", {"files-api-2025-04-14"}}, {"max_tokens", 2048}, {"cache_control", {{"type", "ephemeral"}}}}},
      {"betas after the body's members", {{"system", "S"}, {"max_tokens", 64}, {"betas", {"a-1", 7, true, "", "b-2"}}}},
      {"null betas", {{"max_tokens", 64}, {"betas", nullptr}}},
      {"no betas in a list", {{"betas", Json::array()}, {"max_tokens", 64}}},
      {"extra headers over the betas",
       {{"betas", {"a-1"}}, {"extra_headers", {{"anthropic-beta", "x-2"}, {"x-trace", "1"}, {"accept", nullptr}}}}},
      {"extra body over the members", {{"max_tokens", 64}, {"extra_body", {{"max_tokens", 65}, {"top_k", 3}}}, {"system", "S"}}},
      {"timeout and query", {{"timeout", 4.5}, {"extra_query", {{"q", "1"}}}, {"max_tokens", 64}, {"extra_body", nullptr}}},
      {"a handle among them", with_handle},
      {"a fixed argument", {{"max_tokens", 64}, {"model", "other"}}},
      {"betas not a list", {{"max_tokens", 64}, {"betas", "files-api-2025-04-14"}}},
      {"betas not a list before a fixed argument", {{"betas", 3}, {"stream", true}}},
      {"extra body not a mapping", {{"extra_body", 3}}},
      {"timeout not a number", {{"timeout", "soon"}}},
  };
  // Everything of a request but the connection that carried it.
  auto sent = [&](const std::function<void()>& call) {
    const auto before = server.request_count();
    std::string error = "none";
    try {
      call();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (server.request_count() == before) return Json{{"error", error}};
    const auto log = server.requests();
    const RecordedRequest& r = log.back();
    Json headers = Json::array();
    for (const auto& [name, value] : r.headers) headers.push_back({name, value});
    return Json{{"error", error}, {"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json standard = sent([&] { syncify(client.beta().messages().create(fake::kModel, kMessages, c.params)); });
    const Json text = sent([&] { syncify(client.beta().messages().create_text(fake::kModel, kMessages, c.params)); });
    EXPECT_EQ(text, standard);
  }
}

TEST_F(AnthropicClientTest, ModelsRetrieveAndItsErrors) {
  Json info = syncify(client.models().retrieve(fake::kAdaptiveModel));
  EXPECT_EQ(info["capabilities"]["thinking"]["types"]["adaptive"]["supported"], true);
  EXPECT_EQ(info["max_input_tokens"], fake::kMaxInputTokens);
  auto missing = client_layer::error_of([&] { syncify(client.models().retrieve(fake::kMissingModel)); });
  EXPECT_EQ(missing.qualified_name(), "anthropic.NotFoundError");
  EXPECT_EQ(missing.attribute("body")["error"]["type"], "not_found_error");
  EXPECT_THROW(syncify(client.models().retrieve("")), zintra_core::ValueError);
}

// ---------------------------------------------------------------------------------------------
// Errors

TEST(AnthropicErrors, StatusRepliesBecomeTheSdkClasses) {
  struct Case {
    int status;
    const char* name;
    bool bom = false;  // the body opens with a UTF-8 byte-order mark: read past it, the same error
  };
  const std::vector<Case> cases = {
      {400, "anthropic.BadRequestError"},      {401, "anthropic.AuthenticationError"},
      {403, "anthropic.PermissionDeniedError"}, {404, "anthropic.NotFoundError"},
      {409, "anthropic.ConflictError"},         {413, "anthropic.RequestTooLargeError"},
      {422, "anthropic.UnprocessableEntityError"}, {429, "anthropic.RateLimitError"},
      {500, "anthropic.InternalServerError"},   {502, "anthropic.InternalServerError"},
      {503, "anthropic.ServiceUnavailableError"}, {504, "anthropic.DeadlineExceededError"},
      {529, "anthropic.OverloadedError"},       {418, "anthropic.APIStatusError"},
      {529, "anthropic.OverloadedError", true}, {503, "anthropic.ServiceUnavailableError", true}};
  for (const auto& [status, name, bom] : cases) {
    SCOPED_TRACE(std::to_string(status) + (bom ? " after a byte-order mark" : ""));
    FakeServer server;
    Json body = {{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", "Nope."}}}};
    Reply reply = Reply::json(body, status).with_header("retry-after", "7").with_header("request-id", "req_1");
    if (bom) reply.after_byte_order_mark();
    server.on("POST", "/v1/messages", {reply});
    AsyncAnthropic client(loopback(server, {.max_retries = 0}));
    for (bool stream : {false, true}) {
      auto e = client_layer::error_of([&] {
        if (stream) {
          stream_events(client, "m");
        } else {
          syncify(client.beta().messages().create("m", kMessages));
        }
      });
      EXPECT_EQ(e.qualified_name(), name);
      EXPECT_TRUE(e.is_instance("anthropic.APIStatusError"));
      EXPECT_TRUE(e.is_instance("anthropic.AnthropicError"));
      EXPECT_EQ(std::string(e.what()), "Error code: " + std::to_string(status) +
                                           " - {'type': 'error', 'error': {'type': 'invalid_request_error', 'message': 'Nope.'}}");
      EXPECT_EQ(e.attribute("status_code"), status);
      EXPECT_EQ(e.attribute("body"), body);
      EXPECT_EQ(e.attribute("request_id"), "req_1");
      EXPECT_EQ(e.attribute_path("response.headers.retry-after"), Json("7"));
    }
  }
}

TEST(AnthropicErrors, ErrorsInsideTheStreamAndTheCutStream) {
  FakeServer server;
  fake::add_routes(server);
  AsyncAnthropic client(loopback(server));
  auto overloaded = client_layer::error_of([&] { stream_events(client, "stream-overloaded"); });
  EXPECT_EQ(overloaded.qualified_name(), "anthropic.APIStatusError");
  EXPECT_EQ(overloaded.attribute("status_code"), 200);
  EXPECT_EQ(overloaded.attribute("body")["error"]["type"], "overloaded_error");
  EXPECT_EQ(std::string(overloaded.what()),
            "{'type': 'error', 'error': {'type': 'overloaded_error', 'message': 'Overloaded'}, 'request_id': 'req_fake_error'}");

  auto cut = client_layer::error_of([&] { stream_events(client, "cut"); });
  EXPECT_EQ(cut.qualified_name(), "anthropic.APIConnectionError");
  EXPECT_TRUE(cut.is_instance("anthropic.APIError"));

  // A body that breaks off mid-event raises the transport's own error, as httpx's pass the SDK.
  FakeServer resetting;
  resetting.on("POST", "/v1/messages", [](const RecordedRequest& req) {
    return fake::messages_reply(req).reset_after(300);
  });
  AsyncAnthropic broken(loopback(resetting));
  auto reset = client_layer::error_of([&] { stream_events(broken, fake::kModel); });
  EXPECT_TRUE(reset.is_instance("httpx.TransportError")) << reset.qualified_name();
}

TEST(AnthropicErrors, TransportFailuresWhileSendingAreWrapped) {
  FakeServer server;
  server.on("POST", "/v1/messages", {Reply::json(fake::message_for("m")).with_delay(2s)});
  AsyncAnthropic slow(loopback(server, {.timeout = 0.2, .max_retries = 0}));
  auto timeout = client_layer::error_of([&] { syncify(slow.beta().messages().create("m", kMessages)); });
  EXPECT_EQ(timeout.qualified_name(), "anthropic.APITimeoutError");
  EXPECT_TRUE(timeout.is_instance("anthropic.APIConnectionError"));
  EXPECT_EQ(std::string(timeout.what()), "Request timed out. (POST " + server.base_url() + "/v1/messages)");
  EXPECT_EQ(client_layer::cause_name(timeout), "httpx.ReadTimeout");

  std::string refused_url;
  {
    FakeServer gone;
    refused_url = gone.base_url();
  }
  AsyncAnthropic nowhere({.api_key = SecretStr(kKey), .base_url = refused_url, .max_retries = 0,
                          .transport = {.proxy = {.from_environment = false}}});
  auto refused = client_layer::error_of([&] { syncify(nowhere.models().retrieve("m")); });
  EXPECT_EQ(refused.qualified_name(), "anthropic.APIConnectionError");
  // The SDK's sentence, then the request (redacted) and why: the transport error's name and reason.
  EXPECT_EQ(std::string(refused.what()),
            "Connection error. (GET " + refused_url + "/v1/models/m: httpx.ConnectError: [Errno 111] Connection refused)");
  EXPECT_EQ(client_layer::cause_name(refused), "httpx.ConnectError");
}

TEST(AnthropicErrors, TheKeyNeverReachesAnErrorText) {
  FakeServer server;
  server.on("POST", "/v1/messages", [](const RecordedRequest& r) {
    if (r.json && r.json->value("stream", false))
      return Reply::sse({{.data = Json{{"type", "error"}, {"error", {{"type", "api_error"}, {"message", "key " + r.header("x-api-key").value_or("")}}}}.dump(),
                          .event = "error"}});
    return Reply::json({{"type", "error"},
                        {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key " + r.header("x-api-key").value_or("")}}}},
                       401)
        .with_header("x-echo", r.header("x-api-key").value_or(""));
  });
  AsyncAnthropic client(loopback(server));
  auto status = client_layer::error_of([&] { syncify(client.beta().messages().create("m", kMessages)); });
  auto in_stream = client_layer::error_of([&] { stream_events(client, "m"); });
  for (const auto& e : {status, in_stream})
    for (const std::string& text : {std::string(e.what()), e.attributes().dump()})
      EXPECT_EQ(text.find("CANARY"), std::string::npos) << text;
  EXPECT_NE(std::string(status.what()).find("**********"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Retries: the SDK's policy, so that a max_retries given to the client is never ignored

TEST(AnthropicRetries, RetryableFailuresAreTriedAgainWithTheSdksWaits) {
  FakeServer server;
  server.on("POST", "/v1/messages",
            {Reply::json({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}, 529)
                 .with_header("retry-after", "3"),
             Reply::json({{"type", "error"}, {"error", {{"type", "rate_limit_error"}, {"message", "Slow down"}}}}, 429),
             Reply::json(fake::message_for("m"))});
  std::vector<double> waits;
  auto record = [&](double seconds) -> Task<void> {
    waits.push_back(seconds);
    co_return;
  };
  AsyncAnthropic client(loopback(server, {.max_retries = 2, .retry_sleep = record}));
  EXPECT_EQ(syncify(client.beta().messages().create("m", kMessages))["content"][0]["text"], fake::kText);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], 3.0) << "the server's retry-after";
  EXPECT_GE(waits[1], 0.75) << "0.5 s doubled once, less at most a quarter";
  EXPECT_LE(waits[1], 1.0);

  // A refusal is final, and so is the last attempt; x-should-retry overrides the status.
  FakeServer refusing;
  refusing.on("POST", "/v1/messages",
              {Reply::json({{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", "bad"}}}}, 400),
               Reply::json({{"type", "error"}}, 500).with_header("x-should-retry", "false")});
  waits.clear();
  AsyncAnthropic strict(loopback(refusing, {.max_retries = 3, .retry_sleep = record}));
  EXPECT_EQ(client_layer::error_of([&] { syncify(strict.beta().messages().create("m", kMessages)); }).qualified_name(),
            "anthropic.BadRequestError");
  EXPECT_EQ(client_layer::error_of([&] { syncify(strict.beta().messages().create("m", kMessages)); }).qualified_name(),
            "anthropic.InternalServerError");
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(refusing.request_count(), 2u);
}

TEST(AnthropicRetries, ATinyRetryAfterHintWaitsAtLeastTheSdksShortestWait) {
  struct Case {
    const char* header;
    const char* value;
    double wait;
  };
  const std::vector<Case> cases = {
      {"retry-after", "1e-300", kMinRetryDelay},
      {"retry-after-ms", "1e-300", kMinRetryDelay},
      {"retry-after", "0.0000001", kMinRetryDelay},
      {"retry-after-ms", "5", 0.005},  // above the floor: the server's hint as given
  };
  for (const auto& c : cases) {
    FakeServer server;
    server.on("POST", "/v1/messages",
              {Reply::json({{"type", "error"}, {"error", {{"type", "rate_limit_error"}, {"message", "Slow down"}}}}, 429)
                   .with_header(c.header, c.value),
               Reply::json(fake::message_for("m"))});
    std::vector<double> waits;
    auto record = [&](double seconds) -> Task<void> {
      waits.push_back(seconds);
      co_return;
    };
    AsyncAnthropic client(loopback(server, {.max_retries = 2, .retry_sleep = record}));
    syncify(client.beta().messages().create("m", kMessages));
    ASSERT_EQ(waits.size(), 1u) << c.header << ": " << c.value;
    EXPECT_DOUBLE_EQ(waits[0], c.wait) << c.header << ": " << c.value;
  }
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(AnthropicClientOptions, KeyAndBaseUrlFromTheEnvironmentAndTheMissingKey) {
  FakeServer server;
  fake::add_routes(server);
  {
    ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-from-env");
    ScopedEnv base("ANTHROPIC_BASE_URL", server.base_url().c_str());
    AsyncAnthropic client({.transport = {.proxy = {.from_environment = false}}});
    EXPECT_EQ(client.base_url(), server.base_url());
    syncify(client.models().retrieve(fake::kModel));
    EXPECT_EQ(server.requests().back().header("x-api-key"), "sk-ant-from-env");
  }
  ScopedEnv no_key("ANTHROPIC_API_KEY", nullptr);
  ScopedEnv no_base("ANTHROPIC_BASE_URL", nullptr);
  AsyncAnthropic keyless;  // as the SDK, a client without a key is built; its requests fail
  EXPECT_EQ(keyless.base_url(), "https://api.anthropic.com");
  try {
    syncify(keyless.models().retrieve(fake::kModel));
    ADD_FAILURE() << "expected the SDK's TypeError";
  } catch (const zintra_core::TypeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "\"Could not resolve authentication method. Expected either api_key or auth_token to be set. Or for one "
              "of the `X-Api-Key` or `Authorization` headers to be explicitly omitted\"");
  }
}

TEST(AnthropicClientOptions, KeywordConstruction) {
  auto client = AsyncAnthropic::from_kwargs(
      {{"api_key", "sk-ant-kw"}, {"base_url", "http://127.0.0.1:9"}, {"timeout", 3}, {"max_retries", 0},
       {"default_headers", {{"x-team", "a"}}}});
  EXPECT_EQ(client->options().api_key->get_secret_value(), "sk-ant-kw");
  EXPECT_EQ(client->options().timeout, 3.0);
  EXPECT_EQ(client->options().max_retries, 0);
  EXPECT_EQ(client->options().default_headers.size(), 1u);
  EXPECT_THROW(AsyncAnthropic::from_kwargs({{"max_retries", "3"}}), zintra_core::TypeError);
  EXPECT_THROW(AsyncAnthropic::from_kwargs({{"max_retries", -1}}), zintra_core::TypeError);
  try {
    AsyncAnthropic::from_kwargs({{"organization", "x"}});
    ADD_FAILURE();
  } catch (const zintra_core::TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "AsyncAnthropic.__init__() got an unexpected keyword argument 'organization'");
  }
  syncify(client->close());
  EXPECT_THROW(syncify(client->models().retrieve("m")), zintra_core::RuntimeError);
}

}  // namespace
}  // namespace zintra_clients::anthropic
