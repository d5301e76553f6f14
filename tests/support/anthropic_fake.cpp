/*
 * Serves a fake Anthropic API on a FakeServer: messages, token counts, models, batches, files and
 * skills, all with fixed data. The model name or resource id in a request picks the reply, so a
 * test gets an overload, a cut stream or a looping listing by naming it. message_for builds one
 * whole message that serves as plain reply, as batch result and as the source from which
 * stream_events derives its events, so the forms agree. Handlers hold their data by value and
 * change nothing, so a deleted file is still listed. add_routes registers the lot and passes on
 * requests that lack the API version header.
 */
#include "support/anthropic_fake.hpp"

#include <algorithm>
#include <optional>

#include "support/sse_ignored_lines.hpp"

namespace zintra_test_support::anthropic_fake {

namespace {

// Pause set on the streamed events, on the second half of a plain JSON message and on the pieces
// of a batch result file. Without a gap, neighbouring writes could reach the client in one read,
// and its joining of partial input would go untested.
constexpr Ms kEventGap{5};
constexpr const char* kMessageId = "msg_fake_0001";

// False when the body is not JSON or has no "stream" key. A "stream" that is present but not a
// boolean makes value() throw instead of falling back to the default.
bool wants_stream(const RecordedRequest& req) { return req.json && req.json->value("stream", false); }

// A missing or non-string model falls back to kModel, so a request without one still gets the
// ordinary reply instead of an error.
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

// The four counts are separate: in this API input_tokens leaves out cached tokens. The "rich"
// message's usage(100, 20, 30, 50) therefore stands for 100 + 20 + 30 = 150 tokens of input, not
// 100.
Json usage(int input, int cache_creation, int cache_read, int output) {
  return {{"input_tokens", input},
          {"cache_creation_input_tokens", cache_creation},
          {"cache_read_input_tokens", cache_read},
          {"output_tokens", output},
          {"service_tier", "standard"}};
}

// The request_id inside the body differs from the request-id headers set on the replies
// (req_fake_529, req_fake_404 and so on), so a test can tell which of the two a client reported.
Json error_body(const char* type, const char* text) {
  return {{"type", "error"}, {"error", {{"type", type}, {"message", text}}}, {"request_id", "req_fake_error"}};
}

// Every block kind the invoker reads, in the order a real reply may hold them.
Json rich_content() {
  // The degree sign in cited_text matters: stream_events sends a block's citations before its
  // text, and all deltas before this one are ASCII. When "rich" is streamed, the character cut
  // therefore falls inside this citation's event.
  Json citation = {{"type", "web_search_result_location"},
                   {"cited_text", "Sunny, 24 °C in Paris today."},
                   {"url", "https://example.com/weather"},
                   {"title", "Paris weather"},
                   {"encrypted_index", "EpMBCioIAhgBIiQ0NGFlNjdmMi1"}};
  // Each server tool result must repeat the id of the call it answers (srvtoolu_01, srvtoolu_02).
  // The sentence about the weather is spread over three text blocks with the citation on the
  // middle one, so a reader has to join the texts and still keep the citation with its own part.
  // The last tool call has an empty input, which takes the empty-fragment path in stream_events.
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
  // A cut that would land on a UTF-8 continuation byte (10xxxxxx) moves right to the next
  // character start, so a piece can be up to three bytes longer than `size`: "Grüße" with size 3
  // starts with the four bytes of "Grü". `size` must be at least 1, or `start` would stop
  // advancing. An empty text gives no pieces.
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

// The names "rich" and "structured" select special content; other names get the plain text reply
// with the requested model echoed back. messages_reply relies on that for names that alter only
// the delivery, such as "cut" or "stream-overloaded".
Json message_for(const std::string& model) {
  if (model == "rich") return message(model, rich_content(), "tool_use", usage(100, 20, 30, 50));
  if (model == "structured")
    return message(model,
                   Json::array({{{"type", "tool_use"},
                                 {"id", "toolu_schema"},
                                 {"name", "Answer"},
                                 {"input", {{"city", "Paris"}, {"temperature", 24}}}}}),
                   "tool_use", usage(40, 0, 0, 12));
  Json counts = usage(14, 0, 0, 9);
  // 20 thinking tokens against 9 output tokens: a client that subtracts one from the other to get
  // the visible output would come to -11.
  if (model == kUsageThinkingAboveOutputModel) counts["output_tokens_details"] = {{"thinking_tokens", 20}};
  return message(model, Json::array({{{"type", "text"}, {"text", kText}}}), "end_turn", std::move(counts));
}

// Turns a whole message into the events that would stream it: message_start, ping, then for each
// block a start, its deltas and a stop, and at the end message_delta and message_stop. A reader
// that joins the deltas by index must arrive back at `whole`. With `cut_character` one event may
// be split in two, so the list can be one entry longer than the number of events on the wire.
std::vector<SseScriptEvent> stream_events(const Json& whole, bool cut_character) {
  std::vector<SseScriptEvent> events;
  Json start = whole;
  // The opening message has no content, no stop reason and a placeholder of 1 output token. The
  // true stop reason and output count come in message_delta, so a client that keeps the first
  // usage reports 1 instead of, say, 50 for "rich". The input and cache counts are sent here and
  // not repeated later.
  start["content"] = Json::array();
  start["stop_reason"] = nullptr;
  start["usage"]["output_tokens"] = 1;
  events.push_back(named("message_start", {{"type", "message_start"}, {"message", start}}));
  events.push_back(named("ping", {{"type", "ping"}}));
  const Json& content = whole["content"];
  for (std::size_t i = 0; i < content.size(); ++i) {
    const Json& block = content[i];
    const std::string type = block["type"];
    // Blocks whose content arrives as deltas are opened empty; sending it here as well would make
    // a reader that appends deltas hold it twice. Other kinds, such as redacted_thinking and the
    // tool results, have no deltas and go out whole in their start event.
    Json opened = block;
    if (type == "text") {
      // Built anew instead of clearing the copy's text, so that "citations" is dropped too; the
      // citations follow as deltas of their own.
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
      // The signature is sent in one piece once the thinking text is complete, not cut up as the
      // text is.
      events.push_back(
          named("content_block_delta", delta_event(i, {{"type", "signature_delta"}, {"signature", block["signature"]}})));
    } else if (type == "tool_use" || type == "server_tool_use") {
      // A tool without arguments gets one empty fragment, as the API sends it.
      const std::string input = block["input"].empty() ? "" : block["input"].dump();
      // The fragments are not valid JSON on their own and parse only once joined. With size 7,
      // {"city":"Paris","days":[1,2]} is sent as {"city" then :"Paris then ","days then ":[1,2]
      // and finally }.
      auto fragments = input.empty() ? std::vector<std::string>{""} : pieces_of(input, 7);
      for (const auto& fragment : fragments)
        events.push_back(named("content_block_delta", delta_event(i, {{"type", "input_json_delta"}, {"partial_json", fragment}})));
    }
    events.push_back(named("content_block_stop", {{"type", "content_block_stop"}, {"index", i}}));
  }
  // Its usage holds just the final output count, so a reader has to merge it into the usage from
  // message_start instead of replacing that one.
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
    // The event is framed by hand because a raw entry carries its own wire text, including the
    // "event:" and "data:" lines and the closing blank line.
    std::string wire = "event: content_block_delta\ndata: " + events[k].data + "\n\n";
    // Finds the first byte of the character and cuts one past it: "°" is C2 B0, so the head ends
    // with C2 and the tail begins with B0. The search has to come before events[k] is replaced
    // below, since `pos` points into that entry's data.
    std::size_t cut = wire.find(std::string(1, *pos)) + 1;
    SseScriptEvent head{.delay = kEventGap, .raw = wire.substr(0, cut)};
    SseScriptEvent tail{.delay = kEventGap, .raw = wire.substr(cut)};
    events[k] = head;
    events.insert(events.begin() + static_cast<std::ptrdiff_t>(k) + 1, tail);
    break;
  }
  return events;
}

// Overloads are settled first and answer with status 529 whether or not a stream was asked for.
// After that "stream" chooses between chunked JSON and events, and the remaining special names
// apply to one of the two forms: kBomReplyModel to the JSON, "stream-overloaded", "cut" and
// kIgnoredLinesStreamModel to the events.
Reply messages_reply(const RecordedRequest& req) {
  const std::string model = model_of(req);
  if (model == "overloaded" || model == kBomOverloadedModel) {
    Reply reply = Reply::json(error_body("overloaded_error", "Overloaded"), 529)
                      .with_header("request-id", "req_fake_529")
                      .with_header("retry-after", "3");
    if (model == kBomOverloadedModel) reply.after_byte_order_mark();
    return reply;
  }
  if (!wants_stream(req)) {
    // Chunked JSON, cut in two pieces that arrive apart.
    std::string body = message_for(model).dump();
    std::size_t half = body.size() / 2;
    Reply reply = Reply::chunks({body.substr(0, half), body.substr(half)}, "application/json");
    reply.pieces[1].delay = kEventGap;
    if (model == kBomReplyModel) reply.after_byte_order_mark();
    return reply.with_header("request-id", "req_fake_messages");
  }
  // The character cut is off for "stream-overloaded" because the resize(4) below counts whole
  // events: if the first delta were split, the fourth entry would be half an event and the error
  // would land in the middle of it.
  std::vector<SseScriptEvent> events = stream_events(message_for(model), model != "stream-overloaded");
  if (model == "stream-overloaded") {
    // message_start, ping, the block's start and first delta, then the error.
    events.resize(4);
    events.push_back(named("error", error_body("overloaded_error", "Overloaded")));
  } else if (model == "cut") {
    // Drops message_delta and message_stop, so the stream ends after the last content_block_stop
    // with no stop reason and no final usage. A split event earlier in the list does not disturb
    // this, as the count is taken from the end.
    events.resize(events.size() - 2);
  } else if (model == kIgnoredLinesStreamModel) {
    events = after_ignored_lines(std::move(events));
  }
  return Reply::sse(std::move(events)).with_header("request-id", "req_fake_messages_stream");
}

namespace {

// Both thinking types are listed for each model, and `adaptive` sets just the adaptive one. A
// client has to read the nested "supported" flag, because the presence of the key says nothing.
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

std::optional<std::string> query_value(const RecordedRequest& req, const char* name) {
  for (const auto& [key, value] : req.query_params)
    if (key == name) return value;
  return std::nullopt;
}

// A part with a filename is skipped even when its name matches, so an uploaded file is not taken
// for a plain form value.
std::optional<std::string> form_field(const RecordedRequest& req, const char* name) {
  for (const auto& part : req.parts)
    if (part.name == name && !part.filename) return part.data;
  return std::nullopt;
}

Reply not_found(const std::string& what) {
  // The joined string is a temporary, but it lives until the end of the return expression, and
  // error_body has copied it into the JSON by then.
  return Reply::json(error_body("not_found_error", ("Not found: " + what).c_str()), 404).with_header("request-id", "req_fake_404");
}

// A page of a listing chained by "next_page".
Json page_of(Json data, const char* next_page) {
  // has_more and next_page both follow from the one pointer, so they cannot disagree: null means
  // the last page. The check also keeps Json from being built from a null C string.
  return {{"data", std::move(data)}, {"has_more", next_page != nullptr}, {"next_page", next_page ? Json(next_page) : Json(nullptr)}};
}

const std::vector<std::pair<std::string, std::string>>& listed_files() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {kFileId, "notes.txt"}, {"file_fake_0002", "report.pdf"}, {"file_fake_0003", "chart.png"},
      {"file_fake_0004", "data.csv"}, {"file_fake_0005", "Grüße.md"}};
  return files;
}

std::string mime_of(const std::string& filename) {
  auto ends = [&](const char* suffix) { return filename.ends_with(suffix); };
  if (ends(".pdf")) return "application/pdf";
  if (ends(".png")) return "image/png";
  if (ends(".csv")) return "text/csv";
  if (ends(".md")) return "text/markdown";
  return "text/plain";
}

Json listed_file(std::size_t index) {
  // at() throws for an index past the five files. The size is made up from the index (100 to 104)
  // and is unrelated to the length of file_content().
  const auto& [id, name] = listed_files().at(index);
  return file_metadata(id, name, mime_of(name), 100 + index);
}

}  // namespace

