/*
 * Answers Gemini and Vertex AI requests with canned replies chosen by the model name in the
 * request path. The handlers first check whether the model stands for an error status; otherwise
 * script_of builds the model's content as a list of chunks. stream_chunks sends those chunks one
 * by one and standard_reply folds the same chunks into one response, so both forms carry the same
 * content from one source. The handlers defined here keep no state between requests. add_routes
 * ties them to the paths of both API forms and adds the token, embedding and resource routes.
 */
#include "support/google_fake.hpp"

#include <optional>
#include <string_view>

#include "support/sse_ignored_lines.hpp"

namespace zintra_test_support::google_fake {

namespace {

// Delay given to the pieces of a stream, so that they do not all go out at once. An uncut first
// event has none.
constexpr Ms kEventGap{5};

// Standard base64 with padding. Three bytes make a 24-bit number that is read off as four 6-bit
// indexes. For example "Ma" leaves a rest of 2 and n = 0x4D6100, whose indexes 19, 22 and 4 give
// "TWE", and one "=" completes the group.
std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter: where char is signed, a byte such as 0x89 would otherwise be sign-extended
    // and spoil the bits above it.
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(n >> shift) & 63];
  }
  // One or two bytes are left over: one gives two characters and "==", two give three characters
  // and "=". Input whose length is a multiple of three, the empty string included, skips this.
  if (std::size_t rest = bytes.size() - i) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A 1x1 PNG.
