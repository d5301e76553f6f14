// The xAI chat and image resources against the loopback fake: the builders and tool factories,
// each keyword of `chat().create` in its request field, the reply readers, the accumulation of a
// streamed reply, image generation, and the requests of tests/data/xai_client/requests.json.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zintra_clients/xai/chat.hpp"
#include "zintra_clients/xai/client.hpp"
#include "zintra_core/build_config.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

#if ZINTRA_HAVE_XAI
#include "support/test_data.hpp"
#include "support/xai_client_calls.hpp"
#include "support/xai_fake.hpp"
#endif

namespace zintra_clients::xai {
namespace {

using zintra_core::Json;
using zintra_core::concurrency::syncify;

// Key order aside.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// Makes a binary JSON value, which does not equal a string of the same characters. File data has
// to be compared in this form.
Json bytes(std::string_view s) { return Json::binary(std::vector<std::uint8_t>(s.begin(), s.end())); }

TEST(XaiBuilders, MessagesAndContents) {
  // Passed to chat::assistant between two texts. The builder tells it apart by its shape and moves
  // it to "tool_calls", while the texts stay together in "content".
  Json call{{"id", "call-1"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}};
  // Each row pairs a built message with its wire form. Plain strings become text parts, an image
  // without a detail gets DETAIL_AUTO, and a tool result without a call id leaves "tool_call_id"
  // out. Schemas travel as JSON text inside a string, with a space after each colon and comma, so
  // the spacing is part of what is compared.
  const std::pair<Json, Json> table[] = {
      {chat::user("Hi", chat::image("https://x/cat.png"), chat::file("file-9")),
       Json::parse(R"({"role": "ROLE_USER", "content": [{"text": "Hi"},
         {"image_url": {"image_url": "https://x/cat.png", "detail": "DETAIL_AUTO"}}, {"file": {"file_id": "file-9"}}]})")},
      {chat::system("Be brief."), Json::parse(R"({"role": "ROLE_SYSTEM", "content": [{"text": "Be brief."}]})")},
      {chat::assistant("", call, chat::text("t")),
       Json{{"role", "ROLE_ASSISTANT"}, {"content", Json::array({{{"text", ""}}, {{"text", "t"}}})}, {"tool_calls", Json::array({call})}}},
      {chat::user(Json{{"type", "input_file"}, {"file_id", "file-2"}}),
       Json::parse(R"({"role": "ROLE_USER", "content": [{"file": {"file_id": "file-2"}}]})")},
      {chat::tool_result("42", "call-1"),
       Json::parse(R"({"role": "ROLE_TOOL", "content": [{"text": "42"}], "tool_call_id": "call-1"})")},
      {chat::tool_result("42"), Json::parse(R"({"role": "ROLE_TOOL", "content": [{"text": "42"}]})")},
      {chat::image("data:image/png;base64,AA==", "high"),
       Json::parse(R"({"image_url": {"image_url": "data:image/png;base64,AA==", "detail": "DETAIL_HIGH"}})")},
      {chat::file({.data = "%PDF", .filename = "a.pdf", .mime_type = "application/pdf"}),
       Json{{"file", {{"data", bytes("%PDF")}, {"filename", "a.pdf"}, {"mime_type", "application/pdf"}}}}},
      {chat::file({.url = "https://x/a.pdf", .mime_type = "application/pdf"}),
       Json::parse(R"({"file": {"url": "https://x/a.pdf", "mime_type": "application/pdf"}})")},
      {chat::tool("get_weather", "Weather", Json::parse(R"({"type": "object", "properties": {"city": {"type": "string"}}})")),
       Json::parse(R"({"function": {"name": "get_weather", "description": "Weather",
         "parameters": "{\"type\": \"object\", \"properties\": {\"city\": {\"type\": \"string\"}}}"}})")},
      {chat::required_tool("get_weather"), Json{{"function_name", "get_weather"}}},
      {chat::response_format(Json{{"type", "object"}}),
       Json{{"format_type", "FORMAT_TYPE_JSON_SCHEMA"}, {"schema", "{\"type\": \"object\"}"}}},
  };
  // Compared without unordered(), so the order in which the builders write their keys counts too.
  for (const auto& [built, expected] : table) EXPECT_EQ(built, expected) << built.dump();

  // Covers no source at all, two pairs of sources, and a filename alone. The last shows that a
  // filename only describes a file and does not count as one of the three sources.
  for (const auto& args : {chat::FileArgs{}, chat::FileArgs{.file_id = "f", .url = "u"},
                           chat::FileArgs{.data = "d", .url = "u"}, chat::FileArgs{.filename = "a.pdf"}}) {
    try {
      chat::file(args);
      FAIL() << "took a file of " << args.filename.value_or("?");
    } catch (const zintra_core::ValueError& e) {
      EXPECT_STREQ(e.what(), "Exactly one of `file_id`, `data`, or `url` must be set.");
    }
  }
  // An object that matches no known content form raises an error instead of being passed through
  // to the server.
  EXPECT_THROW(chat::user(Json{{"unknown", 1}}), zintra_core::TypeError);
}

TEST(XaiBuilders, ToolFactories) {
  // The flat user_location_* keywords are gathered into one nested "user_location". Dates are
  // completed to full UTC timestamps: "2025-01-02" becomes midnight with Z, and "2025-02-03T04:05"
  // gains ":00Z". A time that already has an offset, such as +02:00, is kept as written and not
  // converted.
  const std::pair<Json, Json> table[] = {
      {tools::web_search(), Json::parse(R"({"web_search": {}})")},
      {tools::web_search(Kwargs{{"excluded_domains", Json::array({"a.com"})},
                                {"enable_image_understanding", true},
                                {"user_location_country", "NL"},
                                {"user_location_timezone", "Europe/Amsterdam"}}),
       Json::parse(R"({"web_search": {"excluded_domains": ["a.com"], "enable_image_understanding": true,
         "user_location": {"country": "NL", "timezone": "Europe/Amsterdam"}}})")},
      {tools::x_search(Kwargs{{"from_date", "2025-01-02"},
                              {"to_date", "2025-02-03T04:05"},
                              {"allowed_x_handles", Json::array({"xai"})},
                              {"enable_video_understanding", false}}),
       Json::parse(R"({"x_search": {"from_date": "2025-01-02T00:00:00Z", "to_date": "2025-02-03T04:05:00Z",
         "allowed_x_handles": ["xai"], "enable_video_understanding": false}})")},
      {tools::x_search(Kwargs{{"from_date", "2025-01-02T03:04:05.5+02:00"}}),
       Json::parse(R"({"x_search": {"from_date": "2025-01-02T03:04:05.5+02:00"}})")},
      {tools::code_execution(), Json::parse(R"({"code_execution": {}})")},
  };
  for (const auto& [built, expected] : table) EXPECT_EQ(built, expected) << built.dump();

