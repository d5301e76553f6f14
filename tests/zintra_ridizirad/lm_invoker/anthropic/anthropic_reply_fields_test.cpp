// A standard message of the common shape is read straight from its text, any other one as a tree:
// on a table of reply texts, the plain reading (where it takes the message), the invoke against the
// loopback fake and the whole tree through process_standard_output give the same output, or the
// same error.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../lm_invoker_test_kit.hpp"
#include "anthropic_test_support.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/json_loads.hpp"

namespace zintra_ridizirad::lm_invoker::testing {
namespace {

using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

// The output without its duration and citation ids, or the error, of one road.
std::string outcome(const std::function<schema::LMOutput()>& run) { return reply_outcome(run, comparable_output); }

// Compares three roads for each reply text: the full tree is the reference, the plain reading must
// agree wherever it accepts the text, and a real invoke must agree in either case. Rows that end
// in an error count too, since both roads then have to raise the same one.
TEST(AnthropicReplyFields, PlainReadingGivesWhatTheWholeTreeGives) {
  // The shared fragments are joined into the bodies below, so most rows differ from a valid reply
  // in a single detail.
  const std::string text = R"({"type":"text","text":"Paris."})";
  const std::string usage =
      R"({"input_tokens":14,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"cache_creation":{"ephemeral_5m_input_tokens":2,"ephemeral_1h_input_tokens":0},"output_tokens":9,"service_tier":"standard"})";
  // Ends in a comma inside an open object, so a row has to add at least one member and the closing
  // brace.
  const std::string head = R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-6",)";
  std::string deep = "1";
  // Wraps the number in 80 pairs of brackets, deeper than the plain reading follows. The row with
  // eight levels in a dropped member is still taken, so the two rows stand on either side of the
  // limit.
  for (int i = 0; i < 80; ++i) deep = "[" + deep + "]";
  struct Case {
    const char* name;
    std::string body;
    bool plain;  // whether the plain reading takes it
  };
  // Rows marked true stay on the plain reading even when their usage is invalid: with 4 thinking
  // tokens against 2 output tokens it accepts the message and must treat the usage as the tree
  // does. Rows marked false must be given up, not answered differently. Some of them are valid
  // replies, such as a repeated `content` or a count written as 14.0, and others, such as trailing
  // text, are errors on the tree road too. A new shape needs a row here with the side it belongs
  // to.
  const std::vector<Case> cases = {
      {"as the API sends it", head + R"("content":[)" + text + R"(],"stop_reason":"end_turn","stop_sequence":null,"usage":)" +
                                  usage + "}",
       true},
      {"several text blocks, an empty one, citations null and empty",
       head + R"("content":[{"type":"text","text":"Par","citations":null},{"text":"","type":"text"},)" +
           R"({"type":"text","citations":[],"text":"is."}],"usage":)" + usage + "}",
       true},
      {"spaced and reordered", "{ \"usage\" : " + usage + " ,\n \"content\" :\t[ " + text +
                                   " ] , \"stop_reason\" : \"max_tokens\" , \"temperature\" : 1.0 }\r\n",
       true},
      {"non-ASCII and escapes in the text", R"({"content":[{"type":"text","text":"Caf\u00e9 \ud83d\ude00 \"q\" 東京\n"}]})", true},
      {"an escaped member name", R"({"cont\u0065nt":[)" + text + "]}", true},
      {"nothing but an id", R"({"id":"msg_1"})", true},
      {"empty content", R"({"content":[],"stop_reason":"refusal"})", true},
      {"nulls for content, usage, counts and stop reason", R"({"content":null,"usage":null,"stop_reason":null})", true},
      {"null counts", R"({"content":[)" + text + R"(],"usage":{"input_tokens":null,"output_tokens":4,"output_tokens_details":null}})",
       true},
      {"thinking tokens", R"({"content":[)" + text + R"(],"usage":{"input_tokens":5,"output_tokens":9,"output_tokens_details":{"thinking_tokens":4,"x":[1]}}})",
       true},
      {"thinking above the output: usage invalid",
       R"({"content":[)" + text + R"(],"usage":{"input_tokens":5,"output_tokens":2,"output_tokens_details":{"thinking_tokens":4}}})", true},
      {"a negative count: usage invalid", R"({"content":[)" + text + R"(],"usage":{"input_tokens":-5,"output_tokens":2}})", true},
      {"NaN and nesting in dropped members", R"({"id":NaN,"container":[[[[[[[[{"a":[1]}]]]]]]]],"content":[)" + text + "]}",
       true},
      {"unknown members in a block", R"({"content":[{"type":"text","extra":{"a":[1,2]},"text":"Paris."}]})", true},
      // Left to the tree.
      {"repeated content: the last counts", R"({"content":[{"type":"text","text":"first"}],"content":[)" + text + "]}", false},
      {"repeated usage: the last counts", R"({"usage":{"input_tokens":1},"content":[)" + text + R"(],"usage":)" + usage + "}",
       false},
      {"repeated count", R"({"usage":{"output_tokens":1,"output_tokens":7}})", false},
      {"repeated type in a block", R"({"content":[{"type":"tool_use","type":"text","text":"Paris."}]})", false},
      {"a tool call after the text",
       R"({"content":[)" + text + R"(,{"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Paris"}}],"stop_reason":"tool_use"})",
       false},
      {"thinking before the text",
       R"({"content":[{"type":"thinking","thinking":"Hmm.","signature":"sig"},)" + text + "]}", false},
      {"citations",
       R"({"content":[{"type":"text","text":"Paris.","citations":[{"type":"char_location","cited_text":"Paris","document_index":0}]}]})",
       false},
      {"a text that is not a string", R"({"content":[{"type":"text","text":5}]})", false},
      {"a block that is not an object", R"({"content":[1,)" + text + "]}", false},
      {"a count written as a fraction", R"({"usage":{"input_tokens":14.0,"output_tokens":9}})", false},
      {"a count too long for the scan", R"({"usage":{"input_tokens":1234567890123456789,"output_tokens":9}})", false},
      {"a count as text", R"({"usage":{"input_tokens":"14","output_tokens":9}})", false},
      {"usage that is not an object", R"({"usage":"none","content":[)" + text + "]}", false},
      {"details that are not an object", R"({"usage":{"output_tokens":9,"output_tokens_details":3}})", false},
      {"a stop reason that is not text", R"({"stop_reason":1,"content":[)" + text + "]}", false},
      {"a lone surrogate in the text", R"({"content":[{"type":"text","text":"a\udc00b"}]})", false},
      {"nesting deeper than the scan follows in a dropped member", R"({"container":)" + deep + R"(,"content":[)" + text + "]}",
       false},
      {"deep nesting in a block", R"({"content":[{"type":"text","text":"x","extra":)" + deep + "}]}", false},
      {"a huge integer in a dropped member", R"({"created_at":)" + std::string(5000, '7') + R"(,"content":[)" + text + "]}",
       false},
      {"a byte that is not UTF-8 in the text", "{\"content\":[{\"type\":\"text\",\"text\":\"a\xff\"}]}", false},
      {"a byte that is not UTF-8 in a dropped member", "{\"id\":\"\xc3\",\"content\":[" + text + "]}", false},
      {"content not a list", R"({"content":{"type":"text"}})", false},
      {"not an object", R"([{"content":[]}])", false},
      {"malformed in a dropped member", R"({"id":"msg_1,"content":[]})", false},
      {"malformed in a block", R"({"content":[{"type":"text",]})", false},
      {"trailing text", R"({"content":[]} x)", false},
      {"empty body", "", false},
  };
  FakeServer server;
  // The route handler captures this string by reference and reads it at request time, so one route
  // serves all rows. It must live as long as the server may still answer.
  std::string current;
  server.on("POST", "/v1/messages",
            [&](const zintra_test_support::RecordedRequest&) { return Reply::text(current, 200, "application/json"); });
  auto invoker = OpenAnthropicInvoker::create(options_for(&server));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the invoke at the end of the loop; otherwise the server would answer with the
    // body of the previous row.
    current = c.body;
    // Parsing happens inside the lambda, so a text that `json_loads` rejects becomes an error
    // outcome to compare with instead of ending the test.
    const std::string whole =
        outcome([&] { return syncify(invoker->process_standard_output(zintra_core::text::json_loads(c.body))); });
    const std::optional<schema::LMOutput> plain = invoker->read_plain_message(c.body);
    // Checked in both directions. Giving up a row marked true would still produce the right output
    // through the tree, so only this line notices that the plain reading no longer takes the
    // common shape.
    EXPECT_EQ(plain.has_value(), c.plain);
    if (plain) {
      // The finished output goes through the same `outcome` as the other roads, so duration and
      // citation ids are dropped on both sides before the comparison.
      EXPECT_EQ(outcome([&] { return *plain; }), whole);
    }
    // The full road over HTTP, whichever reading it picks inside. For a row marked false it shows
    // that the fallback really happens and that no half-read values remain in the result.
    EXPECT_EQ(outcome([&] { return syncify(invoker->invoke("What is the capital of France?")); }), whole);
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::testing
