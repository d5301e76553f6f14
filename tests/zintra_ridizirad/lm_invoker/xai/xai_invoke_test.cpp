// XAILMInvoker's calls against the in-process gRPC fake (support/xai_fake.hpp): the provider
// contract on both roads, the reply shapes as one table read standard and streamed with the same
// output, stream cases as chunk sequences read from memory with their events, image generation,
// a tool round end to end and refused usage.
#include <gtest/gtest.h>

#include "zintra_core/build_config.hpp"

#if ZINTRA_HAVE_XAI

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../lm_invoker_test_kit.hpp"
#include "support/test_data.hpp"
#include "support/xai_client_calls.hpp"
#include "support/xai_fake.hpp"
#include "xai_lm_requests.hpp"
#include "zintra_clients/xai/client.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/xai_lm_invoker.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"
#include "zintra_ridizirad/schema/message.hpp"
#include "zintra_ridizirad/schema/native_tool.hpp"
#include "zintra_ridizirad/schema/uploaded_attachment.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using schema::Message;
using schema::NativeTool;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::concurrency::syncify;
using zintra_test_support::XaiCall;
using zintra_test_support::XaiFake;
using zintra_test_support::XaiReply;
namespace xc = zintra_clients::xai;

constexpr const char* kCompletion = "/xai_api.Chat/GetCompletion";
constexpr const char* kChunks = "/xai_api.Chat/GetCompletionChunk";
constexpr const char* kImage = "/xai_api.Image/GenerateImage";
// gRPC's status code UNAVAILABLE.
constexpr int kUnavailable = 14;

// The tests rely on both its name and its answer: "get_weather" decides which of the model's calls
// count as the caller's own, and a call with city "Paris" returns "sunny in Paris", which the tool
// round looks for in the second request.
zintra_core::Tool weather_tool() {
  return zintra_core::Tool("get_weather", "The weather of a city.",
                           Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}},
                           [](Json args) -> zintra_core::Task<Json> {
                             co_return Json("sunny in " + args.value("city", std::string("?")));
                           });
}

// ---- Replies, as the API sends them -------------------------------------------------------------

// An assistant output's delta; a "finish_reason" among the fields goes to the output.
Json delta(Json fields, int index = 0) {
  // A finish reason belongs beside the delta, not inside it. delta({{"content", "Hi."},
  // {"finish_reason", "REASON_STOP"}}) gives index 0, the finish_reason, and a delta with the role
  // and the content. The entry is erased after copying so that it does not also end up in the
  // delta.
  Json out = {{"index", index}};
  if (auto reason = fields.find("finish_reason"); reason != fields.end()) {
    out["finish_reason"] = *reason;
    fields.erase("finish_reason");
  }
  Json d = {{"role", "ROLE_ASSISTANT"}};
  // Merged over the default role, so a role among the fields would replace ROLE_ASSISTANT.
  d.update(fields);
  out["delta"] = std::move(d);
  return out;
}
Json chunk(std::vector<Json> outputs, Json extra = Json::object()) {
  Json c = {{"outputs", std::move(outputs)}};
  // The extra fields land beside "outputs": usage and citations belong to the whole chunk, not to
  // one output.
  c.update(extra);
  return c;
}
// The arguments are JSON written as text, as a model produces them, so a test can also pass an
// empty or broken text.
Json call_json(const std::string& id, const std::string& name, const std::string& arguments,
               const std::string& type = "TOOL_CALL_TYPE_CLIENT_SIDE_TOOL") {
  return {{"id", id}, {"type", type}, {"function", {{"name", name}, {"arguments", arguments}}}};
}
Json usage_json(int prompt, int completion, Json extra = Json::object()) {
  Json u = {{"prompt_tokens", prompt}, {"completion_tokens", completion}};
  u.update(extra);
  return u;
}
// A server-side code execution's output, as the API reports it among the outputs.
Json code_output(int index, const std::string& id, const std::string& arguments, const std::string& result,
                 const std::string& type = "TOOL_CALL_TYPE_CODE_EXECUTION_TOOL") {
  // The code comes in the tool call's arguments and its result in the content of the same delta.
  // The output has the tool role and an index of its own, apart from the assistant's text at index
  // 0.
  return {{"index", index},
          {"delta", {{"role", "ROLE_TOOL"}, {"content", result}, {"tool_calls", {call_json(id, "code_execution", arguments, type)}}}}};
}

// The complete reply the chunks add up to, as GetCompletion answers the same content: per output
// index the role and finish reason of the last chunk, texts joined, tool calls extended; the last
// chunk's usage; citations extended.
Json completion_of(const std::vector<Json>& chunks) {
  // Ordered by index, so the reply lists its outputs by index even when the chunks bring them in
  // another order.
  std::map<int, Json> outputs;
  Json reply = Json::object();
  Json citations = Json::array();
  for (const Json& c : chunks) {
    if (c.contains("usage")) {
      reply["usage"] = c["usage"];
    } else {
      // A chunk without usage takes away what an earlier one brought. Adding usage up or keeping
      // the earlier one would make the standard reply differ from the streamed one.
      reply.erase("usage");
    }
    for (const Json& url : c.value("citations", Json::array())) citations.push_back(url);
    for (const Json& o : c["outputs"]) {
      const int index = o.value("index", 0);
      Json& out = outputs[index];
      // The first delta of an index finds a null entry and sets up the output; later deltas of
      // that index extend it.
      if (out.is_null()) out = {{"index", index}, {"message", Json::object()}};
      const Json& d = o["delta"];
      Json& m = out["message"];
      // Overwritten by each delta, so the last one decides. A delta without a role leaves
      // "INVALID_ROLE", not the role of an earlier delta.
      m["role"] = d.value("role", "INVALID_ROLE");
      for (const char* text : {"content", "reasoning_content"})
        if (d.contains(text)) m[text] = m.value(text, "") + d[text].get<std::string>();
      // Calls are appended as they come and fragments with the same id are not joined, so a chunk
      // sequence used on both roads has to carry whole calls.
      for (const Json& call : d.value("tool_calls", Json::array())) m["tool_calls"].push_back(call);
      if (o.contains("finish_reason")) {
        out["finish_reason"] = o["finish_reason"];
      } else {
        // As with usage, the last delta of an index decides, and one without a finish reason
        // clears an earlier one.
        out.erase("finish_reason");
      }
    }
  }
  reply["outputs"] = Json::array();
  for (auto& [index, out] : outputs) reply["outputs"].push_back(out);
  // Left out when no chunk had a citation, so the reply has no empty list.
  if (!citations.empty()) reply["citations"] = citations;
  return reply;
}

// The output without what differs between two calls of one content (the duration, citation ids).
Json comparable(const schema::LMOutput& output) {
  Json json = output.to_json();
  json.erase("duration");
  for (auto& item : json["outputs"])
    if (item.value("type", "") == "citation") item["output"].erase("id");
  return json;
}

// ---- The fake ------------------------------------------------------------------------------------