  // The calls are wrapped in functions so that they run inside the try below and not while the
  // table is being built.
  const std::pair<std::function<void()>, const char*> refused[] = {
      {[] { tools::web_search(Kwargs{{"enable_image_search", true}}); },
       "web_search() got an unexpected keyword argument 'enable_image_search'"},
      {[] { tools::x_search(Kwargs{{"query", "q"}}); }, "x_search() got an unexpected keyword argument 'query'"},
      {[] { tools::code_execution(Kwargs{{"timeout", 1}}); },
       "code_execution() got an unexpected keyword argument 'timeout'"},
  };
  for (const auto& [call, text] : refused) {
    try {
      call();
      FAIL() << text;
    } catch (const zintra_core::TypeError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
  // The keyword is known but its value cannot be read as a date, hence a ValueError and not the
  // TypeError of an unknown keyword.
  EXPECT_THROW(tools::x_search(Kwargs{{"from_date", "yesterday"}}), zintra_core::ValueError);
}

TEST(XaiReplies, ImageBase64AndModeration) {
  // The stored text comes back whole, with its data URL prefix; base64() does not strip or decode
  // it.
  ImageResponse ok{.images = {{.base64 = "data:image/jpeg;base64,AA==", .respect_moderation = true}}};
  EXPECT_EQ(ok.base64(), "data:image/jpeg;base64,AA==");
  // The first image does hold base64 data, yet the moderation flag alone blocks it. The second
  // passed moderation but came as a URL, so the error names a different reason.
  const std::pair<ImageResponse, const char*> table[] = {
      {ImageResponse{.images = {{.base64 = "x", .respect_moderation = false}}},
       "Image did not respect moderation rules; base64 is not available."},
      {ImageResponse{.images = {{.url = "https://x/i.jpg", .respect_moderation = true}}}, "Image was not returned via base64."},
  };
  for (const auto& [response, text] : table) {
    try {
      (void)response.base64();
      FAIL() << text;
    } catch (const zintra_core::ValueError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

// A streamed output's index places it; it allocates nothing for the indexes below it. Outputs stay
// in index order whatever order they come in; past kMaxStreamedOutputs the reply is refused.
TEST(XaiReplies, StreamedOutputsKeepOnlyTheIndexesThatArrive) {
  using Outputs = std::vector<std::pair<int, std::string>>;
  // Builds a chunk from pairs of index and text. Each output gets the assistant role, because
  // content() reads only assistant outputs and would otherwise come back empty.
  auto chunk = [](const Outputs& outputs) {
    ChatChunk c;
    for (const auto& [index, text] : outputs)
      c.outputs.push_back(ChoiceChunk{.delta = {.content = text, .role = kRoleAssistant}, .index = index});
    return c;
  };
  Outputs descending;
  // Fills the reply to its limit with sparse indexes, highest first: at a limit of 4096 they run
  // from 4095000 down to 0 in steps of 1000. Each new output then belongs in front of those
  // already held.
  for (int i = static_cast<int>(kMaxStreamedOutputs) - 1; i >= 0; --i) descending.emplace_back(i * 1000, "");
  struct Row {
    const char* label;
    std::vector<Outputs> chunks;
    std::vector<int> indexes;
    std::string content;
  };
  // In "out of order", index 5 receives "c" and later "!", which join into "c!". Read in index
  // order after "a" and "b" this gives "abc!", and the text at index -1 is dropped. In the last
  // row, a further chunk for index 0 still fits a full reply because it adds no new output.
  const Row rows[] = {
      {"index ten million", {{{10000000, "x"}}}, {10000000}, "x"},
      {"the largest index", {{{0, "a"}}, {{2147483647, "b"}}, {{2147483647, "c"}}}, {0, 2147483647}, "abc"},
      {"out of order", {{{5, "c"}}, {{2, "b"}}, {{0, "a"}}, {{5, "!"}}, {{-1, "skipped"}}}, {0, 2, 5}, "abc!"},
      {"as many as allowed, last first", {descending, {{0, "first"}}}, {}, "first"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ChatResponse response;
    response.index.reset();  // every assistant output, as after an output of index > 0
    for (const auto& outputs : row.chunks) response.process_chunk(chunk(outputs));
    std::vector<int> indexes;
    for (const auto& o : response.outputs) indexes.push_back(o.index);
    // An empty list means that the row does not spell out its indexes. The last row holds
    // thousands of them and relies on the order and size checks below.
    if (!row.indexes.empty()) {
      EXPECT_EQ(indexes, row.indexes);
    }
    EXPECT_TRUE(std::is_sorted(indexes.begin(), indexes.end()));
    EXPECT_LE(response.outputs.size(), kMaxStreamedOutputs);
    EXPECT_EQ(response.content(), row.content);
  }
  // One output more than a reply may hold, in one chunk or over several.
  Outputs too_many = descending;
  // The next step in the same spacing, and so an index that the full list does not hold yet.
  too_many.emplace_back(static_cast<int>(kMaxStreamedOutputs) * 1000, "");
  // The second case fills the reply exactly and then sends index 1 in a chunk of its own. The
  // limit therefore counts outputs held over the whole reply, not those in one chunk, and a low
  // index is refused like a high one.
  for (const auto& chunks : {std::vector<Outputs>{too_many}, std::vector<Outputs>{descending, {{1, ""}}}}) {
    ChatResponse response;
    try {
      for (const auto& outputs : chunks) response.process_chunk(chunk(outputs));
      FAIL() << "took more outputs than a reply may have";
    } catch (const zintra_core::ExternalError& e) {
      // The refusal looks like a gRPC failure with status INTERNAL, so callers handle it the same
      // way as a reply that does not parse.
      EXPECT_EQ(e.call_method("code"), "StatusCode.INTERNAL");
      EXPECT_NE(std::string(e.what()).find("more than 4096 outputs"), std::string::npos) << e.what();
    }
  }
}

#if ZINTRA_HAVE_XAI

using zintra_test_support::XaiFake;
using zintra_test_support::XaiReply;

// gRPC method paths, under which the fake looks up its scripted replies: sample() uses the first
// and stream() the second.
constexpr const char* kCompletion = "/xai_api.Chat/GetCompletion";
constexpr const char* kCompletionChunk = "/xai_api.Chat/GetCompletionChunk";

// The channel to the loopback fake is plaintext, which use_insecure_channel has to allow.
ClientOptions chat_options(const XaiFake& fake) {
  ClientOptions o;
  o.api_key = SecretStr("xai-test-key");
  o.api_host = fake.target();
  o.use_insecure_channel = true;
  return o;
}

// Reads `chat`'s stream to its end, handing each item to `each`.
void read_stream(const Chat& chat, const std::function<void(const ChatStreamItem&)>& each) {
  // The lambda is a coroutine that reaches its captures through the closure object. The closure is
  // a temporary that lives until this full expression ends, and syncify runs the task to
  // completion within it. Keeping the task for later would leave the captures dangling.
  syncify([&]() -> zintra_core::Task<void> {
    auto stream = chat.stream();
    for (;;) {
      auto next = stream->next();
      auto item = co_await std::move(next);
      // An empty item is the regular end of the stream. A failure is thrown from the co_await
      // instead, so it leaves this loop and reaches the caller through syncify.
      if (!item) break;
      each(*item);
    }
  }());
}

// What `chat`'s stream failed with, after the `read` items before it; none when it ended whole.
std::optional<zintra_core::ExternalError> stream_failure(const Chat& chat, std::size_t& read) {
  // The count is only ever raised here, so callers must set it to zero first. It stays correct
  // after a failure because it is updated through a reference as each item arrives.
  try {
    read_stream(chat, [&](const ChatStreamItem&) { ++read; });
  } catch (const zintra_core::ExternalError& e) {
    return e;
  }
  return std::nullopt;
}

TEST(XaiChat, KeywordsLandInTheirFields) {
  XaiFake fake;
  // The reply's content does not matter here. This one scripted message answers the sample() of
  // every row in the table.
  fake.script(kCompletion, {XaiReply::message(R"({"outputs": [{"message": {"role": "ROLE_ASSISTANT"}}]})")});
  AsyncClient client(chat_options(fake));
  Json messages = Json::array({chat::user("Hi")});
  // Falsy values are still sent: seed 0 and parallel_tool_calls false appear in the request, while
  // a null max_tokens counts as not given and is left out. The conversation_id row expects no
  // field, since that keyword does not become part of the request message. Short names are mapped
  // to enum names, such as "high" to EFFORT_HIGH and 16 to AGENT_COUNT_16.
  const std::pair<Kwargs, const char*> table[] = {
      {Kwargs{{"user", "u-1"}}, R"({"user": "u-1"})"},
      {Kwargs{{"max_tokens", 64}}, R"({"max_tokens": 64})"},
      {Kwargs{{"seed", 0}}, R"({"seed": 0})"},
      {Kwargs{{"stop", Json::array({"a", "b"})}}, R"({"stop": ["a", "b"]})"},
      {Kwargs{{"temperature", 0.5}, {"top_p", 0.25}}, R"({"temperature": 0.5, "top_p": 0.25})"},
      {Kwargs{{"logprobs", true}, {"top_logprobs", 3}}, R"({"logprobs": true, "top_logprobs": 3})"},
      {Kwargs{{"tools", Json::array({chat::tool("f", "d", Json::object())})}, {"tool_choice", "required"}},
       R"({"tools": [{"function": {"name": "f", "description": "d", "parameters": "{}"}}],
           "tool_choice": {"mode": "TOOL_MODE_REQUIRED"}})"},
      {Kwargs{{"tool_choice", chat::required_tool("f")}}, R"({"tool_choice": {"function_name": "f"}})"},
      {Kwargs{{"parallel_tool_calls", false}}, R"({"parallel_tool_calls": false})"},
      {Kwargs{{"response_format", "json_object"}}, R"({"response_format": {"format_type": "FORMAT_TYPE_JSON_OBJECT"}})"},
      {Kwargs{{"response_format", chat::response_format(Json{{"type", "object"}})}},
       R"({"response_format": {"format_type": "FORMAT_TYPE_JSON_SCHEMA", "schema": "{\"type\": \"object\"}"}})"},
      {Kwargs{{"frequency_penalty", 1.5}, {"presence_penalty", -0.5}}, R"({"frequency_penalty": 1.5, "presence_penalty": -0.5})"},
      {Kwargs{{"reasoning_effort", "high"}}, R"({"reasoning_effort": "EFFORT_HIGH"})"},
      {Kwargs{{"search_parameters", Json::parse(R"({"mode": "ON_SEARCH_MODE", "return_citations": true,
         "sources": [{"web": {"country": "NL"}}], "from_date": "2025-01-01T00:00:00Z"})")}},
       R"({"search_parameters": {"mode": "ON_SEARCH_MODE", "sources": [{"web": {"country": "NL"}}],
           "from_date": "2025-01-01T00:00:00Z", "return_citations": true}})"},
      {Kwargs{{"store_messages", true}, {"previous_response_id", "r-1"}, {"use_encrypted_content", true}},
       R"({"previous_response_id": "r-1", "store_messages": true, "use_encrypted_content": true})"},
      {Kwargs{{"max_turns", 2}}, R"({"max_turns": 2})"},
      {Kwargs{{"include", Json::array({"code_execution_call_output", "inline_citations"})}},
       R"({"include": ["INCLUDE_OPTION_CODE_EXECUTION_CALL_OUTPUT", "INCLUDE_OPTION_INLINE_CITATIONS"]})"},
      {Kwargs{{"agent_count", 16}}, R"({"agent_count": "AGENT_COUNT_16"})"},
      {Kwargs{{"conversation_id", "c-1"}}, R"({})"},
      {Kwargs{{"max_tokens", nullptr}}, R"({})"},
  };
  for (const auto& [kwargs, fields] : table) {
    auto chat = client.chat().create("grok-4", messages, kwargs);
    (void)syncify(chat.sample());
    Json request = fake.calls().back().request();
    Json expected = Json::parse(fields);
    // Each row lists only the fields its keywords add. The message and the model are common to all
    // rows and are added here, so any further field in the request makes the comparison fail.
    expected["messages"] = Json::parse(R"([{"content": [{"text": "Hi"}], "role": "ROLE_USER"}])");
    expected["model"] = "grok-4";
    Json seen = Json::object();
    for (const auto& [key, value] : request.items()) seen[key] = value;
    EXPECT_EQ(unordered(seen), unordered(expected)) << kwargs.values().dump();
  }

  const std::pair<Kwargs, std::string> refused[] = {
      {Kwargs{{"model_name", "x"}}, "create() got an unexpected keyword argument 'model_name'"},
      {Kwargs{{"reasoning_effort", "extreme"}},
       "Invalid reasoning effort: extreme. Must be one of: ('none', 'low', 'medium', 'high')"},
      {Kwargs{{"include", Json::array({"everything"})}},
       "Invalid include option: everything. Must be one of: web_search_call_output, x_search_call_output, "
       "code_execution_call_output, collections_search_call_output, attachment_search_call_output, mcp_call_output, "
       "inline_citations, verbose_streaming"},
      {Kwargs{{"agent_count", 8}}, "Invalid agent count: 8. Must be one of: 4, 16"},
      {Kwargs{{"tool_choice", "sometimes"}}, "Invalid tool choice: sometimes. Must be one of: auto, none, required"},
  };
  for (const auto& [kwargs, text] : refused) {
    try {
      // create() alone must fail, before sample() or stream() is called. The error is caught as
      // the base class, so these rows pin the text and not the type.
      client.chat().create("grok-4", messages, kwargs);
      FAIL() << text;
    } catch (const zintra_core::Exception& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

// Two outputs, reasoning, tool calls spread over chunks and citations in the last chunk.
std::vector<std::string> scripted_chunks() {
  // The pieces join to the reasoning "Thinking." and the content "Hello world", the latter spread
  // over outputs 0 and 1. Usage arrives twice, with 3 and then 4 completion tokens. These are
  // running totals, so the final value is 4 and not 7.
  return {
      R"({"id": "r-1", "model": "grok-4", "outputs": [{"index": 0, "delta": {"role": "ROLE_ASSISTANT", "reasoning_content": "Think"}}]})",
      R"({"outputs": [{"index": 0, "delta": {"role": "ROLE_ASSISTANT", "reasoning_content": "ing.", "content": "Hel"}}]})",
      R"({"outputs": [{"index": 0, "delta": {"role": "ROLE_ASSISTANT", "content": "lo",
          "tool_calls": [{"id": "c1", "type": "TOOL_CALL_TYPE_CLIENT_SIDE_TOOL", "function": {"name": "f", "arguments": "{\"a\": 1}"}}]}}]})",
      R"({"outputs": [{"index": 1, "delta": {"role": "ROLE_ASSISTANT", "content": " world",
          "tool_calls": [{"id": "c2", "function": {"name": "g", "arguments": "{}"}}]}}],
          "usage": {"prompt_tokens": 5, "completion_tokens": 3}})",
      R"({"outputs": [{"index": 0, "delta": {"role": "ROLE_ASSISTANT"}, "finish_reason": "REASON_TOOL_CALLS"},
          {"index": 1, "delta": {"role": "ROLE_ASSISTANT"}, "finish_reason": "REASON_STOP"}],
          "usage": {"prompt_tokens": 5, "completion_tokens": 4, "reasoning_tokens": 2},
          "citations": ["https://a.example", "https://b.example"]})",
  };
}

