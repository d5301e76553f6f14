// A standard reply is read for the members its output is built from, the rest only checked; one of
// the common shape is read straight from its text. On a table of reply texts from the loopback
// fake, the plain reading (where it takes the reply), the invoke and the whole tree give the same
// output, or the same error, whatever the members around the read ones hold, with and without a
// response schema.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "openai_test_support.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

// What an invoke ends in: the output as JSON (its duration and the citations' random ids left out),
// or the raw error's type and text (an invoker error's wrapped one).
std::string outcome(const std::function<schema::LMOutput()>& run) {
  // Success and failure both end as one line of text, so three readings of a reply compare by
  // plain string equality, errors included. The leading word, output or error, keeps a result from
  // matching a failure.
  try {
    schema::LMOutput output = run();
    // Two runs over the same body can differ in their duration and in the random citation ids;
    // left in, they would make equal readings compare unequal.
    output.duration.reset();
    Json json = output.to_json();
    for (auto& item : json["outputs"])
      if (item["type"] == "citation") item["output"].erase("id");
    return "output " + json.dump();
  } catch (const exceptions::BaseInvokerError& error) {
    // An invoke wraps the error it meets, while the direct calls in the test below can let it out
    // bare. Taking the wrapped type and text from the debug info gives the same form as the next
    // handler, "error Type: text", so both kinds compare equal. A missing member reads as an empty
    // string.
    const auto& info = error.debug_info();
    return "error " + info.value("error_type", std::string()) + ": " + info.value("original_message", std::string());
  } catch (const std::exception& error) {
    // The class name has to be taken inside the handler, since current_exception is null once the
    // handler has ended.
    return std::string("error ") + zintra_core::exceptions::class_name_of(std::current_exception()) + ": " + error.what();
  }
}

