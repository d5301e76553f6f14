#pragma once
// FakeServer dressed as the OpenAI API: the replies that tests/sdk_check has the official `openai`
// SDK parse (scripts/sdk-check.sh), shared by that check and the C++ tests so both see the same
// wire format.
//
// Routes below `prefix` ("/v1"): responses (JSON and SSE, chosen by "stream"), responses/input_tokens,
// chat/completions, embeddings, files (upload, paged list, retrieve, content, delete), batches
// (create, retrieve, list, cancel), vector_stores (create, list, delete) and their files (attach,
// retrieve). The chat-completions model "tool-call" answers a short text and then a call of
// kChatToolName whose arguments come in the fragments of kChatToolArguments (finish reason
// "tool_calls"); "rate-limited" a 429; any other model a text. The Responses model picks the reply:
//   "rate-limited"  429 with retry-after
//   kBrieflyRateLimitedModel  429 with retry-after-ms kBriefRetryAfterMs (also when counting)
//   kContextOverflowModel     400 "context_length_exceeded" (also when counting)
//   "rich"          every output item kind the invokers read (reasoning summary, function call,
//                   code interpreter with logs and image, MCP list and call, web search, image
//                   generation, message with citations)
//   "failed"        status "failed" (stream: response.failed)
//   "incomplete"    status "incomplete" (stream: response.incomplete)
//   "stream-error"  stream: an "error" event after the first delta
//   kIgnoredLinesStreamModel  the default message; stream: the default stream after
//                   kIgnoredLinesBeforeFirstField (sse_ignored_lines.hpp)
//   "structured"    one message whose text is the JSON object {"city": "Paris"}
//   kUsageCachedAboveInputModel, kUsageReasoningAboveOutputModel, kNoUsageModel
//                   the default message with usage the usage record refuses (20 cached of 12
//                   input tokens; 9 reasoning of 7 output tokens), or with "usage" null
//   kBomReplyModel  the default message, its body opened with a UTF-8 byte-order mark (stream:
//                   the default stream)
//   kServerErrorModel     503 with the API's server_error object (server_error()), streamed or not
//   kBomServerErrorModel  that 503, its body opened with a byte-order mark
//   anything else   one message with kTextDeltas joined
// The chat-completions model picks the completion; a stream carries the same content in chunks
// (reasoning, text, refusal, then tool calls with the fragments of parallel calls interleaved, the
// finish reason, the usage chunk when asked for, "[DONE]"):
//   "chat-choices"       two choices with a text each
//   "chat-refusal"       a refusal
//   "chat-structured"    a JSON object as text
//   "chat-tools"         reasoning_content and two parallel tool calls
//   "chat-no-args"       a tool call with empty argument text
//   "chat-reasoning"     reasoning under "reasoning" and a text
//   "chat-invalid-usage" cached tokens above the prompt tokens
//   "openrouter-rich"    reasoning, a text with a URL citation, "provider" and usage "is_byok"
//   "chat-error-body"    200 with an "error" mapping; stream: an error chunk after the first text
//   "chat-error-event"   503; stream: an SSE "error" event after the first text
//   "chat-cut"           stream: the body ends after two text pieces (no finish, no "[DONE]")
//   "chat-no-done"       the default text; stream: the body ends after the finish reason and the
//                        usage chunk, without "[DONE]"
//   "rate-limited"       429 with retry-after
//   kIgnoredLinesStreamModel  the default text; stream: the default stream after
//                        kIgnoredLinesBeforeFirstField (sse_ignored_lines.hpp)
//   kBomReplyModel, kServerErrorModel, kBomServerErrorModel  as for Responses: the default
//                        completion after a byte-order mark; the 503, without and after one
//   anything else        one message with the text "Chat chunks arrive in order."
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace zintra_test_support::openai_fake {

inline const std::vector<std::string> kTextDeltas = {"The fake ", "server ", "speaks ", "Responses."};
inline constexpr const char* kText = "The fake server speaks Responses.";
inline constexpr int kInputTokens = 12;
inline constexpr const char* kUsageCachedAboveInputModel = "usage-cached-above-input";
inline constexpr const char* kUsageReasoningAboveOutputModel = "usage-reasoning-above-output";
inline constexpr const char* kNoUsageModel = "no-usage";
inline constexpr const char* kBrieflyRateLimitedModel = "rate-limited-briefly";
inline constexpr const char* kBriefRetryAfterMs = "40";
inline constexpr const char* kContextOverflowModel = "context-too-long";
// Responses and chat completions: the default stream opened with lines a reader ignores.
inline constexpr const char* kIgnoredLinesStreamModel = "stream-after-ignored-lines";
// Responses, chat completions and embeddings: the default reply after a UTF-8 byte-order mark.
inline constexpr const char* kBomReplyModel = "bom-reply";
// Responses and chat completions: a 503 of a failure on the API's side, without and after a mark.
inline constexpr const char* kServerErrorModel = "server-error";
inline constexpr const char* kBomServerErrorModel = "bom-server-error";
inline constexpr const char* kServerErrorMessage =
    "The server had an error while processing your request. Sorry about that!";

// The chat-completions tool call of the "tool-call" model.
inline constexpr const char* kChatToolPreamble = "Let me check.";
inline constexpr const char* kChatToolCallId = "call_Dg5x8TPNDCUhSUvcC2kfDCGz";
inline constexpr const char* kChatToolName = "get_weather";
inline const std::vector<std::string> kChatToolArguments = {"{\"city\": \"", "Os", "lo\"}"};
// One streamed chat-completions chunk ("chat.completion.chunk") with one choice.
Json chat_chunk(const std::string& model, Json delta, Json finish_reason);
// The delta of a tool-call fragment: the first one carries the call's id, type and name.
Json chat_tool_call_delta(const std::string& arguments, bool first);

// The embeddings route answers one item per input; the vector of input i is the six values
// {0.5, -0.25, 0.125, 1.0, -0.0625, 0.75} each plus i (exact in float32), as float numbers or
// base64 as asked. kEmbeddingOneShortModel answers one item fewer; kBomReplyModel the same items
// after a UTF-8 byte-order mark; "rate-limited" and kBrieflyRateLimitedModel are 429s.
std::vector<float> embedding_for(std::size_t index);
// The route's answer, with the last `drop` items left out.
Reply embeddings_reply(const RecordedRequest& request, std::size_t drop = 0);
inline constexpr const char* kEmbeddingOneShortModel = "embed-one-short";

// Ids the fixed routes answer for.
inline constexpr const char* kFileId = "file-abc123";
inline constexpr const char* kBatchOutputFileId = "file-batchout1";
inline constexpr const char* kBatchId = "batch_abc123";
inline constexpr const char* kVectorStoreId = "vs_abc123";
// A completed job with an output file and an error file; a failed job with its "errors".
inline constexpr const char* kPartialBatchId = "batch_partial1";
inline constexpr const char* kFailedBatchId = "batch_failed1";
inline constexpr const char* kBatchErrorFileId = "file-batcherr1";
// A file whose processing in kVectorStoreId failed ("unsupported_file").
inline constexpr const char* kFailedFileId = "file-failed1";
// The file listing: five files on three pages of two.
inline constexpr int kListedFiles = 5;
// The content of kBatchOutputFileId: two result lines ("request-1", "request-2").
std::string batch_output_content();
// The content of kBatchErrorFileId: a refused request ("request-3", status 400) and an expired one
// ("request-4", "error" set).
std::string batch_error_content();
// One line of a batch output file, and the Responses body whose message says `text`.
Json batch_result_line(const std::string& custom_id, Json body);
Json batch_response_body(const std::string& text);

// A batch job record. A completed job without either file id gets kBatchOutputFileId.
struct BatchJob {
  std::string id = kBatchId;
  std::string status = "completed";
  Json output_file_id = nullptr;
  Json error_file_id = nullptr;
  Json errors = nullptr;
};
Json batch_object(const BatchJob& job);
// The "errors" of kFailedBatchId.
Json failed_batch_errors();
// A vector-store file record of kFileId in kVectorStoreId.
Json vector_store_file(const std::string& status, Json last_error = nullptr);

Json chat_completion(const std::string& model);
// The chat/completions route's reply (the models above), for fakes of gateways that relay it.
Reply chat_reply(const RecordedRequest& req);
Json response_object(const std::string& model, const std::string& status, Json output, Json usage);
Json responses_usage();
// The standard reply of a Responses model (the body a batch result line carries for it).
Json responses_body(const std::string& model);
Reply responses_reply(const RecordedRequest& req);
// The 429 of a rate limit with one retry-after header (`header`: "retry-after" or
// "retry-after-ms"), and the 400 of an input over the model's context window.
Reply rate_limited(const std::string& header, const std::string& value);
Reply context_overflow();
// The 503 of kServerErrorModel: {"error": {"message": kServerErrorMessage, "type": "server_error",
// "param": null, "code": null}}.
Reply server_error();

// POST /decisions (openai_fake_decisions.cpp). The default model answers every question of the
// request in its order (a "questions" list, or a mapping by name): a predicate 0.75, a choice of
// the first of its "choices" (0.7, the rest sharing 0.3), a score of the highest of its "levels"
// (values 1..n, label from the level); usage kDecisionUsage. The model picks other replies:
//   kDecisionRefusalModel     a refusal per question
//   kNoUsageModel             the default answers without "usage"
//   kUsageCachedAboveInputModel  the default answers, 20 cached of 12 input tokens
//   kDecisionMalformedModel   a predicate without "probability"
//   "rate-limited"            429 with retry-after
//   kDecisionServerErrorModel 500
inline constexpr const char* kDecisionRefusalModel = "decision-refusal";
inline constexpr const char* kDecisionMalformedModel = "decision-malformed";
inline constexpr const char* kDecisionServerErrorModel = "decision-server-error";
Json decision_usage();
Reply decisions_reply(const RecordedRequest& req);

using Wrap = std::function<Handler(Handler)>;
void add_routes(FakeServer& server, const std::string& prefix = "/v1", const Wrap& wrap = {});

}  // namespace zintra_test_support::openai_fake