Json batch_object(const std::string& id, const std::string& processing_status, Json results_url) {
  // Any status but "ended" counts as still running, including one the client does not know. The
  // counts add up to 4 in both cases: 4 processing before the end, then one for each of the four
  // outcomes, matching the lines of batch_result_lines().
  const bool ended = processing_status == "ended";
  Json counts = {{"processing", ended ? 0 : 4}, {"succeeded", ended ? 1 : 0}, {"errored", ended ? 1 : 0},
                 {"canceled", ended ? 1 : 0}, {"expired", ended ? 1 : 0}};
  return {{"id", id},
          {"type", "message_batch"},
          {"processing_status", processing_status},
          {"request_counts", std::move(counts)},
          {"created_at", "2025-09-24T10:00:00.000000Z"},
          {"expires_at", "2025-09-25T10:00:00.000000Z"},
          {"ended_at", ended ? Json("2025-09-24T10:05:00.000000Z") : Json(nullptr)},
          {"cancel_initiated_at", processing_status == "canceling" ? Json("2025-09-24T10:01:00.000000Z") : Json(nullptr)},
          {"archived_at", nullptr},
          {"results_url", std::move(results_url)}};
}

// One line per outcome, in the order the counts are named. The errored line nests a complete error
// reply inside "error", so its text sits at result.error.error.message, one level deeper than in
// an HTTP error body.
std::vector<Json> batch_result_lines() {
  Json error = {{"type", "error"},
                {"error", {{"type", "invalid_request_error"}, {"message", "max_tokens: Field required"}}},
                {"request_id", "req_fake_batch_error"}};
  return {
      {{"custom_id", kSucceededId}, {"result", {{"type", "succeeded"}, {"message", message_for(kModel)}}}},
      {{"custom_id", kErroredId}, {"result", {{"type", "errored"}, {"error", std::move(error)}}}},
      {{"custom_id", kCanceledId}, {"result", {{"type", "canceled"}}}},
      {{"custom_id", kExpiredId}, {"result", {{"type", "expired"}}}},
  };
}

