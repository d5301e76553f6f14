#pragma once
// FakeServer dressed as the Anthropic API: the replies that tests/sdk_check has the official
// `@anthropic-ai/sdk` parse (scripts/sdk-check.sh), shared by that check and the C++ tests so both
// see the same wire format.
//
// Routes: POST /v1/messages (JSON, or SSE when the body says "stream": true; a query such as the
// Python SDK's "?beta=true" is ignored), POST /v1/messages/count_tokens, GET
// /v1/models/{kModel, kAdaptiveModel, kMissingModel}, and the Message Batches, Files and Skills
// endpoints (see the constants below). The Messages model picks the reply:
//   "overloaded"          529 overloaded_error (with retry-after)
//   kBomOverloadedModel   that 529, its body opened with a UTF-8 byte-order mark
//   kBomReplyModel        kText, the body opened with a byte-order mark; stream: the default stream
//   "rich"                every block kind the invoker reads (thinking with signature, redacted
//                         thinking, text with a citation, web search and bash code execution with
//                         their results, two client tool calls, one without input), cache usage
//   "structured"          one tool_use of the response-schema tool
//   "stream-overloaded"   stream: an `event: error` overloaded_error after the first delta
//   "cut"                 stream: the body ends before message_delta and message_stop
//   kIgnoredLinesStreamModel  kText; stream: the default stream after kIgnoredLinesBeforeFirstField
//                         (sse_ignored_lines.hpp)
//   "usage-thinking-above-output"  kText with usage the usage record refuses: 20 thinking tokens
//                         (under "output_tokens_details") of 9 output tokens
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
inline constexpr const char* kUsageThinkingAboveOutputModel = "usage-thinking-above-output";
// The default stream opened with lines a reader ignores.
inline constexpr const char* kIgnoredLinesStreamModel = "stream-after-ignored-lines";
// The default message, and the 529 of "overloaded", after a UTF-8 byte-order mark.
inline constexpr const char* kBomReplyModel = "bom-reply";
inline constexpr const char* kBomOverloadedModel = "bom-overloaded";
inline constexpr int kCountedTokens = 42;
inline constexpr int kMaxInputTokens = 200000;
inline constexpr int kMaxOutputTokens = 64000;

// ---- Message Batches: /v1/messages/batches ----
// POST answers a batch of kBatchId "in_progress" counting the requests sent (400 without
// "requests"). GET {id} answers by id: kBatchId "ended" with its results URL on this server,
// kRunningBatchId "in_progress" without one, kCancelingBatchId "canceling", kNewStateBatchId a
// processing status the library does not know, kForeignResultsBatchId "ended" with a results URL
// on another host (its results are also served here, under its own path). GET lists those
// batches on a first page that says there are more. POST {kBatchId}/cancel answers "canceling".
// The results of kBatchId and kForeignResultsBatchId are JSON lines, cut across chunks, one per
// result type: kSucceededId (the kModel message), kErroredId, kCanceledId, kExpiredId.
inline constexpr const char* kBatchId = "msgbatch_fake_0001";
inline constexpr const char* kRunningBatchId = "msgbatch_fake_running";
inline constexpr const char* kCancelingBatchId = "msgbatch_fake_canceling";
inline constexpr const char* kNewStateBatchId = "msgbatch_fake_new_state";
inline constexpr const char* kNewProcessingStatus = "archiving";
inline constexpr const char* kForeignResultsBatchId = "msgbatch_fake_foreign";
inline constexpr const char* kForeignResultsUrl =
    "https://results.example.invalid/v1/messages/batches/msgbatch_fake_foreign/results";
inline constexpr const char* kSucceededId = "req-succeeded";
inline constexpr const char* kErroredId = "req-errored";
inline constexpr const char* kCanceledId = "req-canceled";
inline constexpr const char* kExpiredId = "req-expired";
// One batch object as the API writes it.
Json batch_object(const std::string& id, const std::string& processing_status, Json results_url = nullptr);
// The lines of a results file.
std::vector<Json> batch_result_lines();

// ---- Files: /v1/files ----
// POST (multipart "file") answers the metadata of the uploaded part under kUploadedFileId. GET
// lists kListedFiles files on three pages chained by "next_page". GET/DELETE {kFileId} and GET
// {kFileId}/content (kFileContent, a PNG) answer; kMissingFileId is 404 not_found_error.
inline constexpr const char* kFileId = "file_fake_0001";
inline constexpr const char* kUploadedFileId = "file_fake_upload";
inline constexpr const char* kMissingFileId = "file_fake_missing";
inline constexpr int kListedFiles = 5;
const std::string& file_content();
Json file_metadata(const std::string& id, const std::string& filename, const std::string& mime_type,
                   std::size_t size_bytes);

// ---- Skills: /v1/skills and /v1/skills/{id}/versions ----
// POST (multipart "files[]") answers a new skill kNewSkillId whose "display_title" is the form's.
// GET lists three skills on two pages. GET/DELETE {kSkillId} answer; kMissingSkillId is 404.
// Versions of kSkillId: four on three pages; POST answers kNewVersion; GET/DELETE {version}
// answer for its versions. kLoopingSkillId's version pages hand back a token already given.
// kFlakySkillId has three versions, of which deleting kFlakyVersion fails with 500 api_error
// "Internal server error"; kLockedSkillId has two, of which deleting the first fails with 409.
inline constexpr const char* kSkillId = "skill_fake_0001";
inline constexpr const char* kNewSkillId = "skill_fake_new";
inline constexpr const char* kMissingSkillId = "skill_fake_missing";
inline constexpr const char* kLoopingSkillId = "skill_fake_looping";
inline constexpr const char* kFlakySkillId = "skill_fake_flaky";
inline constexpr const char* kFlakyVersion = "1759178020000002";
inline constexpr const char* kLockedSkillId = "skill_fake_locked";
inline constexpr const char* kNewVersion = "1759178099999999";
// The versions of a skill the routes serve, in list order.
std::vector<std::string> versions_of(const std::string& skill_id);
Json skill_object(const std::string& id, const std::string& source, Json display_title = "PDF tools");
Json skill_version_object(const std::string& skill_id, const std::string& version);

// The complete message the Messages route answers for `model` (the standard reply's body).
Json message_for(const std::string& model);
// The SSE events of a stream of `message`, as the API sends them; `cut_character` cuts the first
// delta holding a multi-byte character across two chunks, inside the character.
std::vector<SseScriptEvent> stream_events(const Json& message, bool cut_character = true);
Reply messages_reply(const RecordedRequest& req);

void add_routes(FakeServer& server, const std::function<Handler(Handler)>& wrap = {});

}  // namespace zintra_test_support::anthropic_fake