TEST(XaiChat, StreamAccumulatesAsTheStandardReply) {
  XaiFake fake;
  fake.script(kCompletionChunk, {XaiReply::stream(scripted_chunks())});
  // The same reply in one message.
  fake.script(kCompletion, {XaiReply::message(R"({"id": "r-1", "model": "grok-4", "outputs": [
      {"index": 0, "finish_reason": "REASON_TOOL_CALLS", "message": {"role": "ROLE_ASSISTANT", "reasoning_content": "Thinking.",
       "content": "Hello", "tool_calls": [{"id": "c1", "type": "TOOL_CALL_TYPE_CLIENT_SIDE_TOOL", "function": {"name": "f", "arguments": "{\"a\": 1}"}}]}},
      {"index": 1, "finish_reason": "REASON_STOP", "message": {"role": "ROLE_ASSISTANT", "content": " world",
       "tool_calls": [{"id": "c2", "function": {"name": "g", "arguments": "{}"}}]}}],
      "usage": {"prompt_tokens": 5, "completion_tokens": 4, "reasoning_tokens": 2},
      "citations": ["https://a.example", "https://b.example"]})")});
  AsyncClient client(chat_options(fake));
  // One chat object is streamed first and sampled afterwards, so both replies answer the same
  // request.
  auto chat = client.chat().create("grok-4", Json::array({chat::user("Hi")}));

  std::vector<std::string> contents;
  std::vector<OutputIndex> indexes;
  std::vector<std::size_t> chunk_tool_calls;
  ChatResponse streamed;
  read_stream(chat, [&](const ChatStreamItem& item) {
    contents.push_back(item.chunk.content());
    indexes.push_back(item.chunk.index);
    std::size_t calls = 0;
    for (const auto& choice : item.chunk.choices()) calls += choice.tool_calls().size();
    chunk_tool_calls.push_back(calls);
    // Each item carries the reply accumulated so far, so the value left after the last item is the
    // complete one.
    streamed = item.response;
  });
  // Index 0 is tracked until an output of index 1 arrives; from then on every assistant output.
  EXPECT_EQ(contents, (std::vector<std::string>{"", "Hel", "lo", " world", ""}));
  // The fourth chunk is the first with an output of index 1. It switches the index to none, and
  // the fifth chunk keeps it that way although it also holds output 0.
  EXPECT_EQ(indexes, (std::vector<OutputIndex>{0, 0, 0, std::nullopt, std::nullopt}));
  // Counts only the calls that arrive in each chunk, not those gathered so far, so the last chunk
  // shows 0 while the whole reply has 2.
  EXPECT_EQ(chunk_tool_calls, (std::vector<std::size_t>{0, 0, 1, 1, 0}));

  ChatResponse sampled = syncify(chat.sample());
  // Both replies go through the same checks, so a difference between the streaming and the
  // single-message path fails one of the two passes.
  for (const ChatResponse* r : {&streamed, &sampled}) {
    EXPECT_EQ(r->id, "r-1");
    EXPECT_EQ(r->index, std::nullopt);
    EXPECT_EQ(r->content(), "Hello world");
    EXPECT_EQ(r->reasoning_content(), "Thinking.");
    auto calls = r->tool_calls();
    // An ASSERT, because the two entries are indexed right after.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].id, "c1");
    EXPECT_EQ(calls[0].type, kToolCallTypeClientSide);
    EXPECT_EQ(calls[0].function.arguments, "{\"a\": 1}");
    EXPECT_EQ(calls[1].function.name, "g");
    // Output 0 finished with tool calls and output 1 with a stop. With every assistant output
    // tracked, the last one decides.
    EXPECT_EQ(r->finish_reason(), kFinishReasonStop);
    EXPECT_EQ(r->citations, (std::vector<std::string>{"https://a.example", "https://b.example"}));
    EXPECT_EQ(r->usage.completion_tokens, 4);
    EXPECT_EQ(r->usage.reasoning_tokens, 2);
    // Both calls sit in assistant messages. Only an output with the tool role counts as a tool
    // output, and this reply has none.
    EXPECT_TRUE(r->tool_outputs().empty());
  }
}