const std::string& file_content() {
  // A PNG signature and header chunk, with NUL and high bytes: a download must keep every byte.
  static const std::string bytes = [] {
    const unsigned char raw[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0x0d, 'I', 'H', 'D', 'R',
                                 0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0, 0x1f, 0x15, 0xc4, 0x89, 0xff, 0xfe, 0};
    // The length is passed explicitly because the data contains zero bytes; building the string
    // from the pointer alone would stop at the first of them.
    return std::string(reinterpret_cast<const char*>(raw), sizeof raw);
  }();
  return bytes;
}

Json file_metadata(const std::string& id, const std::string& filename, const std::string& mime_type,
                   std::size_t size_bytes) {
  return {{"id", id},
          {"type", "file"},
          {"filename", filename},
          {"mime_type", mime_type},
          {"size_bytes", size_bytes},
          {"created_at", "2025-04-14T10:00:00.000000Z"},
          {"downloadable", true}};
}

// Versions run from oldest to newest: skill_object takes the last as latest_version, and the
// locked skill refuses to delete the first. An id not listed here has no versions, and
// skill_object then reports kNewVersion as the latest.
std::vector<std::string> versions_of(const std::string& skill_id) {
  if (skill_id == kSkillId) return {"1759178010000001", "1759178010000002", "1759178010000003", "1759178010000004"};
  if (skill_id == kLoopingSkillId) return {"1759178030000001", "1759178030000002"};
  if (skill_id == kFlakySkillId) return {"1759178020000001", kFlakyVersion, "1759178020000003"};
  if (skill_id == kLockedSkillId) return {"1759178040000001", "1759178040000002"};
  return {};
}

