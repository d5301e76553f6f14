// The wire check's calls (see xai_client_calls.hpp).
#include "support/xai_client_calls.hpp"

#include "support/xai_fake.hpp"
#include "zintra_clients/xai/chat.hpp"

namespace zintra_test_support::xai_client_calls {

using zintra_clients::xai::AsyncClient;
using zintra_core::Json;
using zintra_core::Task;
using zintra_core::types::Kwargs;
namespace chat = zintra_clients::xai::chat;
namespace tools = zintra_clients::xai::tools;

// Holds the requests of a wire check and the replies that answer them. calls() pairs a label with
// a coroutine that builds one request through the client and awaits its result; the results are
// dropped, since the sent request is what matters. script_replies() and script_sdk_routes() fill
// the fake's table for the same ten method paths, the first with bare replies, the second with
// full ones, so whichever runs last on a fake replaces the other's routes. The coroutines take the
// client by reference, so it must outlive the tasks they return.
std::vector<std::pair<std::string, Call>> calls() {
  std::vector<std::pair<std::string, Call>> out;
  // None of these lambdas captures anything. A coroutine lambda's captures live in the closure and
  // not in the coroutine frame, so a captured value would dangle if the closure went away while
  // the task was suspended.
  out.emplace_back("chat sample: text, image, file bytes, tools, include", [](AsyncClient& client) -> Task<void> {
    // The arguments are JSON text inside a string, not a nested object. The id must equal the one
    // passed to tool_result below, which is how the result finds its call.
    Json call{{"id", "call-1"}, {"function", {{"name", "get_weather"}, {"arguments", "{\"city\": \"Paris\"}"}}}};
    // Files go in by bytes, by id and by URL. The byte string needs its explicit length: 8
    // characters of header, a newline, a zero byte and 0xff make 11, while the constructor without
    // a length would stop at the zero byte and keep 9.
    Json messages = Json::array({
        chat::system("Be brief."),
        chat::user("Summarize.", chat::image("https://media.example.com/cat.png", "low"),
                   chat::file({.data = std::string("%PDF-1.4\n\x00\xff", 11), .filename = "a.pdf", .mime_type = "application/pdf"}),
                   chat::file("file-1"), chat::file({.url = "https://media.example.com/b.pdf", .mime_type = "application/pdf"})),
        chat::assistant("", call),
        chat::tool_result("22 degrees", "call-1"),
    });
    // The tools array mixes one declared function, which has a JSON schema for its parameters,
    // with three built-in tools that take options or nothing.
    Kwargs kwargs{
        {"temperature", 0.5},
        {"max_tokens", 64},
        {"tools", Json::array({chat::tool("get_weather", "Weather of a city",
                                          Json::parse(R"({"type": "object", "properties": {"city": {"type": "string"}}})")),
                               tools::web_search(Kwargs{{"allowed_domains", Json::array({"example.com"})},
                                                        {"user_location_country", "NL"}}),
                               tools::x_search(Kwargs{{"from_date", "2025-01-02"}, {"excluded_x_handles", Json::array({"spam"})}}),
                               tools::code_execution()})},
        {"tool_choice", "auto"},
        {"include", Json::array({"code_execution_call_output", "web_search_call_output"})},
        {"reasoning_effort", "low"},
        {"user", "user-7"},
    };
    // The variable has the name of the namespace alias but does not hide it before "::", where
    // lookup skips variables. The later lambdas rely on this when they use chat::user inside the
    // initializer of their own chat variable.
    auto chat = client.chat().create("grok-4", messages, kwargs);
    // chat is a local of the coroutine, so it stays alive in the frame while the sample task is
    // suspended.
    auto sample = chat.sample();
    (void)co_await std::move(sample);
  });
  out.emplace_back("chat sample: a replayed tool turn with reasoning", [](AsyncClient& client) -> Task<void> {
    // The shape the LM invoker sends back after a tool round: the client-side call with its type,
    // the reasoning in the assistant message, the result answering the call's id.
    Json call{{"id", "call-2"},
              {"type", "TOOL_CALL_TYPE_CLIENT_SIDE_TOOL"},
              {"function", {{"name", "get_time"}, {"arguments", "{}"}}}};
    // The turn is built as a named value because the reasoning is added to its JSON afterwards; it
    // must be complete before it goes into the messages array, which takes a copy.
    Json turn = chat::assistant("", call);
    turn["reasoning_content"] = "The time first.";
    auto chat = client.chat().create(
        "grok-4", Json::array({chat::user("What time is it?"), turn, chat::tool_result("noon", "call-2")}));
    auto sample = chat.sample();
    (void)co_await std::move(sample);
  });
  out.emplace_back("chat stream: search parameters, response format", [](AsyncClient& client) -> Task<void> {
    // These options differ from the first call's: here the search settings travel as one nested
    // object, with a full timestamp as to_date, where x_search above gets a plain date.
    auto chat = client.chat().create(
        "grok-4", Json::array({chat::user("Hi")}),
        Kwargs{{"search_parameters", Json::parse(R"({"mode": "AUTO_SEARCH_MODE", "return_citations": true,
                  "sources": [{"x": {"included_x_handles": ["xai"]}}], "to_date": "2025-03-04T05:06:07Z"})")},
               {"response_format", chat::response_format(Json{{"type", "object"}})},
               {"seed", 7},
               {"stop", Json::array({"END"})}});
    auto stream = chat.stream();
    // The stream is read to its end, so the RPC runs to its final status. With the single chunk of
    // script_replies() the loop asks twice: the first read gives the chunk, the second an empty
    // item.
    for (;;) {
      auto read = stream->next();
      auto item = co_await std::move(read);
      if (!item) break;
    }
  });
  out.emplace_back("image sample", [](AsyncClient& client) -> Task<void> {
    // The request asks for base64, and script_replies() answers with a base64 data URL, so the two
    // must change together.
    auto image = client.image().sample("a cat", "grok-2-image",
                                       Kwargs{{"image_format", "base64"}, {"image_url", "https://media.example.com/cat.png"}});
    (void)co_await std::move(image);
  });
  out.emplace_back("language model", [](AsyncClient& client) -> Task<void> {
    auto model = client.models().get_language_model("grok-4");
    (void)co_await std::move(model);
  });
  out.emplace_back("image generation model", [](AsyncClient& client) -> Task<void> {
    // Language and image models are looked up through separate RPCs, so this call needs a route of
    // its own beside GetLanguageModel.
    auto model = client.models().get_image_generation_model("grok-2-image");
    (void)co_await std::move(model);
  });
  out.emplace_back("file upload", [](AsyncClient& client) -> Task<void> {
    // The content comes first and the file name second. Both are strings, so swapping them would
    // still compile.
    auto upload = client.files().upload("hello world", "a.txt");
    (void)co_await std::move(upload);
  });
  out.emplace_back("file list", [](AsyncClient& client) -> Task<void> {
    // All three options are set here; the next two calls cover none of them and the token alone.
    // Together they show that an option left out stays out of the request.
    auto list = client.files().list(10, "asc", "page-2");
    (void)co_await std::move(list);
  });
  // The file namespace of the LM invoker lists without options, then follows the pages.
  out.emplace_back("file list: the first page, nothing asked", [](AsyncClient& client) -> Task<void> {
    auto list = client.files().list();
    (void)co_await std::move(list);
  });
  out.emplace_back("file list: the next page by its token alone", [](AsyncClient& client) -> Task<void> {
    // The options are positional, so the first two need an explicit nullopt to reach the token.
    auto list = client.files().list(std::nullopt, std::nullopt, "page-2");
    (void)co_await std::move(list);
  });
  out.emplace_back("file get", [](AsyncClient& client) -> Task<void> {
    auto file = client.files().get("file-1");
    (void)co_await std::move(file);
  });
  out.emplace_back("file content", [](AsyncClient& client) -> Task<void> {
    // The content comes back as a stream of messages, unlike the metadata from get(), so both
    // script functions answer it with XaiReply::stream.
    auto content = client.files().content("file-1");
    (void)co_await std::move(content);
  });
  out.emplace_back("file delete", [](AsyncClient& client) -> Task<void> {
    // The trailing underscore is there because delete is a C++ keyword.
    auto deleted = client.files().delete_("file-1");
    (void)co_await std::move(deleted);
  });
  return out;
}

// One reply per method is enough for any number of calls, because the fake repeats the last one.
// GetCompletion is called twice and ListFiles three times by calls(), and each time they get the
// same answer.
void script_replies(XaiFake& fake) {
  fake.script("/xai_api.Chat/GetCompletion",
              {XaiReply::message(R"({"outputs": [{"message": {"role": "ROLE_ASSISTANT", "content": "ok"}}]})")});
  // A streamed chunk carries its text under "delta", where the complete reply above has it under
  // "message".
  fake.script("/xai_api.Chat/GetCompletionChunk",
              {XaiReply::stream({R"({"outputs": [{"delta": {"role": "ROLE_ASSISTANT", "content": "ok"}}]})"})});
  fake.script("/xai_api.Image/GenerateImage",
              {XaiReply::message(R"({"images": [{"base64": "data:image/jpeg;base64,AA==", "respect_moderation": true}]})")});
  fake.script("/xai_api.Models/GetLanguageModel", {XaiReply::message(R"({"name": "grok-4"})")});
  fake.script("/xai_api.Models/GetImageGenerationModel", {XaiReply::message(R"({"name": "grok-2-image"})")});
  fake.script("/xai_api.Files/UploadFile", {XaiReply::message(R"({"id": "file-1"})")});
  // An empty page without a pagination_token also ends any paging, whichever token the request
  // held.
  fake.script("/xai_api.Files/ListFiles", {XaiReply::message(R"({"data": []})")});
  fake.script("/xai_api.Files/RetrieveFile", {XaiReply::message(R"({"id": "file-1"})")});
  fake.script("/xai_api.Files/RetrieveFileContent", {XaiReply::stream({R"({"data": "aGk="})"})});
  fake.script("/xai_api.Files/DeleteFile", {XaiReply::message(R"({"id": "file-1", "deleted": true})")});
}

// Two routes choose their reply from the request, the chat stream by model and the file list by
// token, and the upload echoes the file name. The others give fixed replies.
void script_sdk_routes(XaiFake& fake) {
  // Output 0 is the assistant's turn with a client-side call, output 1 a code execution with its
  // result. The counts add up: 3 completion, 2 reasoning and 5 prompt tokens make 10, the cached
  // one being part of the prompt. The cost exceeds 32 bits (12345678901 against 4294967295) and is
  // a string, as proto JSON writes 64-bit integers.
  fake.script("/xai_api.Chat/GetCompletion", {XaiReply::message(R"({"id": "resp-1", "model": "grok-4",
      "created": "2025-07-09T10:11:12Z", "system_fingerprint": "fp-1",
      "outputs": [{"index": 0, "finish_reason": "REASON_TOOL_CALLS", "message": {"role": "ROLE_ASSISTANT",
        "content": "Hello", "reasoning_content": "Thinking.", "tool_calls": [{"id": "call-1",
        "type": "TOOL_CALL_TYPE_CLIENT_SIDE_TOOL", "status": "TOOL_CALL_STATUS_COMPLETED",
        "function": {"name": "get_weather", "arguments": "{\"city\": \"Paris\"}"}}]}},
        {"index": 1, "finish_reason": "REASON_STOP", "message": {"role": "ROLE_TOOL", "content": "{\"stdout\": \"2\"}",
        "tool_calls": [{"id": "x1", "type": "TOOL_CALL_TYPE_CODE_EXECUTION_TOOL", "function": {"name": "code_execution",
        "arguments": "{\"code\": \"1+1\"}"}}]}}],
      "usage": {"completion_tokens": 3, "reasoning_tokens": 2, "prompt_tokens": 5, "total_tokens": 10,
        "cached_prompt_text_tokens": 1, "server_side_tools_used": ["SERVER_SIDE_TOOL_CODE_EXECUTION"],
        "cost_in_usd_ticks": "12345678901"},
      "citations": ["https://a.example", "https://b.example"]})")});
  // The text is split as "Hel" and "lo", so a reader must join the deltas to get "Hello". The
  // finish reason, usage and citations come only with the last chunk.
  const std::vector<std::string> chunks{
      R"({"id": "resp-2", "model": "grok-4", "outputs": [{"index": 0, "delta": {"role": "ROLE_ASSISTANT", "reasoning_content": "Hm."}}]})",
      R"({"outputs": [{"index": 0, "delta": {"role": "ROLE_ASSISTANT", "content": "Hel",
          "tool_calls": [{"id": "call-1", "function": {"name": "get_weather", "arguments": "{\"city\""}}]}}]})",
      R"({"outputs": [{"index": 0, "delta": {"role": "ROLE_ASSISTANT", "content": "lo"}, "finish_reason": "REASON_STOP"}],
          "usage": {"completion_tokens": 2, "prompt_tokens": 5, "total_tokens": 7}, "citations": ["https://a.example"]})"};
  // Server-side tools streamed: a search call among the assistant's deltas, a code execution's
  // output as an output of its own (ROLE_TOOL), reasoning and cached counts in the usage.
  const std::vector<std::string> server_side{
      R"({"outputs": [{"index": 0, "delta": {"role": "ROLE_ASSISTANT", "tool_calls": [{"id": "ws-1",
          "type": "TOOL_CALL_TYPE_WEB_SEARCH_TOOL", "function": {"name": "web_search", "arguments": "{\"query\": \"x\"}"}}]}}]})",
      R"({"outputs": [{"index": 1, "delta": {"role": "ROLE_TOOL", "content": "{\"stdout\": \"4\", \"stderr\": \"\"}",
          "tool_calls": [{"id": "x-1", "type": "TOOL_CALL_TYPE_CODE_EXECUTION_TOOL", "function": {"name": "code_execution",
          "arguments": "{\"code\": \"2+2\"}"}}]}}]})",
      R"({"outputs": [{"index": 0, "delta": {"role": "ROLE_ASSISTANT", "content": "4"}, "finish_reason": "REASON_STOP"}],
          "usage": {"completion_tokens": 1, "reasoning_tokens": 5, "prompt_tokens": 9, "cached_prompt_text_tokens": 4,
          "total_tokens": 15}})"};
  // Both lists are captured by value because the handler stays in the fake after this function has
  // returned.
  fake.handle("/xai_api.Chat/GetCompletionChunk", [chunks, server_side](const XaiCall& call) {
    // A request without a model gives an empty string here, which matches neither special name and
    // gets the plain chunks.
    const std::string model = call.request().value("model", "");
    // The first chunk goes out as a normal message and only then does the call end with code 8, so
    // the client meets the error in the middle of its stream.
    if (model == "rate-limited") return XaiReply::stream({chunks[0]}).then_status(8, "quota gone");
    if (model == "server-side-tools") return XaiReply::stream(server_side);
    return XaiReply::stream(chunks);
  });
  // One image comes as base64 data and passes moderation, the other as a URL and fails it, so one
  // reply covers both forms and both flags.
  fake.script("/xai_api.Image/GenerateImage", {XaiReply::message(R"({"images": [{"base64": "data:image/jpeg;base64,/9j/AA==",
      "respect_moderation": true}, {"url": "https://imgen.example/i.jpg", "respect_moderation": false}],
      "model": "grok-2-image", "usage": {"prompt_tokens": 7}})")});
  fake.script("/xai_api.Models/GetLanguageModel", {XaiReply::message(R"({"name": "grok-4", "aliases": ["grok-4-latest"],
      "version": "1.0", "input_modalities": ["TEXT", "IMAGE"], "output_modalities": ["TEXT"],
      "prompt_text_token_price": "20000", "created": "2025-07-09T00:00:00Z", "max_prompt_length": 256000})")});
  fake.script("/xai_api.Models/GetImageGenerationModel", {XaiReply::message(R"({"name": "grok-2-image", "image_price": "700",
      "max_prompt_length": 1024})")});
  fake.handle("/xai_api.Files/UploadFile", [](const XaiCall& call) {
    // The first upload message carries the "init" part with the name; the content follows in later
    // messages. request(0) throws if the client sent no message at all, so the subtraction below
    // cannot wrap round.
    std::string name = call.request(0)["init"].value("name", "");
    // The size is the number of messages after the first, not of bytes: an init followed by two
    // content messages gives "2".
    return XaiReply::message(Json{{"id", "file-1"}, {"filename", name}, {"size", std::to_string(call.requests.size() - 1)},
                                  {"created_at", "2025-01-02T03:04:05Z"}}.dump());
  });
  // The first page names the next; "page-2" is the last and names none.
  fake.handle("/xai_api.Files/ListFiles", [](const XaiCall& call) {
    // A client that follows the tokens makes two calls and sees file-1, then file-2. A token other
    // than "page-2", or none, gets the first page.
    if (call.request().value("pagination_token", "") == "page-2")
      return XaiReply::message(R"({"data": [{"id": "file-2", "filename": "b.pdf", "size": "4200",
          "created_at": "2025-01-03T00:00:00.250Z"}]})");
    return XaiReply::message(R"({"data": [{"id": "file-1", "filename": "a.txt", "size": "11",
        "created_at": "2025-01-02T03:04:05Z"}], "pagination_token": "page-2"})");
  });
  // The same record as on the first list page; keep the two equal so that a listed file and a
  // fetched one agree.
  fake.script("/xai_api.Files/RetrieveFile", {XaiReply::message(R"({"id": "file-1", "filename": "a.txt", "size": "11",
      "created_at": "2025-01-02T03:04:05Z"})")});
  fake.script("/xai_api.Files/DeleteFile", {XaiReply::message(R"({"id": "file-1", "deleted": true})")});
  // The content is spread over two messages, so the client has to join them in order.
  fake.script("/xai_api.Files/RetrieveFileContent",
              {XaiReply::stream({R"({"data": "aGVsbG8g"})", R"({"data": "d29ybGQ="})"})});
}

}  // namespace zintra_test_support::xai_client_calls