// A chat stream whose message does not parse raises StatusCode.INTERNAL after the chunks before it,
// and at once: the server here stalls after its messages, so a client that waited for it would
// fail with DEADLINE_EXCEEDED instead. A standard reply that does not parse fails alike.
TEST(XaiChat, UndecodableChunksEndTheStream) {
  const auto chunks = scripted_chunks();
  struct Row {
    const char* label;
    XaiReply reply;
    std::size_t read;
  };
  // The expected count equals the position of the bad message, since each chunk before it must
  // still be delivered. The last row puts one more message after the five good ones: it must fail
  // as well and not pass for the end of the stream.
  const Row rows[] = {
      {"first message", XaiReply::stream(chunks).bytes_at(0, "\xff\xff\xff").stalled(), 0},
      {"third message", XaiReply::stream(chunks).bytes_at(2, "\x12\x7f" "partial").stalled(), 2},
      {"after the last", XaiReply::stream(chunks).bytes_at(chunks.size(), "\x0a").stalled(), chunks.size()},
  };
  XaiFake fake;
  auto options = chat_options(fake);
  // Limits how long a stalled server can hold the test. A client that waited for the server would
  // run into this and report the wrong status.
  options.timeout = 3;
  AsyncClient client(options);
  auto chat = client.chat().create("grok-4", Json::array({chat::user("Hi")}));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The chat object is reused for all rows; only the scripted reply changes.
    fake.script(kCompletionChunk, {row.reply});
    std::size_t read = 0;
    const auto failure = stream_failure(chat, read);
    // An ASSERT, because the optional is dereferenced in the next checks.
    ASSERT_TRUE(failure) << "the stream ended as if whole";
    EXPECT_EQ(failure->call_method("code"), "StatusCode.INTERNAL") << failure->what();
    EXPECT_EQ(failure->call_method("details"), "Exception deserializing response!");
    EXPECT_EQ(read, row.read);
    // A standard reply is a single message, so only the row whose first message is broken has a
    // counterpart there.
    if (row.read == 0) {
      // Sends the very bytes that broke the stream as the only message of a standard reply.
      fake.script(kCompletion, {XaiReply{}.bytes_at(0, row.reply.raw.at(0))});
      try {
        (void)syncify(chat.sample());
        FAIL() << "an undecodable reply was taken";
      } catch (const zintra_core::ExternalError& e) {
        EXPECT_EQ(e.call_method("code"), "StatusCode.INTERNAL") << e.what();
      }
    }
  }
}

