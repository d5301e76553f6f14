// Chunk addition against goldens recorded from LangChain's JavaScript package
// (tests/sdk_check/langchain_goldens.mjs), and the reading of unfinished tool-call arguments.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/test_data.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/langchain_core/messages.hpp"

namespace zintra_ridizirad::langchain_core {
namespace {

Json load_chunk_goldens() {
  std::ifstream in(zintra_test_support::test_data_path("langchain/chunk_goldens.json"));
  EXPECT_TRUE(in.good());
  return Json::parse(in);
}

AIMessageChunk chunk_from_golden(const Json& fields) {
  AIMessageChunk chunk(fields.at("content"));
  for (const auto& piece : fields.value("tool_call_chunks", Json::array()))
    chunk.tool_call_chunks.push_back(ToolCallChunk::from_json(piece));
  if (fields.contains("usage_metadata")) chunk.usage_metadata = fields["usage_metadata"];
  if (fields.contains("response_metadata")) chunk.response_metadata = fields["response_metadata"];
  if (fields.contains("id")) chunk.id = fields["id"].get<std::string>();
  return chunk;
}

// Key order is not part of a value here: the JavaScript package writes usage details in an order of
// its own, Python in a set's order.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// The JavaScript package fills a missing side of a usage sum with empty detail mappings; Python's
// add_usage takes the present side as it is. We follow Python, so empty details are left out of
// the comparison.
Json without_empty_details(Json usage) {
  if (!usage.is_object()) return usage;
  for (const char* key : {"input_token_details", "output_token_details"})
    if (usage.contains(key) && usage[key].empty()) usage.erase(key);
  return usage;
}

// Where Python's package may add up otherwise than the JavaScript one, for cases outside these
// goldens: Python keeps a bare text beside a list of parts (["a", {...}]) where JavaScript, and we,
// make it a text part; Python keeps an equal number under one metadata key where JavaScript, and
// we, add the two; Python prefers a provider's id to one LangChain made up ("run-..."), as we do,
// where JavaScript keeps the first (the goldens never pit the two against each other).
TEST(LangChainChunks, AddUpAsLangChainDoes) {
  const Json goldens = load_chunk_goldens();
  ASSERT_GE(goldens.size(), 20u);
  for (const auto& [name, golden] : goldens.items()) {
    SCOPED_TRACE(name);
    AIMessageChunk sum;
    bool first = true;
    for (const auto& fields : golden.at("chunks")) {
      AIMessageChunk piece = chunk_from_golden(fields);
      if (first) {
        sum = std::move(piece);
        first = false;
      } else {
        sum += std::move(piece);
      }
    }
    const Json& expected = golden.at("expected");
    EXPECT_EQ(unordered(content_to_json(sum.content)), unordered(expected["content"]));

    Json pieces = Json::array();
    for (const auto& piece : sum.tool_call_chunks) {
      Json json = piece.to_json();
      if (!piece.index) json.erase("index");
      pieces.push_back(std::move(json));
    }
    EXPECT_EQ(unordered(pieces), unordered(expected["tool_call_chunks"]));

    const AIMessage message = sum.to_message();
    Json calls = Json::array();
    for (const auto& call : message.tool_calls) calls.push_back(call.to_json());
    EXPECT_EQ(unordered(calls), unordered(expected["tool_calls"]));
    // Python leaves an invalid call's error unset; the JavaScript package writes "Malformed args.".
    Json invalid = Json::array();
    for (const auto& call : message.invalid_tool_calls) {
      EXPECT_FALSE(call.error.has_value());
      Json json = call.to_json();
      json.erase("error");
      invalid.push_back(std::move(json));
    }
    Json expected_invalid = expected["invalid_tool_calls"];
    for (auto& call : expected_invalid) call.erase("error");
    EXPECT_EQ(unordered(invalid), unordered(expected_invalid));

    EXPECT_EQ(unordered(without_empty_details(message.usage_metadata.value_or(Json(nullptr)))),
              unordered(without_empty_details(expected["usage_metadata"])));
    EXPECT_EQ(unordered(message.response_metadata), unordered(expected["response_metadata"]));
    EXPECT_EQ(message.id ? Json(*message.id) : Json(nullptr), expected["id"]);
  }
}

// Where Python's package reads unfinished arguments otherwise than the JavaScript one (which uses
// a streaming parser of its own), Python's reading holds: whatever is left once trailing characters
// that do not parse are dropped, with open strings and containers closed.
TEST(LangChainChunks, UnfinishedArgumentsReadAsPythonReadsThem) {
  struct Case {
    const char* args;
    Json expected;  // null: no mapping, so an invalid tool call
  };
  const Case cases[] = {
      {R"({"a": tru)", Json::object()},                  // JavaScript: {"a": true}
      {R"({"a": -)", Json::object()},                    // JavaScript: {"a": 0}
      {R"({"a": "x\)", Json{{"a", "x"}}},                // JavaScript keeps the backslash
      {R"({"a":1} x)", Json{{"a", 1}}},                  // JavaScript: invalid
      {R"({"a": NaN})", Json{{"a", std::nan("")}}},      // json.loads reads NaN; JavaScript: invalid
      {"  ", nullptr},                                   // JavaScript: {}
      {R"({"a": "x", "é)", Json{{"a", "x"}}},            // dropped across a multi-byte character
      {"{\"a\": \"tab\there\"}", Json{{"a", "tab\there"}}},
      {R"({"a": [1, 2}")", nullptr},                     // a closer that does not match
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    AIMessageChunk piece;
    piece.tool_call_chunks.push_back(ToolCallChunk{"f", c.args, "id", 0});
    const AIMessage message = piece.to_message();
    if (c.expected.is_null()) {
      EXPECT_TRUE(message.tool_calls.empty());
      ASSERT_EQ(message.invalid_tool_calls.size(), 1u);
      EXPECT_EQ(message.invalid_tool_calls[0].args, c.args);
    } else {
      ASSERT_EQ(message.tool_calls.size(), 1u);
      EXPECT_EQ(message.tool_calls[0].args.dump(), c.expected.dump());
    }
  }
}

TEST(LangChainChunks, PlusLeavesOperandsAndConflictingMetadataIsRefused) {
  AIMessageChunk a("Hel");
  a.response_metadata = Json{{"model_name", "m"}};
  AIMessageChunk b("lo");
  const AIMessageChunk sum = a + b;
  EXPECT_EQ(std::get<std::string>(sum.content), "Hello");
  EXPECT_EQ(std::get<std::string>(a.content), "Hel");
  EXPECT_EQ(a.concat(b).text(), "Hello");

  // A provider's id wins over one LangChain made up, whichever came first.
  AIMessageChunk made_up("");
  made_up.id = "run-1";
  AIMessageChunk provided("");
  provided.id = "chatcmpl-1";
  EXPECT_EQ((made_up + provided).id, "chatcmpl-1");
  EXPECT_EQ((provided + made_up).id, "chatcmpl-1");

  AIMessageChunk clash;
  clash.response_metadata = Json{{"model_name", 3}};
  EXPECT_THROW(a += clash, zintra_core::TypeError);
}

TEST(LangChainMessages, DictFormsAndText) {
  HumanMessage human(Json::array({Json{{"type", "text"}, {"text", "a"}}, "b", Json{{"type", "image_url"}}}));
  EXPECT_EQ(human.text(), "ab");
  EXPECT_THROW(HumanMessage(Json{{"type", "text"}}), zintra_core::TypeError);

  AIMessage ai("hi");
  ai.tool_calls.push_back(ToolCall{"f", Json{{"x", 1}}, "c1"});
  const Json json = message_to_json(Message(ai));
  EXPECT_EQ(json["type"], "ai");
  EXPECT_EQ(json["tool_calls"], Json::array({Json{{"name", "f"}, {"args", {{"x", 1}}}, {"id", "c1"}, {"type", "tool_call"}}}));
  EXPECT_EQ(message_to_json(Message(ToolMessage("out", "c1")))["tool_call_id"], "c1");
  EXPECT_STREQ(message_type(Message(SystemMessage("s"))), "system");
}

}  // namespace
}  // namespace zintra_ridizirad::langchain_core