// Each model of the fake answers its chunk sequence on GetCompletionChunk and the reply they add
// up to on GetCompletion.
class XaiInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handlers hold the shared map itself and look the model up at call time, so a test can
    // call script() after SetUp and still be answered. A model without a script makes at() throw.
    auto shapes = shapes_;
    fake_.handle(kCompletion, [shapes](const XaiCall& call) {
      return XaiReply::message(completion_of(shapes->at(call.request().value("model", ""))).dump());
    });
    fake_.handle(kChunks, [shapes](const XaiCall& call) {
      std::vector<std::string> messages;
      for (const Json& c : shapes->at(call.request().value("model", ""))) messages.push_back(c.dump());
      return XaiReply::stream(std::move(messages));
    });
  }

  // Has to run before the invoke that uses the model. Scripting the same model again replaces its
  // chunks.
  void script(const std::string& model, std::vector<Json> chunks) { (*shapes_)[model] = std::move(chunks); }

  // The model name is also the key of the scripted chunks, so it chooses the reply. Passing a fake
  // points the options at that one instead of the fixture's, for tests that need replies or call
  // counts of their own.
  XAILMInvoker::Options options_for(const std::string& model, const XaiFake* on = nullptr) const {
    XAILMInvoker::Options o;
    o.model_name = model;
    o.api_key = zintra_core::SecretStr("xai-test-key");
    o.model_kwargs = Kwargs::from_json(Json{{"api_host", (on ? on : &fake_)->target()}, {"use_insecure_channel", true}});
    return o;
  }

  std::vector<XaiCall> calls_to(const std::string& method) const {
    std::vector<XaiCall> out;
    for (auto& call : fake_.calls())
      if (call.method == method) out.push_back(call);
    return out;
  }

  // Shared with the handlers in fake_, which keep the map alive for as long as they exist.
  std::shared_ptr<std::map<std::string, std::vector<Json>>> shapes_ = std::make_shared<std::map<std::string, std::vector<Json>>>();
  XaiFake fake_;
};

// ---- The provider contract -----------------------------------------------------------------------

TEST_F(XaiInvokeTest, KeepsTheProviderContract) {
  XaiFake contract;
  // The JSON text is cut between key and value, so neither piece parses alone. A structured output
  // of {"city": "Paris"} shows that the pieces were joined before parsing.
  const std::vector<Json> chunks = {chunk({delta({{"content", "{\"city\": "}})}),
                                    chunk({delta({{"content", "\"Paris\"}"}}, 0)}, {{"usage", usage_json(9, 4)}})};
  const XaiReply unavailable = XaiReply::status(kUnavailable, "Connection reset by peer");
  contract.fail_every_other(kCompletion, unavailable,
                            [&](const XaiCall&) { return XaiReply::message(completion_of(chunks).dump()); });
  contract.fail_every_other(kChunks, unavailable, [&](const XaiCall&) {
    std::vector<std::string> messages;
    for (const Json& c : chunks) messages.push_back(c.dump());
    return XaiReply::stream(std::move(messages));
  });
  for (const bool stream : {false, true}) {
    // gRPC's own retry of UNAVAILABLE is off: each attempt is one call on the fake.
    const auto out = check_provider_contract<XAILMInvoker>(options_for("grok-4", &contract), "grpc.aio._call.AioRpcError",
                                                           stream, [&] { return contract.calls().size(); });
    // Checked for both roads after the contract run: one object, not one for each chunk.
    ASSERT_EQ(out.structured_outputs().size(), 1u);
    EXPECT_EQ(std::get<Json>(out.structured_outputs()[0]), Json({{"city", "Paris"}}));
  }
}

// Replies gRPC cannot decode are the provider's failure on every road, never an empty or partial
// answer; a stream fails at the message, not when the server (stalled here) would end it.
TEST_F(XaiInvokeTest, UndecodableRepliesAreProviderErrors) {
  XaiFake broken;
  const std::vector<std::string> chunks = {chunk({delta({{"content", "Hel"}})}).dump(),
                                           chunk({delta({{"content", "lo"}})}).dump(),
                                           chunk({delta({{"content", " world"}})}).dump()};
  broken.script(kCompletion, {XaiReply{}.bytes_at(0, "\xff\xfe\xfd\xfc")});
  // Two good chunks come first, so the bad third message tests that text already received is not
  // returned as a partial answer. The literal is split because "c" is a hex digit and would
  // otherwise be read as part of the escape before it.
  broken.script(kChunks, {XaiReply::stream(chunks).bytes_at(2, "\x0a\x7f" "cut").stalled()});
  broken.script("/xai_api.Models/GetLanguageModel", {XaiReply{}.bytes_at(0, "\x38\xff\xff")});
  auto options = options_for("grok-4", &broken);
  zintra_core::RetryConfig retry;
  // Bounds the stalled stream. If the invoker waited for the stream's end instead of failing at
  // the bad message, the call would run into this timeout and not give ProviderInternalError.
  retry.timeout = 5.0;
  options.common.retry_config = retry;
  auto invoker = XAILMInvoker::create(options);
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "standard");
    EventCollector events;
    InvokeOptions invoke_options;
    // The emitter is what makes a call stream; without one the invoker uses GetCompletion.
    if (stream) invoke_options.event_emitter = events.emitter();
    try {
      (void)syncify(invoker->invoke(std::string("Hi"), std::move(invoke_options)));
      ADD_FAILURE() << "an undecodable reply was taken as an answer";
    } catch (const exceptions::ProviderInternalError& e) {
      EXPECT_NE(std::string(e.what()).find("Internal server error"), std::string::npos) << e.what();
    }
  }
  // Reads the third broken reply, the one of GetLanguageModel, so the rule holds outside chat
  // calls too.
  EXPECT_THROW(syncify(invoker->get_context_window()), exceptions::ProviderInternalError);
}

