/*
 * Answers a gateway's chat completions route. One reasoning model gets a fixed reply built here,
 * as a single JSON body or as a scripted event stream, both drawn from the same texts and usage.
 * Other models are passed to the OpenAI fake's chat reply, with the usage chunk switched on for
 * streams. A caller can wrap the finished handler before it is registered.
 */
#include "support/portkey_fake.hpp"

namespace zintra_test_support::portkey_fake {

namespace {

constexpr Ms kEventGap{5};

// Shared by the JSON body and the stream's last chunk, so both report the same 14 + 36 = 50
// tokens.
Json usage() {
  return {{"prompt_tokens", 14}, {"completion_tokens", 36}, {"total_tokens", 50}};
}

// Text in pieces of a few characters, as the gateway relays them.
std::vector<std::string> pieces_of(const std::string& text, std::size_t size) {
  std::vector<std::string> out;
  // Sizes are bytes: 25 bytes at size 12 give pieces of 12, 12 and 1. The size must be above zero
  // or the loop never advances, and a cut inside a multi-byte character would make dump() throw.
  for (std::size_t i = 0; i < text.size(); i += size) out.push_back(text.substr(i, size));
  return out;
}

Json chunk_head() {
  return {{"id", "chatcmpl-pk-fake0001"}, {"object", "chat.completion.chunk"}, {"created", 1741570283},
          {"model", kReasoningModel}, {"provider", "anthropic"}};
}

Reply reasoning_reply(const RecordedRequest& req) {
  const bool stream = req.json && req.json->value("stream", false);
  if (!stream) return Reply::json(reasoning_completion());
  std::vector<SseScriptEvent> events;
  // Appends to the script in call order, so the calls below are the order on the wire: role,
  // thinking, signature, text, finish reason.
  auto chunk = [&](Json delta, Json finish_reason) {
    Json c = chunk_head();
    c["choices"] = Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}});
    events.push_back({.data = c.dump(), .delay = kEventGap});
  };
  chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
  for (const auto& piece : pieces_of(kReasoning, 12))
    chunk({{"content_blocks", Json::array({{{"index", 0}, {"delta", {{"thinking", piece}}}}})}}, nullptr);
  // The signature follows the last thinking piece under the same block index 0, so a reader has to
  // add it to the block it is already collecting.
  chunk({{"content_blocks", Json::array({{{"index", 0}, {"delta", {{"signature", kReasoningSignature}}}}})}}, nullptr);
  for (const auto& piece : pieces_of(kReasoningText, 9)) chunk({{"content", piece}}, nullptr);
  chunk(Json::object(), "stop");
  Json last = chunk_head();
  // The usage chunk has no choices, so readers must not index the first one. It is sent whether or
  // not the request asked for usage.
  last["choices"] = Json::array();
  last["usage"] = usage();
  events.push_back({.data = last.dump(), .delay = kEventGap});
  events.push_back({.data = "[DONE]", .delay = kEventGap});
  return Reply::sse(std::move(events));
}

}  // namespace

// The answer text appears twice, as "content" and as the second content block; the stream carries
// it only as "content".
Json reasoning_completion() {
  Json message = {{"role", "assistant"},
                  {"content", kReasoningText},
                  {"content_blocks", Json::array({{{"type", "thinking"}, {"thinking", kReasoning}, {"signature", kReasoningSignature}},
                                                  {{"type", "text"}, {"text", kReasoningText}}})}};
  return {{"id", "chatcmpl-pk-fake0001"},
          {"object", "chat.completion"},
          {"created", 1741570283},
          {"model", kReasoningModel},
          {"provider", "anthropic"},
          {"choices", Json::array({{{"index", 0}, {"message", std::move(message)}, {"logprobs", nullptr}, {"finish_reason", "stop"}}})},
          {"usage", usage()}};
}

void add_routes(FakeServer& server, const std::string& prefix, const openai_fake::Wrap& wrap) {
  Handler chat = [](const RecordedRequest& req) {
    // A missing model compares as null and so goes on to the OpenAI fake.
    if (req.json && req.json->value("model", Json()) == kReasoningModel) return reasoning_reply(req);
    if (!req.json || !req.json->value("stream", false)) return openai_fake::chat_reply(req);
    // The OpenAI fake's chat models, each stream closed by its usage chunk.
    RecordedRequest asked = req;
    (*asked.json)["stream_options"] = {{"include_usage", true}};
    // The copy's "stream_options" are replaced whole, so even a client that turned usage off gets
    // the chunk.
    return openai_fake::chat_reply(asked);
  };
  // An empty wrap converts to false, in which case the handler is registered as it is.
  server.on("POST", prefix + "/chat/completions", wrap ? wrap(std::move(chat)) : std::move(chat));
}

}  // namespace zintra_test_support::portkey_fake