Json skill_object(const std::string& id, const std::string& source, Json display_title) {
  const std::vector<std::string> versions = versions_of(id);
  return {{"id", id},
          {"type", "skill"},
          {"source", source},
          {"display_title", std::move(display_title)},
          {"latest_version", versions.empty() ? Json(kNewVersion) : Json(versions.back())},
          {"created_at", "2025-10-02T10:00:00.000000Z"},
          {"updated_at", "2025-10-02T11:00:00.000000Z"}};
}

Json skill_version_object(const std::string& skill_id, const std::string& version) {
  return {{"id", "skillver_" + version},
          {"type", "skill_version"},
          {"skill_id", skill_id},
          {"version", version},
          {"name", "pdf-tools"},
          {"description", "Fills and reads PDF forms."},
          {"directory", "pdf-tools"},
          {"created_at", "2025-10-02T10:00:00.000000Z"}};
}

namespace {

void add_batch_routes(FakeServer& server, const std::function<void(const char*, const std::string&, Handler)>& on) {
  // results_url has to be absolute, and each server has its own base URL, so the batch objects are
  // built per server at registration.
  const std::string base = server.base_url();
  const std::string results_path = std::string("/v1/messages/batches/") + kBatchId + "/results";
  on("POST", "/v1/messages/batches", [](const RecordedRequest& req) {
    if (!req.json || !req.json->contains("requests") || !(*req.json)["requests"].is_array())
      return Reply::json(error_body("invalid_request_error", "requests: Field required"), 400);
    Json batch = batch_object(kBatchId, "in_progress");
    // Replaces the fixed count of 4 with the number of requests sent, so a test can check that the
    // whole list arrived: a batch of three reports 3.
    batch["request_counts"]["processing"] = (*req.json)["requests"].size();
    return Reply::json(batch).with_header("request-id", "req_fake_batch_create");
  });
  std::vector<Json> batches = {batch_object(kBatchId, "ended", base + results_path),
                               batch_object(kRunningBatchId, "in_progress"),
                               batch_object(kCancelingBatchId, "canceling"),
                               batch_object(kNewStateBatchId, kNewProcessingStatus),
                               batch_object(kForeignResultsBatchId, "ended", kForeignResultsUrl)};
  for (const Json& batch : batches)
    on("GET", "/v1/messages/batches/" + batch["id"].get<std::string>(), [batch](const RecordedRequest&) { return Reply::json(batch); });
  // The query is ignored and has_more stays true, so a client that follows last_id is given the
  // same page again. A test of this listing has to limit how far it reads.
  on("GET", "/v1/messages/batches", [batches](const RecordedRequest&) {
    return Reply::json({{"data", batches},
                        {"has_more", true},
                        {"first_id", batches.front()["id"]},
                        {"last_id", batches.back()["id"]}});
  });
  on("POST", std::string("/v1/messages/batches/") + kBatchId + "/cancel",
     [](const RecordedRequest&) { return Reply::json(batch_object(kBatchId, "canceling")); });
  auto results = [](const RecordedRequest&) {
    std::string body;
    for (const Json& line : batch_result_lines()) body += line.dump() + "\n";
    // Cut inside the first line and inside a UTF-8 character of the message's text.
    const std::size_t first = body.find("Gr") + 3;
    // The offset `first` is two bytes for "Gr" plus the first byte of the character after it, so
    // the second piece ends inside that character. This needs kText to hold "Gr" followed by a
    // multi-byte character, with no earlier "Gr" in the body; if it were absent, find() would
    // return npos and the pieces would overlap.
    Reply reply = Reply::chunks({body.substr(0, 20), body.substr(20, first - 20), body.substr(first)}, "application/binary");
    for (auto& piece : reply.pieces) piece.delay = kEventGap;
    return reply;
  };
  on("GET", results_path, results);
  // The batch whose object names a foreign results URL also has results under its own id here, so
  // a client that builds the path from the id gets them.
  on("GET", std::string("/v1/messages/batches/") + kForeignResultsBatchId + "/results", results);
}

void add_file_routes(const std::function<void(const char*, const std::string&, Handler)>& on) {
  on("POST", "/v1/files", [](const RecordedRequest& req) {
    // The first part named "file" that has a filename wins. The reply echoes the filename, content
    // type and byte count as received, which lets a test check the upload itself; a "file" field
    // without a filename ends in the 400.
    for (const auto& part : req.parts)
      if (part.name == "file" && part.filename)
        return Reply::json(file_metadata(kUploadedFileId, *part.filename, part.content_type, part.data.size()));
    return Reply::json(error_body("invalid_request_error", "file: Field required"), 400);
  });
  on("GET", "/v1/files", [](const RecordedRequest& req) {
    const auto page = query_value(req, "page");
    auto files = [](std::size_t from, std::size_t to) {
      Json data = Json::array();
      for (std::size_t i = from; i < to; ++i) data.push_back(listed_file(i));
      return data;
    };
    // The five files come as pages of 2, 2 and 1, each reached by the token of the page before. An
    // unknown token is refused, so a client that alters the token fails instead of starting over.
    if (!page) return Reply::json(page_of(files(0, 2), "files_page_2"));
    if (*page == "files_page_2") return Reply::json(page_of(files(2, 4), "files_page_3"));
    if (*page == "files_page_3") return Reply::json(page_of(files(4, 5), nullptr));
    return Reply::json(error_body("invalid_request_error", "page: invalid page token"), 400);
  });
  const std::string file_path = std::string("/v1/files/") + kFileId;
  on("GET", file_path, [](const RecordedRequest&) { return Reply::json(listed_file(0)); });
  on("GET", file_path + "/content", [](const RecordedRequest&) {
    // Cut after the ninth byte, so the first piece ends with a zero byte and the second begins
    // with one. A client that handles pieces as C strings would lose data on both sides.
    return Reply::chunks({file_content().substr(0, 9), file_content().substr(9)}, "application/octet-stream");
  });
  on("DELETE", file_path, [](const RecordedRequest&) { return Reply::json({{"id", kFileId}, {"type", "file_deleted"}}); });
  for (const char* method : {"GET", "DELETE"})
    on(method, std::string("/v1/files/") + kMissingFileId, [](const RecordedRequest&) { return not_found(kMissingFileId); });
}

void add_skill_routes(const std::function<void(const char*, const std::string&, Handler)>& on) {
  on("POST", "/v1/skills", [](const RecordedRequest& req) {
    bool has_files = false;
    for (const auto& part : req.parts) has_files = has_files || (part.name == "files[]" && part.filename);
    if (!has_files) return Reply::json(error_body("invalid_request_error", "files: Field required"), 400);
    // An absent title comes back as null rather than an empty string, so a test can tell whether
    // the client sent the field.
    auto title = form_field(req, "display_title");
    return Reply::json(skill_object(kNewSkillId, "custom", title ? Json(*title) : Json(nullptr)));
  });
  on("GET", "/v1/skills", [](const RecordedRequest& req) {
    const auto page = query_value(req, "page");
    if (!page) return Reply::json(page_of(Json::array({skill_object(kSkillId, "custom"), skill_object("xlsx", "anthropic", "Excel")}), "skills_page_2"));
    return Reply::json(page_of(Json::array({skill_object(kFlakySkillId, "custom", "Flaky")}), nullptr));
  });
  on("GET", std::string("/v1/skills/") + kMissingSkillId, [](const RecordedRequest&) { return not_found(kMissingSkillId); });
  on("GET", std::string("/v1/skills/") + kMissingSkillId + "/versions", [](const RecordedRequest&) { return not_found(kMissingSkillId); });
  // Ids and versions are copied into the handlers, which run long after this loop and the strings
  // in it are gone.
  for (const char* id : {kSkillId, kNewSkillId, kLoopingSkillId, kFlakySkillId, kLockedSkillId}) {
    const std::string skill_id = id;
    const std::string path = "/v1/skills/" + skill_id;
    on("GET", path, [skill_id](const RecordedRequest&) { return Reply::json(skill_object(skill_id, "custom")); });
    on("DELETE", path, [skill_id](const RecordedRequest&) { return Reply::json({{"id", skill_id}, {"type", "skill_deleted"}}); });
    const std::vector<std::string> versions = versions_of(skill_id);
    on("GET", path + "/versions", [skill_id, versions](const RecordedRequest& req) {
      auto page = query_value(req, "page");
      // Clamps the upper bound to the number of versions, so a range past the end gives a shorter
      // or empty page instead of reading out of bounds.
      auto some = [&](std::size_t from, std::size_t to) {
        Json data = Json::array();
        for (std::size_t i = from; i < std::min(to, versions.size()); ++i) data.push_back(skill_version_object(skill_id, versions[i]));
        return data;
      };
      if (skill_id == kSkillId) {
        // Four versions in pages of 2, 1 and 1, so a client that stops after the second page
        // misses the newest version.
        if (!page) return Reply::json(page_of(some(0, 2), "versions_page_2"));
        if (*page == "versions_page_2") return Reply::json(page_of(some(2, 3), "versions_page_3"));
        return Reply::json(page_of(some(3, 4), nullptr));
      }
      // The looping skill's second page names itself as the next one.
      if (skill_id == kLoopingSkillId) return Reply::json(page_of(page ? some(1, 2) : some(0, 1), "loop_page"));
      return Reply::json(page_of(some(0, versions.size()), nullptr));
    });
    on("POST", path + "/versions", [skill_id](const RecordedRequest& req) {
      bool has_files = false;
      for (const auto& part : req.parts) has_files = has_files || (part.name == "files[]" && part.filename);
      if (!has_files) return Reply::json(error_body("invalid_request_error", "files: Field required"), 400);
      return Reply::json(skill_version_object(skill_id, kNewVersion));
    });
    for (std::size_t i = 0; i < versions.size(); ++i) {
      const std::string version = versions[i];
      on("GET", path + "/versions/" + version,
         [skill_id, version](const RecordedRequest&) { return Reply::json(skill_version_object(skill_id, version)); });
      // Deletion can fail in two ways: kFlakyVersion, the middle one of its skill's three, gives a
      // 500, and the first version of the locked skill gives a 409 while its second succeeds. A
      // client that deletes versions one by one thus meets a failure partway through or at the
      // very start.
      on("DELETE", path + "/versions/" + version, [skill_id, version, first = i == 0](const RecordedRequest&) {
        if (version == kFlakyVersion)
          return Reply::json(error_body("api_error", "Internal server error"), 500).with_header("request-id", "req_fake_500");
        if (skill_id == kLockedSkillId && first)
          return Reply::json(error_body("invalid_request_error", "Skill version is in use by a running container"), 409);
        return Reply::json({{"id", version}, {"type", "skill_version_deleted"}});
      });
    }
  }
}

}  // namespace