// A stream the server resets midway fails at once with gRPC's status for it, after the chunks
// that came before; a client waiting for more would fail with DEADLINE_EXCEEDED instead.
TEST(XaiChat, StreamCutMidwayFailsAtOnce) {
  const auto chunks = scripted_chunks();
  XaiFake fake;
  auto options = chat_options(fake);
  options.timeout = 3;
  AsyncClient client(options);
  // Cuts the stream before any chunk, after two, and after all five. In the last case the text and
  // the finish reasons are complete, but the stream never ended properly, so it still has to fail.
  for (std::size_t sent : {std::size_t(0), std::size_t(2), chunks.size()}) {
    SCOPED_TRACE(sent);
    fake.script(kCompletionChunk,
                {XaiReply::stream(std::vector<std::string>(chunks.begin(), chunks.begin() + static_cast<long>(sent))).cut_off()});
    std::size_t read = 0;
    // The temporary chat is bound to a const reference and lives until stream_failure returns,
    // which is after the stream has been read to its end.
    const auto failure = stream_failure(client.chat().create("grok-4", Json::array({chat::user("Hi")})), read);
    ASSERT_TRUE(failure) << "a stream cut midway ended as if whole";
    EXPECT_EQ(failure->call_method("code"), "StatusCode.CANCELLED") << failure->what();
    EXPECT_EQ(read, sent);
  }
}

