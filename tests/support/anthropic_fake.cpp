#include "support/anthropic_fake.hpp"

#include <algorithm>

namespace zintra_test_support::anthropic_fake {

namespace {

constexpr Ms kEventGap{5};
constexpr const char* kMessageId = "msg_fake_0001";

bool wants_stream(const RecordedRequest& req) { return req.json && req.json->value("stream", false); }

std::string model_of(const RecordedRequest& req) {
  if (req.json && req.json->contains("model") && (*req.json)["model"].is_string())
    return (*req.json)["model"].get<std::string>();
  return kModel;
}

Json message(const std::string& model, Json content, Json stop_reason, Json usage) {
  return {{"id", kMessageId},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model},
          {"content", std::move(content)},
          {"stop_reason", std::move(stop_reason)},
          {"stop_sequence", nullptr},
          {"usage", std::move(usage)}};
}

Json usage(int input, int cache_creation, int cache_read, int output) {
  return {{"input_tokens", input},
          {"cache_creation_input_tokens", cache_creation},
          {"cache_read_input_tokens", cache_read},
          {"output_tokens", output},
          {"service_tier", "standard"}};
}

Json error_body(const char* type, const char* text) {
  return {{"type", "error"}, {"error", {{"type", type}, {"message", text}}}, {"request_id", "req_fake_error"}};
}

// Every block kind the invoker reads, in the order a real reply may hold them.
Json rich_content() {
  Json citation = {{"type", "web_search_result_location"},
                   {"cited_text", "Sunny, 24 °C in Paris today."},
                   {"url", "https://example.com/weather"},
                   {"title", "Paris weather"},
                   {"encrypted_index", "EpMBCioIAhgBIiQ0NGFlNjdmMi1"}};
  return Json::array({
      {{"type", "thinking"},
       {"thinking", "The user wants the weather in Paris. I should search first."},
       {"signature", "EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds"}},
      {{"type", "redacted_thinking"}, {"data", "EmwKAhgBEgy3va3pzix/LafPsn4aDFIT2Xlxh0L5L8rLVyIwxtE3rAFBa8cr3qpP"}},
      {{"type", "server_tool_use"}, {"id", "srvtoolu_01"}, {"name", "web_search"}, {"input", {{"query", "weather in Paris"}}}},
      {{"type", "web_search_tool_result"},
       {"tool_use_id", "srvtoolu_01"},
       {"content",
        Json::array({{{"type", "web_search_result"},
                      {"url", "https://example.com/weather"},
                      {"title", "Paris weather"},
                      {"encrypted_content", "EqgfCioIARgBIiQ3YTAw"},
                      {"page_age", "1 hour ago"}}})}},
      {{"type", "text"}, {"text", "Paris is "}, {"citations", nullptr}},
      {{"type", "text"}, {"text", "sunny, 24 °C"}, {"citations", Json::array({citation})}},
      {{"type", "text"}, {"text", ", says example.com."}, {"citations", nullptr}},
      {{"type", "server_tool_use"},
       {"id", "srvtoolu_02"},
       {"name", "bash_code_execution"},
       {"input", {{"command", "echo $((6 * 7))"}}}},
      {{"type", "bash_code_execution_tool_result"},
       {"tool_use_id", "srvtoolu_02"},
       {"content",
        {{"type", "bash_code_execution_result"}, {"stdout", "42\n"}, {"stderr", ""}, {"return_code", 0}, {"content", Json::array()}}}},
      {{"type", "tool_use"}, {"id", "toolu_01"}, {"name", "get_weather"}, {"input", {{"city", "Paris"}, {"days", {1, 2}}}}},
      {{"type", "tool_use"}, {"id", "toolu_02"}, {"name", "get_time"}, {"input", Json::object()}},
  });
}

SseScriptEvent named(const std::string& event, const Json& data) {
  return {.data = data.dump(), .event = event, .delay = kEventGap};
}

// A text in pieces of about `size` bytes, each cut on a character boundary.
std::vector<std::string> pieces_of(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + size);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

Json delta_event(std::size_t index, Json delta) {
  return {{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}};
}

}  // namespace

Json message_for(const std::string& model) {
  if (model == "rich") return message(model, rich_content(), "tool_use", usage(100, 20, 30, 50));
  if (model == "structured")
    return message(model,
                   Json::array({{{"type", "tool_use"},
                                 {"id", "toolu_schema"},
                                 {"name", "Answer"},
                                 {"input", {{"city", "Paris"}, {"temperature", 24}}}}}),
                   "tool_use", usage(40, 0, 0, 12));
  return message(model, Json::array({{{"type", "text"}, {"text", kText}}}), "end_turn", usage(14, 0, 0, 9));
}