const std::string& png_bytes() {
  static const std::string bytes = [] {
    const unsigned char raw[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
                                 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f,
                                 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
                                 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00,
                                 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The length is passed explicitly because the data contains zero bytes, at which a plain C
    // string would end.
    return std::string(reinterpret_cast<const char*>(raw), sizeof raw);
  }();
  return bytes;
}

// A reply as chunks of parts, and what the last chunk's candidate and the reply carry besides.
struct Script {
  std::vector<Json> chunks;          // each an array of parts
  Json last_candidate = Json::object();  // finishReason, groundingMetadata, ...
  Json usage;                        // usageMetadata of the last chunk (null: none)
  Json prompt_feedback;              // null: none; set: the reply has no candidates
  // Makes stream_chunks stop after the first chunk with an error object. standard_reply does not
  // look at it.
  bool stream_error = false;
};

// Builds consistent usage: usage(8, 5) reports a total of 13 and attributes all 8 prompt tokens to
// text.
Json usage(int prompt, int candidates) {
  return {{"promptTokenCount", prompt},
          {"candidatesTokenCount", candidates},
          {"totalTokenCount", prompt + candidates},
          {"promptTokensDetails", Json::array({{{"modality", "TEXT"}, {"tokenCount", prompt}}})}};
}

// Maps a model name to its content. Names without a branch of their own get the plain text reply,
// so a new model that needs other content must be added here as well as to the list in add_routes.
Script script_of(const std::string& model) {
  Script s;
  if (model == kRichModel) {
    // The "ü" in the second chunk is what makes stream cut that event in two. The second and third
    // chunks are plain text and become one part in the standard reply, while the thought before
    // them stays separate.
    s.chunks = {
        Json::array({{{"text", "Checking the forecast first."}, {"thought", true}}}),
        Json::array({{{"text", "Grüße, "}}}),
        Json::array({{{"text", "here is the weather."}}}),
        Json::array({{{"functionCall", {{"name", "get_weather"}, {"args", {{"city", "Paris"}}}}},
                      {"thoughtSignature", base64(kRichSignature)}}}),
        Json::array({{{"executableCode", {{"id", "c1"}, {"language", "PYTHON"}, {"code", "print(1 + 1)"}}}}}),
        Json::array({{{"codeExecutionResult", {{"id", "c1"}, {"outcome", "OUTCOME_OK"}, {"output", "2\n"}}}}}),
        Json::array({{{"text", "Done."}}}),
    };
    s.last_candidate = {
        {"finishReason", "STOP"},
        {"groundingMetadata",
         {{"webSearchQueries", Json::array({"weather Paris"})},
          {"groundingChunks",
           Json::array({{{"web", {{"uri", "https://example.com/paris"}, {"title", "example.com"}}}},
                        {{"retrievedContext",
                          {{"uri", "fileSearchStores/store-1/documents/doc-1"},
                           {"title", "forecast.txt"},
                           {"text", "Paris: sunny, 21 C."}}}}})}}}};
    s.usage = {{"promptTokenCount", 100},     {"candidatesTokenCount", 50},       {"totalTokenCount", 190},
               {"cachedContentTokenCount", 30}, {"toolUsePromptTokenCount", 20}, {"thoughtsTokenCount", 10}};
  } else if (model == kImageModel) {
    s.chunks = {Json::array({{{"text", "A tiny image."}},
                             {{"inlineData", {{"mimeType", "image/png"}, {"data", base64(png_bytes())}}}}})};
    s.last_candidate = {{"finishReason", "STOP"}};
    s.usage = usage(6, 1290);
  } else if (model == kUntypedImageModel) {
    s.chunks = {Json::array({{{"text", "Untyped bytes."}},
                             {{"inlineData", {{"mimeType", "image/png"}, {"data", base64(kUntypedImageBytes)}}}}})};
    s.last_candidate = {{"finishReason", "STOP"}};
    s.usage = usage(6, 1290);
  } else if (model == kBlockedModel) {
    // The chunks stay empty: a set prompt_feedback makes both reply forms take the blocked path
    // before they look at chunks.
    s.prompt_feedback = {{"blockReason", "SAFETY"}, {"blockReasonMessage", "The prompt was blocked."}};
    s.usage = {{"promptTokenCount", 7}, {"totalTokenCount", 7}};
  } else if (model == kStructuredModel) {
    for (const auto& piece : kStructuredPieces) s.chunks.push_back(Json::array({{{"text", piece}}}));
    s.last_candidate = {{"finishReason", "STOP"}};
    s.usage = usage(9, 12);
  } else if (model == kNoUsageModel) {
    // Usage is left null here, which makes response omit usageMetadata altogether.
    s.chunks = {Json::array({{{"text", "No usage "}}}), Json::array({{{"text", "here."}}})};
    s.last_candidate = {{"finishReason", "MAX_TOKENS"}, {"finishMessage", "The answer was cut."}};
  } else {
    for (const auto& d : kTextDeltas) s.chunks.push_back(Json::array({{{"text", d}}}));
    s.last_candidate = {{"finishReason", "STOP"}};
    s.usage = usage(8, 5);
    // The stream-error model shares the default text, so its standard reply is an ordinary
    // success.
    s.stream_error = model == kStreamErrorModel;
    if (model == kUsageCachedAbovePromptModel) {
      // Replaces the default usage with a contradictory one: 30 cached tokens out of a prompt of
      // 10.
      s.usage = usage(10, 5);
      s.usage["cachedContentTokenCount"] = 30;
    } else if (model == kUsageNegativeCandidatesModel) {
      // The total still adds up, 8 - 5 + 10 = 13, so only the single counts are out of order.
      s.usage = {{"promptTokenCount", 8}, {"candidatesTokenCount", -5}, {"thoughtsTokenCount", 10}, {"totalTokenCount", 13}};
    }
  }
  return s;
}

// Wraps parts in the service's response envelope. last_candidate is null for chunks before the
// last; otherwise its keys, such as finishReason, are merged into the candidate beside the
// content. Null usage leaves the key out instead of writing a JSON null.
Json response(const std::string& model, Json parts, const Json* last_candidate, const Json& usage_metadata) {
  Json out = Json::object();
  Json candidate = {{"content", {{"parts", std::move(parts)}, {"role", "model"}}}};
  if (last_candidate)
    for (auto it = last_candidate->begin(); it != last_candidate->end(); ++it) candidate[it.key()] = it.value();
  candidate["index"] = 0;
  out["candidates"] = Json::array({candidate});
  if (!usage_metadata.is_null()) out["usageMetadata"] = usage_metadata;
  out["modelVersion"] = model;
  out["responseId"] = "fake-gemini-0001";
  return out;
}

// Has no candidates key at all, not an empty array.
Json blocked(const std::string& model, const Script& s) {
  return {{"promptFeedback", s.prompt_feedback}, {"usageMetadata", s.usage}, {"modelVersion", model},
          {"responseId", "fake-gemini-0001"}};
}

// True only for a part whose single key is "text". A thought has a second key, so it is never
// joined with the answer's text.
bool plain_text(const Json& part) { return part.contains("text") && part.size() == 1; }

// Takes the model from a request path, for example "gemini-rich" from
// "/v1beta/models/gemini-rich:countTokens". The path must contain "/models/", as the routes that
// use these handlers do.
std::string model_of(std::string_view path) {
  // ".../models/{model}[:method]"
  auto at = path.rfind("/models/");
  // 8 is the length of "/models/".
  std::string rest(path.substr(at + 8));
  // The GET route has no ":method", so the rest is then the model name as it stands.
  if (auto colon = rest.find(':'); colon != std::string::npos) rest.resize(colon);
  return rest;
}

// The error status a model answers with, streamed or not.
std::optional<Reply> error_status_of(const std::string& model) {
  if (model == "rate-limited")
    return rate_limited_reply();
  if (model == kRetryInfoModel) return retry_info_reply();
  if (model == "bad-request") return error_reply(400, "INVALID_ARGUMENT", "Request contains an invalid argument.");
  if (model == kUnavailableModel) return error_reply(503, "UNAVAILABLE", kUnavailableMessage);
  if (model == kBomUnavailableModel) return error_reply(503, "UNAVAILABLE", kUnavailableMessage).after_byte_order_mark();
  return std::nullopt;
}

Reply generate(const RecordedRequest& req) {
  std::string model = model_of(req.path);
  // Checked before the script, because script_of would give an error model the default text.
  if (auto error = error_status_of(model)) return std::move(*error);
  Reply reply = Reply::json(standard_reply(model));
  if (model == kBomReplyModel) reply.after_byte_order_mark();
  return reply;
}

// Google's event stream ends its lines with CRLF.
Reply stream(const RecordedRequest& req) {
  std::string model = model_of(req.path);
  if (auto error = error_status_of(model)) return std::move(*error);
  std::vector<SseScriptEvent> events;
  std::vector<Json> chunks = stream_chunks(model);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // dump leaves non-ASCII characters as raw UTF-8, which is why the search for the bytes of "ü"
    // below can find them.
    std::string event = "data: " + chunks[i].dump() + "\r\n\r\n";
    // One event arrives in two pieces cut inside the two bytes of "ü".
    if (auto cut = event.find("\xc3\xbc"); cut != std::string::npos) {
      // The first piece ends with byte 0xC3 and the second starts with 0xBC, so a client that
      // decodes each piece by itself would garble the character. Only the first "ü" of an event is
      // cut.
      events.push_back({.delay = kEventGap, .raw = event.substr(0, cut + 1)});
      events.push_back({.delay = kEventGap, .raw = event.substr(cut + 1)});
    } else {
      events.push_back({.delay = i == 0 ? Ms{0} : kEventGap, .raw = event});
    }
  }
  if (model == kIgnoredLinesStreamModel) events = after_ignored_lines(std::move(events));
  return Reply::sse(std::move(events));
}