// `wrap` may be empty; otherwise it is applied to each handler, as the SDK check's server does to
// log requests. On a server shared with other providers, call this before the fakes whose paths
// overlap, so that they get what is passed on here.
void add_routes(FakeServer& server, const std::function<Handler(Handler)>& wrap) {
  // A request without the API version header is not the Anthropic API's: it is passed on, so that
  // another provider's fake on the same server (OpenAI's /v1/files) answers it.
  auto on = [&](const char* method, const std::string& path, Handler handler) {
    Handler only_anthropic = [handler = std::move(handler)](const RecordedRequest& req) {
      return req.header("anthropic-version") ? handler(req) : Reply::pass();
    };
    // The wrapper goes around the header check, not inside it, so it also sees requests that are
    // then passed on to another provider's fake.
    server.on(method, path, wrap ? wrap(std::move(only_anthropic)) : std::move(only_anthropic));
  };
  on("POST", "/v1/messages", messages_reply);
  on("POST", "/v1/messages/count_tokens", [](const RecordedRequest& req) {
    // Of the special model names, just "overloaded" has an effect here. Other requests get
    // kCountedTokens whatever their messages hold, so a test can recognise the number as the
    // server's and not a local estimate.
    if (model_of(req) == "overloaded") return Reply::json(error_body("overloaded_error", "Overloaded"), 529);
    return Reply::json({{"input_tokens", kCountedTokens}});
  });
  // Two models that differ in their id and in whether adaptive thinking is supported, so a
  // client's choice of thinking mode can be tested both ways.
  for (auto [id, adaptive] : {std::pair{kModel, false}, std::pair{kAdaptiveModel, true}}) {
    Json info = model_info(id, adaptive);
    on("GET", std::string("/v1/models/") + id, [info](const RecordedRequest&) { return Reply::json(info); });
  }
  on("GET", std::string("/v1/models/") + kMissingModel, [](const RecordedRequest&) {
    return Reply::json(error_body("not_found_error", "model: claude-missing"), 404).with_header("request-id", "req_fake_404");
  });
  auto route = [&](const char* method, const std::string& path, Handler handler) { on(method, path, std::move(handler)); };
  add_batch_routes(server, route);
  add_file_routes(route);
  add_skill_routes(route);
}

}  // namespace zintra_test_support::anthropic_fake
