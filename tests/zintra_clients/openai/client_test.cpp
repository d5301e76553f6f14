// The OpenAI client layer against the loopback fake that the official SDK checks
// (support/openai_fake.hpp): requests, replies, streams, errors, paging and executors.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "support/client_layer.hpp"
#include "support/fake_server.hpp"
#include "support/scoped_env.hpp"
#include "support/openai_fake.hpp"
#include "zintra_clients/openai/client.hpp"
#include "zintra_clients/openai/errors.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "support/test_data.hpp"

namespace zintra_clients::openai {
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
namespace fake = zintra_test_support::openai_fake;

// The word CANARY in the key is what the redaction test searches for in error texts and
// attributes, so it has to stay in this value.
constexpr const char* kKey = "sk-test-CANARY-7f3a9c2e51";

// Points a client at the fake server. A key given by the caller is kept, but the base URL is
// always replaced, so a test that needs another URL sets it on the result. Proxy settings from the
// environment are turned off, because a proxy set on the machine could otherwise take the loopback
// requests.
ClientOptions loopback(const FakeServer& server, ClientOptions o = {}) {
  if (!o.api_key) o.api_key = SecretStr(kKey);
  o.base_url = server.url("/v1");
  o.transport.proxy.from_environment = false;
  // A timeout of exactly 600.0 is cut to 5 seconds so that a hanging test fails soon. Other values
  // pass unchanged, such as the 0.2 used by the timeout test, and so does an unset timeout.
  if (o.timeout && *o.timeout == 600.0) o.timeout = 5.0;
  return o;
}

// Reads a stream to its end inside one syncify() task, so all its next() calls run on the same
// executor. An empty item marks the end. An error raised by next() leaves through syncify(), and
// the items read before it are lost; read_stream() below is for tests that need their count.
std::vector<Json> drain(transport::AsyncStream<Json>& stream) {
  return syncify([&]() -> Task<std::vector<Json>> {
    std::vector<Json> out;
    while (true) {
      auto pending = stream.next();
      auto item = co_await std::move(pending);
      if (!item) break;
      out.push_back(std::move(*item));
    }
    co_return out;
  }());
}

// Opens a stream and reads it in one task: a stream is read on the executor of the call that
// opened it (its connection lives there). `yielded`: how many events came before it ended or raised.
using OpenStream = std::function<Task<std::unique_ptr<ResponseEventStream>>()>;
std::vector<Json> read_stream(const OpenStream& open, std::size_t* yielded = nullptr) {
  std::vector<Json> read;
  try {
    // The events are appended to `read` as they arrive, so the vector still holds the ones that
    // came before an exception, and its size can be reported on both the failing and the normal
    // path.
    client_layer::read_stream(open, &read);
  } catch (...) {
    if (yielded) *yielded = read.size();
    throw;
  }
  if (yielded) *yielded = read.size();
  return read;
}

std::vector<Json> stream_events(AsyncOpenAI& client, const std::string& model, Kwargs params = {}) {
  // The lambda refers to this function's own parameters. That works because read_stream() opens
  // and reads the whole stream before it returns.
  return read_stream([&] { return client.responses().create_stream(model, "Hi", params); });
}

// The server is declared before the client because the client's initialiser asks it for its URL,
// and members are built in that order. Destruction runs in reverse, so the client goes first.
// Routes are added in SetUp(), and a test may register further ones before it calls them.
class OpenAIClientTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::add_routes(server); }
  FakeServer server;
  AsyncOpenAI client{loopback(server)};
};

// ---------------------------------------------------------------------------------------------
// Request parity with the official SDK (tests/data/openai_client/sdk_requests.json is written by
// scripts/sdk-check.sh from what the `openai` npm package sends for the same calls).

// What the fixture keeps of a request, written the way check.mjs writes it.
Json describe(const RecordedRequest& r) {
  // The shared helper gives the common description with the listed headers. The additions below
  // apply only to JSON content, so a multipart upload keeps the helper's form, and `r.json` is
  // dereferenced only after the content type has been checked.
  Json out = client_layer::describe_request(
      r, {"accept", "authorization", "openai-beta", "openai-organization", "openai-project"});
  // Chat-completion and decision bodies are compared whole: the invokers' own fields.
  if (out["content_type"] == "application/json" &&
      (r.path.ends_with("/chat/completions") || r.path.ends_with("/decisions")))
    out["json"] = *r.json;
  // Embedding bodies byte for byte: the key order and the encoding asked for are the layer's own.
  if (out["content_type"] == "application/json" && r.path.ends_with("/embeddings")) out["json_text"] = r.body;
  return out;
}

// The decisions of check.mjs's recording (DECISION_*), built here by hand.
Json decision_questions() {
  return Json::parse(R"([
    {"name": "spam", "type": "predicate", "instructions": "Is this spam?\n\nAnswer true if: It sells something.\nAnswer false if: It is personal."},
    {"name": "tone", "type": "choice", "instructions": "Which tone?", "choices": [{"value": "calm"}, {"value": "angry", "description": "Shouting."}]},
    {"name": "urgency", "type": "score", "instructions": "How urgent?", "levels": [{"label": "Not at all"}, {"label": "Somewhat"}, {"label": "Very"}]}
  ])");
}
Json decision_text_input() {
  return Json::parse(R"([{"role": "user", "content": [{"type": "input_text", "text": "Buy now! Limited offer."}]}])");
}
Json decision_image_input() {
  return Json::parse(R"([{"role": "user", "content": [
    {"type": "input_text", "text": "{\n  \"before\": \"<image #1: a.png>\",\n  \"after\": \"<image #2: b.png>\"\n}"},
    {"type": "input_image", "image_url": "data:image/png;base64,aW1n"},
    {"detail": "low", "type": "input_image", "image_url": "data:image/png;base64,aW1nMg=="}
  ]}])");
}

