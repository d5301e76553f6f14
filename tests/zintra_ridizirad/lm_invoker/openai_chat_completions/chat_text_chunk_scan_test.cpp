// The tree-free reading of plain text chunks: it takes only chunks whose every member is one the
// hooks would find nothing in, and reads their text as json_loads does.
#include <gtest/gtest.h>

#include <string>

#include "zintra_core/text/json_loads.hpp"
#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using zintra_core::Json;

// Pairs the text of stream chunks with whether scan_chat_text_chunk should take them, and compares
// the index and content of the taken ones with the tree that json_loads builds from the same text.
// Declining is an empty optional, not an error. It covers chunks that carry something besides
// text, such as a finish reason or usage, and also text that is malformed, such as trailing words
// or a lone surrogate.
TEST(ChatTextChunkScan, TakesPlainTextChunksAndNothingElse) {
  const std::string head = R"("id":"chatcmpl-1","object":"chat.completion.chunk","created":1741570283,)"
                           R"("model":"gpt-4o-mini","service_tier":"default","system_fingerprint":"fp_1",)";
  // Adds the outer braces around the shared members; the tail follows the closing bracket of the
  // choices and so starts with its own comma.
  auto chunk = [&](const std::string& choice, const std::string& tail = "") {
    return "{" + head + R"("choices":[)" + choice + "]" + tail + "}";
  };
  struct Case {
    std::string data;
    bool taken;
  };
  // Rows often differ in one value: a null finish reason is taken and "stop" is not, a null usage
  // is taken and an object is not, and index 1 is taken while 0.0 or a missing index is not.
  const Case cases[] = {
      {chunk(R"({"index":0,"delta":{"content":"Hel"},"logprobs":null,"finish_reason":null})"), true},
      {chunk(R"({"index":1,"delta":{"role":"assistant","content":"","refusal":null},"logprobs":null,"finish_reason":null})",
             R"(,"usage":null)"),
       true},
      {chunk(R"({"index":0,"delta":{"content":null}})"), true},
      {R"( { "choices" : [ { "delta" : { "content" : "caf\u00e9 \ud83d\ude00 \"q\"\n" } , "index" : 0 } ] } )", true},
      {"{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"h\xC3\xA9\"}}]}", true},
      // Members a hook reads, or shapes the scan does not take: parsed whole.
      {chunk(R"({"index":0,"delta":{"content":"x"},"finish_reason":"stop"})"), false},
      {chunk(R"({"index":0,"delta":{"content":"x"}})", R"(,"usage":{"prompt_tokens":1})"), false},
      {chunk(R"({"index":0,"delta":{"refusal":"no"}})"), false},
      {chunk(R"({"index":0,"delta":{"reasoning_content":"hm"}})"), false},
      {chunk(R"({"index":0,"delta":{"tool_calls":[]}})"), false},
      {chunk(R"({"index":0,"delta":{"content":"x"},"logprobs":{"content":[]}})"), false},
      {chunk(R"({"index":0,"delta":{"content":"a"}},{"index":1,"delta":{"content":"b"}})"), false},
      {chunk(R"({"index":0,"delta":{"content":"a","content":"b"}})"), false},
      {chunk(R"({"index":0,"delta":{"content":"x"}})", R"(,"provider":"OpenAI")"), false},
      {chunk(R"({"index":0,"delta":{"content":"x"}})", R"(,"error":{"message":"boom"})"), false},
      {chunk(R"({"index":0.0,"delta":{"content":"x"}})"), false},
      {chunk(R"({"delta":{"content":"x"}})"), false},
      {R"({"choices":[{"index":0,"delta":{"content":"\ud83d"}}]})", false},
      {R"({"choices":[{"index":0,"delta":{"content":"x"}}]} trailing)", false},
      {R"({"choices":[]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const auto scanned = scan_chat_text_chunk(c.data);
    // A mismatch ends the test here, so the lines below run only for rows meant to be taken, whose
    // tree does have a first choice with an index.
    ASSERT_EQ(scanned.has_value(), c.taken);
    if (!scanned) continue;
    const Json parsed = zintra_core::text::json_loads(c.data);
    const Json& choice = parsed["choices"][0];
    EXPECT_EQ(scanned->index, choice["index"].get<std::int64_t>());
    // The value returned is a temporary that the const reference keeps alive. Null or absent
    // content has to come out of the scan as an empty string, which the next line allows for.
    const Json& content = choice["delta"].value("content", Json(nullptr));
    EXPECT_EQ(scanned->content, content.is_string() ? content.get<std::string>() : std::string());
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
