// A standard completion of the common shape is read straight from its text, any other one as a
// tree of its members: on a table of reply texts, the plain reading (where it takes the reply), the
// invoke against the loopback fake and the whole tree through process_standard_output give the
// same output, or the same error, with and without a response schema.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../lm_invoker_test_kit.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

// Drives one table of reply bodies through two invokers, the first without a response schema and
// the second with one. For each body, the tree reading gives the reference outcome, and the plain
// reading and a full invoke are held against it. An outcome is a string that stands for either the
// output or the error, so failing bodies are compared in the same way as good ones. The server's
// single route answers with a shared variable, which has to hold the case's body before invoke
// runs.
std::string outcome(const std::function<schema::LMOutput()>& run) { return reply_outcome(run); }

TEST(ChatReplyFields, PlainReadingGivesWhatTheWholeTreeGives) {
  // Opens the object and ends in a comma, so a member has to follow; some rows append their own
  // "choices" text to it instead of going through the reply helper.
  const std::string head = R"({"id":"chatcmpl-1","object":"chat.completion","created":1741570283,"model":"gpt-4.1-mini",)";
  const std::string choice =
      R"({"index":0,"message":{"role":"assistant","content":"Paris.","refusal":null,"annotations":[]},"logprobs":null,"finish_reason":"stop"})";
  const std::string usage =
      R"({"prompt_tokens":12,"completion_tokens":7,"total_tokens":19,"prompt_tokens_details":{"cached_tokens":2,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":1,"audio_tokens":0}})";
  // The tail is spliced in right after the closing bracket of the choices, so it must bring its
  // own leading comma: a tail of ,"x":1 ends the body with ],"x":1}.
  auto reply = [&](const std::string& choices, const std::string& tail = "") {
    return head + R"("choices":[)" + choices + "]" + tail + "}";
  };
  // The message is inserted as raw text, not as a JSON value, which lets a row pass a bare string
  // or broken JSON. The choice it makes has no finish reason.
  auto with_message = [](const std::string& message) { return R"({"index":0,"message":)" + message + "}"; };
  // Each pass of the loop wraps the text once more, giving [1], then [[1]], up to 80 levels. The
  // table also has a row with far shallower nesting in a dropped member that the plain reading
  // takes, so the two rows pin its depth limit from both sides.
  std::string deep = "1";
  for (int i = 0; i < 80; ++i) deep = "[" + deep + "]";
  struct Case {
    const char* name;
    std::string body;
    bool plain;  // whether the plain reading takes it (without a response schema)
  };
  // The flag tells only which reading takes the body, not whether the body is good. Two completion
  // tokens with four reasoning tokens are taken and the usage is then found invalid, while a
  // repeated "choices" is readable but left to the tree. The count 1234567890123456789 would fit a
  // signed 64-bit integer and is still left to the tree, as is 12.0. A new row needs the flag for
  // an invoker without a schema.
  const std::vector<Case> cases = {
      {"as the API sends it", reply(choice, R"(,"usage":)" + usage + R"(,"service_tier":"default","system_fingerprint":"fp_1")"), true},
      {"several choices: the first one's finish reason",
       reply(choice + R"(,{"index":1,"finish_reason":"length","message":{"content":"Lyon.","role":"assistant"}})"), true},
      {"spaced and reordered", "{ \"usage\" : " + usage + " ,\n \"choices\" :\t[ " + choice + " ] , \"error\" : null }\r\n", true},
      {"a provider, empty and null texts, empty tool calls and reasoning",
       reply(with_message(R"({"content":"","tool_calls":[],"reasoning":null,"reasoning_content":"","refusal":""})") + "," +
                 with_message(R"({"content":null})") + R"(,{"index":2,"message":null,"finish_reason":null})",
             R"(,"provider":"OpenAI")"),
       true},
      {"no finish reason in the first choice", reply(with_message(R"({"content":"a"})") + R"(,{"finish_reason":"stop"})"), true},
      {"an empty finish reason and provider", reply(R"({"finish_reason":"","message":{"content":"a"}})", R"(,"provider":"")"),
       true},
      {"non-ASCII and escapes in the text", reply(with_message(R"({"content":"Caf\u00e9 \ud83d\ude00 \"q\" 東京\n"})")), true},
      {"an escaped member name", head + R"("ch\u006fices":[)" + choice + "]}", true},
      {"null counts and details", reply(choice, R"(,"usage":{"prompt_tokens":null,"completion_tokens":3,"prompt_tokens_details":null,"completion_tokens_details":null})"),
       true},
      {"cache writes and unknown counts",
       reply(choice, R"(,"usage":{"prompt_tokens":9,"prompt_tokens_details":{"cache_write_tokens":4,"cached_tokens":1},"cost":0.1})"), true},
      {"reasoning above the output: usage invalid",
       reply(choice, R"(,"usage":{"prompt_tokens":5,"completion_tokens":2,"completion_tokens_details":{"reasoning_tokens":4}})"), true},
      {"a negative count: usage invalid", reply(choice, R"(,"usage":{"prompt_tokens":-5,"completion_tokens":2})"), true},
      {"usage with only unknown members", reply(choice, R"(,"usage":{"cost":1})"), true},
      {"usage empty or null", reply(choice, R"(,"usage":{})"), true},
      {"usage null", reply(choice, R"(,"usage":null)"), true},
      {"choices null", head + R"("choices":null})", true},
      {"no choices", R"({"id":"x"})", true},
      {"NaN and nesting in dropped members", reply(choice, R"(,"x":NaN,"y":[[[[[[[[{"a":[1]}]]]]]]]])"), true},
      // Left to the tree.
      {"repeated choices: the last counts", head + R"("choices":[{"message":{"content":"first"}}],"choices":[)" + choice + "]}", false},
      {"repeated usage: the last counts", reply(choice, R"(,"usage":{"prompt_tokens":1},"usage":)" + usage), false},
      {"repeated count", reply(choice, R"(,"usage":{"completion_tokens":1,"completion_tokens":7})"), false},
      {"repeated content", reply(with_message(R"({"content":"a","content":"b"})")), false},
      {"an error", R"({"error":{"message":"The model failed.","code":"server_error"}})", false},
      {"an empty error", reply(choice, R"(,"error":{})"), false},
      {"a refusal", reply(with_message(R"({"content":null,"refusal":"I cannot."})")), false},
      {"reasoning", reply(with_message(R"({"content":"a","reasoning_content":"Hmm."})")), false},
      {"a tool call",
       reply(with_message(R"({"content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}]})")),
       false},
      {"is_byok", reply(choice, R"(,"usage":{"prompt_tokens":1,"is_byok":true})"), false},
      {"a count written as a fraction", reply(choice, R"(,"usage":{"prompt_tokens":12.0})"), false},
      {"a count too long for the scan", reply(choice, R"(,"usage":{"prompt_tokens":1234567890123456789})"), false},
      {"a count as text", reply(choice, R"(,"usage":{"prompt_tokens":"12"})"), false},
      {"usage that is not an object", reply(choice, R"(,"usage":"none")"), false},
      {"details that are not an object", reply(choice, R"(,"usage":{"completion_tokens_details":3})"), false},
      {"a provider that is not text", reply(choice, R"(,"provider":{"name":"x"})"), false},
      {"a finish reason that is not text", reply(R"({"finish_reason":1,"message":{"content":"a"}})"), false},
      {"content that is not text", reply(with_message(R"({"content":[{"type":"text","text":"a"}]})")), false},
      {"a message that is not an object", reply(with_message(R"("Paris.")")), false},
      {"a choice that is not an object", reply("1," + choice), false},
      {"choices not a list", head + R"("choices":{"message":{}}})", false},
      {"a lone surrogate in the text", reply(with_message(R"({"content":"a\udc00b"})")), false},
      {"a byte that is not UTF-8 in the text", reply(with_message("{\"content\":\"a\xff\"}")), false},
      {"deep nesting in a dropped member", reply(choice, R"(,"x":)" + deep), false},
      {"deep nesting in a message", reply(with_message(R"({"content":"a","x":)" + deep + "}")), false},
      {"a huge integer in a dropped member", R"({"created":)" + std::string(5000, '7') + R"(,"choices":[]})", false},
      {"not an object", R"([{"choices":[]}])", false},
      {"malformed in a dropped member", R"({"id":"x,"choices":[]})", false},
      {"malformed in a choice", reply(R"({"message":{"content":"a",}})"), false},
      {"trailing text", R"({"choices":[]} x)", false},
      {"empty body", "", false},
  };
  FakeServer server;
  std::string current;
  // One route serves the whole table and reads the body by reference at request time, so moving to
  // the next case means changing the variable, not adding a route. It ignores the request and
  // answers with status 200 even for malformed text, so any error comes from reading the body.
  server.on("POST", "/v1/chat/completions",
            [&](const zintra_test_support::RecordedRequest&) { return Reply::text(current, 200, "application/json"); });
  // The same invoker reads every row of a pass, so something kept from one reply could show up as
  // a difference in a later row.
  for (const bool structured : {false, true}) {
    OpenAIChatCompletionsLMInvoker::Options o;
    o.model_name = "gpt-4.1-mini";
    o.api_key = zintra_core::SecretStr("sk-test-key");
    o.base_url = server.base_url() + "/v1";
    o.common.retry_config = three_quick_retries();
    if (structured)
      o.common.response_schema = schema::ResponseSchema(zintra_core::Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}});
    auto invoker = OpenAIChatCompletionsLMInvoker::create(std::move(o));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (structured ? " (structured)" : ""));
      current = c.body;
      // The parsing happens inside the callable, so text that json_loads rejects, such as the
      // empty body or the one with trailing text, becomes an outcome to compare instead of ending
      // the test.
      const std::string whole =
          outcome([&] { return invoker->process_standard_output(zintra_core::text::json_loads(c.body)); });
      // This call is not wrapped in outcome: on malformed text the plain reading has to return an
      // empty optional, since an exception here would end the test.
      const std::optional<schema::LMOutput> plain = invoker->read_plain_reply(c.body);
      // With a schema no row may be taken: "as the API sends it" is expected to be taken in the
      // first pass and left to the tree in the second.
      EXPECT_EQ(plain.has_value(), c.plain && !structured);
      if (plain) {
        EXPECT_EQ(outcome([&] { return *plain; }), whole);
      }
      // Runs for the rows the plain reading declined too, so it also checks that invoke then ends
      // where the tree reading does, errors included.
      EXPECT_EQ(outcome([&] { return syncify(invoker->invoke("What is the capital of France?")); }), whole);
    }
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