TEST(OpenAIRequestParity, EveryCallSendsWhatTheOfficialSdkSends) {
  const Json fixture = client_layer::sdk_requests("openai_client");
  FakeServer server;
  fake::add_routes(server);
  // describe() keeps the authorization, organisation and project headers, so this client gets its
  // own values for them in place of kKey. That is also why the test builds a server and client
  // instead of using the fixture class.
  AsyncOpenAI client(loopback(server, {.api_key = SecretStr("sk-fake"), .organization = "org-fake", .project = "proj-fake"}));
  const Kwargs instructions{{"instructions", "Be brief."}};
  const Json chat_messages = Json::array({{{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "Hi"}}})}}});
  const Kwargs chat_params{
      {"tools", Json::array({{{"type", "function"},
                              {"function",
                               {{"name", "get_weather"},
                                {"description", "The get_weather tool."},
                                {"parameters", {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}}}}}})},
      {"reasoning_effort", "high"}};
  // Each entry pairs a label with a lambda that performs the call to its end before returning, so
  // the requests are recorded one call at a time. The file listing is a stream and not a single
  // task, so it has to be drained for its pages to be asked for.
  const client_layer::LabelledCalls calls = {
      {"responses.create", [&] { syncify(client.responses().create("gpt-4.1-mini", "Hi", instructions)); }},
      {"responses.create (stream)", [&] { stream_events(client, "gpt-4.1-mini", instructions); }},
      {"responses.input_tokens.count",
       [&] { syncify(client.responses().input_tokens().count("gpt-4.1-mini", "Hi", instructions)); }},
      {"chat.completions.create", [&] { syncify(client.chat().completions().create("gpt-4o-mini", chat_messages, chat_params)); }},
      {"chat.completions.create (stream)", [&] {
         // The parameters are copied before `stream_options` is added, because `chat_params` is
         // shared with the plain chat call, whose body must not carry that key.
         Kwargs params = chat_params;
         params.set("stream_options", {{"include_usage", true}});
         read_stream([&] { return client.chat().completions().create_stream("gpt-4o-mini", chat_messages, params); });
       }},
      {"files.create", [&] { syncify(client.files().create({"notes.txt", "hello world", "text/plain"}, "user_data")); }},
      {"files.list", [&] { drain(*client.files().list()); }},
      {"files.retrieve", [&] { syncify(client.files().retrieve(fake::kFileId)); }},
      {"files.content", [&] { syncify(client.files().content(fake::kBatchOutputFileId)); }},
      {"files.delete", [&] { syncify(client.files().del(fake::kFileId)); }},
      {"batches.create", [&] { syncify(client.batches().create(fake::kFileId, "/v1/responses", "24h")); }},
      {"batches.retrieve", [&] { syncify(client.batches().retrieve(fake::kBatchId)); }},
      {"batches.list", [&] { syncify(client.batches().list()); }},
      {"batches.cancel", [&] { syncify(client.batches().cancel(fake::kBatchId)); }},
      {"vector_stores.create", [&] { syncify(client.vector_stores().create({{"name", "docs"}})); }},
      {"vector_stores.list", [&] { syncify(client.vector_stores().list()); }},
      {"vector_stores.delete", [&] { syncify(client.vector_stores().del(fake::kVectorStoreId)); }},
      {"vector_stores.files.create", [&] { syncify(client.vector_stores().files().create(fake::kVectorStoreId, fake::kFileId)); }},
      {"vector_stores.files.retrieve",
       [&] { syncify(client.vector_stores().files().retrieve(fake::kVectorStoreId, fake::kFileId)); }},
      {"embeddings.create",
       [&] { syncify(client.embeddings().create(Json::array({"a", "b"}), "text-embedding-3-small")); }},
      {"embeddings.create (float)", [&] {
         // The base call above names no encoding, while this one asks for floats and a size. As
         // describe() compares embedding bodies as text, the pair pins both the layer's own choice
         // and the place of the caller's parameters.
         syncify(client.embeddings().create(Json::array({"a", "b"}), "text-embedding-3-small",
                                            Kwargs{{"encoding_format", "float"}, {"dimensions", 6}}));
       }},
      {"decisions.create", [&] {
         syncify(client.decisions().create("gpt-6-luna", decision_text_input(), decision_questions(),
                                           {{"prompt_cache_key", "k"}}));
       }},
      {"decisions.create (mapping state with two images)", [&] {
         // Only the first question, the predicate, is sent here, and no further parameters are
         // given, so this case differs from the previous one in its input, its questions and its
         // lack of a cache key.
         syncify(client.decisions().create("gpt-6-luna", decision_image_input(), Json::array({decision_questions()[0]})));
       }},
  };
  client_layer::expect_sdk_parity(server, fixture, calls, describe);
}

// ---------------------------------------------------------------------------------------------
// Responses

// (A standard reply after a UTF-8 byte-order mark reads as its stream, which has none.)
TEST_F(OpenAIClientTest, StandardAndStreamedCallsCarryTheSameResponse) {
  for (const char* model : {"gpt-4.1-mini", "rich", "incomplete", "failed", fake::kBomReplyModel}) {
    SCOPED_TRACE(model);
    Json response = syncify(client.responses().create(model, "Hi"));
    auto events = stream_events(client, model);
    // The front and back of an empty vector may not be read, so the test stops here if no event
    // came.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["type"], "response.created");
    // The last event's type is built from the plain reply's status: a status of "failed" requires
    // "response.failed". A failed or incomplete response is therefore handed back as data by both
    // calls, and neither raises.
    EXPECT_EQ(events.back()["type"], "response." + response["status"].get<std::string>());
    EXPECT_EQ(events.back()["response"], response);
    // Sequence numbers are in order: nothing lost, nothing repeated.
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["sequence_number"], i);
  }
  // The item kinds are compared as an ordered list, so an output item that is dropped, moved or
  // given another type fails the test even when the plain and streamed replies agree with each
  // other.
  Json rich = syncify(client.responses().create("rich", "Hi"));
  std::vector<std::string> kinds;
  for (const auto& item : rich["output"]) kinds.push_back(item["type"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"reasoning", "function_call", "code_interpreter_call", "mcp_list_tools",
                                             "mcp_call", "web_search_call", "image_generation_call", "message"}));
}

TEST_F(OpenAIClientTest, RequestBodyHoldsFixedArgumentsThenParametersThenExtraBody) {
  // The parameters cover the two routes a keyword can take. `instructions` and `include` become
  // body members, while `extra_headers`, `extra_query` and `timeout` steer the call and must not
  // show up in the body. `extra_body` is spread into it, and its own name does not appear.
  syncify(client.responses().create("gpt-4.1-mini", Json::array({{{"role", "user"}, {"content", "Hi"}}}),
                                    {{"instructions", "Be brief."},
                                     {"include", Json::array({"reasoning.encrypted_content"})},
                                     {"extra_body", {{"store", false}, {"instructions", "Replaced."}}},
                                     {"extra_headers", {{"X-Trace", "t1"}, {"OpenAI-Project", nullptr}}},
                                     {"extra_query", {{"api-version", "preview"}}},
                                     {"timeout", 3}}));
  auto r = server.requests().back();
  ASSERT_TRUE(r.json);
  // The text fixes the order as well as the values. "Be brief." is replaced by "Replaced." at the
  // place where `instructions` already stood, and `store`, which is new, goes to the end.
  EXPECT_EQ(r.json->dump(), R"({"model":"gpt-4.1-mini","input":[{"role":"user","content":"Hi"}],"stream":false,)"
                            R"("instructions":"Replaced.","include":["reasoning.encrypted_content"],"store":false})");
  EXPECT_EQ(r.header("x-trace"), "t1");
  // Extra headers are added to the client's own, so the authorization header is still sent.
  EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(r.query, "api-version=preview");
}