Reply count_tokens(const RecordedRequest&) { return Reply::json({{"totalTokens", kTotalTokens}}); }

// Describes whichever model the path names, including those whose generate calls answer with an
// error.
Reply model_info(const RecordedRequest& req) {
  std::string model = model_of(req.path);
  Json info = {{"name", "models/" + model},
               {"version", "001"},
               {"displayName", model},
               {"inputTokenLimit", kInputTokenLimit}};
  // Left out for one model, so that clients also meet a description without an output limit.
  if (model != kNoUsageModel) info["outputTokenLimit"] = kOutputTokenLimit;
  info["supportedGenerationMethods"] = Json::array({"generateContent", "countTokens"});
  return Reply::json(info);
}

Reply token(const RecordedRequest&) {
  return Reply::json({{"access_token", kAccessToken}, {"expires_in", 3599}, {"token_type", "Bearer"}});
}

}  // namespace

Reply error_reply(int code, const char* status, const std::string& message) {
  return Reply::json({{"error", {{"code", code}, {"message", message}, {"status", status}}}}, code);
}

Reply retry_info_reply() {
  Json details = Json::array(
      {{{"@type", "type.googleapis.com/google.rpc.QuotaFailure"},
        {"violations", Json::array({{{"quotaMetric", "generativelanguage.googleapis.com/generate_content_requests"},
                                     {"quotaId", "GenerateRequestsPerMinutePerProjectPerModel"},
                                     {"quotaDimensions", {{"location", "global"}, {"model", "gemini-2.0-flash"}}},
                                     {"quotaValue", "15"}}})}},
       {{"@type", "type.googleapis.com/google.rpc.Help"},
        {"links", Json::array({{{"description", "Learn more about Gemini API quotas"},
                                {"url", "https://ai.google.dev/gemini-api/docs/rate-limits"}}})}},
       {{"@type", "type.googleapis.com/google.rpc.RetryInfo"}, {"retryDelay", kRetryInfoDelay}}});
  return Reply::json({{"error", {{"code", 429},
                                 {"message", "Resource has been exhausted (e.g. check quota)."},
                                 {"status", "RESOURCE_EXHAUSTED"},
                                 {"details", std::move(details)}}}},
                     429);
}