// Output indexes far apart through the layer's stream: one output each, the text whole.
TEST(XaiChat, StreamOutputIndexesFarApart) {
  XaiFake fake;
  // The largest index arrives before 10000000, so the last chunk has to be inserted between two
  // outputs already held.
  fake.script(kCompletionChunk, {XaiReply::stream({
                                    R"({"outputs": [{"index": 0, "delta": {"role": "ROLE_ASSISTANT", "content": "Hel"}}]})",
                                    R"({"outputs": [{"index": 2147483647, "delta": {"role": "ROLE_ASSISTANT", "content": "lo"}}]})",
                                    R"({"outputs": [{"index": 10000000, "delta": {"role": "ROLE_ASSISTANT"}, "finish_reason": "REASON_STOP"}]})",
                                })});
  AsyncClient client(chat_options(fake));
  ChatResponse streamed;
  read_stream(client.chat().create("grok-4", Json::array({chat::user("Hi")})),
              [&](const ChatStreamItem& item) { streamed = item.response; });
  ASSERT_EQ(streamed.outputs.size(), 3u);
  // Position 1 is a place in the sorted list and not an output's index: the list holds 0, 10000000
  // and 2147483647.
  EXPECT_EQ(streamed.outputs[1].index, 10000000);
  EXPECT_EQ(streamed.content(), "Hello");
  // The stop arrived on index 10000000, but the finish reason is taken from the output with the
  // highest index, 2147483647, which has none. The result is therefore 0 even though a stop came
  // last in time.
  EXPECT_EQ(streamed.finish_reason(), 0) << "the last output in index order finished nothing";
}

