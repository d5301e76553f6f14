#pragma once
// FakeServer dressed as the Anthropic API: the replies that tests/sdk_check has the official
// `@anthropic-ai/sdk` parse (scripts/sdk-check.sh), shared by that check and the C++ tests so both
// see the same wire format.
//
// Routes: POST /v1/messages (JSON, or SSE when the body says "stream": true; a query such as the
// Python SDK's "?beta=true" is ignored), POST /v1/messages/count_tokens, GET
// /v1/models/{kModel, kAdaptiveModel, kMissingModel}. The Messages model picks the reply:
//   "overloaded"          529 overloaded_error (with retry-after)
//   "rich"                every block kind the invoker reads (thinking with signature, redacted
//                         thinking, text with a citation, web search and bash code execution with
//                         their results, two client tool calls, one without input), cache usage
//   "structured"          one tool_use of the response-schema tool
//   "stream-overloaded"   stream: an `event: error` overloaded_error after the first delta
//   "cut"                 stream: the body ends before message_delta and message_stop
//   anything else         one text block, kText
// Every stream is made from the same message as the standard reply (stream_events), text and
// thinking in several deltas, tool input in JSON fragments, citations as citations_delta, the
// first delta event cut inside a UTF-8 character across two chunks.
#include <functional>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace zintra_test_support::anthropic_fake {

inline constexpr const char* kText = "Grüße aus dem Testnetz.";
inline constexpr const char* kModel = "claude-sonnet-4-5";
// A model whose record says adaptive thinking is supported.
inline constexpr const char* kAdaptiveModel = "claude-sonnet-4-6";
// A model id the models route answers 404 for.
inline constexpr const char* kMissingModel = "claude-missing";
inline constexpr int kCountedTokens = 42;
inline constexpr int kMaxInputTokens = 200000;
inline constexpr int kMaxOutputTokens = 64000;

// The complete message the Messages route answers for `model` (the standard reply's body).
Json message_for(const std::string& model);
// The SSE events of a stream of `message`, as the API sends them; `cut_character` cuts the first
// delta holding a multi-byte character across two chunks, inside the character.
std::vector<SseScriptEvent> stream_events(const Json& message, bool cut_character = true);
Reply messages_reply(const RecordedRequest& req);

void add_routes(FakeServer& server, const std::function<Handler(Handler)>& wrap = {});

}  // namespace zintra_test_support::anthropic_fake