// Only the last chunk carries the finish reason and the usage. For the default text that means two
// bare chunks, then a third with STOP and usage. A blocked prompt gives a single chunk.
std::vector<Json> stream_chunks(const std::string& model) {
  Script s = script_of(model);
  std::vector<Json> out;
  if (!s.prompt_feedback.is_null()) {
    out.push_back(blocked(model, s));
    return out;
  }
  for (std::size_t i = 0; i < s.chunks.size(); ++i) {
    bool last = i + 1 == s.chunks.size();
    out.push_back(response(model, s.chunks[i], last ? &s.last_candidate : nullptr, last ? s.usage : Json(nullptr)));
    // The result is then exactly two entries, the first text chunk and the error; the finish
    // reason and usage are never sent.
    if (s.stream_error && i == 0) {
      out.push_back({{"error", {{"code", 500}, {"message", "An internal error has occurred."}, {"status", "INTERNAL"}}}});
      break;
    }
  }
  return out;
}

// Flattens the script's chunks into one list of parts, joining neighbouring plain text. For the
// rich model seven chunks become six parts, because "Grüße, " and "here is the weather." merge,
// while "Done." stays apart, following a code result.
Json standard_reply(const std::string& model) {
  Script s = script_of(model);
  if (!s.prompt_feedback.is_null()) return blocked(model, s);
  Json parts = Json::array();
  for (const Json& chunk : s.chunks) {
    for (const Json& part : chunk) {
      // The empty check has to come before back(), which needs at least one element.
      if (plain_text(part) && !parts.empty() && plain_text(parts.back())) {
        parts.back()["text"] = parts.back()["text"].get<std::string>() + part["text"].get<std::string>();
      } else {
        parts.push_back(part);
      }
    }
  }
  return response(model, std::move(parts), &s.last_candidate, s.usage);
}

// Registers four routes per model under both prefixes. A wrap, when given, is applied to each
// handler separately at registration; an empty one leaves the handlers as they are.
void add_routes(FakeServer& server, const Wrap& wrap) {
  auto w = [&](Handler h) { return wrap ? wrap(std::move(h)) : h; };
  // Only models listed here get these routes; a branch in script_of or error_status_of alone does
  // not make a model reachable.
  const std::vector<std::string> models = {kModel,           kRichModel,       kImageModel,    kUntypedImageModel, kBlockedModel,
                                           kNoUsageModel,    kStreamErrorModel, kStructuredModel, "rate-limited",
                                           "bad-request",    kRetryInfoModel,  kUsageCachedAbovePromptModel,
                                           kUsageNegativeCandidatesModel, kIgnoredLinesStreamModel,
                                           kBomReplyModel, kUnavailableModel, kBomUnavailableModel};
  const std::string gemini = "/v1beta/models/";
  const std::string vertex = std::string("/v1beta1/projects/") + kProject + "/locations/" + kLocation +
                             "/publishers/google/models/";
  for (const std::string& prefix : {gemini, vertex}) {
    for (const std::string& model : models) {
      server.on("POST", prefix + model + ":generateContent", w(generate));
      server.on("POST", prefix + model + ":streamGenerateContent", w(stream));
      server.on("POST", prefix + model + ":countTokens", w(count_tokens));
      server.on("GET", prefix + model, w(model_info));
    }
  }
  server.on("POST", "/token", w(token));
  // These get the wrap itself, not w, since they register handlers of their own.
  add_embed_routes(server, wrap);
  add_resource_routes(server, wrap);
}

}  // namespace zintra_test_support::google_fake