// gRPC's own size limits are no quota: a reply over the channel's 20 MiB is an overflow, never
// retried; a status whose detail is a megabyte (over gRPC's metadata limit) is the provider's
// failure; only the provider's own RESOURCE_EXHAUSTED is the rate limit, retried.
TEST_F(XaiInvokeTest, GrpcSizeLimitsAreNotRateLimits) {
  struct Row {
    const char* label;
    XaiReply reply;
    const char* error;
    std::size_t calls;
  };
  // With two retries an error that is retried makes 1 + 2 = 3 calls, and one that is not makes 1.
  // The first reply is 20 MiB plus 1024 bytes, just over the limit. The other two rows send the
  // same status code 8, and the size of the detail alone turns the second into a provider failure.
  const Row rows[] = {
      {"reply over 20 MiB", XaiReply{}.bytes_at(0, std::string((20u << 20) + 1024, 'x')), "ContextOverflowError", 1},
      {"status detail of a megabyte", XaiReply::status(8, std::string(1u << 20, 'd')), "ProviderInternalError", 3},
      {"the provider's quota", XaiReply::status(8, "Quota exceeded: 60 requests per minute"), "ProviderRateLimitError", 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    XaiFake fake;  // a connection of its own: an oversized status is not left on a shared one
    fake.script(kCompletion, {row.reply});
    auto options = options_for("grok-4", &fake);
    zintra_core::RetryConfig retry;
    retry.max_retries = 2;
    // No delay between attempts, so the retries do not slow the test.
    retry.base_delay = 0.0;
    retry.max_delay = 0.0;
    options.common.retry_config = retry;
    auto invoker = XAILMInvoker::create(options);
    try {
      (void)syncify(invoker->invoke(std::string("Hi")));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::BaseInvokerError& e) {
      // The rows expect three different classes, so the common base is caught and the class
      // compared by name.
      EXPECT_EQ(e.class_name(), row.error) << e.what();
    }
    EXPECT_EQ(fake.calls().size(), row.calls);
  }
}

// A call the server cancels, or a stream reset midway (gRPC's CANCELLED: this side's own
// cancellation is CancelledError, never a status), is a connection failure: retried (unless a
// streamed event already reached the caller), and raised as APIConnectionError once the retries
// are spent.
TEST_F(XaiInvokeTest, ServerCancellationsAreConnectionErrors) {
  // Together the chunks read "Hello", so an answer taken from the second, good reply can be told
  // from the "Hel" of a stream that was cut off.
  const std::vector<Json> chunks = {chunk({delta({{"content", "Hel"}})}),
                                    chunk({delta({{"content", "lo"}, {"finish_reason", "REASON_STOP"}})})};
  std::vector<std::string> messages;
  for (const Json& c : chunks) messages.push_back(c.dump());
  struct Row {
    const char* label;
    bool stream;
    XaiReply failure;
    bool delivered;  // an event reached the caller before the failure: no retry
  };
  // The last two rows differ by one delivered chunk. Once "Hel" has reached the caller, a retry
  // would send the beginning a second time, so that row expects no further call even when a retry
  // is allowed.
  const Row rows[] = {
      {"standard, cancelled by the server", false, XaiReply::status(1, "Cancelled on the server"), false},
      {"streamed, cancelled by the server", true, XaiReply::status(1, "Cancelled on the server"), false},
      {"streamed, reset before any chunk", true, XaiReply::stream({}).cut_off(), false},
      {"streamed, reset after a chunk", true, XaiReply::stream({messages[0]}).cut_off(), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    for (const int retries : {0, 1}) {
      SCOPED_TRACE(retries);
      XaiFake fake;
      // The failure comes first and a complete answer second, so a retry succeeds and a missing
      // retry shows as the error.
      fake.script(row.stream ? kChunks : kCompletion,
                  {row.failure, row.stream ? XaiReply::stream(messages) : XaiReply::message(completion_of(chunks).dump())});
      auto options = options_for("grok-4", &fake);
      zintra_core::RetryConfig retry;
      retry.max_retries = retries;
      retry.base_delay = 0.0;
      retry.max_delay = 0.0;
      options.common.retry_config = retry;
      auto invoker = XAILMInvoker::create(options);
      EventCollector events;
      InvokeOptions invoke_options;
      if (row.stream) invoke_options.event_emitter = events.emitter();
      // With 0 retries no row is retried. With 1 the first three rows are, and make two calls; the
      // last makes one and raises the error.
      const bool retried = retries == 1 && !row.delivered;
      try {
        const auto output = syncify(invoker->invoke(std::string("Hi"), std::move(invoke_options)));
        EXPECT_TRUE(retried) << "answered without a retry";
        EXPECT_EQ(output.text(), "Hello");
      } catch (const exceptions::APIConnectionError& e) {
        EXPECT_FALSE(retried) << e.what();
        // The error still calls itself retryable after the invoker has given up, so the caller can
        // decide to try again.
        EXPECT_TRUE(e.recovery().value("retryable", false)) << e.what();
      }
      EXPECT_EQ(fake.calls().size(), retried ? 2u : 1u);
    }
  }
}

// The caller's channel options reach the channel (a user agent of its own, here), while gRPC's
// own retries stay off whatever the caller says: one UNAVAILABLE is one call on the fake.
TEST_F(XaiInvokeTest, CallerChannelOptionsReachTheChannelWithGrpcRetriesOff) {
  XaiFake fake;
  fake.script(kCompletion, {XaiReply::status(kUnavailable, "Connection reset by peer"),
                            XaiReply::message(completion_of({chunk({delta({{"content", "Hi"}})})}).dump())});
  auto options = options_for("grok-4", &fake);
  // Channel options are pairs of name and value. The second pair asks for gRPC's own retries,
  // which the invoker has to override while it passes the first pair on.
  options.model_kwargs.set("channel_options", Json::array({Json::array({"grpc.primary_user_agent", "caller-app/2.1"}),
                                                           Json::array({"grpc.enable_retries", 1})}));
  zintra_core::RetryConfig retry;
  // The invoker's own retries are off too, so a second call on the fake could come from gRPC
  // alone.
  retry.max_retries = 0;
  options.common.retry_config = retry;
  auto invoker = XAILMInvoker::create(options);
  // Had gRPC retried, it would have taken the good second reply and this call would have answered.
  // That reply is left for the next invoke, which returns "Hi".
  EXPECT_THROW(syncify(invoker->invoke(std::string("Hi"))), exceptions::APIConnectionError);
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(syncify(invoker->invoke(std::string("Hi"))).text(), "Hi");
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    const auto agent = call.metadata.find("user-agent");
    ASSERT_NE(agent, call.metadata.end());
    // The caller's agent has to be present and the library's name absent: the option replaces the
    // default agent and is not added to it.
    EXPECT_NE(agent->second.find("caller-app/2.1"), std::string::npos) << agent->second;
    EXPECT_EQ(agent->second.find("zintra-ridizirad"), std::string::npos) << agent->second;
  }
}

// ---- Reply shapes: one table, both roads ---------------------------------------------------------

TEST_F(XaiInvokeTest, ReplyShapesStandardAndStreamedGiveTheSameOutput) {
  const Json answer_schema = {{"title", "Answer"}, {"type", "object"}};
  // The name serves as the trace label and as the model name that selects the chunks on the fake.
  // An empty configure leaves the options as options_for made them.
  struct Case {
    std::string name;
    std::vector<Json> chunks;
    std::function<void(XAILMInvoker::Options&)> configure;
    std::function<void(const schema::LMOutput&)> check;
  };
  const auto with_tools = [](XAILMInvoker::Options& o) { o.common.tools = {weather_tool()}; };
  const auto with_code = [](XAILMInvoker::Options& o) { o.common.tools = {NativeTool::code_interpreter()}; };
  // Three calls, in spite of the name: one to the weather tool, one to a tool the invoker does not
  // have, and one to the weather tool with empty arguments.
  const Json two_calls = {call_json("c1", "get_weather", "{\"city\": \"Paris\"}"), call_json("c2", "get_time", "{}"),
                          call_json("c3", "get_weather", "")};
  const std::vector<Case> cases = {
      {"empty-content",
       {chunk({delta({{"content", ""}})}, {{"usage", usage_json(3, 0)}})},
       nullptr,
       [](const schema::LMOutput& out) {
         // Empty text gives no output at all, but the call's usage is still reported. Without a
         // finish reason the finish details are an empty object.
         EXPECT_TRUE(out.outputs.empty());
         ASSERT_TRUE(out.token_usage);
         EXPECT_EQ(out.token_usage->to_json(), schema::TokenUsage::from_token_details(3, 0, 0, std::nullopt, 0).to_json());
         EXPECT_EQ(out.finish_details, Json::object());
       }},
      {"schema-near-json",
       {chunk({delta({{"content", "{'city': 'Paris',"}})}), chunk({delta({{"content", "}"}})})},
       [&](XAILMInvoker::Options& o) { o.common.response_schema = answer_schema; },
       [](const schema::LMOutput& out) {
         // The joined text {'city': 'Paris',} has single quotes and a trailing comma. With a
         // response schema it is repaired into an object and does not come back as text.
         EXPECT_TRUE(out.texts().empty());
         ASSERT_EQ(out.structured_outputs().size(), 1u);
         EXPECT_EQ(std::get<Json>(out.structured_outputs()[0]), Json({{"city", "Paris"}}));
       }},
      {"tool-calls-without-tools",
       {chunk({delta({{"tool_calls", two_calls}, {"finish_reason", "REASON_TOOL_CALLS"}})})},
       nullptr,
       [](const schema::LMOutput& out) { EXPECT_TRUE(out.tool_calls().empty()); }},
      {"tool-calls-own-names-only",
       {chunk({delta({{"content", "Checking."}})}), chunk({delta({{"tool_calls", two_calls}})})},
       with_tools,
       [](const schema::LMOutput& out) {
         // c2 is dropped because no tool is called get_time. c3 stays, and its empty arguments
         // become an empty object instead of a parse error.
         EXPECT_EQ(out.text(), "Checking.");
         EXPECT_EQ(out.tool_calls(),
                   (std::vector<schema::ToolCall>{{.id = "c1", .name = "get_weather", .args = {{"city", "Paris"}}},
                                                  {.id = "c3", .name = "get_weather", .args = Json::object()}}));
       }},
      {"server-side-call-named-like-an-own-tool",
       {chunk({delta({{"tool_calls", {call_json("ws1", "get_weather", "{}", "TOOL_CALL_TYPE_WEB_SEARCH_TOOL")}}})}),
        chunk({delta({{"content", "Sunny."}})})},
       with_tools,
       [](const schema::LMOutput& out) {
         // The call has the name of an own tool, but its type says that the server ran it. The
         // type has to win, or the invoker would run the caller's tool for a search that is
         // already done.
         EXPECT_TRUE(out.tool_calls().empty());
         EXPECT_EQ(out.text(), "Sunny.");
       }},
      {"thinking-off",
       {chunk({delta({{"reasoning_content", "Hm."}})}), chunk({delta({{"content", "Hi."}})})},
       nullptr,
       [](const schema::LMOutput& out) {
         // Reasoning that arrives although thinking was not asked for is dropped and does not leak
         // into the text.
         EXPECT_TRUE(out.thinkings().empty());
         EXPECT_EQ(out.text(), "Hi.");
       }},
      {"thinking-on",
       {chunk({delta({{"reasoning_content", "Let me "}})}), chunk({delta({{"reasoning_content", "see."}})}),
        chunk({delta({{"content", "Hi."}, {"finish_reason", "REASON_STOP"}})},
              {{"usage", usage_json(10, 4, {{"reasoning_tokens", 6}, {"cached_prompt_text_tokens", 2}})}})},
       [](XAILMInvoker::Options& o) { o.common.thinking = true; },
       [](const schema::LMOutput& out) {
         // Two reasoning chunks and one text chunk give two outputs: the reasoning pieces are
         // joined into one thinking, placed before the text.
         ASSERT_EQ(out.outputs.size(), 2u);
         EXPECT_EQ(out.thinkings().at(0).thinking, "Let me see.");
         EXPECT_EQ(out.outputs[1].type, "text");
         ASSERT_TRUE(out.token_usage);
         // The API counts reasoning apart from the completion, so the output tokens are 4 + 6 =
         // 10, with the 6 also given as reasoning tokens. The 2 cached tokens are part of the 10
         // prompt tokens and are not added to them.
         EXPECT_EQ(out.token_usage->to_json(), schema::TokenUsage::from_token_details(10, 10, 2, std::nullopt, 6).to_json());
         EXPECT_EQ(out.token_usage->output_tokens, 10);
         EXPECT_EQ(out.finish_details, Json({{"finish_reason", xc::kFinishReasonStop}}));
       }},
      {"code-execution",
       {chunk({delta({{"content", "Ran it."}}),
               code_output(1, "x1", R"j({"code": "print(2)"})j", R"({"stdout": "2\n", "stderr": "warn"})")}),
        chunk({code_output(2, "x2", "{}", R"({"stdout": "", "stderr": ""})"),
               code_output(3, "w1", "{}", "not json", "TOOL_CALL_TYPE_WEB_SEARCH_TOOL")})},
       with_code,
       [](const schema::LMOutput& out) {
         // Index 0 gives the text and indexes 1 and 2 the two results. Index 3 has the type of a
         // web search, so it gives no result, and its "not json" content does no harm. The output
         // lists stdout, then stderr, and leaves out empty ones, so x2 has an empty list; its
         // arguments have no code, which gives "".
         EXPECT_EQ(out.text(), "Ran it.");
         EXPECT_EQ(out.code_exec_results(),
                   (std::vector<schema::CodeExecResult>{{.id = "x1", .code = "print(2)", .output = {"2\n", "warn"}},
                                                        {.id = "x2", .code = "", .output = {}}}));
         // Code results come after the text, whichever order the chunks had.
         EXPECT_EQ(out.outputs.back().type, "code_exec_result");
       }},
      {"code-execution-without-the-tool",
       {chunk({delta({{"content", "Ran it."}}), code_output(1, "x1", R"({"code": "1"})", R"({"stdout": "1"})")})},
       nullptr,
       [](const schema::LMOutput& out) { EXPECT_TRUE(out.code_exec_results().empty()); }},
      {"usage-plain-and-finish-zero",
       {chunk({delta({{"content", "Hi."}})}, {{"usage", usage_json(5, 2)}})},
       nullptr,
       [](const schema::LMOutput& out) {
         // No finish reason was sent, which reads as zero and is left out of the details.
         EXPECT_EQ(out.finish_details, Json::object());
         ASSERT_TRUE(out.token_usage);
         EXPECT_EQ(out.token_usage->to_json(), schema::TokenUsage::from_token_details(5, 2, 0, std::nullopt, 0).to_json());
       }},
      {"three-citations",
       {chunk({delta({{"content", "Sources."}})}, {{"citations", {"https://a.example", "https://b.example"}}}),
        chunk({delta({{"finish_reason", "REASON_STOP"}})}, {{"citations", {"https://c.example"}}})},
       nullptr,
       [](const schema::LMOutput& out) {
         // The first chunk brings two URLs and the second brings one. The lists are extended in
         // order of arrival, and each URL becomes a citation of its own.
         const auto citations = out.citations();
         ASSERT_EQ(citations.size(), 3u);
         std::vector<std::string> urls;
         for (const auto& c : citations) {
           EXPECT_EQ(c.content, "url_citation");
           EXPECT_EQ(c.metadata["type"], "url_citation");
           urls.push_back(c.metadata["url"]);
         }
         EXPECT_EQ(urls, (std::vector<std::string>{"https://a.example", "https://b.example", "https://c.example"}));
         // Citations are added after the text they belong to.
         EXPECT_EQ(out.outputs.back().type, "citation");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.name, c.chunks);
    auto options = options_for(c.name);
    if (c.configure) c.configure(options);
    auto invoker = XAILMInvoker::create(std::move(options));
    // The standard output is checked against the case first and then serves as the reference for
    // the streamed one, so each expectation is written once.
    const auto standard = syncify(invoker->invoke(std::string("Hi")));
    c.check(standard);
    RecordingTracer tracer;
    EventCollector events;
    const auto streamed = syncify(invoker->invoke(std::string("Hi"), {.event_emitter = events.emitter()}));
    EXPECT_EQ(comparable(streamed), comparable(standard));
    // A call with a schema goes to GetCompletion even with an emitter, so it emits no text and the
    // event text to expect is empty.
    const bool schema = c.name == "schema-near-json";
    EXPECT_EQ(fake_.calls().back().method, schema ? kCompletion : kChunks) << "a call with a schema never streams";
    // Some cases emit nothing, such as calls without tools, and leave no event sequence to check.
    if (!events.events().empty()) check_stream_contract(events.events());
    EXPECT_EQ(events.text(), schema ? "" : standard.text());
  }
  // The configuration reaches the request as it is, on both roads.
  auto invoker = XAILMInvoker::create(options_for("three-citations"));
  // 0.25 has an exact binary form, so the comparison below holds whatever width of float carried
  // it through the request.
  const Kwargs hyperparameters{{"temperature", 0.25}, {"max_tokens", 32}, {"seed", 7}};
  syncify(invoker->invoke(std::string("Hi"), {.hyperparameters = hyperparameters}));
  EventCollector events;
  syncify(invoker->invoke(std::string("Hi"), {.hyperparameters = hyperparameters, .event_emitter = events.emitter()}));
  const auto calls = fake_.calls();
  // The last two calls on the fake are the standard and the streamed one made just above; the
  // earlier ones belong to the table.
  for (std::size_t i = calls.size() - 2; i < calls.size(); ++i) {
    const Json request = calls[i].request();
    EXPECT_EQ(request["temperature"], 0.25);
    EXPECT_EQ(request["max_tokens"], 32);
    EXPECT_EQ(request["seed"], 7);
    EXPECT_EQ(request["model"], "three-citations");
  }
}

// The server-side tool stream the SDK check has grpc-js decode, read by the invoker.
TEST(XaiSdkShapes, ServerSideToolStream) {
  XaiFake fake;
  zintra_test_support::xai_client_calls::script_sdk_routes(fake);
  XAILMInvoker::Options o;
  o.model_name = "server-side-tools";
  o.api_key = zintra_core::SecretStr("xai-test-key");
  o.model_kwargs = Kwargs::from_json(Json{{"api_host", fake.target()}, {"use_insecure_channel", true}});
  // Both an own tool and the code interpreter are set, so the empty list of tool calls below shows
  // that the server's search was told apart, not that the invoker had no tools to match.
  o.common.tools = {weather_tool(), NativeTool::code_interpreter()};
  o.common.thinking = true;
  auto invoker = XAILMInvoker::create(o);
  EventCollector events;
  const auto out = syncify(invoker->invoke(std::string("2+2?"), {.event_emitter = events.emitter()}));
  EXPECT_EQ(out.text(), "4");
  EXPECT_TRUE(out.tool_calls().empty()) << "the search is the server's";
  EXPECT_EQ(out.code_exec_results(),
            (std::vector<schema::CodeExecResult>{{.id = "x-1", .code = "2+2", .output = {"4"}}}));
  ASSERT_TRUE(out.token_usage);
  // Counted as in the thinking case of the table: the 6 output tokens include the 5 of reasoning.
  EXPECT_EQ(out.token_usage->to_json(), schema::TokenUsage::from_token_details(9, 6, 4, std::nullopt, 5).to_json());
  EXPECT_EQ(out.finish_details, Json({{"finish_reason", xc::kFinishReasonStop}}));
}

// ---- Stream cases, chunk by chunk from memory ----------------------------------------------------

// Hands out chunks from memory, folded into one reply as the client layer's stream does.
class ListedChunks : public zintra_clients::transport::AsyncStream<xc::ChatStreamItem> {
 public:
  explicit ListedChunks(std::vector<xc::ChatChunk> chunks) : chunks_(chunks.begin(), chunks.end()) {}
  zintra_core::Task<std::optional<xc::ChatStreamItem>> next() override {
    // An empty result ends the stream, and asking again after the end gives the same answer.
    if (chunks_.empty()) co_return std::nullopt;
    xc::ChatChunk c = std::move(chunks_.front());
    chunks_.pop_front();
    // The test's chunks are built without an index of their own, so each takes that of the
    // response it is folded into.
    c.index = response_.index;
    // Folding comes before the return, so an item carries the reply as it stands with its own
    // chunk included. It also has to come before the move below, which empties c.
    response_.process_chunk(c);
    co_return xc::ChatStreamItem{response_, std::move(c)};
  }

 private:
  std::deque<xc::ChatChunk> chunks_;
  xc::ChatResponse response_;
};

// Opens the invoker's stream reading to the tests: chunks can be fed in directly, with no channel
// or server, and the events and the final output inspected.
class XaiStreamReader : public XAILMInvoker {
 public:
  XaiStreamReader(Passkey key, Options options) : XAILMInvoker(key, std::move(options)) {}
  static std::shared_ptr<XaiStreamReader> create(Options options) {
    return BaseLMInvoker::make<XaiStreamReader>(std::move(options));
  }
  schema::LMOutput read(std::vector<xc::ChatChunk> chunks, const std::shared_ptr<zintra_core::EventEmitter>& emitter,
                        int* first_chunks = nullptr) {
    // No transformers, so the events show what the stream reading itself emits. The callback
    // counts how often the chain reports a first chunk.
    output_transformer::OutputTransformerChain chain({}, emitter, [first_chunks] {
      if (first_chunks) ++*first_chunks;
    });
    ListedChunks stream(std::move(chunks));
    // The stream and the chain are locals passed to the coroutine, which is fine because syncify
    // runs it to its end before they go out of scope.
    return syncify(process_streaming_output(stream, chain));
  }
};

// The type can be set to zero for a later fragment of a call, or to a server-side type.
xc::ToolCall tool_call(std::string id, std::string name, std::string arguments, int type = xc::kToolCallTypeClientSide) {
  return xc::ToolCall{.id = std::move(id), .type = type, .function = {.name = std::move(name), .arguments = std::move(arguments)}};
}
// One chunk with a single assistant output. Reasoning, text and calls share its delta, so a test
// can have several of them arrive at once; an empty string stands for a part that is absent.
xc::ChatChunk text_chunk(std::string reasoning, std::string text, std::vector<xc::ToolCall> calls = {}) {
  xc::ChatChunk c;
  c.outputs.push_back(xc::ChoiceChunk{
      .delta = {.content = std::move(text), .reasoning_content = std::move(reasoning), .role = xc::kRoleAssistant,
                .tool_calls = std::move(calls)}});
  return c;
}
xc::ChatChunk calls_chunk(std::vector<xc::ToolCall> calls) { return text_chunk("", "", std::move(calls)); }

TEST(XaiStream, ChunkSequencesGiveTheirEventsAndOutputs) {
  struct Case {
    std::string name;
    bool thinking;
    std::vector<xc::ChatChunk> chunks;
    std::vector<std::string> events;  // "type" or "type:value"
    std::function<void(const schema::LMOutput&, const std::vector<CollectedEvent>&)> check;
  };
  // Carries all that belongs to a reply's end: finish reason, usage and a citation. The case below
  // puts it before other chunks, to see which of these survive when it is not the last.
  xc::ChatChunk finishing = text_chunk("", "");
  finishing.outputs[0].finish_reason = xc::kFinishReasonToolCalls;
  finishing.usage = xc::Usage{.completion_tokens = 3, .prompt_tokens = 8};
  finishing.citations = {"https://a.example"};
  // Has neither text nor usage nor a finish reason set, in spite of its name. It comes last to
  // show what an empty final chunk does to the analytics.
  xc::ChatChunk usage_only = text_chunk("", "");
  // The assistant's output at index 0 is empty and the code execution sits at index 1, as in a
  // reply where the server ran a tool beside the text.
  xc::ChatChunk code = text_chunk("", "");
  code.outputs.push_back(xc::ChoiceChunk{
      .delta = {.content = R"({"stdout": "4"})", .role = xc::kRoleTool,
                .tool_calls = {tool_call("x1", "code_execution", R"({"code": "2+2"})", xc::kToolCallTypeCodeExecution)}},
      .index = 1});
  const std::vector<Case> cases = {
      {"reasoning then text", true,
       {text_chunk("a", ""), text_chunk("b", ""), text_chunk("", "c"), text_chunk("", "d")},
       {"thinking_start", "thinking:a", "thinking:b", "thinking_end", "response_start", "response:c", "response:d",
        "response_end"},
       [](const schema::LMOutput& out, const std::vector<CollectedEvent>& events) {
         ASSERT_EQ(out.outputs.size(), 2u);
         EXPECT_EQ(out.thinkings().at(0).thinking, "ab");
         EXPECT_EQ(out.text(), "cd");
         // Events 0 to 3 are the thinking block and 4 to 7 the response block. Start and end of a
         // block share an id and the two blocks have different ones, so a reader can match them
         // up.
         EXPECT_EQ(events[0].id, events[3].id);
         EXPECT_EQ(events[4].id, events[7].id);
         EXPECT_NE(events[0].id, events[4].id);
       }},
      {"reasoning and text in one chunk", true,
       {text_chunk("a", "b")},
       {"thinking_start", "thinking:a", "thinking_end", "response_start", "response:b", "response_end"},
       nullptr},
      {"thinking off: reasoning leaves the text block open", false,
       {text_chunk("", "a"), text_chunk("x", ""), text_chunk("", "b")},
       {"response_start", "response:a", "response:b", "response_end"},
       [](const schema::LMOutput& out, const std::vector<CollectedEvent>&) {
         // The dropped reasoning between "a" and "b" gives no event and does not close the open
         // block, so the text stays one output.
         ASSERT_EQ(out.outputs.size(), 1u);
         EXPECT_EQ(out.text(), "ab");
       }},
      {"another's tool call splits the text", false,
       {text_chunk("", "a"), calls_chunk({tool_call("t1", "search", "{}")}), text_chunk("", "b")},
       {"response_start", "response:a", "response_end", "response_start", "response:b", "response_end"},
       [](const schema::LMOutput& out, const std::vector<CollectedEvent>& events) {
         // The call is not to an own tool and gives no output, yet it still ends the open text
         // block. "a" and "b" become two outputs, and events 0 and 3, the two response starts,
         // have different ids.
         ASSERT_EQ(out.outputs.size(), 2u);
         EXPECT_TRUE(out.tool_calls().empty());
         EXPECT_NE(events[0].id, events[3].id);
       }},
      {"fragments of one call", false,
       {calls_chunk({tool_call("c1", "get_weather", "{\"city\"")}),
        calls_chunk({tool_call("c1", "get_weather", ": \"Paris\"}", 0)})},
       {},
       [](const schema::LMOutput& out, const std::vector<CollectedEvent>&) {
         // Both chunks have the id c1, so their arguments are joined into {"city": "Paris"} before
         // parsing. The second has type 0 and is still taken as part of the call. Tool calls emit
         // no events here.
         EXPECT_EQ(out.tool_calls(),
                   (std::vector<schema::ToolCall>{{.id = "c1", .name = "get_weather", .args = {{"city", "Paris"}}}}));
       }},
      {"two calls in one choice, the last one flushed at the end", false,
       {text_chunk("", "Checking."), calls_chunk({tool_call("c1", "get_weather", "{}"), tool_call("c2", "get_weather", "")})},
       {"response_start", "response:Checking.", "response_end"},
       [](const schema::LMOutput& out, const std::vector<CollectedEvent>&) {
         // The start of c2 shows that c1 is complete. Nothing follows c2, so it has to be flushed
         // when the stream ends or it would be lost.
         ASSERT_EQ(out.outputs.size(), 3u);
         EXPECT_EQ(out.outputs[0].type, "text");
         EXPECT_EQ(out.tool_calls().at(0).id, "c1");
         EXPECT_EQ(out.tool_calls().at(1).id, "c2");
       }},
      {"analytics of the last response, citations and code execution last", false,
       {text_chunk("", "a"), finishing, code, usage_only},
       {"response_start", "response:a", "response_end"},
       [](const schema::LMOutput& out, const std::vector<CollectedEvent>&) {
         // The citation arrives before the code execution, but neither is placed by arrival: both
         // wait until the stream has ended, citations first.
         ASSERT_EQ(out.outputs.size(), 3u);
         EXPECT_EQ(out.outputs[1].type, "citation");
         EXPECT_EQ(out.outputs[2].type, "code_exec_result");
         EXPECT_EQ(out.finish_details, Json({{"finish_reason", xc::kFinishReasonToolCalls}}))
             << "a later finish reason of zero leaves it";
         ASSERT_TRUE(out.token_usage);
         // The 8 prompt tokens came with an earlier chunk, and the later ones, which carry no
         // counts, replaced them.
         EXPECT_EQ(out.token_usage->input_tokens, 0) << "the last response's usage stands";
       }},
      {"no chunk at all", true, {}, {},
       [](const schema::LMOutput& out, const std::vector<CollectedEvent>&) {
         EXPECT_TRUE(out.outputs.empty());
         // Without any chunk there is no response to read usage from, so it is absent; compare the
         // case above, where it is present with a count of 0.
         EXPECT_FALSE(out.token_usage);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No host or key is set: the chunks come from memory and no call is made.
    XAILMInvoker::Options options;
    options.model_name = "grok-4";
    options.common.tools = {weather_tool(), NativeTool::code_interpreter()};
    options.common.thinking = c.thinking;
    auto reader = XaiStreamReader::create(options);
    EventCollector events;
    int first_chunks = 0;
    const auto out = reader->read(c.chunks, events.emitter(), &first_chunks);
    // Writes each event as its type, with ":" and the value when that is a text that is not empty.
    // Start and end events therefore appear as bare types.
    std::vector<std::string> seen;
    for (const auto& e : events.events())
      seen.push_back(e.value.is_string() && !e.value.get<std::string>().empty() ? e.type + ":" + e.value.get<std::string>()
                                                                                 : e.type);
    EXPECT_EQ(seen, c.events);
    // Reported once for a stream however many chunks it has, and not at all for one without
    // chunks.
    EXPECT_EQ(first_chunks, c.chunks.empty() ? 0 : 1);
    if (c.check) c.check(out, events.events());
  }

  // A stream that ends inside a call's arguments has to fail, not pass on a call with missing
  // arguments.
  XAILMInvoker::Options options;
  options.model_name = "grok-4";
  options.common.tools = {weather_tool()};
  auto reader = XaiStreamReader::create(options);
  EventCollector events;
  try {
    reader->read({calls_chunk({tool_call("c1", "get_weather", "{\"city\": ")})}, events.emitter());
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Expecting value: line 1 column 10 (char 9)");
  }
}

// ---- Image generation ----------------------------------------------------------------------------

TEST_F(XaiInvokeTest, ImageGenerationTakesOneTextAndGivesOneAttachment) {
  fake_.script(kImage, {XaiReply::message(R"({"images": [{"base64": "data:image/jpeg;base64,/9j/AA==",
      "respect_moderation": true}], "model": "grok-2-image", "usage": {"prompt_tokens": 7}})")});
  auto options = options_for("grok-2-image");
  // This tool turns the invoke into a call of GenerateImage instead of a chat completion.
  options.common.tools = {NativeTool::image_generation()};
  auto invoker = XAILMInvoker::create(options);
  auto image = std::make_shared<schema::Attachment>(schema::Attachment::from_data_url("data:image/png;base64,iVBORw0KGgo="));
  using Contents = std::vector<schema::MessageContent>;
  // A system message counts as a message, so the first entry fails although it has just one user
  // text. The second fails for the image beside the text, and the third because an empty text is
  // no prompt.
  const std::vector<std::pair<std::string, std::vector<Message>>> refused = {
      {"two messages", {Message::system("Be an artist."), Message::user("A cat.")}},
      {"a text and an image", {Message::user(Contents{std::string("Like this:"), image})}},
      {"an empty text", {Message::user("")}},
  };
  for (const auto& [name, messages] : refused) {
    SCOPED_TRACE(name);
    try {
      syncify(invoker->invoke(messages));
      ADD_FAILURE() << "no error";
    } catch (const exceptions::RidiziradValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Image generation requires exactly one text message. Provide exactly one text message and retry.");
    }
  }
  // The messages are checked before any request goes out, so the refused ones cost no call.
  EXPECT_TRUE(fake_.calls().empty()) << "nothing is sent";

  EventCollector events;  // an emitter changes nothing: image generation never streams
  const auto out = syncify(invoker->invoke(std::string("A cat."), {.hyperparameters = Kwargs{{"aspect_ratio", "16:9"}},
                                                                   .event_emitter = events.emitter()}));
  ASSERT_EQ(out.outputs.size(), 1u);
  ASSERT_EQ(out.attachments().size(), 1u);
  EXPECT_EQ(out.attachments()[0]->mime_type, "image/jpeg");
  // The image arrives as a data URL, from which both the type and the bytes are taken. The length
  // is given because the last byte is a null, which a plain literal would cut off.
  EXPECT_EQ(out.attachments()[0]->data, std::string("\xff\xd8\xff\x00", 4));
  ASSERT_TRUE(out.token_usage);
  EXPECT_EQ(out.token_usage->input_tokens, 7);
  EXPECT_TRUE(events.events().empty());
  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, kImage);
  // The built-in "image_format" and the caller's keyword, as the layer sends them.
  const Json request = calls[0].request();
  // The single text becomes the prompt. The caller's "16:9" is turned into the name of the API's
  // enum value.
  EXPECT_EQ(request["prompt"], "A cat.");
  EXPECT_EQ(request["model"], "grok-2-image");
  EXPECT_EQ(request["format"], "IMG_FORMAT_BASE64");
  EXPECT_EQ(request["aspect_ratio"], "IMG_ASPECT_RATIO_16_9") << request.dump();
}

// ---- A tool round end to end ---------------------------------------------------------------------

TEST_F(XaiInvokeTest, ToolRoundSendsTheCallsAndTheirResultsBack) {
  script("tool-round", {chunk({delta({{"tool_calls", {call_json("c1", "get_weather", "{\"city\": \"Paris\"}"),
                                                      call_json("c2", "get_weather", "{\"city\": \"Rome\"}")}},
                                      {"finish_reason", "REASON_TOOL_CALLS"}})})});
  script("tool-round-answer", {chunk({delta({{"content", "Both sunny."}})})});
  auto options = options_for("tool-round");
  options.common.tools = {weather_tool()};
  auto invoker = XAILMInvoker::create(options);
  // The second call must answer differently: the handler keys on the model, so switch it per call.
  fake_.handle(kCompletion, [shapes = shapes_, count = std::make_shared<int>(0)](const XaiCall&) {
    return XaiReply::message(completion_of(shapes->at((*count)++ == 0 ? "tool-round" : "tool-round-answer")).dump());
  });
  // A file known by its id alone. Its type is set locally but does not appear in the request,
  // which holds just the file_id.
  auto uploaded = std::make_shared<schema::UploadedAttachment>("file-7", "xai");
  uploaded->mime_type = "application/pdf";
  // Two calls are what this round needs: one that returns the tool calls and one that answers from
  // their results.
  const auto out = syncify(invoker->invoke(
      std::vector<Message>{Message::user(std::vector<schema::MessageContent>{std::string("Weather in both?"), uploaded})},
      {.max_calls = 2}));
  EXPECT_EQ(out.text(), "Both sunny.");
  const auto calls = calls_to(kCompletion);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request()["messages"][0]["content"][1], Json({{"file", {{"file_id", "file-7"}}}}));
  const Json messages = calls[1].request()["messages"];
  // The user message, the assistant's turn repeated with both calls, and one message for each
  // result.
  ASSERT_EQ(messages.size(), 4u) << messages.dump(1);
  EXPECT_EQ(messages[1]["role"], "ROLE_ASSISTANT");
  EXPECT_EQ(messages[1]["tool_calls"], Json::parse(R"([
    {"id": "c1", "type": "TOOL_CALL_TYPE_CLIENT_SIDE_TOOL", "function": {"name": "get_weather", "arguments": "{\"city\": \"Paris\"}"}},
    {"id": "c2", "type": "TOOL_CALL_TYPE_CLIENT_SIDE_TOOL", "function": {"name": "get_weather", "arguments": "{\"city\": \"Rome\"}"}}])"));
  // Each result is a message of its own, tied to its call by tool_call_id, and the results keep
  // the order of the calls.
  EXPECT_EQ(messages[2], Json({{"content", {{{"text", "sunny in Paris"}}}}, {"role", "ROLE_TOOL"}, {"tool_call_id", "c1"}}));
  EXPECT_EQ(messages[3], Json({{"content", {{{"text", "sunny in Rome"}}}}, {"role", "ROLE_TOOL"}, {"tool_call_id", "c2"}}));
}

// ---- Faults mended -------------------------------------------------------------------------------

// Cached tokens above the prompt tokens keep the answer on both roads: no usage, status "invalid",
// one warning naming the model.
TEST_F(XaiInvokeTest, RefusedUsageKeepsTheAnswer) {
  // 10 cached tokens out of 5 prompt tokens cannot be right, since cached tokens are part of the
  // prompt. The usage comes with the last chunk, so it also stands in the complete reply that the
  // standard road reads.
  script("bad-usage", {chunk({delta({{"content", "Kept."}})}),
                       chunk({delta({{"finish_reason", "REASON_STOP"}})},
                             {{"usage", usage_json(5, 1, {{"cached_prompt_text_tokens", 10}})}})});
  auto invoker = XAILMInvoker::create(options_for("bad-usage"));
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "standard");
    // A new capture for each road, so that one warning is counted per call and not two over the
    // loop.
    zintra_core::logging::LogCapture logs;
    EventCollector events;
    InvokeOptions options;
    if (streamed) options.event_emitter = events.emitter();
    const auto out = syncify(invoker->invoke(std::string("Hi"), std::move(options)));
    EXPECT_EQ(out.text(), "Kept.");
    // The usage is left out altogether instead of being corrected. The metadata below says why,
    // and the finish details are kept.
    EXPECT_FALSE(out.token_usage);
    EXPECT_EQ(out.metadata["zintra.usage.status"], "invalid");
    EXPECT_TRUE(out.metadata["zintra.usage.invalid_reason"].get<std::string>().starts_with("Cached tokens (10)"))
        << out.metadata.dump();
    EXPECT_EQ(out.finish_details, Json({{"finish_reason", xc::kFinishReasonStop}}));
    const auto warnings = logs.texts(zintra_core::logging::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Invalid token usage from 'xai/bad-usage'")) << warnings[0];
  }
}