// create_reply writes a body of plain parameters as text and sends any other as the tree: either
// way the bytes are the tree's dump with the parameters merged over it, in the caller's order.
TEST_F(OpenAIClientTest, ReplyCallBodyIsTheMergedTreesTextByteForByte) {
  // The text mixes a line break, quotes, a backslash, a tab, a control character and letters
  // outside ASCII. A difference in escaping between the two ways of writing the body would
  // therefore change the bytes.
  const Json input = Json::array({{{"role", "user"},
                                   {"content", Json::array({{{"type", "input_text"},
                                                             {"text", "Line\n\"quoted\" \\ tab\t caf\u00e9 \u2713 \u0001"}}})}}});
  const Json tools = Json::array({{{"type", "mcp"}, {"server_label", "s"}, {"authorization", "tok-CANARY-91"}}});
  struct Case {
    std::string name;
    Json input;
    Kwargs params;
  };
  // The cases aim at the places where hand-written text could part from a dumped tree: nested
  // nulls and small floats, a null at the top level that must be sent and not dropped, a key that
  // itself needs escaping, and a 40 KiB string.
  const std::vector<Case> cases = {
      {"no parameters", input, {}},
      {"plain parameters in their order",
       input,
       {{"temperature", 0.25},
        {"max_output_tokens", 10},
        {"instructions", "Be brief: \"no\" \u00e9"},
        {"metadata", {{"a", nullptr}, {"b", Json::array({1, -2.5e-7, true})}}},
        {"store", nullptr},
        {"reasoning", {{"effort", "low"}}}}},
      {"tools", input, {{"tools", tools}, {"temperature", 1}}},
      {"call options", input,
       {{"instructions", "x"}, {"extra_body", {{"instructions", "Replaced."}, {"store", false}}}, {"timeout", 5}}},
      {"a name that needs an escape", input, {{"we\"ird", 1}}},
      {"a long string", Json::array({{{"role", "user"}, {"content", std::string(40 * 1024, 'a')}}}), {{"top_p", 0.5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the expected body by the merge rule: fixed arguments first, then the parameters in
    // the caller's order. Assigning to a key that exists keeps its place. In the "call options"
    // case `instructions` goes from "x" to "Replaced." where it stands and `store` is appended,
    // giving model, input, stream, instructions, store.
    Json expected = {{"model", "gpt-4.1-mini"}, {"input", c.input}, {"stream", false}};
    for (const auto& [key, value] : c.params.values().items()) {
      // The timeout belongs to the call and not to the request, so it must be absent from the
      // expected text.
      if (key == "timeout") continue;
      if (key == "extra_body") {
        for (const auto& [extra, member] : value.items()) expected[extra] = member;
        continue;
      }
      expected[key] = value;
    }
    auto reply = syncify(client.responses().create_reply("gpt-4.1-mini", c.input, c.params));
    EXPECT_EQ(reply.response.status_code, 200);
    const auto r = server.requests().back();
    // The raw recorded body is compared and not its parsed form, since parsing would hide
    // differences in spacing, escaping or the writing of numbers.
    EXPECT_EQ(r.body, expected.dump());
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kKey);
  }
}

TEST_F(OpenAIClientTest, ParameterCollidingWithFixedArgumentIsRefusedBeforeSending) {
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // The messages name the method in Python's way. A collision in create_stream() is reported under
  // create(), and the files of a vector store are reported as AsyncFiles, without their parent.
  const std::vector<Case> cases = {
      {[&] { syncify(client.responses().create("m", "Hi", {{"model", "other"}})); },
       "AsyncResponses.create() got multiple values for keyword argument 'model'"},
      {[&] { syncify(client.responses().create_stream("m", "Hi", {{"stream", false}})); },
       "AsyncResponses.create() got multiple values for keyword argument 'stream'"},
      {[&] { syncify(client.responses().create("m", "Hi", {{"input", "x"}})); },
       "AsyncResponses.create() got multiple values for keyword argument 'input'"},
      {[&] { syncify(client.responses().input_tokens().count("m", "Hi", {{"input", "x"}})); },
       "AsyncInputTokens.count() got multiple values for keyword argument 'input'"},
      {[&] { syncify(client.vector_stores().files().create("vs_1", "file-a", {{"file_id", "file-b"}})); },
       "AsyncFiles.create() got multiple values for keyword argument 'file_id'"},
  };
  // Each lambda both makes the call and waits for it, so it does not matter whether the error is
  // raised at the call itself or once the task runs.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const zintra_core::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Counted after all the cases, so a single request from any of them fails the test.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(OpenAIClientTest, InputTokensCountSendsNoStreamKey) {
  Json reply = syncify(client.responses().input_tokens().count("gpt-4.1-mini", "Hi", {{"tools", Json::array()}}));
  EXPECT_EQ(reply["input_tokens"], fake::kInputTokens);
  // The body of create() has "stream" between the input and the parameters; here `tools` follows
  // the input directly. The empty list is sent as given and not treated as absent.
  EXPECT_EQ(server.requests().back().json->dump(), R"({"model":"gpt-4.1-mini","input":"Hi","tools":[]})");
}

// ---------------------------------------------------------------------------------------------
// Streams

TEST_F(OpenAIClientTest, ErrorEventIsHandedOnAndEndsTheStream) {
  // The invoker raises the "error" event itself (its own error text): the layer yields it.
  auto events = stream_events(client, "stream-error");
  // At least one event has to come before the error, which shows that the events already read are
  // kept. That stream_events() returns at all shows that the error event was not raised.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back()["type"], "error");
  EXPECT_EQ(events.back()["message"], "The stream broke off.");
}

TEST(OpenAIStream, DataOfTheWireIsReadAsTheSdkReadsIt) {
  struct Case {
    const char* name;
    std::vector<SseScriptEvent> events;
    std::size_t yielded;
    std::string error;  // qualified name, "JSONDecodeError", or "" for a clean end
  };
  const std::string ok = R"({"type":"response.in_progress"})";
  // The rule for an "error" member follows Python's truth test: a filled object raises, while null
  // and {} are plain data, so the third case yields 2 events. In the first case the event after
  // [DONE] would make the count 2 if it were read, and 1 is expected.
  const std::vector<Case> cases = {
      {"[DONE] ends it, later events unread", {{.data = ok}, {.data = "[DONE]"}, {.data = ok}}, 1, ""},
      {"truthy error raises", {{.data = ok}, {.data = R"({"error":{"message":"boom","code":"x"}})"}}, 1, "openai.APIError"},
      {"falsy error is data", {{.data = R"({"type":"t","error":null})"}, {.data = R"({"type":"t","error":{}})"}}, 2, ""},
      {"not JSON is a typed error", {{.data = ok}, {.data = "{not json"}}, 1, "JSONDecodeError"},
      {"an event without data is skipped", {{.raw = "event: ping\n\n"}, {.data = ok}}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case scripts the same path, so each gets a server of its own.
    FakeServer server;
    server.on("POST", "/v1/responses", {Reply::sse(c.events)});
    AsyncOpenAI client(loopback(server));
    std::size_t yielded = 0;
    std::string error;
    try {
      // `yielded` is filled in even when reading raises, so the count below can be checked for
      // clean and failing streams alike.
      read_stream([&] { return client.responses().create_stream("m", "Hi"); }, &yielded);
    } catch (const ExternalError& e) {
      error = e.qualified_name();
      if (error == "openai.APIError") {
        EXPECT_EQ(std::string(e.what()), "boom");
        EXPECT_EQ(e.attribute("code"), "x");
      }
    } catch (const zintra_core::text::JSONDecodeError&) {
      error = "JSONDecodeError";
    }
    EXPECT_EQ(yielded, c.yielded);
    EXPECT_EQ(error, c.error);
  }
}

TEST(OpenAIStream, ResetMidStreamRaisesTheTransportError) {
  FakeServer server;
  server.on("POST", "/v1/responses",
            {Reply::sse({{.data = R"({"type":"a"})"}, {.data = R"({"type":"b"})", .delay = 50ms}}).reset_after(40)});
  AsyncOpenAI client(loopback(server));
  // Only the base class is required, because a reset can show up as more than one kind of
  // transport error. Failures before the stream is open are different: those are wrapped in the
  // openai classes, as TransportFailuresWhileSendingAreWrapped checks.
  auto e = client_layer::error_of([&] { stream_events(client, "m"); });
  // Python's SDK lets httpx's error through once the stream is open.
  EXPECT_TRUE(e.is_instance("httpx.TransportError")) << e.qualified_name();
}

// ---------------------------------------------------------------------------------------------
// Errors

TEST(OpenAIErrors, StatusRepliesBecomeTheSdkClasses) {
  struct Case {
    int status;
    const char* name;
    bool bom = false;  // the body opens with a UTF-8 byte-order mark: read past it, the same error
  };
  // Statuses with a class of their own are listed beside ones that share or lack one: 500 and 503
  // both become InternalServerError, and 418 falls back to APIStatusError. The last two rows
  // repeat a status with a byte-order mark before the body.
  const std::vector<Case> cases = {{400, "openai.BadRequestError"},        {401, "openai.AuthenticationError"},
                                   {403, "openai.PermissionDeniedError"},  {404, "openai.NotFoundError"},
                                   {409, "openai.ConflictError"},          {422, "openai.UnprocessableEntityError"},
                                   {429, "openai.RateLimitError"},         {500, "openai.InternalServerError"},
                                   {503, "openai.InternalServerError"},    {418, "openai.APIStatusError"},
                                   {503, "openai.InternalServerError", true}, {429, "openai.RateLimitError", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.bom ? " after a byte-order mark" : ""));
    FakeServer server;
    Json body = {{"error", {{"message", "Nope."}, {"type", "invalid_request_error"}, {"param", nullptr}, {"code", "bad"}}}};
    Reply reply = Reply::json(body, c.status).with_header("retry-after", "7").with_header("x-request-id", "req_1");
    if (c.bom) reply.after_byte_order_mark();
    server.on("POST", "/v1/responses", {reply});
    AsyncOpenAI client(loopback(server));
    // Opening the stream is enough to get the error, since the status is known before any event.
    // No event is read, and both ways must give the same class, text and attributes.
    for (bool stream : {false, true}) {
      auto e = client_layer::error_of([&] {
        if (stream) {
          syncify(client.responses().create_stream("m", "Hi"));
        } else {
          syncify(client.responses().create("m", "Hi"));
        }
      });
      EXPECT_EQ(e.qualified_name(), c.name);
      EXPECT_TRUE(e.is_instance("openai.APIStatusError"));
      EXPECT_TRUE(e.is_instance("openai.OpenAIError"));
      // The body is written as Python would print a dict, with single quotes and None for null.
      // The text holds the whole body, while the `body` attribute checked below holds only what is
      // inside its "error" member.
      EXPECT_EQ(std::string(e.what()), "Error code: " + std::to_string(c.status) +
                                           " - {'error': {'message': 'Nope.', 'type': 'invalid_request_error', "
                                           "'param': None, 'code': 'bad'}}");
      EXPECT_EQ(e.attribute("status_code"), c.status);
      EXPECT_EQ(e.attribute("code"), "bad");
      EXPECT_EQ(e.attribute("body"), body["error"]);
      EXPECT_EQ(e.attribute("request_id"), "req_1");
      // The response is reached by a dotted path. Header values stay text, so retry-after is the
      // string "7" and not a number, whereas the status is a number.
      EXPECT_EQ(e.attribute_path("response.status_code"), Json(c.status));
      EXPECT_EQ(e.attribute_path("response.headers.retry-after"), Json("7"));
    }
  }
}

TEST(OpenAIErrors, BodiesThatAreNotAnErrorMapping) {
  struct Case {
    Reply reply;
    std::string message;
    Json body;
  };
  // Without an error mapping, text that is not JSON becomes the message itself, with the trailing
  // newline trimmed, and an empty body leaves only the status. A JSON body is shown after the
  // status and kept whole as `body`. With two byte-order marks the second one remains, so the JSON
  // behind it no longer parses and is treated as text.
  const std::vector<Case> cases = {
      {Reply::text("<html>Bad gateway</html>\n", 502, "text/html"), "<html>Bad gateway</html>", "<html>Bad gateway</html>"},
      {Reply::text("", 502), "Error code: 502", ""},
      {Reply::json({{"detail", "x"}}, 500), "Error code: 500 - {'detail': 'x'}", {{"detail", "x"}}},
      {Reply::json("just text", 400), "Error code: 400 - just text", "just text"},
      // A byte-order mark opening the bytes is no part of their text; a second one is.
      {Reply::text("\xEF\xBB\xBF<html>Bad gateway</html>\n", 502, "text/html"), "<html>Bad gateway</html>",
       "<html>Bad gateway</html>"},
      {Reply::text("\xEF\xBB\xBF\xEF\xBB\xBF{\"detail\": \"x\"}", 500, "application/json"),
       "\xEF\xBB\xBF{\"detail\": \"x\"}", "\xEF\xBB\xBF{\"detail\": \"x\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeServer server;
    server.on("POST", "/v1/responses", {c.reply});
    AsyncOpenAI client(loopback(server));
    auto e = client_layer::error_of([&] { syncify(client.responses().create("m", "Hi")); });
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_EQ(e.attribute("body"), c.body);
    // None of these bodies has an error object to take a code from, so the attribute reads as
    // null.
    EXPECT_EQ(e.attribute("code"), nullptr);
  }
}

TEST(OpenAIErrors, TransportFailuresWhileSendingAreWrapped) {
  FakeServer server;
  server.on("POST", "/v1/responses", {Reply::json({{"id", "late"}}).with_delay(2s)});
  // The reply is held back for 2 seconds against a timeout of 0.2, so the client gives up long
  // before it comes.
  AsyncOpenAI slow(loopback(server, {.timeout = 0.2}));
  for (bool stream : {false, true}) {
    auto e = client_layer::error_of([&] {
      if (stream) {
        syncify(slow.responses().create_stream("m", "Hi"));
      } else {
        syncify(slow.responses().create("m", "Hi"));
      }
    });
    EXPECT_EQ(e.qualified_name(), "openai.APITimeoutError");
    EXPECT_TRUE(e.is_instance("openai.APIConnectionError"));
    // The SDK's sentence, then the request it stopped (redacted), so the host shows.
    EXPECT_EQ(std::string(e.what()), "Request timed out. (POST " + server.url("/v1/responses") + ")");
    // The wrapped error keeps the transport error as its cause, so a caller can still tell a read
    // timeout from other kinds.
    EXPECT_EQ(client_layer::cause_name(e), "httpx.ReadTimeout");
  }
  // A per-call timeout replaces the client's.
  AsyncOpenAI patient(loopback(server, {.timeout = 0.2}));
  // The same client setting of 0.2 seconds would fail here. The 5 seconds given with the call
  // outlast the 2-second delay, so the late reply arrives.
  EXPECT_EQ(syncify(patient.responses().create("m", "Hi", {{"timeout", 5}}))["id"], "late");

  std::string refused_url;
  {
    // The server lives only for this block. Its URL is taken while it runs, and once it is gone
    // nothing listens on that port, so connecting is refused at once instead of timing out.
    FakeServer gone;
    refused_url = gone.url("/v1");
  }
  // The options are written out because loopback() would replace the base URL with that of a
  // running server. The proxy therefore has to be turned off by hand.
  AsyncOpenAI nowhere({.api_key = SecretStr(kKey), .base_url = refused_url, .transport = {.proxy = {.from_environment = false}}});
  // The expected text contains error number 111, which is how Linux numbers a refused connection,
  // so this check is tied to that platform.
  auto e = client_layer::error_of([&] { syncify(nowhere.files().retrieve("file-1")); });
  EXPECT_EQ(e.qualified_name(), "openai.APIConnectionError");
  // The SDK's sentence, then the request (redacted) and why: the transport error's name and reason.
  EXPECT_EQ(std::string(e.what()),
            "Connection error. (GET " + refused_url + "/files/file-1: httpx.ConnectError: [Errno 111] Connection refused)");
  EXPECT_EQ(client_layer::cause_name(e), "httpx.ConnectError");
}

TEST(OpenAIErrors, TheKeyNeverReachesAnErrorText) {
  // A server that echoes what it was sent, key included.
  FakeServer server;
  // The key is sent back in two places, the message and a response header, because both end up in
  // the error: the first in its text and body, the second among the response headers in its
  // attributes.
  server.on("POST", "/v1/responses", [](const RecordedRequest& r) {
    return Reply::json({{"error", {{"message", "Incorrect API key provided: " + r.header("authorization").value_or("")},
                                   {"code", "invalid_api_key"}}}},
                       401)
        .with_header("x-echo", r.header("authorization").value_or(""));
  });
  server.on("POST", "/v1/files", [](const RecordedRequest& r) {
    return Reply::sse({{.data = Json{{"error", {{"message", "key " + r.header("authorization").value_or("")}}}}.dump()}});
  });
  AsyncOpenAI client(loopback(server));
  auto status = client_layer::error_of([&] { syncify(client.responses().create("m", "Hi")); });
  for (const std::string& text : {std::string(status.what()), status.attributes().dump()})
    EXPECT_EQ(text.find("CANARY"), std::string::npos) << text;
  // This shows that the echo did happen and that only the key was masked. Without it, a reply that
  // never contained the header would also pass the search above.
  EXPECT_NE(std::string(status.what()).find("Bearer **********"), std::string::npos);

  // An error inside an open stream takes another path than a status reply, so it is checked on its
  // own. The call goes through send_stream() with a bare request, to a route whose event carries
  // an "error" member.
  auto in_stream = client_layer::error_of([&] {
    read_stream([&] { return client.send_stream(ApiRequest{.method = "POST", .path = "files", .body = Json::object()}); });
  });
  for (const std::string& text : {std::string(in_stream.what()), in_stream.attributes().dump()})
    EXPECT_EQ(text.find("CANARY"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(OpenAIClientOptions, KeyOrganisationProjectAndBaseUrlComeFromTheEnvironment) {
  {
    // The variable is unset only within this block. It ends before the same variable is set again
    // below, so the two settings do not overlap.
    ScopedEnv key("OPENAI_API_KEY", nullptr);
    auto e = client_layer::error_of([] { AsyncOpenAI client; });
    EXPECT_EQ(e.qualified_name(), "openai.OpenAIError");
    EXPECT_EQ(std::string(e.what()),
              "The api_key client option must be set either by passing api_key to the client or by setting the "
              "OPENAI_API_KEY environment variable");
  }
  FakeServer server;
  fake::add_routes(server);
  ScopedEnv key("OPENAI_API_KEY", "sk-from-env");
  ScopedEnv org("OPENAI_ORG_ID", "org-env");
  ScopedEnv project("OPENAI_PROJECT_ID", "proj-env");
  ScopedEnv base("OPENAI_BASE_URL", server.url("/v1").c_str());
  // loopback() is not used here, since it would supply a key and a base URL and hide what the
  // environment gives. Only the proxy setting is passed.
  AsyncOpenAI client({.transport = {.proxy = {.from_environment = false}}});
  EXPECT_EQ(client.base_url(), server.url("/v1"));
  syncify(client.files().retrieve(fake::kFileId));
  auto r = server.requests().back();
  EXPECT_EQ(r.header("authorization"), "Bearer sk-from-env");
  EXPECT_EQ(r.header("openai-organization"), "org-env");
  EXPECT_EQ(r.header("openai-project"), "proj-env");
  // This unsets the variable on top of `base`, which is still in scope. The objects are destroyed
  // in reverse order, so the outer value comes back first and then the one from before the test.
  ScopedEnv no_base("OPENAI_BASE_URL", nullptr);
  EXPECT_EQ(AsyncOpenAI({.api_key = SecretStr("k")}).base_url(), "https://api.openai.com/v1");
}

TEST(OpenAIClientOptions, KeywordConstruction) {
  FakeServer server;
  fake::add_routes(server);
  // The header and the query member are set for the client as a whole. The call below passes
  // neither, so finding them on its request shows that they are added to calls by default.
  Kwargs kwargs{{"api_key", kKey},
                {"base_url", server.url("/v1")},
                {"timeout", 5.0},
                {"max_retries", 0},
                {"default_headers", {{"X-App", "zintra"}}},
                {"default_query", {{"tenant", "t1"}}}};
  auto client = AsyncOpenAI::from_kwargs(kwargs);
  syncify(client->batches().retrieve(fake::kBatchId));
  auto r = server.requests().back();
  EXPECT_EQ(r.header("x-app"), "zintra");
  EXPECT_EQ(r.query, "tenant=t1");

  // `temperature` is a parameter of a request and not of the client. An unknown name is refused
  // instead of ignored, with the text Python gives for a wrong keyword.
  Kwargs unknown{{"api_key", kKey}, {"temperature", 0.1}};
  try {
    AsyncOpenAI::from_kwargs(unknown);
    ADD_FAILURE();
  } catch (const zintra_core::TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "AsyncOpenAI.__init__() got an unexpected keyword argument 'temperature'");
  }
}

// A retained client serves calls from different io_contexts (syncify runs each on its own), and
// a caller's HTTP client is used as given.
TEST(OpenAIClientOptions, CallsOnDifferentExecutorsAndACallersHttpClient) {
  FakeServer server;
  fake::add_routes(server);
  AsyncOpenAI client(loopback(server));
  // Each syncify() call brings its own io_context, so the second and third calls find a client
  // that was last used on another one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(syncify(client.batches().retrieve(fake::kBatchId))["id"], fake::kBatchId);
  // Closing is final: a later call raises before anything is sent, and no new connection is opened
  // in its place.
  syncify(client.close());
  try {
    syncify(client.batches().retrieve(fake::kBatchId));
    ADD_FAILURE() << "a closed client sent a request";
  } catch (const zintra_core::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot send a request, as the client has been closed.");
  }

  // The context is declared before the HTTP client and the API client that use its executor, so it
  // is destroyed after them.
  boost::asio::io_context io;
  auto http = std::make_shared<transport::HttpClient>(io.get_executor(), transport::ClientOptions{.proxy = {.from_environment = false}});
  AsyncOpenAI shared(loopback(server, {.http_client = http}));
  // The first client has already connected to this server, so only the difference from this count
  // says something about the shared one.
  auto before = server.connections_accepted();
  for (int i = 0; i < 2; ++i) {
    auto future = boost::asio::co_spawn(io, shared.batches().retrieve(fake::kBatchId), boost::asio::use_future);
    // run() returns once the work is done and leaves the context stopped, so it has to be
    // restarted before the second round. The future is read only after run(), because this same
    // thread does the work and waiting earlier would never end.
    io.restart();
    io.run();
    EXPECT_EQ(future.get()["id"], fake::kBatchId);
  }
  // One kept-alive connection for both calls: the caller's pool was used, and left open.
  EXPECT_EQ(server.connections_accepted(), before + 1);
}

// ---------------------------------------------------------------------------------------------
// Files, batches, vector stores

TEST_F(OpenAIClientTest, FilesUploadListRetrieveContentDelete) {
  Json uploaded = syncify(client.files().create({"notes.txt", "hello world", "text/plain"}, "user_data"));
  EXPECT_EQ(uploaded["id"], fake::kFileId);
  // The count is the length of the uploaded text: "hello world" is 11 bytes.
  EXPECT_EQ(uploaded["bytes"], 11);
  auto upload = server.requests().back();
  // The parts are read by index below, so the test stops here if there are not exactly two. The
  // file comes first and the purpose second.
  ASSERT_EQ(upload.parts.size(), 2u);
  EXPECT_EQ(upload.parts[0].filename, "notes.txt");
  EXPECT_EQ(upload.parts[0].content_type, "text/plain");
  EXPECT_EQ(upload.parts[0].data, "hello world");
  EXPECT_EQ(upload.parts[1].data, "user_data");
  try {
    // The refused keyword holds a nested object. It is rejected by name instead of being dropped,
    // so a caller learns that the expiry would not have been set.
    syncify(client.files().create({"a.txt", "x"}, "batch", {{"expires_after", {{"anchor", "created_at"}}}}));
    ADD_FAILURE() << "a keyword the form cannot carry was accepted";
  } catch (const zintra_core::TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "AsyncFiles.create() got an unexpected keyword argument 'expires_after'");
  }

  auto pager = client.files().list();
  std::vector<std::string> ids;
  // Draining follows the listing across its pages, so all the ids are collected without the test
  // handling a cursor. The page count is read afterwards, when it has reached its final value of
  // 3.
  for (const auto& f : drain(*pager)) ids.push_back(f["id"]);
  EXPECT_EQ(ids.size(), std::size_t(fake::kListedFiles));
  EXPECT_EQ(pager->pages_read(), 3u);

  EXPECT_EQ(syncify(client.files().content(fake::kBatchOutputFileId)), fake::batch_output_content());
  EXPECT_EQ(syncify(client.files().del(fake::kFileId))["deleted"], true);
}

TEST_F(OpenAIClientTest, IdsArePercentEncodedAndAnEmptyIdIsRefused) {
  // The route is registered under the encoded path: the slash becomes %2F, the space %20 and the
  // question mark %3F. Sent as it stands, the id would be split into two path segments and an
  // empty query, and would miss this route.
  server.on("GET", "/v1/files/a%2Fb%20c%3F", {Reply::json({{"id", "a/b c?"}})});
  EXPECT_EQ(syncify(client.files().retrieve("a/b c?"))["id"], "a/b c?");
  try {
    // An empty id would leave a path that ends at the collection, a different resource. The
    // message names the argument, `batch_id`, so the caller can see which one was empty.
    syncify(client.batches().retrieve(""));
    ADD_FAILURE();
  } catch (const zintra_core::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Expected a non-empty value for `batch_id` but received ''");
  }
}

TEST_F(OpenAIClientTest, BatchesAndVectorStores) {
  EXPECT_EQ(syncify(client.batches().create(fake::kFileId, "/v1/responses", "24h"))["status"], "validating");
  Json batch = syncify(client.batches().retrieve(fake::kBatchId));
  EXPECT_EQ(batch["output_file_id"], fake::kBatchOutputFileId);
  // Batches are listed as one page, with the items and the has_more flag at hand, unlike the file
  // listing, which is a stream that fetches its own pages.
  Page batches = syncify(client.batches().list());
  EXPECT_EQ(batches.data().size(), 1u);
  EXPECT_FALSE(batches.has_more());
  EXPECT_EQ(syncify(client.batches().cancel(fake::kBatchId))["status"], "cancelling");

  EXPECT_EQ(syncify(client.vector_stores().create({{"name", "docs"}}))["name"], "docs");
  EXPECT_EQ(syncify(client.vector_stores().list()).data().size(), 2u);
  EXPECT_EQ(syncify(client.vector_stores().files().create(fake::kVectorStoreId, fake::kFileId))["status"], "in_progress");
  Json attached = syncify(client.vector_stores().files().retrieve(fake::kVectorStoreId, fake::kFileId));
  EXPECT_EQ(attached["status"], "completed");
  EXPECT_EQ(attached["last_error"], nullptr);
  EXPECT_EQ(syncify(client.vector_stores().del(fake::kVectorStoreId))["deleted"], true);
}

TEST(OpenAIPaging, ListingsThatWouldNeverEnd) {
  auto file = [](const char* id) { return Json{{"id", id}, {"object", "file"}}; };
  struct Case {
    const char* name;
    std::vector<Reply> pages;  // the last repeats
    std::vector<std::string> ids;
  };
  // A page that repeats is not yielded again, which gives f1 and f2 once each. A missing has_more
  // does not end the listing: f2 is read from the second page. An empty page ends it even though
  // it claims more. Items without ids leave no cursor to go on from, so the listing stops after
  // them.
  const std::vector<Case> cases = {
      {"a server repeating its page", {Reply::json({{"data", {file("f1"), file("f2")}}, {"has_more", true}})}, {"f1", "f2"}},
      {"has_more without an end, then an empty page",
       {Reply::json({{"data", {file("f1")}}}), Reply::json({{"data", {file("f2")}}}), Reply::json({{"data", Json::array()}, {"has_more", true}})},
       {"f1", "f2"}},
      {"items without ids", {Reply::json({{"data", {Json{{"object", "file"}}}}, {"has_more", true}})}, {""}},
      {"no data at all", {Reply::json({{"object", "list"}})}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.on("GET", "/v1/files", c.pages);
    AsyncOpenAI client(loopback(server));
    auto pager = client.files().list({{"purpose", "batch"}});
    std::vector<std::string> ids;
    // An item without an id is recorded as an empty string, so it still counts as one entry in the
    // expected list.
    for (const auto& f : drain(*pager)) ids.push_back(f.value("id", ""));
    EXPECT_EQ(ids, c.ids);
    // The longest case needs 3 requests: one page with f1, one with f2 and the empty one. A
    // listing that went on asking would exceed this.
    EXPECT_LE(server.request_count(), 3u);
    // The first request carries only the caller's filter, as there is no earlier item to continue
    // after.
    EXPECT_EQ(server.requests().front().query, "purpose=batch");
  }
}

TEST(OpenAIDownloads, FileContentHasItsOwnCap) {
  FakeServer server;
  fake::add_routes(server);
  ClientOptions o = loopback(server);
  // The two limits are set far apart, 64 bytes for replies and 1 << 20, or 1048576, for downloads.
  // The content call succeeds only if it is measured against the second, and retrieve() fails only
  // if it is measured against the first.
  o.transport.max_response_bytes = 64;  // below every JSON reply here
  o.max_download_bytes = 1 << 20;
  AsyncOpenAI client(std::move(o));
  EXPECT_EQ(syncify(client.files().content(fake::kBatchOutputFileId)), fake::batch_output_content());
  auto e = client_layer::error_of([&] { syncify(client.files().retrieve(fake::kFileId)); });
  EXPECT_EQ(e.qualified_name(), transport::error_names::kResponseTooLarge);

  ClientOptions small = loopback(server);
  // The opposite arrangement: the general limit is left alone and only the download limit is
  // lowered, so the error here can come from that limit alone.
  small.max_download_bytes = 100;
  AsyncOpenAI capped(std::move(small));
  auto too_large = client_layer::error_of([&] { syncify(capped.files().content(fake::kBatchOutputFileId)); });
  EXPECT_EQ(too_large.qualified_name(), transport::error_names::kResponseTooLarge);
}


// Base64 embeddings are decoded as the reply is read; what cannot be decoded fails as when every
// item was decoded after reading: a malformed reply first, then the first item that does not
// decode, in list order. The plain call and the packed one fail alike, and agree where they do not.
TEST(OpenAIEmbeddings, Base64ItemsThatDoNotDecodeFailInListOrder) {
  struct Row {
    const char* name;
    std::string data;  // the reply's "data" list, as JSON text
    std::string error;  // "Class: text", empty when the reply reads
  };
  // "AAAAAAA=" decodes to 5 bytes and "AAAAAAAA" to 6, and neither divides into 4-byte values. In
  // the malformed row the list is never closed, so "model" is read as an item and the colon after
  // it, at offset 85, is where a comma was expected. That error wins although "@@@@" comes
  // earlier. In the last row "data" is an object, so nothing is decoded.
  const std::vector<Row> rows = {
      {"not base64 after an unusable item", R"([{"embedding": null}, {"embedding": "@@@@"}])",
       "ValueError: Invalid base64-encoded string"},
      {"not whole values", R"([{"embedding": "AAAAAAAA"}, {"embedding": "AAAAAAA="}])",
       "ValueError: buffer size must be a multiple of element size"},
      {"the first bad item wins", R"([{"embedding": "AAAAAAA="}, {"embedding": "@@@@"}])",
       "ValueError: buffer size must be a multiple of element size"},
      {"malformed after a bad item", R"([{"embedding": "@@@@"}, {"embedding": "AAAAAAAA"})",
       "JSONDecodeError: Expecting ',' delimiter: line 1 column 86 (char 85)"},
      {"padding", R"([{"embedding": "AACAPw=="}, {"embedding": "AACAPwAAAEA="}])", ""},
      {"no data list", R"({"embedding": "AACAPw=="})", ""},
  };
  FakeServer server;
  int route = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row has a path of its own, such as /e0 and /e1, so one server can hold the replies of
    // all rows without mixing them.
    const std::string path = "/e" + std::to_string(route++);
    const std::string reply = R"({"object": "list", "data": )" + row.data + R"(, "model": "m"})";
    // The reply is scripted twice, once for the plain call and once for the packed one.
    server.on("POST", path + "/embeddings",
              std::vector<Reply>{Reply::text(reply, 200, "application/json"), Reply::text(reply, 200, "application/json")});
    ClientOptions options = loopback(server);
    options.base_url = server.url(path);
    AsyncOpenAI client(options);
    // Turns a call into a pair of error text and result, so both calls can be compared with the
    // table in the same way. An empty text means success, and a failure leaves a null result.
    auto outcome = [](auto call) -> std::pair<std::string, Json> {
      try {
        return {"", syncify(call())};
      } catch (const zintra_core::exceptions::Exception& e) {
        return {std::string(e.class_name()) + ": " + e.what(), Json()};
      }
    };
    const auto plain = outcome([&] { return client.embeddings().create(Json::array({"a", "b"}), "m"); });
    const auto packed = outcome([&] { return client.embeddings().create_packed(Json::array({"a", "b"}), "m"); });
    EXPECT_EQ(plain.first, row.error);
    EXPECT_EQ(packed.first, row.error);
    // A failed row has no result to compare, so only its error text is checked.
    if (!row.error.empty()) continue;
    // Where both read, the plain call's numbers are the packed call's bytes widened.
    Json widened = packed.second;
    // The row without a list has an object here. It passes through both calls undecoded and is
    // compared as it is.
    if (widened["data"].is_array())
      for (Json& item : widened["data"]) {
        // The packed call leaves each embedding as raw bytes. Reading them as 32-bit floats and
        // putting the numbers back in their place gives the shape the plain call returns.
        const auto values = Embeddings::float32_values(item["embedding"].get_binary());
        item["embedding"] = Json(values);
      }
    EXPECT_EQ(plain.second, widened);
  }
}

// create_vectors reads a reply as its vectors only where that gives what create_widened gives,
// every check passed: any other reply comes as create_widened's answer, unchanged.
TEST(OpenAIEmbeddings, VectorsAloneOnlyForThePlainShape) {
  const std::string one = "AACAPw==";      // 1.0
  const std::string two = "AACAPwAAAEA=";  // 1.0, 2.0
  struct Row {
    const char* name;
    std::string reply;
    // Whether the reply is expected to come back as bare vectors. When false, the result must hold
    // create_widened's answer or fail with the same error.
    bool plain;
  };
  const auto item = [](const std::string& text, std::string_view rest = "") {
    return R"({"object": "embedding", "embedding": ")" + text + "\"" + std::string(rest) + "}";
  };
  // Plain needs indexes that are either absent or in list order on all items, and no repeated
  // member. "AACAPw\/\/AAA=" is 12 characters with one pad once its slashes are unescaped, so 8
  // bytes and two values. "AADAfw==" holds the bytes 00 00 C0 7F, a NaN, and "AAAA" gives 3 bytes,
  // fewer than one value. The lone surrogate counts although the model name is not used for the
  // vectors.
  const std::vector<Row> rows = {
      {"items in order", R"({"object": "list", "data": [)" + item(one, R"(, "index": 0)") + ", " +
                             item(two, R"(, "index": 1)") + R"(], "model": "m", "usage": {"total_tokens": 2}})", true},
      {"no indexes", R"({"data": [)" + item(one) + ", " + item(two) + "]}", true},
      {"an escaped slash in a text, resolved", R"({"data": [{"embedding": "AACAPw\/\/AAA="}]})", true},
      {"no list", R"({"object": "list"})", false},
      {"an empty list", R"({"data": []})", true},
      {"items out of order", R"({"data": [)" + item(one, R"(, "index": 1)") + ", " + item(two, R"(, "index": 0)") + "]}",
       false},
      {"an index on one item only", R"({"data": [)" + item(one, R"(, "index": 0)") + ", " + item(two) + "]}", false},
      {"a repeated list", R"({"data": [)" + item(one) + R"(], "data": [)" + item(two) + "]}", false},
      {"a repeated embedding", R"({"data": [{"embedding": ")" + one + R"(", "embedding": ")" + two + R"("}]})", false},
      {"a repeated index", R"({"data": [{"index": 1, "index": 0, "embedding": ")" + one + R"("}]})", false},
      {"an item without an embedding", R"({"data": [{"index": 0}]})", false},
      {"an embedding of numbers", R"({"data": [{"embedding": [1.0]}]})", false},
      {"an empty text", R"({"data": [{"embedding": ""}]})", false},
      {"a NaN", R"({"data": [{"embedding": "AADAfw=="}]})", false},
      {"bytes that are no whole values", R"({"data": [{"embedding": "AAAA"}]})", false},
      {"a text that does not decode", R"({"data": [{"embedding": "@@@@"}]})", false},
      {"a lone surrogate in an unread member", R"({"model": "\ud800", "data": [)" + item(one) + "]}", false},
      {"malformed", R"({"data": [)" + item(one) + "]", false},
  };
  FakeServer server;
  int route = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = "/v" + std::to_string(route++);
    server.on("POST", path + "/embeddings",
              std::vector<Reply>{Reply::text(row.reply, 200, "application/json"),
                                 Reply::text(row.reply, 200, "application/json")});
    ClientOptions options = loopback(server);
    options.base_url = server.url(path);
    AsyncOpenAI client(options);
    // The result type is taken from the call itself, because the two calls return different types.
    // On failure the result is value-initialised, so a row that raises is expected to have `plain`
    // false.
    auto outcome = [](auto call) -> std::pair<std::string, decltype(syncify(call()))> {
      try {
        return {"", syncify(call())};
      } catch (const zintra_core::exceptions::Exception& e) {
        return {std::string(e.class_name()) + ": " + e.what(), {}};
      }
    };
    const auto vectors = outcome([&] { return client.embeddings().create_vectors(Json::array({"a", "b"}), "m"); });
    const auto widened = outcome([&] { return client.embeddings().create_widened(Json::array({"a", "b"}), "m"); });
    // The table holds no error texts here: whatever create_widened() raises is what
    // create_vectors() has to raise, and where one succeeds the other must too.
    EXPECT_EQ(vectors.first, widened.first);
    EXPECT_EQ(vectors.second.plain, row.plain);
    if (!row.plain) {
      // The two forms exclude each other: when the reply is not plain, `values` stays empty and
      // the answer is found in `widened` alone.
      EXPECT_TRUE(vectors.second.values.empty());
      EXPECT_EQ(vectors.second.widened.reply, widened.second.reply);
      // The sizes have to agree before the loop below indexes both lists by the same position.
      ASSERT_EQ(vectors.second.widened.vectors.size(), widened.second.vectors.size());
      for (std::size_t i = 0; i < widened.second.vectors.size(); ++i) {
        // Bit for bit: a NaN is no number equal to itself.
        const auto& got = vectors.second.widened.vectors[i].values;
        const auto& want = widened.second.vectors[i].values;
        ASSERT_EQ(got.size(), want.size());
        // An empty vector's data() may be null, which memcmp may not be given.
        if (!got.empty()) {
          EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
        }
      }
      continue;
    }
    // The plain reply's vectors are the widened reply's, in list order.
    std::vector<std::vector<double>> expected;
    // In the widened reply each embedding is a binary value whose subtype is used as a position in
    // `vectors`. Following it from each item gives the vectors in list order, and at() raises if a
    // position lies outside the list.
    for (const Json& entry : widened.second.reply["data"])
      expected.push_back(widened.second.vectors.at(entry["embedding"].get_binary().subtype()).values);
    EXPECT_EQ(vectors.second.values, expected);
  }
}

}  // namespace
}  // namespace zintra_clients::openai