std::vector<SseScriptEvent> stream_events(const Json& whole, bool cut_character) {
  std::vector<SseScriptEvent> events;
  Json start = whole;
  start["content"] = Json::array();
  start["stop_reason"] = nullptr;
  start["usage"]["output_tokens"] = 1;
  events.push_back(named("message_start", {{"type", "message_start"}, {"message", start}}));
  events.push_back(named("ping", {{"type", "ping"}}));
  const Json& content = whole["content"];
  for (std::size_t i = 0; i < content.size(); ++i) {
    const Json& block = content[i];
    const std::string type = block["type"];
    Json opened = block;
    if (type == "text") {
      opened = {{"type", "text"}, {"text", ""}};
    } else if (type == "thinking") {
      opened = {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}};
    } else if (type == "tool_use" || type == "server_tool_use") {
      opened["input"] = Json::object();
    }
    events.push_back(named("content_block_start", {{"type", "content_block_start"}, {"index", i}, {"content_block", opened}}));
    if (type == "text") {
      if (block.contains("citations") && block["citations"].is_array())
        for (const auto& citation : block["citations"])
          events.push_back(named("content_block_delta", delta_event(i, {{"type", "citations_delta"}, {"citation", citation}})));
      for (const auto& piece : pieces_of(block["text"], 6))
        events.push_back(named("content_block_delta", delta_event(i, {{"type", "text_delta"}, {"text", piece}})));
    } else if (type == "thinking") {
      for (const auto& piece : pieces_of(block["thinking"], 16))
        events.push_back(named("content_block_delta", delta_event(i, {{"type", "thinking_delta"}, {"thinking", piece}})));
      events.push_back(
          named("content_block_delta", delta_event(i, {{"type", "signature_delta"}, {"signature", block["signature"]}})));
    } else if (type == "tool_use" || type == "server_tool_use") {
      // A tool without arguments gets one empty fragment, as the API sends it.
      const std::string input = block["input"].empty() ? "" : block["input"].dump();
      auto fragments = input.empty() ? std::vector<std::string>{""} : pieces_of(input, 7);
      for (const auto& fragment : fragments)
        events.push_back(named("content_block_delta", delta_event(i, {{"type", "input_json_delta"}, {"partial_json", fragment}})));
    }
    events.push_back(named("content_block_stop", {{"type", "content_block_stop"}, {"index", i}}));
  }
  events.push_back(named("message_delta", {{"type", "message_delta"},
                                           {"delta", {{"stop_reason", whole["stop_reason"]}, {"stop_sequence", nullptr}}},
                                           {"usage", {{"output_tokens", whole["usage"]["output_tokens"]}}}}));
  events.push_back(named("message_stop", {{"type", "message_stop"}}));

  // The first delta that holds a multi-byte character arrives in two chunks cut inside it: the
  // reader has to join both the event and the character.
  for (std::size_t k = 0; cut_character && k < events.size(); ++k) {
    if (events[k].event != "content_block_delta") continue;
    auto pos = std::find_if(events[k].data.begin(), events[k].data.end(), [](char c) { return (c & 0x80) != 0; });
    if (pos == events[k].data.end()) continue;
    std::string wire = "event: content_block_delta\ndata: " + events[k].data + "\n\n";
    std::size_t cut = wire.find(std::string(1, *pos)) + 1;
    SseScriptEvent head{.delay = kEventGap, .raw = wire.substr(0, cut)};
    SseScriptEvent tail{.delay = kEventGap, .raw = wire.substr(cut)};
    events[k] = head;
    events.insert(events.begin() + static_cast<std::ptrdiff_t>(k) + 1, tail);
    break;
  }
  return events;
}

Reply messages_reply(const RecordedRequest& req) {
  const std::string model = model_of(req);
  if (model == "overloaded")
    return Reply::json(error_body("overloaded_error", "Overloaded"), 529)
        .with_header("request-id", "req_fake_529")
        .with_header("retry-after", "3");
  if (!wants_stream(req)) {
    // Chunked JSON, cut in two pieces that arrive apart.
    std::string body = message_for(model).dump();
    std::size_t half = body.size() / 2;
    Reply reply = Reply::chunks({body.substr(0, half), body.substr(half)}, "application/json");
    reply.pieces[1].delay = kEventGap;
    return reply.with_header("request-id", "req_fake_messages");
  }
  std::vector<SseScriptEvent> events = stream_events(message_for(model), model != "stream-overloaded");
  if (model == "stream-overloaded") {
    // message_start, ping, the block's start and first delta, then the error.
    events.resize(4);
    events.push_back(named("error", error_body("overloaded_error", "Overloaded")));
  } else if (model == "cut") {
    events.resize(events.size() - 2);
  }
  return Reply::sse(std::move(events)).with_header("request-id", "req_fake_messages_stream");
}

namespace {

Json model_info(const std::string& id, bool adaptive) {
  auto support = [](bool on) { return Json{{"supported", on}}; };
  Json capabilities = {
      {"batch", support(true)},
      {"citations", support(true)},
      {"code_execution", support(true)},
      {"image_input", support(true)},
      {"pdf_input", support(true)},
      {"structured_outputs", support(true)},
      {"thinking", {{"supported", true}, {"types", {{"adaptive", support(adaptive)}, {"enabled", support(true)}}}}},
  };
  return {{"type", "model"},
          {"id", id},
          {"display_name", "Claude (fake)"},
          {"created_at", "2025-09-29T00:00:00Z"},
          {"max_input_tokens", kMaxInputTokens},
          {"max_tokens", kMaxOutputTokens},
          {"capabilities", capabilities}};
}

}  // namespace

void add_routes(FakeServer& server, const std::function<Handler(Handler)>& wrap) {
  auto on = [&](const char* method, const std::string& path, Handler handler) {
    server.on(method, path, wrap ? wrap(std::move(handler)) : std::move(handler));
  };
  on("POST", "/v1/messages", messages_reply);
  on("POST", "/v1/messages/count_tokens", [](const RecordedRequest& req) {
    if (model_of(req) == "overloaded") return Reply::json(error_body("overloaded_error", "Overloaded"), 529);
    return Reply::json({{"input_tokens", kCountedTokens}});
  });
  for (auto [id, adaptive] : {std::pair{kModel, false}, std::pair{kAdaptiveModel, true}}) {
    Json info = model_info(id, adaptive);
    on("GET", std::string("/v1/models/") + id, [info](const RecordedRequest&) { return Reply::json(info); });
  }
  on("GET", std::string("/v1/models/") + kMissingModel, [](const RecordedRequest&) {
    return Reply::json(error_body("not_found_error", "model: claude-missing"), 404).with_header("request-id", "req_fake_404");
  });
}

}  // namespace zintra_test_support::anthropic_fake