// ---- Requests, as the SDK check's gRPC peer decodes them -----------------------------------------

// What the invoker sends for each call of tests/data/xai_lm/request_bodies.json, as the fake
// decodes it; scripts/sdk-check.sh has grpc-js decode the same calls against the same fixture.
// ZINTRA_UPDATE_FIXTURES=1 writes it afresh.
TEST(XaiRequests, RequestsMatchTheFixture) {
  XaiFake fake;
  // A JSON object, which a call with a response schema reads too (the SDK check's peer answers so).
  fake.script(kCompletion, {XaiReply::message(R"({"outputs": [{"message": {"role": "ROLE_ASSISTANT", "content": "{}"}}]})")});
  fake.script(kChunks, {XaiReply::stream({R"({"outputs": [{"delta": {"role": "ROLE_ASSISTANT", "content": "{}"}}]})"})});
  Json recorded = Json::object();
  for (const auto& [label, call] : xai_lm_requests::calls()) {
    // Each entry has to send exactly one request. Counting before and after shows this, and makes
    // calls.back() the request of that entry.
    const auto before = fake.calls().size();
    syncify(call(fake.target()));
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), before + 1) << label;
    const auto& seen = calls.back();
    // The method and authorization are recorded with the body, so a call that went to another
    // method or lost its key would differ from the fixture as well.
    recorded[label] = {{"method", seen.method},
                       {"authorization", seen.metadata.find("authorization")->second},
                       {"requests", Json::array({seen.request()})}};
  }
  // The parts each call is there for.
  const auto request = [&](const char* label) { return recorded[label]["requests"][0]; };
  const Json sampled = request("a function tool, thinking and sampling parameters");
  EXPECT_EQ(sampled["reasoning_effort"], "EFFORT_LOW");
  EXPECT_EQ(sampled["tools"][0]["function"]["name"], "get_weather");
  EXPECT_EQ(sampled["messages"][0]["role"], "ROLE_SYSTEM");
  EXPECT_EQ(recorded["the same, streamed"]["method"], kChunks);
  // Streaming changes the method and nothing in the body.
  EXPECT_EQ(request("the same, streamed"), sampled);
  EXPECT_EQ(request("native tools: web search, X search, code execution")["include"],
            Json::array({"INCLUDE_OPTION_CODE_EXECUTION_CALL_OUTPUT"}));
  EXPECT_EQ(request("a response schema")["response_format"]["format_type"], "FORMAT_TYPE_JSON_SCHEMA");
  EXPECT_EQ(request("image, PDF, URL and uploaded contents")["messages"][0]["content"][5],
            Json({{"file", {{"file_id", "file-7"}}}}));
  // The user's message, the assistant's turn with its reasoning, and two results that name their
  // calls in order.
  const Json round = request("a tool round with reasoning and two parallel calls")["messages"];
  ASSERT_EQ(round.size(), 4u);
  EXPECT_EQ(round[1]["reasoning_content"], "Two cities: two calls.");
  EXPECT_EQ(round[2]["tool_call_id"], "call-1");
  EXPECT_EQ(round[3]["tool_call_id"], "call-2");

  const auto path = zintra_test_support::test_data_path("xai_lm/request_bodies.json");
  // Only the exact value "1" writes the file. The stream is a temporary, closed at the end of the
  // statement, so the reading below finds the complete file.
  if (const char* update = std::getenv("ZINTRA_UPDATE_FIXTURES"); update && std::string(update) == "1")
    std::ofstream(path) << recorded.dump(2) << "\n";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  // Key order aside: the two decoders print fields in their own orders.
  EXPECT_EQ(nlohmann::json::parse(recorded.dump()), nlohmann::json::parse(in));
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing

#endif  // ZINTRA_HAVE_XAI