TEST(XaiChat, ServerSideToolsTrackEveryAssistantOutput) {
  XaiFake fake;
  // The three outputs are the model's announcement with its call, the tool's result, and the final
  // answer. Only the middle one has the tool role. The call "x1" is repeated in it, which ties the
  // result to its request.
  fake.script(kCompletion, {XaiReply::message(R"({"outputs": [
      {"message": {"role": "ROLE_ASSISTANT", "content": "Let me run it. ",
       "tool_calls": [{"id": "x1", "type": "TOOL_CALL_TYPE_CODE_EXECUTION_TOOL", "function": {"name": "code_execution", "arguments": "{\"code\": \"1+1\"}"}}]}},
      {"message": {"role": "ROLE_TOOL", "content": "{\"stdout\": \"2\"}",
       "tool_calls": [{"id": "x1", "type": "TOOL_CALL_TYPE_CODE_EXECUTION_TOOL", "function": {"name": "code_execution", "arguments": "{\"code\": \"1+1\"}"}}]}},
      {"finish_reason": "REASON_STOP", "message": {"role": "ROLE_ASSISTANT", "content": "It is 2."}}]})")});
  AsyncClient client(chat_options(fake));
  auto with_tool = client.chat().create("grok-4", Json::array({chat::user("1+1?")}),
                                        Kwargs{{"tools", Json::array({tools::code_execution()})}});
  auto r = syncify(with_tool.sample());
  EXPECT_EQ(r.index, std::nullopt);
  // The two assistant texts are joined without a separator, the space coming from the first text
  // itself. The tool's output is left out of the content and is reached through tool_outputs()
  // instead.
  EXPECT_EQ(r.content(), "Let me run it. It is 2.");
  EXPECT_EQ(r.finish_reason(), kFinishReasonStop);
  auto outputs = r.tool_outputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].message.content, "{\"stdout\": \"2\"}");
  EXPECT_EQ(outputs[0].message.tool_calls.at(0).type, kToolCallTypeCodeExecution);
  // Without server-side tools only output 0 is read; usage is zero when the reply has none.
  fake.script(kCompletion, {XaiReply::message(R"({"outputs": [{"message": {"role": "ROLE_ASSISTANT", "content": "2"}}]})")});
  auto plain = client.chat().create("grok-4", Json::array({chat::user("1+1?")}));
  auto first = syncify(plain.sample());
  // An index of 0 stands for reading a single output, while the empty index above stands for
  // reading all assistant outputs.
  EXPECT_EQ(first.index, 0);
  EXPECT_EQ(first.content(), "2");
  EXPECT_EQ(first.usage.prompt_tokens, 0);
}

