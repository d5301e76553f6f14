/*
 * Builds OpenAI-shaped replies for chat completions, embeddings, responses, files, batches and
 * vector stores, and registers them under a prefix. The request's model name selects the script: a
 * plain answer, an error status, odd usage or a broken stream. For chat and responses the complete
 * body is built first and the stream is cut from it, so both forms of an answer agree; the
 * "tool-call" chat model has its own builder. The handlers keep nothing between requests, so a
 * create followed by a get returns two fixed objects, not stored data.
 */
#include "support/openai_fake.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "support/sse_ignored_lines.hpp"
#include "zintra_core/text/base64.hpp"

namespace zintra_test_support::openai_fake {

namespace {

// Set as the delay of the scripted events built here, so a stream of ten events carries 150 ms of
// delay in all. Longer scripts therefore make slower tests.
constexpr Ms kEventGap{15};

// A true result also proves that req.json is set. The chat handlers rely on this when they read
// stream_options through *req.json without another check.
bool wants_stream(const RecordedRequest& req) { return req.json && req.json->value("stream", false); }

// The fallback covers a missing body, a missing model and a model that is not a string. The
// returned name is both echoed in the reply and compared with the script names, so the fallback
// leads to the default script.
std::string model_of(const RecordedRequest& req, const char* fallback) {
  if (req.json && req.json->contains("model") && (*req.json)["model"].is_string())
    return (*req.json)["model"].get<std::string>();
  return fallback;
}

bool accepts_gzip(const RecordedRequest& req) {
  auto enc = req.header("Accept-Encoding");
  return enc && enc->find("gzip") != std::string::npos;
}

// Little-endian float32s, as OpenAI sends embeddings with "encoding_format": "base64".
std::string float32_base64(const std::vector<float>& values) {
  std::string bytes;
  for (float f : values) {
    // memcpy reads the float's bits without breaking the aliasing rules, and shifting from the low
    // byte up gives little-endian output on any host. 0.5f has the bits 0x3f000000 and becomes the
    // bytes 00 00 00 3f.
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    for (int s = 0; s < 32; s += 8) bytes += static_cast<char>((bits >> s) & 0xff);
  }
  return zintra_core::text::base64_encode(bytes);
}

// The type goes into the SSE event field as well as wherever the caller put it in the data. The
// chat chunks, in contrast, are pushed without an event name, so only their data tells them apart.
SseScriptEvent named(std::string event, const Json& data, Ms delay = kEventGap) {
  return {.data = data.dump(), .event = std::move(event), .delay = delay};
}

// "param" is null and "code" is a string for every caller. Replies that need something else there,
// such as server_error and context_overflow, overwrite the member afterwards.
Json openai_error_body(std::string message, std::string type, std::string code) {
  return {{"error", {{"message", std::move(message)}, {"type", std::move(type)}, {"param", nullptr}, {"code", std::move(code)}}}};
}

// The slow variant, asking for a wait of 20 seconds. Scripts meant to be retried within a test use
// kBrieflyRateLimitedModel, which sends retry-after-ms instead.
Reply openai_rate_limited() { return rate_limited("retry-after", "20"); }

// The trailing spaces belong to the pieces, because the full text is made by plain concatenation:
// "Chat chunks arrive in order."
const std::vector<std::string> kChatDeltas = {"Chat ", "chunks ", "arrive ", "in order."};

// The total is written out, not computed, so it must be kept equal to the sum: 21 + 4 = 25.
Json chat_usage() {
  return {{"prompt_tokens", 21},
          {"completion_tokens", 4},
          {"total_tokens", 25},
          {"prompt_tokens_details", {{"cached_tokens", 0}, {"audio_tokens", 0}}},
          {"completion_tokens_details",
           {{"reasoning_tokens", 0}, {"audio_tokens", 0}, {"accepted_prediction_tokens", 0}, {"rejected_prediction_tokens", 0}}}};
}

Json chat_message(Json content, Json extra = Json::object()) {
  Json message = {{"role", "assistant"}, {"content", std::move(content)}, {"refusal", nullptr}, {"annotations", Json::array()}};
  // The extras are merged last so that they win over the defaults: a refusal replaces the null one
  // and a list of annotations replaces the empty one, while new keys such as tool_calls are added.
  message.update(extra);
  return message;
}

Json chat_choice(int index, Json message, const char* finish_reason) {
  return {{"index", index}, {"message", std::move(message)}, {"logprobs", nullptr}, {"finish_reason", finish_reason}};
}

// The arguments are JSON text inside a string, not a nested object. That is what lets chat_chunks
// cut them at any character, even in the middle of a token.
Json chat_tool_call(const char* id, const char* name, const char* arguments) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

// The message choices of each chat model (see openai_fake.hpp).
Json chat_choices(const std::string& model) {
  if (model == "chat-choices")
    return Json::array({chat_choice(0, chat_message("First choice."), "stop"), chat_choice(1, chat_message("Second choice."), "stop")});
  if (model == "chat-refusal")
    return Json::array({chat_choice(0, chat_message(nullptr, {{"refusal", "I can't help with that."}}), "stop")});
  if (model == "chat-structured")
    return Json::array({chat_choice(0, chat_message(R"({"city": "Paris", "temperature": 21})"), "stop")});
  // The content is null, so the stream opens with null content and has no text chunks: reasoning
  // comes first, then the two calls. Two calls are needed to show argument fragments interleaved
  // by index.
  if (model == "chat-tools")
    return Json::array({chat_choice(
        0,
        chat_message(nullptr, {{"reasoning_content", "Two lookups are needed."},
                               {"tool_calls", Json::array({chat_tool_call("call_fake_0001", "get_weather", R"({"city": "Paris"})"),
                                                           chat_tool_call("call_fake_0002", "get_time", R"({"zone": "Europe/Paris", "hours": "24"})")})}}),
        "tool_calls")});
  // With empty arguments both halves cut by chat_chunks are empty and skipped. The stream then
  // holds only the chunk that opens the call, and a reader must cope with arguments that never
  // grow beyond "".
  if (model == "chat-no-args")
    return Json::array({chat_choice(0, chat_message(nullptr, {{"tool_calls", Json::array({chat_tool_call("call_fake_0003", "get_time", "")})}}),
                                    "tool_calls")});
  if (model == "chat-reasoning")
    return Json::array({chat_choice(0, chat_message("The answer is 42.", {{"reasoning", "Six times seven is forty-two."}}), "stop")});
  if (model == "openrouter-rich") {
    // The citation's range is a pair of offsets into the message text: 0 to 8 covers "Paris is".
    // Changing the text means checking these numbers too.
    Json annotation = {{"type", "url_citation"},
                       {"url_citation", {{"url", "https://example.com/weather"}, {"title", "Weather"}, {"content", "Sunny."},
                                         {"start_index", 0}, {"end_index", 8}}}};
    return Json::array({chat_choice(0, chat_message("Paris is sunny today.", {{"reasoning", "Check the weather page."},
                                                                              {"annotations", Json::array({annotation})}}),
                                    "stop")});
  }
  // Every other model name gets this text, including the ones that only change the usage or the
  // way the stream ends, such as "chat-cut" and "chat-no-done".
  std::string text;
  for (const auto& d : kChatDeltas) text += d;
  return Json::array({chat_choice(0, chat_message(text), "stop")});
}

Json chat_completion_usage(const std::string& model) {
  Json usage = chat_usage();
  // Cached tokens above the prompt: counts that cannot be reconciled.
  if (model == "chat-invalid-usage") usage["prompt_tokens_details"]["cached_tokens"] = 40;
  // The stream's usage chunk copies the completion's usage whole, so these extra members appear in
  // both forms of the reply.
  if (model == "openrouter-rich") {
    usage["cost"] = 0.00012;
    usage["is_byok"] = false;
  }
  return usage;
}

// Text in pieces of a few words, as models stream it.
std::vector<std::string> pieces_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  int words = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The counter moves only on spaces, and every second one ends a piece that keeps its space, so
    // joining the pieces restores the text. "Chat chunks arrive in order." becomes "Chat chunks ",
    // "arrive in " and "order.".
    if (text[i] == ' ' && ++words % 2 == 0) {
      out.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  // The test keeps out an empty last piece when the text ends exactly at a cut. An empty text
  // gives no pieces at all.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// The one source of a scripted completion: the standard reply sends it as it is, chat_chunks cuts
// it into a stream, and chat_completion hands it to tests as the expected value.
Json chat_completion_body(const std::string& model) {
  Json body = {{"id", "chatcmpl-fake0001"}, {"object", "chat.completion"}, {"created", 1741570283}, {"model", model}};
  body["choices"] = chat_choices(model);
  body["usage"] = chat_completion_usage(model);
  if (model == "openrouter-rich") body["provider"] = "OpenAI";
  body["service_tier"] = "default";
  body["system_fingerprint"] = "fp_fake";
  return body;
}

// The chunks of a completion: per choice its reasoning, text, refusal and tool calls in pieces
// (parallel tool calls with their argument fragments interleaved by index, as models send them),
// its finish reason, then the usage chunk when asked for and "[DONE]".
std::vector<SseScriptEvent> chat_chunks(const Json& completion, bool include_usage, const std::string& model) {
  // Every chunk starts as a copy of these members, so the id, the time and the model stay the same
  // through the stream and a client can tell that the chunks belong together.
  Json head = {{"id", completion["id"]}, {"object", "chat.completion.chunk"}, {"created", completion["created"]},
               {"model", completion["model"]}, {"system_fingerprint", "fp_fake"}};
  if (completion.contains("provider")) head["provider"] = completion["provider"];
  std::vector<SseScriptEvent> events;
  auto chunk = [&](int index, Json delta, Json finish_reason) {
    Json c = head;
    c["choices"] = Json::array({{{"index", index}, {"delta", std::move(delta)}, {"logprobs", nullptr}, {"finish_reason", std::move(finish_reason)}}});
    // When usage was asked for, each ordinary chunk carries a null usage and only the extra chunk
    // at the end carries counts. Without the option the key is absent altogether.
    if (include_usage) c["usage"] = nullptr;
    events.push_back({.data = c.dump(), .delay = kEventGap});
  };
  for (const Json& choice : completion["choices"]) {
    const int index = choice["index"];
    const Json& message = choice["message"];
    // The first chunk opens the message: "" for the member the message fills, null for the other.
    chunk(index,
          {{"role", "assistant"},
           {"content", message["content"].is_string() ? Json("") : Json(nullptr)},
           {"refusal", message["refusal"].is_string() ? Json("") : Json(nullptr)}},
          nullptr);
    // Reasoning is sent before any text. Both spellings of the member are looked for because the
    // scripts use both: "chat-tools" has reasoning_content, "chat-reasoning" and "openrouter-rich"
    // have reasoning.
    for (const char* field : {"reasoning_content", "reasoning"})
      if (message.contains(field))
        for (const auto& piece : pieces_of(message[field])) chunk(index, {{field, piece}}, nullptr);
    if (message["content"].is_string()) {
      auto pieces = pieces_of(message["content"]);
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        Json delta = {{"content", pieces[i]}};
        // Annotations travel once, on the last piece of text, when all the text they point into
        // has been sent. An empty list is left out of the delta.
        if (i + 1 == pieces.size() && !message["annotations"].empty()) delta["annotations"] = message["annotations"];
        chunk(index, delta, nullptr);
        // The error arrives as an ordinary data event after the first piece of text. Returning
        // here means that no finish reason, usage chunk or "[DONE]" follows, so the reader has to
        // notice the error member itself.
        if (model == "chat-error-body" && i == 0) {
          events.push_back({.data = Json({{"error", {{"code", 429}, {"message", "Rate limit exceeded upstream."}}}}).dump(), .delay = kEventGap});
          return events;
        }
        // The same break, but marked by the SSE event name "error", with the code and message at
        // the top level of the data and not inside an "error" member.
        if (model == "chat-error-event" && i == 0) {
          events.push_back(named("error", {{"code", 503}, {"message", "The upstream is overloaded."}}));
          return events;
        }
        // The default text has three pieces, so the reader has "Chat chunks arrive in " when the
        // stream stops and "order." is never sent.
        if (model == "chat-cut" && i == 1) return events;  // the body ends here: no finish reason, no "[DONE]"
      }
    }
    if (message["refusal"].is_string())
      for (const auto& piece : pieces_of(message["refusal"])) chunk(index, {{"refusal", piece}}, nullptr);
    if (message.contains("tool_calls")) {
      const Json& calls = message["tool_calls"];
      // All calls are opened before any arguments are sent. Only these opening chunks carry the id
      // and name; the later fragments carry just the index, so a reader must join them by index.
      for (std::size_t k = 0; k < calls.size(); ++k) {
        Json first = {{"index", k}, {"id", calls[k]["id"]}, {"type", "function"},
                      {"function", {{"name", calls[k]["function"]["name"]}, {"arguments", ""}}}};
        chunk(index, {{"tool_calls", Json::array({first})}}, nullptr);
      }
      // Looping over halves outside and calls inside is what interleaves the fragments: first half
      // of call 0, first half of call 1, then the second halves. For {"city": "Paris"}, 17
      // characters, the cut is at 8, giving {"city": and then the rest with its leading space.
      for (int half = 0; half < 2; ++half)
        for (std::size_t k = 0; k < calls.size(); ++k) {
          const std::string arguments = calls[k]["function"]["arguments"];
          const std::size_t cut = arguments.size() / 2;
          std::string piece = half == 0 ? arguments.substr(0, cut) : arguments.substr(cut);
          // Empty arguments make both halves empty. A single character makes only the first half
          // empty, as 1 / 2 is 0, and is sent whole in the second.
          if (piece.empty()) continue;
          chunk(index, {{"tool_calls", Json::array({{{"index", k}, {"function", {{"arguments", piece}}}}})}}, nullptr);
        }
    }
    // The finish reason has a chunk of its own with an empty delta. It is sent per choice, and one
    // choice is finished before the next begins, so "chat-choices" has a finish in the middle of
    // its stream.
    chunk(index, Json::object(), choice["finish_reason"]);
  }
  // The usage chunk comes after all finish reasons and has an empty list of choices. A reader that
  // takes the first choice of every chunk without checking fails here.
  if (include_usage) {
    Json last = head;
    last["choices"] = Json::array();
    last["usage"] = completion["usage"];
    events.push_back({.data = last.dump(), .delay = kEventGap});
  }
  // "chat-no-done" still sends its finish reasons and, if asked for, its usage; only the end mark
  // is missing. It differs in this from "chat-cut", whose message is itself incomplete.
  if (model != "chat-no-done") events.push_back({.data = "[DONE]", .delay = kEventGap});
  return events;
}

// The "tool-call" model: a short text, then one call whose arguments come in the fragments of
// kChatToolArguments (the mixin's tests and benchmarks read exactly these).
Reply openai_chat_tool_call(const RecordedRequest& req) {
  std::string model = model_of(req, "gpt-4o-mini");
  if (model == "rate-limited") return openai_rate_limited();
  const bool calls_tool = model == "tool-call";
  const std::vector<std::string> deltas = calls_tool ? std::vector<std::string>{kChatToolPreamble} : kChatDeltas;
  std::string text;
  for (const auto& d : deltas) text += d;
  if (!wants_stream(req)) {
    Json body = {{"id", "chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG"}, {"object", "chat.completion"}, {"created", 1741570283}, {"model", model}};
    Json message = {{"role", "assistant"}, {"content", text}, {"refusal", nullptr}, {"annotations", Json::array()}};
    if (calls_tool) {
      // The standard reply joins the very fragments that the stream sends one by one, so both
      // forms give the same arguments.
      std::string arguments;
      for (const auto& fragment : kChatToolArguments) arguments += fragment;
      message["tool_calls"] = Json::array({{{"id", kChatToolCallId},
                                            {"type", "function"},
                                            {"function", {{"name", kChatToolName}, {"arguments", arguments}}}}});
    }
    body["choices"] = Json::array({{{"index", 0},
                                    {"message", std::move(message)},
                                    {"logprobs", nullptr},
                                    {"finish_reason", calls_tool ? "tool_calls" : "stop"}}});
    body["usage"] = chat_usage();
    body["service_tier"] = "default";
    body["system_fingerprint"] = "fp_06737a9306";
    return Reply::json(body);
  }
  // Reading req.json is allowed here because wants_stream has just returned true, which it cannot
  // do without a body. Without stream_options there is no usage chunk.
  bool include_usage = req.json->contains("stream_options") && (*req.json)["stream_options"].value("include_usage", false);
  auto chunk = [&](Json delta, Json finish_reason) {
    Json c = chat_chunk(model, std::move(delta), std::move(finish_reason));
    if (include_usage) c["usage"] = nullptr;
    return SseScriptEvent{.data = c.dump(), .delay = kEventGap};
  };
  std::vector<SseScriptEvent> events;
  events.push_back(chunk({{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}, nullptr));
  for (const auto& d : deltas) events.push_back(chunk({{"content", d}}, nullptr));
  if (calls_tool) {
    // Only fragment 0 carries the call's id, type and name; chat_tool_call_delta leaves them out
    // of the others, which continue the call by its index.
    for (std::size_t i = 0; i < kChatToolArguments.size(); ++i)
      events.push_back(chunk(chat_tool_call_delta(kChatToolArguments[i], i == 0), nullptr));
  }
  events.push_back(chunk(Json::object(), calls_tool ? "tool_calls" : "stop"));
  if (include_usage) {
    // chat_chunk always makes one choice, so the list is emptied afterwards to give the usage
    // chunk its required form.
    Json last = chat_chunk(model, Json::object(), nullptr);
    last["choices"] = Json::array();
    last["usage"] = chat_usage();
    events.push_back({.data = last.dump(), .delay = kEventGap});
  }
  events.push_back({.data = "[DONE]", .delay = kEventGap});
  return Reply::sse(std::move(events));
}

Reply openai_chat(const RecordedRequest& req) {
  std::string model = model_of(req, "gpt-4o-mini");
  // These error models are handled before the stream flag is looked at, so a streamed request also
  // gets a plain JSON error with its HTTP status, not a stream that contains an error.
  if (model == "rate-limited") return openai_rate_limited();
  if (model == kServerErrorModel) return server_error();
  if (model == kBomServerErrorModel) return server_error().after_byte_order_mark();
  if (model == "tool-call") return openai_chat_tool_call(req);
  if (!wants_stream(req)) {
    // The error comes as a body without an error status being set, so a client that checks only
    // the status takes it for a completion. In a stream the same model breaks off after its first
    // piece of text.
    if (model == "chat-error-body")
      return Reply::json({{"error", {{"code", 429}, {"message", "Rate limit exceeded upstream."}}}, {"user_id", "user_fake"}});
    // With no stream to interrupt, the scripted upstream error becomes a real 503 reply.
    if (model == "chat-error-event")
      return Reply::json(openai_error_body("The upstream is overloaded.", "server_error", "overloaded"), 503);
    Reply reply = Reply::json(chat_completion_body(model));
    if (model == kBomReplyModel) reply.after_byte_order_mark();
    return reply;
  }
  bool include_usage = req.json->contains("stream_options") && (*req.json)["stream_options"].value("include_usage", false);
  // The stream is cut from the same body that a standard request gets, so a new chat script
  // usually needs only a case in chat_choices.
  std::vector<SseScriptEvent> events = chat_chunks(chat_completion_body(model), include_usage, model);
  if (model == kIgnoredLinesStreamModel) events = after_ignored_lines(std::move(events));
  return Reply::sse(std::move(events));
}

}  // namespace

// Adds the index to each number of a fixed vector, so every input has its own recognisable result:
// index 2 starts 2.5, 1.75, 2.125. The base numbers are sums of powers of two, which floats hold
// exactly, so for small indexes the float and base64 forms decode to equal values.
std::vector<float> embedding_for(std::size_t index) {
  static const std::vector<float> kEmbedding = {0.5f, -0.25f, 0.125f, 1.0f, -0.0625f, 0.75f};
  std::vector<float> values = kEmbedding;
  for (float& value : values) value += static_cast<float>(index);
  return values;
}

namespace {


}  // namespace

Reply embeddings_reply(const RecordedRequest& req, std::size_t drop) {
  std::string model = model_of(req, "text-embedding-3-small");
  if (model == "rate-limited") return openai_rate_limited();
  if (model == kBrieflyRateLimitedModel) return rate_limited("retry-after-ms", kBriefRetryAfterMs);
  std::string format = req.json ? req.json->value("encoding_format", "float") : "float";
  // One item per input (a text, or a list of texts or of token lists).
  std::size_t inputs = 1;
  if (req.json && req.json->contains("input") && (*req.json)["input"].is_array()) {
    const Json& input = (*req.json)["input"];
    // Only the first element is looked at to tell the kinds apart. ["a", "b"] is two inputs, [1,
    // 2, 3] is one input given as tokens, [[1, 2], [3]] is two token lists, and an empty list is
    // no input. A bare text keeps the count of 1 set above.
    const bool token_list = !input.empty() && input.front().is_number();
    inputs = token_list ? 1 : input.size();
  }
  // Adds to whatever the caller asked to drop, so this model gives one item fewer than the inputs
  // and lets tests check how a client handles a mismatch.
  if (model == kEmbeddingOneShortModel) ++drop;
  // The drop is capped at the count because the subtraction is unsigned. Items are lost from the
  // end, so the indexes that remain still run from 0 without gaps.
  inputs -= std::min(drop, inputs);
  Json data = Json::array();
  for (std::size_t i = 0; i < inputs; ++i) {
    std::vector<float> values = embedding_for(i);
    Json vector = format == "base64" ? Json(float32_base64(values)) : Json(values);
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", std::move(vector)}});
  }
  // The token counts are the same for any number of inputs, so tests should not expect them to
  // grow with a batch.
  Json body = {{"object", "list"},
               {"data", std::move(data)},
               {"model", model},
               {"usage", {{"prompt_tokens", 5}, {"total_tokens", 5}}}};
  Reply reply = Reply::json(body);
  if (model == kBomReplyModel) reply.after_byte_order_mark();
  // The API compresses when the client allows it; the SDK must undo it.
  if (accepts_gzip(req)) reply.gzipped();
  return reply;
}

namespace {

// A route handler is called with the request alone, while embeddings_reply also takes a drop
// count. This wrapper gives it the one-argument form that registration needs.
Reply openai_embeddings(const RecordedRequest& req) { return embeddings_reply(req); }

// ---------------------------------------------------------------------------------------------
// Responses

constexpr const char* kResponseId = "resp_fake_0001";

// A 1x1 transparent PNG.
constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// The message has exactly one content part, and item_events depends on that: it reads content[0]
// and sends content_index 0 for all of the text.
Json message_item(const std::string& id, const std::string& text, Json annotations, const char* status) {
  return {{"id", id},
          {"type", "message"},
          {"status", status},
          {"role", "assistant"},
          {"content", Json::array({{{"type", "output_text"}, {"text", text}, {"annotations", std::move(annotations)}, {"logprobs", Json::array()}}})}};
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// Joined, these are the text of the rich message, "Paris is sunny, says example.com.". The
// annotations in rich_output hold offsets into that text, so the two must be changed together.
const std::vector<std::string> kRichDeltas = {"Paris is ", "sunny, says ", "example.com."};

// Every output item kind the invokers read, as the API writes them.
Json rich_output() {
  Json reasoning = {{"id", "rs_fake_0001"},
                    {"type", "reasoning"},
                    {"summary", Json::array({{{"type", "summary_text"}, {"text", "**Planning** Look up the weather."}}})}};
  Json function_call = {{"id", "fc_fake_0001"},       {"type", "function_call"}, {"status", "completed"},
                        {"arguments", R"({"city":"Paris"})"}, {"call_id", "call_fake_0001"}, {"name", "get_weather"}};
  Json code = {{"id", "ci_fake_0001"},
               {"type", "code_interpreter_call"},
               {"status", "completed"},
               {"code", "print(6 * 7)"},
               {"container_id", "cntr_fake_0001"},
               {"outputs", Json::array({{{"type", "logs"}, {"logs", "42\n"}},
                                        {{"type", "image"}, {"url", std::string("data:image/png;base64,") + kPngBase64}}})}};
  Json list_tools = {{"id", "mcpl_fake_0001"},
                     {"type", "mcp_list_tools"},
                     {"server_label", "deepwiki"},
                     {"tools", Json::array({{{"name", "ask_question"},
                                             {"description", "Ask about a repository."},
                                             {"input_schema", {{"type", "object"}, {"properties", {{"question", {{"type", "string"}}}}}}},
                                             {"annotations", nullptr}}})},
                     {"error", nullptr}};
  Json mcp_call = {{"id", "mcp_fake_0001"},
                   {"type", "mcp_call"},
                   {"status", "completed"},
                   {"server_label", "deepwiki"},
                   {"name", "ask_question"},
                   {"arguments", R"({"question":"What is it?"})"},
                   {"output", "A test repository."},
                   {"error", nullptr},
                   {"approval_request_id", nullptr}};
  Json web_search = {{"id", "ws_fake_0001"},
                     {"type", "web_search_call"},
                     {"status", "completed"},
                     {"action", {{"type", "search"},
                                 {"query", "weather in Paris"},
                                 {"sources", Json::array({{{"type", "url"}, {"url", "https://example.com/weather"}}})}}}};
  Json image = {{"id", "ig_fake_0001"},
                {"type", "image_generation_call"},
                {"status", "completed"},
                {"result", kPngBase64},
                {"output_format", "png"},
                {"revised_prompt", "A sunny street in Paris"},
                {"size", "1024x1024"},
                {"quality", "low"},
                {"background", "opaque"}};
  // The offsets refer to the joined text: 0 to 15 is "Paris is sunny," and index 20 lies just
  // after "says".
  Json annotations = Json::array(
      {{{"type", "url_citation"}, {"start_index", 0}, {"end_index", 15}, {"url", "https://example.com/weather"}, {"title", "Weather"}},
       {{"type", "file_citation"}, {"file_id", kFileId}, {"filename", "notes.txt"}, {"index", 20}}});
  // The order of this array is the order of the stream, and an item's place in it becomes its
  // output_index. The message is last and has index 7.
  return Json::array({reasoning, function_call, code, list_tools, mcp_call, web_search, image,
                      message_item("msg_fake_0002", joined(kRichDeltas), annotations, "completed")});
}

// The answer of a structured-output request, streamed in two pieces.
const std::vector<std::string> kStructuredDeltas = {"{\"city\": ", "\"Paris\"}"};

// Returns a reference to a vector that lives as long as the program, so no copy is made. The
// pieces must join to the text that final_output gives for the same model, or the deltas would
// disagree with the finished item.
const std::vector<std::string>& deltas_for(const std::string& model) {
  if (model == "rich") return kRichDeltas;
  if (model == "structured") return kStructuredDeltas;
  return kTextDeltas;
}

// A model without a case here gets the plain text message. That includes "failed" and
// "incomplete", whose responses therefore carry output next to their error or reason.
Json final_output(const std::string& model) {
  if (model == "rich") return rich_output();
  if (model == "structured") return Json::array({message_item("msg_fake_0003", joined(kStructuredDeltas), Json::array(), "completed")});
  return Json::array({message_item("msg_fake_0001", joined(kTextDeltas), Json::array(), "completed")});
}

// The returned word serves twice: as the status in the response body and as the ending of the
// stream's last event name, such as "response.incomplete".
std::string final_status(const std::string& model) {
  if (model == "failed") return "failed";
  if (model == "incomplete") return "incomplete";
  return "completed";
}

// Usage the usage record refuses (cached tokens above the input, reasoning above the output), or none.
Json usage_for(const std::string& model) {
  Json usage = responses_usage();
  if (model == kUsageCachedAboveInputModel) usage["input_tokens_details"]["cached_tokens"] = 20;
  // The scripted output is 7 tokens, so 9 reasoning tokens cannot be a part of it.
  if (model == kUsageReasoningAboveOutputModel) usage["output_tokens_details"]["reasoning_tokens"] = 9;
  // The usage member stays in the response with the value null; the key is not removed.
  if (model == kNoUsageModel) usage = nullptr;
  return usage;
}

Json final_response(const std::string& model) {
  Json r = response_object(model, final_status(model), final_output(model), usage_for(model));
  // The failure is told only inside the response object. The HTTP reply is an ordinary one, so a
  // client has to read the status or error member to see it.
  if (model == "failed") {
    r["error"] = {{"code", "server_error"}, {"message", "The model failed to finish."}};
  } else if (model == "incomplete") {
    r["incomplete_details"] = {{"reason", "max_output_tokens"}};
  }
  return r;
}

// The events of one output item, from "added" to "done", the way the API writes each kind.
void item_events(std::vector<SseScriptEvent>& events, const std::function<SseScriptEvent(const std::string&, Json)>& event,
                 const Json& item, int index, const std::vector<std::string>& deltas, const std::string& model) {
  const std::string type = item["type"];
  const std::string id = item["id"];
  // The opening event shows the item before its content exists. The copy is emptied of the parts
  // that later events deliver; leaving them in would make a reader that appends deltas count them
  // twice.
  Json added = item;
  if (type == "message") added["content"] = Json::array();
  if (type == "reasoning") added["summary"] = Json::array();
  if (type == "function_call") added["arguments"] = "";
  if (type == "code_interpreter_call") added["code"] = "";
  // Not every kind of item has a status: the reasoning and mcp_list_tools items have none, and the
  // test avoids adding one to them.
  if (added.contains("status")) added["status"] = "in_progress";
  events.push_back(event("response.output_item.added", {{"output_index", index}, {"item", added}}));
  // Every later event about this item starts from these two members, which is how a reader finds
  // the item that a delta belongs to.
  Json at = {{"item_id", id}, {"output_index", index}};
  if (type == "message") {
    Json ids = at;
    ids["content_index"] = 0;
    // The finished part is kept for the done events, while an emptied copy announces it. Text and
    // annotations then arrive through their own events.
    Json part = item["content"][0];
    Json empty = part;
    empty["text"] = "";
    empty["annotations"] = Json::array();
    Json added_part = ids;
    added_part["part"] = empty;
    events.push_back(event("response.content_part.added", added_part));
    for (std::size_t i = 0; i < deltas.size(); ++i) {
      Json delta = ids;
      delta["delta"] = deltas[i];
      delta["logprobs"] = Json::array();
      events.push_back(event("response.output_text.delta", delta));
      // The loop goes on after the error, so events that must not be sent are still added here.
      // responses_reply cuts off everything behind the first "error" event, and a new caller would
      // have to do the same.
      if (i == 0 && model == "stream-error") {
        events.push_back(event("error", {{"code", "server_error"}, {"message", "The stream broke off."}, {"param", nullptr}}));
      }
    }
    // Annotations follow all of the text deltas, so the offsets they hold already point into text
    // that the reader has. Their index restarts at 0 for each message.
    int annotation_index = 0;
    for (const auto& annotation : part["annotations"]) {
      Json added_annotation = ids;
      added_annotation["annotation_index"] = annotation_index++;
      added_annotation["annotation"] = annotation;
      events.push_back(event("response.output_text.annotation.added", added_annotation));
    }
    Json text_done = ids;
    text_done["text"] = part["text"];
    text_done["logprobs"] = Json::array();
    events.push_back(event("response.output_text.done", text_done));
    Json part_done = ids;
    part_done["part"] = part;
    events.push_back(event("response.content_part.done", part_done));
  } else if (type == "reasoning") {
    Json ids = at;
    ids["summary_index"] = 0;
    // Only the first summary entry is streamed, and in one delta, so a reasoning item should have
    // exactly one summary part.
    const std::string text = item["summary"][0]["text"];
    Json part_added = ids;
    part_added["part"] = {{"type", "summary_text"}, {"text", ""}};
    events.push_back(event("response.reasoning_summary_part.added", part_added));
    Json delta = ids;
    delta["delta"] = text;
    events.push_back(event("response.reasoning_summary_text.delta", delta));
    Json text_done = ids;
    text_done["text"] = text;
    events.push_back(event("response.reasoning_summary_text.done", text_done));
    Json part_done = ids;
    part_done["part"] = {{"type", "summary_text"}, {"text", text}};
    events.push_back(event("response.reasoning_summary_part.done", part_done));
  } else if (type == "function_call") {
    Json delta = at;
    delta["delta"] = item["arguments"];
    events.push_back(event("response.function_call_arguments.delta", delta));
    Json done = at;
    done["arguments"] = item["arguments"];
    done["name"] = item["name"];
    events.push_back(event("response.function_call_arguments.done", done));
  } else if (type == "code_interpreter_call") {
    // The code is sent complete before the "interpreting" event, and "completed" follows it. The
    // outputs have no event of their own; the reader takes them from the finished item.
    events.push_back(event("response.code_interpreter_call.in_progress", at));
    Json delta = at;
    delta["delta"] = item["code"];
    events.push_back(event("response.code_interpreter_call_code.delta", delta));
    Json done = at;
    done["code"] = item["code"];
    events.push_back(event("response.code_interpreter_call_code.done", done));
    events.push_back(event("response.code_interpreter_call.interpreting", at));
    events.push_back(event("response.code_interpreter_call.completed", at));
  }
  // The finished item is sent unchanged. Kinds without a branch above, such as mcp_call,
  // web_search_call and image_generation_call, have just the added event and this one.
  events.push_back(event("response.output_item.done", {{"output_index", index}, {"item", item}}));
}

}  // namespace

// The header and value decide how long a client is told to wait. The message keeps its "20s"
// whichever header is used, so a client that reads the wait from the text would get a different
// answer from the brief variant.
Reply rate_limited(const std::string& header, const std::string& value) {
  return Reply::json(openai_error_body("Rate limit reached for gpt-4o-mini in organization org-fake on requests per min "
                                       "(RPM): Limit 3, Used 3, Requested 1. Please try again in 20s.",
                                       "requests", "rate_limit_exceeded"),
                     429)
      .with_header(header, value)
      .with_header("x-request-id", "req_fake_429");
}

Reply server_error() {
  Json body = openai_error_body(kServerErrorMessage, "server_error", "");
  // The shared builder takes the code as a string, so the null that this reply needs is put in
  // afterwards.
  body["error"]["code"] = nullptr;
  return Reply::json(body, 503).with_header("x-request-id", "req_fake_503");
}

Reply context_overflow() {
  Json body = openai_error_body("Your input exceeds the context window of this model. Please adjust your input and try again.",
                                "invalid_request_error", "context_length_exceeded");
  // Names the request member at fault, in place of the null that the shared builder writes.
  body["error"]["param"] = "input";
  return Reply::json(body, 400).with_header("x-request-id", "req_fake_400");
}

// The total is fixed at 19 and the output at 7, so the counts add up only while kInputTokens is
// 12. Change them together. usage_for starts from this record and spoils single members of it.
Json responses_usage() {
  return {{"input_tokens", kInputTokens},
          {"input_tokens_details", {{"cached_tokens", 0}}},
          {"output_tokens", 7},
          {"output_tokens_details", {{"reasoning_tokens", 0}}},
          {"total_tokens", 19}};
}

// Builds both the response in progress, with no output and a null usage, and the finished one. The
// id and the creation time are constants, so both halves of a stream name the same response.
Json response_object(const std::string& model, const std::string& status, Json output, Json usage) {
  return {{"id", kResponseId},
          {"object", "response"},
          {"created_at", 1741476542},
          {"status", status},
          {"error", nullptr},
          {"incomplete_details", nullptr},
          {"instructions", nullptr},
          {"max_output_tokens", nullptr},
          {"model", model},
          {"output", std::move(output)},
          {"parallel_tool_calls", true},
          {"previous_response_id", nullptr},
          {"reasoning", {{"effort", nullptr}, {"summary", nullptr}}},
          {"store", true},
          {"temperature", 1.0},
          {"text", {{"format", {{"type", "text"}}}}},
          {"tool_choice", "auto"},
          {"tools", Json::array()},
          {"top_p", 1.0},
          {"truncation", "disabled"},
          {"usage", std::move(usage)},
          {"user", nullptr},
          {"metadata", Json::object()}};
}

Reply responses_reply(const RecordedRequest& req) {
  std::string model = model_of(req, "gpt-4.1-mini");
  // The error models return before the stream flag is read, so streamed requests get them as plain
  // replies with an HTTP error status too.
  if (model == "rate-limited") return openai_rate_limited();
  if (model == kBrieflyRateLimitedModel) return rate_limited("retry-after-ms", kBriefRetryAfterMs);
  if (model == kContextOverflowModel) return context_overflow();
  if (model == kServerErrorModel) return server_error();
  if (model == kBomServerErrorModel) return server_error().after_byte_order_mark();
  // The finished response is built first. A standard request gets it directly; for a stream it
  // supplies the items to announce and the content of the last event.
  Json done = final_response(model);
  if (!wants_stream(req)) {
    Reply reply = Reply::json(done).with_header("x-request-id", "req_fake_responses");
    if (model == kBomReplyModel) reply.after_byte_order_mark();
    return reply;
  }

  // The number is taken when an event is built, not when it is sent, so events must be built in
  // sending order. item_events receives this lambda as a std::function, but the counter is
  // captured by reference, so the numbering runs on from item to item.
  int seq = 0;
  auto event = [&](const std::string& type, Json fields) {
    Json data = {{"type", type}, {"sequence_number", seq++}};
    data.update(fields);
    return named(type, data);
  };
  // The first two events carry the response before any output, with the status "in_progress", an
  // empty list and no usage.
  Json pending = response_object(model, "in_progress", Json::array(), nullptr);
  std::vector<SseScriptEvent> events;
  events.push_back(event("response.created", {{"response", pending}}));
  events.push_back(event("response.in_progress", {{"response", pending}}));
  int index = 0;
  // Each item runs from its added event to its done event before the next one starts, so items
  // never overlap in the stream.
  for (const auto& item : done["output"]) item_events(events, event, item, index++, deltas_for(model), model);
  // The API ends the stream with an "error" event.
  auto error = std::find_if(events.begin(), events.end(), [](const SseScriptEvent& e) { return e.event == "error"; });
  // Cutting behind the error removes the rest of the message and also skips the closing response
  // event. The sequence numbers stay without gaps, because events are removed only from the end.
  if (error != events.end()) {
    events.erase(error + 1, events.end());
  } else {
    const std::string status = done["status"];
    // Gives "response.completed", "response.failed" or "response.incomplete", with the full
    // response as data. A reader finds the usage here, as the earlier events have none.
    events.push_back(event("response." + status, {{"response", done}}));
  }
  if (model == kIgnoredLinesStreamModel) events = after_ignored_lines(std::move(events));
  return Reply::sse(std::move(events)).with_header("x-request-id", "req_fake_responses_stream");
}

// ---------------------------------------------------------------------------------------------
// Files, batches, vector stores

namespace {

Json file_object(const std::string& id, const std::string& filename, const std::string& purpose, int bytes) {
  return {{"id", id},          {"object", "file"},      {"bytes", bytes},        {"created_at", 1741476542},
          {"filename", filename}, {"purpose", purpose}, {"status", "processed"}, {"expires_at", nullptr},
          {"status_details", nullptr}};
}

std::string listed_file_id(int n) { return "file-list" + std::to_string(n); }

// Pages of two, after the "after" cursor.
Reply file_page(const RecordedRequest& req) {
  // An "after" value that matches no listed id leaves the start at 1, so an unknown cursor gives
  // the first page again. "file-list2" gives start 3.
  int start = 1;
  for (const auto& [name, value] : req.query_params)
    if (name == "after")
      for (int n = 1; n <= kListedFiles; ++n)
        if (value == listed_file_id(n)) start = n + 1;
  Json data = Json::array();
  // The second condition shortens the last page. With start 3 the page holds files 3 and 4, as far
  // as they exist.
  for (int n = start; n < start + 2 && n <= kListedFiles; ++n)
    data.push_back(file_object(listed_file_id(n), "listed-" + std::to_string(n) + ".jsonl", "batch", 100 + n));
  // True when the file after this page exists: with start 3 that is file 5.
  bool more = start + 2 <= kListedFiles;
  Json body = {{"object", "list"}, {"data", data}, {"has_more", more}};
  // A cursor at the last file gives an empty page. The ids are then left out, since taking the
  // front or back of an empty array is not allowed.
  if (!data.empty()) {
    body["first_id"] = data.front()["id"];
    body["last_id"] = data.back()["id"];
  }
  return Reply::json(body);
}

Json vector_store_object(const std::string& id, const std::string& name) {
  return {{"id", id},
          {"object", "vector_store"},
          {"created_at", 1741476542},
          {"name", name},
          {"usage_bytes", 0},
          {"file_counts", {{"in_progress", 0}, {"completed", 0}, {"failed", 0}, {"cancelled", 0}, {"total", 0}}},
          {"status", "completed"},
          {"expires_after", nullptr},
          {"expires_at", nullptr},
          {"last_active_at", 1741476542},
          {"metadata", Json::object()}};
}

// Reads the name from the multipart part called "file". A part without a filename does not count,
// and then the fixed name is used.
std::string upload_name(const RecordedRequest& req) {
  for (const auto& part : req.parts)
    if (part.name == "file" && part.filename) return *part.filename;
  return "upload.bin";
}

std::string upload_purpose(const RecordedRequest& req) {
  for (const auto& part : req.parts)
    if (part.name == "purpose") return part.data;
  return "user_data";
}

// The size is the length of the uploaded bytes themselves, so tests can check that the file
// arrived whole. Without a file part it is 0.
int upload_size(const RecordedRequest& req) {
  for (const auto& part : req.parts)
    if (part.name == "file") return static_cast<int>(part.data.size());
  return 0;
}

}  // namespace

Json failed_batch_errors() {
  return {{"object", "list"},
          {"data", Json::array({{{"code", "invalid_json_line"},
                                 {"message", "This line is not parseable as valid JSON."},
                                 {"param", nullptr},
                                 {"line", 1}}})}};
}

// The chunk form of the "tool-call" script. It always has one choice with index 0; the streams of
// the other chat models are built by chat_chunks.
Json chat_chunk(const std::string& model, Json delta, Json finish_reason) {
  return {{"id", "chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG"},
          {"object", "chat.completion.chunk"},
          {"created", 1741570283},
          {"model", model},
          {"service_tier", "default"},
          {"system_fingerprint", "fp_06737a9306"},
          {"choices", Json::array({{{"index", 0},
                                    {"delta", std::move(delta)},
                                    {"logprobs", nullptr},
                                    {"finish_reason", std::move(finish_reason)}}})}};
}

// A call is streamed as one opening delta with its id, type and name, then deltas with arguments
// only. All carry index 0, which is what ties the later ones to the call.
Json chat_tool_call_delta(const std::string& arguments, bool first) {
  Json call = {{"index", 0}};
  if (first) {
    call["id"] = kChatToolCallId;
    call["type"] = "function";
    call["function"] = {{"name", kChatToolName}, {"arguments", arguments}};
  } else {
    call["function"] = {{"arguments", arguments}};
  }
  return {{"tool_calls", Json::array({std::move(call)})}};
}

Json chat_completion(const std::string& model) { return chat_completion_body(model); }

Json batch_object(const BatchJob& job) {
  const bool completed = job.status == "completed";
  Json output_file_id = job.output_file_id;
  // A completed job that names neither file gets the standard output file. If it names only an
  // error file, the output stays null, which stands for a batch in which every request failed.
  if (output_file_id.is_null() && completed && job.error_file_id.is_null()) output_file_id = kBatchOutputFileId;
  // The counts follow from the files: each one holds two lines, as batch_output_content and
  // batch_error_content write them. A job with both files reports a total of 4, with 2 completed
  // and 2 failed. Adding a line to either file means changing the number here.
  const int succeeded = output_file_id.is_null() ? 0 : 2;
  const int failed = job.error_file_id.is_null() ? 0 : 2;
  return {{"id", job.id},
          {"object", "batch"},
          {"endpoint", "/v1/responses"},
          {"errors", job.errors},
          {"input_file_id", kFileId},
          {"completion_window", "24h"},
          {"status", job.status},
          {"output_file_id", output_file_id},
          {"error_file_id", job.error_file_id},
          {"created_at", 1741476542},
          {"in_progress_at", 1741476543},
          {"expires_at", 1741562942},
          {"finalizing_at", nullptr},
          {"completed_at", completed ? Json(1741476600) : Json(nullptr)},
          {"failed_at", job.status == "failed" ? Json(1741476544) : Json(nullptr)},
          {"expired_at", nullptr},
          {"cancelling_at", job.status == "cancelling" ? Json(1741476550) : Json(nullptr)},
          {"cancelled_at", nullptr},
          {"request_counts", {{"total", succeeded + failed}, {"completed", succeeded}, {"failed", failed}}},
          {"metadata", nullptr}};
}

// The file id and the store id are constants, so a route that answers for another file has to
// replace the id afterwards, as the one for kFailedFileId does.
Json vector_store_file(const std::string& status, Json last_error) {
  return {{"id", kFileId},
          {"object", "vector_store.file"},
          {"usage_bytes", 1234},
          {"created_at", 1741476542},
          {"vector_store_id", kVectorStoreId},
          {"status", status},
          {"last_error", std::move(last_error)},
          {"chunking_strategy", {{"type", "static"}, {"static", {{"max_chunk_size_tokens", 800}, {"chunk_overlap_tokens", 400}}}}},
          {"attributes", Json::object()}};
}

Json responses_body(const std::string& model) { return final_response(model); }

Json batch_response_body(const std::string& text) {
  return response_object("gpt-4.1-mini", "completed",
                         Json::array({message_item("msg_batch", text, Json::array(), "completed")}), responses_usage());
}

// The custom id is what links a result to its request, and it also makes the line's own id unique.
// The body is the complete reply that a single request would have received.
Json batch_result_line(const std::string& custom_id, Json body) {
  return {{"id", "batch_req_" + custom_id},
          {"custom_id", custom_id},
          {"response", {{"status_code", 200}, {"request_id", "req_batch"}, {"body", std::move(body)}}},
          {"error", nullptr}};
}

// One JSON object per line. dump() without an indent writes no line breaks, and breaks inside
// strings are escaped, so the only real ones are those added here, including one after the last
// line.
std::string batch_output_content() {
  return batch_result_line("request-1", batch_response_body("First answer.")).dump() + "\n" +
         batch_result_line("request-2", batch_response_body("Second answer.")).dump() + "\n";
}

std::string batch_error_content() {
  // A request the service refused, and one that expired before it ran.
  Json refused = {{"id", "batch_req_request-3"},
                  {"custom_id", "request-3"},
                  {"response",
                   {{"status_code", 400},
                    {"request_id", "req_batch_refused"},
                    {"body",
                     {{"error",
                       {{"message", "Invalid value for 'input'."}, {"type", "invalid_request_error"}, {"param", "input"}, {"code", nullptr}}}}}}},
                  {"error", nullptr}};
  // The two failures sit in different places. A refused request has a response with status 400 and
  // a null "error"; an expired one has a null response and its reason in "error". A reader has to
  // check both.
  Json expired = {{"id", "batch_req_request-4"},
                  {"custom_id", "request-4"},
                  {"response", nullptr},
                  {"error", {{"code", "batch_expired"}, {"message", "This request could not be executed before the completion window expired."}}}};
  return refused.dump() + "\n" + expired.dump() + "\n";
}

Reply chat_reply(const RecordedRequest& req) { return openai_chat(req); }

void add_routes(FakeServer& server, const std::string& prefix, const Wrap& wrap) {
  // Every route goes through this lambda, so the prefix and the optional wrapper apply to all of
  // them alike. An empty wrap registers the handler unchanged.
  auto on = [&](const char* method, const std::string& path, Handler handler) {
    server.on(method, prefix + path, wrap ? wrap(std::move(handler)) : std::move(handler));
  };
  on("POST", "/responses", responses_reply);
  // Gives the same kInputTokens that responses_usage reports, so a count made beforehand matches
  // the usage of the response that follows.
  on("POST", "/responses/input_tokens", [](const RecordedRequest& req) {
    const std::string model = model_of(req, "");
    if (model == "rate-limited") return openai_rate_limited();
    if (model == kBrieflyRateLimitedModel) return rate_limited("retry-after-ms", kBriefRetryAfterMs);
    if (model == kContextOverflowModel) return context_overflow();
    return Reply::json({{"object", "response.input_tokens"}, {"input_tokens", kInputTokens}});
  });
  on("POST", "/chat/completions", openai_chat);
  on("POST", "/embeddings", openai_embeddings);
  on("POST", "/decisions", decisions_reply);

  // The reply describes the upload, but nothing is kept: getting the same id afterwards gives the
  // fixed "notes.txt" with 11 bytes.
  on("POST", "/files", [](const RecordedRequest& req) {
    return Reply::json(file_object(kFileId, upload_name(req), upload_purpose(req), upload_size(req)));
  });
  on("GET", "/files", file_page);
  const std::string file = std::string("/files/") + kFileId;
  on("GET", file, [](const RecordedRequest&) { return Reply::json(file_object(kFileId, "notes.txt", "user_data", 11)); });
  on("DELETE", file, [](const RecordedRequest&) {
    return Reply::json({{"id", kFileId}, {"object", "file"}, {"deleted", true}});
  });
  on("GET", std::string("/files/") + kBatchOutputFileId + "/content", [](const RecordedRequest&) {
    return Reply::text(batch_output_content(), 200, "application/octet-stream");
  });

  on("GET", std::string("/files/") + kBatchErrorFileId + "/content", [](const RecordedRequest&) {
    return Reply::text(batch_error_content(), 200, "application/octet-stream");
  });

  // The creation reply has the status "validating", while a get builds a fresh object from the
  // defaults. Polling therefore depends on which route is called and not on how often.
  on("POST", "/batches", [](const RecordedRequest&) { return Reply::json(batch_object({.status = "validating"})); });
  on("GET", "/batches", [](const RecordedRequest&) {
    return Reply::json({{"object", "list"},
                        {"data", Json::array({batch_object({})})},
                        {"first_id", kBatchId},
                        {"last_id", kBatchId},
                        {"has_more", false}});
  });
  const std::string batch = std::string("/batches/") + kBatchId;
  on("GET", batch, [](const RecordedRequest&) { return Reply::json(batch_object({})); });
  on("POST", batch + "/cancel", [](const RecordedRequest&) { return Reply::json(batch_object({.status = "cancelling"})); });
  on("GET", std::string("/batches/") + kPartialBatchId, [](const RecordedRequest&) {
    // Both files are named, so this batch has results and errors together, and its counts come out
    // as 4 requests with 2 failures.
    return Reply::json(batch_object({.id = kPartialBatchId, .output_file_id = kBatchOutputFileId, .error_file_id = kBatchErrorFileId}));
  });
  on("GET", std::string("/batches/") + kFailedBatchId, [](const RecordedRequest&) {
    return Reply::json(batch_object({.id = kFailedBatchId, .status = "failed", .errors = failed_batch_errors()}));
  });

  on("POST", "/vector_stores", [](const RecordedRequest& req) {
    // A missing name becomes an empty one, but a name that is present must be a string, as it is
    // converted without a check.
    std::string name = req.json && req.json->contains("name") ? (*req.json)["name"].get<std::string>() : "";
    return Reply::json(vector_store_object(kVectorStoreId, name));
  });
  on("GET", "/vector_stores", [](const RecordedRequest&) {
    return Reply::json({{"object", "list"},
                        {"data", Json::array({vector_store_object(kVectorStoreId, "docs"), vector_store_object("vs_def456", "notes")})},
                        {"first_id", kVectorStoreId},
                        {"last_id", "vs_def456"},
                        {"has_more", false}});
  });
  const std::string store = std::string("/vector_stores/") + kVectorStoreId;
  on("DELETE", store, [](const RecordedRequest&) {
    return Reply::json({{"id", kVectorStoreId}, {"object", "vector_store.deleted"}, {"deleted", true}});
  });
  // Attaching a file answers "in_progress" and the get below answers "completed", so a client that
  // polls finishes after its first get.
  on("POST", store + "/files", [](const RecordedRequest&) { return Reply::json(vector_store_file("in_progress")); });
  on("GET", store + "/files/" + kFileId, [](const RecordedRequest&) { return Reply::json(vector_store_file("completed")); });
  on("GET", store + "/files/" + kFailedFileId, [](const RecordedRequest&) {
    Json failed = vector_store_file("failed", {{"code", "unsupported_file"}, {"message", "The file type is not supported."}});
    // The builder wrote kFileId, so the id is replaced to match the one in the requested path.
    failed["id"] = kFailedFileId;
    return Reply::json(failed);
  });
}

}  // namespace zintra_test_support::openai_fake