// For each body, the whole-tree reading (json_loads, then process_standard_output) is the
// reference. The invoke must match it for the full table, the plain reading just for the rows
// marked as plain.
TEST(OpenAIReplyFields, StandardInvokeReadsWhatTheWholeTreeReads) {
  const std::string message =
      R"({"id":"msg_1","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Paris.","annotations":[]}]})";
  // Counts that agree with each other: 2 cached of 12 input, 1 reasoning of 7 output, 12 + 7 = 19
  // in total. The rows on invalid usage break such relations, for example 4 reasoning tokens
  // beside an output of 2.
  const std::string usage =
      R"({"input_tokens":12,"input_tokens_details":{"cached_tokens":2},"output_tokens":7,"output_tokens_details":{"reasoning_tokens":1},"total_tokens":19})";
  // Wraps the number 1 in 80 pairs of brackets. The rows that hold this value expect the plain
  // reading to leave the reply to the tree, whether the nesting sits in a read member or a dropped
  // one.
  std::string deep = "1";
  for (int i = 0; i < 80; ++i) deep = "[" + deep + "]";
  const std::string part = R"({"type":"output_text","text":"Paris.","annotations":[]})";
  // The tail goes in after the closing bracket of the output list, so it has to bring its own
  // leading comma: items X with the tail ,"usage":null give {"output":[X],"usage":null}.
  auto reply = [](const std::string& items, const std::string& tail = "") { return R"({"output":[)" + items + "]" + tail + "}"; };
  // A message item without id and status, unlike the full message above; rows built with it are
  // still expected to be taken by the plain reading, so those two members are not needed for it.
  auto item = [](const std::string& parts) { return R"({"type":"message","role":"assistant","content":[)" + parts + "]}"; };
  struct Case {
    const char* name;
    std::string body;
    // False does not mean that the invoke fails. A refusal, a function call or a repeated member
    // are false here, and their invoke is still held to whatever the whole tree makes of them.
    bool plain;  // whether the plain reading takes it
  };
  // The rows stand in two groups, first the bodies that the plain reading takes, then the ones it
  // must decline. A new row needs its flag right: a repeated output list, say, must be declined
  // because the last one counts, "Paris." and not "first". The group of taken rows also holds odd
  // but accepted input, such as a negative count, a null output or NaN in a dropped member.
  const std::vector<Case> cases = {
      {"plain", R"({"id":"resp_1","object":"response","status":"completed","error":null,"incomplete_details":null,"output":[)" +
                    message + R"(],"usage":)" + usage + R"(,"metadata":{}})",
       true},
      {"spaced and reordered", "{ \"usage\" : " + usage + " ,\n \"output\" :\t[ " + message +
                                   " ] , \"status\" : \"completed\" , \"temperature\" : 1.0 }\r\n",
       true},
      {"several items and parts, an empty text, annotations null, logprobs",
       reply(item(part + R"(,{"text":"","type":"output_text"},{"annotations":null,"type":"output_text","text":" Yes.","logprobs":[{"token":"x"}]})") +
             "," + item(R"({"type":"output_text","text":"{\"city\": \"Paris\"}"})"),
             R"(,"usage":)" + usage),
       true},
      {"type after content, content null, no text", reply(R"({"content":[)" + part + R"(],"type":"message"},{"type":"message","content":null},)" +
                                                           item(R"({"type":"output_text"})")),
       true},
      {"an escaped member name", R"({"outp\u0075t":[)" + message + "]}", true},
      {"usage null, counts null, details null",
       reply(message, R"(,"usage":{"input_tokens":null,"output_tokens":3,"input_tokens_details":null,"output_tokens_details":null})"), true},
      {"cache writes and unknown counts",
       reply(message, R"(,"usage":{"input_tokens":9,"input_tokens_details":{"cache_write_tokens":4,"cached_tokens":1,"x":[1]},"output_tokens":3,"y":{}})"),
       true},
      {"reasoning above the output: usage invalid",
       reply(message, R"(,"usage":{"input_tokens":5,"output_tokens":2,"output_tokens_details":{"reasoning_tokens":4}})"), true},
      {"a negative count: usage invalid", reply(message, R"(,"usage":{"input_tokens":-5,"output_tokens":2})"), true},
      {"output null", R"({"output":null,"usage":null,"status":null})", true},
      {"incomplete", R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[)" + message + "]}",
       true},
      {"incomplete details without a reason",
       R"({"incomplete_details":{"x":1},"output":[]})", true},
      {"incomplete details empty", R"({"incomplete_details":{},"status":"incomplete"})", true},
      {"incomplete details with a null reason", R"({"incomplete_details":{"reason":null}})", true},
      {"no output and no usage", R"({"status":"completed"})", true},
      {"non-ASCII and escapes in read members",
       R"({"output":[{"type":"message","content":[{"type":"output_text","text":"Caf\u00e9 \ud83d\ude00 \"q\" 東京"}]}]})", true},
      {"NaN and Infinity in dropped members", R"({"temperature":NaN,"top_p":-Infinity,"output":[)" + message + "]}", true},
      {"an error member beside a completed status", R"({"status":"completed","error":{"message":"x"},"output":[)" + message + "]}",
       true},
      // Left to the tree.
      {"repeated output: the last counts",
       R"({"output":[{"type":"message","content":[{"type":"output_text","text":"first"}]}],"output":[)" + message + "]}", false},
      {"repeated usage: the last counts", R"({"usage":{"input_tokens":1},"output":[)" + message + R"(],"usage":)" + usage + "}",
       false},
      {"repeated count", reply(message, R"(,"usage":{"output_tokens":1,"output_tokens":7})"), false},
      {"repeated status", R"({"status":"failed","status":"completed"})", false},
      {"repeated type in an item", reply(R"({"type":"function_call","type":"message","content":[)" + part + "]}"), false},
      {"repeated text in a part", reply(item(R"({"type":"output_text","text":"a","text":"b"})")), false},
      {"failed", R"({"status":"failed","error":{"code":"server_error","message":"The model failed."},"output":[]})", false},
      {"a refusal", reply(item(R"({"type":"refusal","refusal":"I cannot."})")), false},
      {"annotations", reply(item(R"({"type":"output_text","text":"Paris.","annotations":[{"type":"url_citation","url":"https://x.test"}]})")),
       false},
      {"a part without a type", reply(item(R"({"text":"Paris."})")), false},
      {"a text that is not a string", reply(item(R"({"type":"output_text","text":5})")), false},
      {"a part that is not an object", reply(item("1," + part)), false},
      {"content not a list", reply(R"({"type":"message","content":"Paris."})"), false},
      {"a function call after the message",
       reply(message + R"(,{"type":"function_call","call_id":"call_1","name":"get_weather","arguments":"{}"})"), false},
      {"reasoning before the message", reply(R"({"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"Hmm."}]},)" + message),
       false},
      {"a web search call", reply(R"({"type":"web_search_call","id":"ws_1","status":"completed"},)" + message), false},
      {"an item without a type", reply(R"({"content":[)" + part + "]}"), false},
      {"a count written as a fraction", reply(message, R"(,"usage":{"input_tokens":12.0,"output_tokens":7})"), false},
      {"a count too long for the scan", reply(message, R"(,"usage":{"input_tokens":1234567890123456789,"output_tokens":7})"), false},
      {"a count as text", reply(message, R"(,"usage":{"input_tokens":"12"})"), false},
      {"usage that is not an object", reply(message, R"(,"usage":"none")"), false},
      {"details that are not an object", reply(message, R"(,"usage":{"output_tokens":7,"output_tokens_details":3})"), false},
      {"a status that is not text", R"({"status":1,"output":[]})", false},
      {"incomplete details that are text", R"({"incomplete_details":"max_output_tokens"})", false},
      {"a reason that is not text", R"({"incomplete_details":{"reason":3}})", false},
      {"lone surrogate in a dropped member", R"({"instructions":"\ud800","output":[)" + message + "]}", false},
      {"lone surrogate in a read member",
       R"({"output":[{"type":"message","content":[{"type":"output_text","text":"a\udc00b"}]}]})", false},
      {"a byte that is not UTF-8 in the text", reply(item("{\"type\":\"output_text\",\"text\":\"a\xff\"}")), false},
      {"deep nesting in a dropped member", R"({"metadata":)" + deep + R"(,"output":[)" + message + "]}", false},
      {"deep nesting in a read member", R"({"output":[)" + message + "," + deep + "]}", false},
      {"deep nesting in a part", reply(item(R"({"type":"output_text","text":"x","extra":)" + deep + "}")), false},
      {"output not a list", R"({"status":"completed","output":{"type":"message"}})", false},
      {"not an object", R"([{"output":[]}])", false},
      {"a string", R"("completed")", false},
      {"malformed in a dropped member", R"({"id":"resp_1,"output":[]})", false},
      {"malformed in a read member", R"({"output":[{"type":"message",]})", false},
      {"trailing text", R"({"output":[]} x)", false},
      {"empty body", "", false},
      {"huge integer in a dropped member", R"({"created_at":)" + std::string(5000, '7') + R"(,"output":[]})", false},
  };
  FakeServer server;
  // The route's handler holds this string by reference and reads it when a request arrives, so one
  // server and one route serve the whole table. The status is 200 even for a malformed body, which
  // leaves the failure to the reading of the text.
  std::string current;
  server.on("POST", "/v1/responses",
            [&](const zintra_test_support::RecordedRequest&) { return Reply::text(current, 200, "application/json"); });
  // The table runs twice. With a response schema the text of a reply has to be read as structured
  // output as well, so a row that ends in an output in the first round may end in an error in the
  // second.
  for (const bool structured : {false, true}) {
    auto options = options_for();
    options.base_url = server.base_url() + "/v1";
    if (structured)
      options.common.response_schema =
          schema::ResponseSchema(Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}});
    // One invoker serves all rows of a round, so a value carried over from one reply to the next
    // would show as a mismatch in a later row.
    auto invoker = OpenHooksInvoker::create(std::move(options));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (structured ? " (structured)" : ""));
      // Must be set before the invoke at the end of the loop body, or the server would answer with
      // the previous row's reply.
      current = c.body;
      // The parse stands inside the lambda, so a body that is not JSON, such as the empty one,
      // gives an error text to compare instead of ending the test.
      const std::string whole =
          outcome([&] { return invoker->process_standard_output(zintra_core::text::json_loads(c.body)); });
      // Stays false when read_plain_reply throws, because the assignment is then not reached; the
      // check below allows for that through the error text.
      bool plain = false;
      const std::string plain_outcome = outcome([&] {
        schema::LMOutput read;
        plain = invoker->read_plain_reply(c.body, read);
        // For a declined reply a fresh output is returned and whatever was put into read is
        // dropped. That gives an "output" text, so a declined row cannot pass for one that raised
        // an error.
        return plain ? read : schema::LMOutput();
      });
      // A taken reply may still end in the error its structured output raises.
      EXPECT_EQ(plain || plain_outcome.starts_with("error"), c.plain);
      // A declined row has nothing to compare here, as its outcome is just the fresh output.
      if (c.plain) {
        EXPECT_EQ(plain_outcome, whole);
      }
      // The same body over HTTP, through the public call. The question has no bearing on the
      // answer, and an error arrives wrapped and is unwrapped by outcome.
      EXPECT_EQ(outcome([&] { return syncify(invoker->invoke("What is the capital of France?")); }), whole);
    }
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