TEST(XaiImage, SampleKeywordsAndReply) {
  XaiFake fake;
  fake.script("/xai_api.Image/GenerateImage",
              {XaiReply::message(R"({"images": [{"base64": "data:image/jpeg;base64,AA==", "respect_moderation": true}],
                  "model": "grok-2-image", "usage": {"prompt_tokens": 7}})")});
  AsyncClient client(chat_options(fake));
  // The keywords change name or form on the way: "image_format" becomes "format", "16:9" becomes
  // IMG_ASPECT_RATIO_16_9, and the "image_urls" list becomes "images", where each entry gets
  // DETAIL_AUTO.
  auto image = syncify(client.image().sample("a cat", "grok-2-image",
                                             Kwargs{{"image_format", "base64"}, {"aspect_ratio", "16:9"},
                                                    {"resolution", "2k"}, {"user", "u"},
                                                    {"image_urls", Json::array({"https://x/a.png"})}}));
  EXPECT_EQ(image.base64(), "data:image/jpeg;base64,AA==");
  EXPECT_EQ(image.usage.prompt_tokens, 7);
  EXPECT_EQ(unordered(fake.calls().back().request()), unordered(Json::parse(R"({"prompt": "a cat", "model": "grok-2-image", "user": "u",
      "format": "IMG_FORMAT_BASE64", "aspect_ratio": "IMG_ASPECT_RATIO_16_9", "resolution": "IMG_RESOLUTION_2K",
      "images": [{"image_url": "https://x/a.png", "detail": "DETAIL_AUTO"}]})")));
  (void)syncify(client.image().sample("a cat", "grok-2-image", Kwargs{{"image_url", "https://x/b.png"}}));
  // A single "image_url" goes into the field "image" and not into a list of one. Without an
  // image_format the request asks for a URL.
  EXPECT_EQ(unordered(fake.calls().back().request()), unordered(Json::parse(R"({"prompt": "a cat", "model": "grok-2-image",
      "format": "IMG_FORMAT_URL", "image": {"image_url": "https://x/b.png", "detail": "DETAIL_AUTO"}})")));

  // The first row has a known keyword with a bad value, the second a keyword that sample() does
  // not take. Creating the task and running it both happen inside the try, so the check holds
  // whichever of the two raises the error.
  const std::pair<Kwargs, std::string> refused[] = {
      {Kwargs{{"image_format", "png"}}, "Invalid image format png."},
      {Kwargs{{"n", 2}}, "sample() got an unexpected keyword argument 'n'"},
  };
  for (const auto& [kwargs, text] : refused) {
    try {
      (void)syncify(client.image().sample("a cat", "grok-2-image", kwargs));
      FAIL() << text;
    } catch (const zintra_core::Exception& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

// The replies grpc-js checks in the SDK check, read by our layer.
TEST(XaiChat, RepliesOfTheWireCheck) {
  XaiFake fake;
  zintra_test_support::xai_client_calls::script_sdk_routes(fake);
  AsyncClient client(chat_options(fake));
  auto reply = syncify(client.chat().create("grok-4", Json::array({chat::user("Hi")})).sample());
  EXPECT_EQ(reply.created, "2025-07-09T10:11:12Z");
  EXPECT_EQ(reply.index, std::nullopt) << "an output of index 1";
  EXPECT_EQ(reply.content(), "Hello");
  EXPECT_EQ(reply.finish_reason(), kFinishReasonToolCalls);
  // The value is larger than 2147483647, so it would be cut off if any step on the way held it in
  // 32 bits.
  EXPECT_EQ(reply.usage.cost_in_usd_ticks, 12345678901);
  EXPECT_EQ(reply.usage.server_side_tools_used, std::vector<int>{3});
  // An ASSERT, because the first tool output is indexed right after.
  ASSERT_EQ(reply.tool_outputs().size(), 1u);
  EXPECT_EQ(reply.tool_outputs()[0].message.tool_calls.at(0).function.arguments, "{\"code\": \"1+1\"}");

  std::size_t read = 0;
  // The model name selects the failing script. One chunk arrives before the error, so the test
  // also shows that the error is reported after the data and does not replace it.
  const auto failure = stream_failure(client.chat().create("rate-limited", Json::array({chat::user("Hi")})), read);
  ASSERT_TRUE(failure) << "the stream's failure was lost";
  EXPECT_EQ(failure->call_method("code"), "StatusCode.RESOURCE_EXHAUSTED");
  EXPECT_EQ(read, 1u);

  auto image = syncify(client.image().sample("a cat", "grok-2-image"));
  EXPECT_EQ(image.base64(), "data:image/jpeg;base64,/9j/AA==");
  // The reply holds two images. base64() above reads the first, and the second came as a URL, so
  // it has to be reached through the list.
  EXPECT_EQ(image.images.at(1).url, "https://imgen.example/i.jpg");
  auto page = syncify(client.files().list());
  // The listed size matches the content read below: "hello world" is 11 bytes long.
  EXPECT_EQ(page.data.at(0).size, 11);
  EXPECT_EQ(syncify(client.files().content("file-1")), "hello world");
}

// What our client sends for each call of the fixture, as the fake decodes it; the SDK check has
// grpc-js decode the same calls against the same fixture.
TEST(XaiChat, RequestsMatchTheFixture) {
  XaiFake fake;
  zintra_test_support::xai_client_calls::script_replies(fake);
  ClientOptions options = chat_options(fake);
  options.api_key = SecretStr(zintra_test_support::xai_client_calls::kApiKey);
  AsyncClient client(options);
  Json recorded = Json::object();
  for (const auto& [label, call] : zintra_test_support::xai_client_calls::calls()) {
    auto before = fake.calls().size();
    syncify(call(client));
    auto calls = fake.calls();
    // Each fixture call must make exactly one gRPC call. With none, the last entry would belong to
    // the previous label, and with two, the first would go unrecorded.
    ASSERT_EQ(calls.size(), before + 1) << label;
    // Refers into the local copy of the call list, which therefore has to stay in scope until the
    // entry is recorded.
    const auto& seen = calls.back();
    Json requests = Json::array();
    // Recorded as a list because one call can carry several request messages.
    for (std::size_t i = 0; i < seen.requests.size(); ++i) requests.push_back(seen.request(i));
    // The label is the key in the fixture, so labels have to be unique: a repeated one would
    // overwrite the earlier record.
    recorded[label] = {{"method", seen.method},
                       {"authorization", seen.metadata.find("authorization")->second},
                       {"requests", requests}};
  }
  // ZINTRA_UPDATE_FIXTURES=1 writes it afresh.
  auto path = zintra_test_support::test_data_path("xai_client/requests.json");
  // Only the exact value "1" rewrites the fixture. The stream is a temporary, closed at the end of
  // its statement, so the file is complete when it is read back below. In that mode the comparison
  // checks the file just written and passes for whatever was sent, so the changed fixture has to
  // be looked over by hand.
  if (const char* update = std::getenv("ZINTRA_UPDATE_FIXTURES"); update && std::string(update) == "1")
    std::ofstream(path) << recorded.dump(2) << "\n";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  // Key order is ignored, so a reordered fixture still matches. The order of list entries, such as
  // the messages of one call, does count.
  EXPECT_EQ(unordered(recorded), unordered(Json::parse(in)));
}

#endif

}  // namespace
}  // namespace zintra_clients::xai
