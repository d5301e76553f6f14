#pragma once
// FakeServer dressed as the Gemini API and Vertex AI: the replies that tests/sdk_check has the
// official `@google/genai` SDK parse (scripts/sdk-check.sh), shared by that check and the C++
// tests so both see the same wire format.
//
// Routes, for each model below and both API forms:
//   Gemini API   /v1beta/models/{model}:generateContent, :streamGenerateContent (?alt=sse, CRLF
//                line endings as Google writes them), :countTokens, GET /v1beta/models/{model}
//   Vertex AI    /v1beta1/projects/{kProject}/locations/{kLocation}/publishers/google/models/{model}...
//   token        POST /token: the service-account token exchange ({"access_token", "expires_in"})
//   embeddings   (google_fake_embed.cpp) for kEmbedModel, kMultimodalEmbedModel, kMaasEmbedModel
//                and kTextEmbedModel: Gemini API POST .../models/{model}:batchEmbedContents
//                ({"embeddings": [{"values"}]}, one per request); Vertex AI :embedContent
//                ({"embedding": {"values"}, "usageMetadata", "truncated"}), :batchEmbedContents
//                ({"embeddings": [...]}) and :predict ({"predictions": [{"embeddings": {"values",
//                "statistics": {"token_count", "truncated"}}}], "metadata"}). Each vector is
//                embedding_values(position in the request, parts of its content, dimensions):
//                kEmbeddingDimensions numbers, or the request's outputDimensionality. "rate-limited"
//                answers 429 RESOURCE_EXHAUSTED on :batchEmbedContents and :embedContent.
//
// and the Gemini API's resources (google_fake_resources.cpp), each server with state of its own:
//   files        POST /upload/v1beta/files (resumable: "start" answers with an upload URL on
//                https://uploads.invalid, which clients must move onto the base URL's origin;
//                chunks at exact offsets; "upload, finalize" answers {"file": ...} with
//                x-goog-upload-status "final"), GET and DELETE /v1beta/files/{id}, GET
//                /v1beta/files (pages of two, or pageSize). A file of kProcessingMimeType reads PROCESSING
//                twice, then ACTIVE; one of kFailingMimeType reads PROCESSING once, then FAILED; one of
//                kRejectedMimeType is FAILED in the upload's own reply.
//   batches      POST /v1beta/models/{kModel|kRichModel}:batchGenerateContent (inlined
//                requests), GET /v1beta/batches/{id}: PENDING when created, RUNNING at the first
//                read, SUCCEEDED from the second with one inlined response per request ("Answer:
//                " and the request's first text, its metadata echoed; an error for
//                kBatchFailingText; the usage of a usage model above when the text names one),
//                POST ...:cancel, GET /v1beta/batches (pages of two, or pageSize)
//   stores       POST and GET /v1beta/fileSearchStores (pages of two, or pageSize), DELETE
//                /v1beta/fileSearchStores/{id} (refused without force=true), the resumable POST
//                /upload/v1beta/fileSearchStores/{id}:uploadToFileSearchStore answering with its
//                operation (done at once; for the two MIME types above done at the next read of
//                GET /v1beta/{operation}, with an error for kFailingMimeType)
//
// The model picks the reply. Every reply shape exists as one script of chunks: the stream sends
// the chunks (text cut across chunks, one event cut inside a UTF-8 character), the standard reply
// the same content in one response (consecutive text parts joined), so a streamed and a standard
// invoke of one model must give the same output.
//   kModel ("gemini-2.0-flash")  three text pieces, usage, STOP
//   "gemini-rich"                thought, text, function call with thought signature, executable
//                                code and its result, text; web and file-search grounding; full usage
//   "gemini-2.5-flash-image"     text and an inline PNG (standard only)
//   "gemini-2.5-flash-image-untyped"   text and inline bytes no type is known for, declared
//                                PNG (kUntypedImageBytes: libmagic gives up on them)
//   "gemini-blocked"             no candidates: prompt feedback with a block reason
//   "gemini-no-usage"            a finished candidate without usage metadata
//   "gemini-usage-cached-above-prompt"   usage the usage record refuses: 30 cached of 10 prompt tokens
//   "gemini-usage-negative-candidates"   usage the usage record refuses: -5 candidate tokens beside
//                                        10 thought tokens (the thoughts above the output)
//   "gemini-structured"          kStructuredText, a JSON answer as models write it at times
//                                (fenced, single quotes, a trailing comma), cut across two chunks
//   "gemini-stream-error"        stream: one text chunk, then a chunk holding an error object
//   kIgnoredLinesStreamModel     kModel's reply; stream: kModel's stream after
//                                kIgnoredLinesBeforeFirstField (sse_ignored_lines.hpp)
//   "rate-limited"               429 RESOURCE_EXHAUSTED (with retry-after), streamed or not
//   kRetryInfoModel              429 RESOURCE_EXHAUSTED whose wait is only in the body: error.details
//                                holds a QuotaFailure, a Help and a RetryInfo of kRetryInfoDelay
//   "bad-request"                400 INVALID_ARGUMENT, streamed or not
//   kBomReplyModel               kModel's reply, its body opened with a UTF-8 byte-order mark;
//                                stream: kModel's stream
//   kUnavailableModel            503 UNAVAILABLE (kUnavailableMessage), streamed or not
//   kBomUnavailableModel         that 503, its body opened with a byte-order mark
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_server.hpp"

namespace zintra_test_support::google_fake {

inline constexpr const char* kModel = "gemini-2.0-flash";
inline constexpr const char* kRichModel = "gemini-rich";
inline constexpr const char* kImageModel = "gemini-2.5-flash-image";
inline constexpr const char* kUntypedImageModel = "gemini-2.5-flash-image-untyped";
// A UTF-32 byte-order mark ahead of bytes that are no UTF-32.
inline constexpr std::string_view kUntypedImageBytes{"\x00\x00\xFE\xFF\xFF\xA3\xC3\x02", 8};
inline constexpr const char* kBlockedModel = "gemini-blocked";
inline constexpr const char* kNoUsageModel = "gemini-no-usage";
inline constexpr const char* kUsageCachedAbovePromptModel = "gemini-usage-cached-above-prompt";
inline constexpr const char* kUsageNegativeCandidatesModel = "gemini-usage-negative-candidates";
inline constexpr const char* kStreamErrorModel = "gemini-stream-error";
inline constexpr const char* kIgnoredLinesStreamModel = "gemini-stream-after-ignored-lines";
inline constexpr const char* kStructuredModel = "gemini-structured";
inline constexpr const char* kRetryInfoModel = "rate-limited-retry-info";
inline constexpr const char* kRetryInfoDelay = "34.4s";  // 35 whole seconds
inline constexpr const char* kBomReplyModel = "gemini-bom-reply";
inline constexpr const char* kUnavailableModel = "gemini-unavailable";
inline constexpr const char* kBomUnavailableModel = "gemini-bom-unavailable";
inline constexpr const char* kUnavailableMessage = "The model is overloaded. Please try again later.";
inline const std::vector<std::string> kStructuredPieces = {"```json\n{'city': 'Paris', ", "\"days\": 3,}\n```"};
inline constexpr const char* kStructuredText = "```json\n{'city': 'Paris', \"days\": 3,}\n```";
inline const std::vector<std::string> kTextDeltas = {"Gemini ", "streams ", "with CRLF."};
inline constexpr const char* kText = "Gemini streams with CRLF.";
inline constexpr int kTotalTokens = 8;  // countTokens
inline constexpr int kInputTokenLimit = 1048576;
inline constexpr int kOutputTokenLimit = 65536;
inline constexpr const char* kProject = "fake-project";
inline constexpr const char* kLocation = "us-central1";
inline constexpr const char* kAccessToken = "ya29.fake-access-token-0001";
inline constexpr const char* kRichSignature = "sig-get-weather";  // the function call's, decoded
inline constexpr const char* kProcessingMimeType = "video/mp4";
inline constexpr const char* kFailingMimeType = "video/x-broken";
inline constexpr const char* kRejectedMimeType = "video/x-rejected";  // a file FAILED at once
inline constexpr const char* kFileFailureMessage = "The video could not be decoded.";
inline constexpr const char* kStoreFailureMessage = "The document could not be parsed.";
inline constexpr const char* kBatchFailingText = "fail";

inline constexpr const char* kEmbedModel = "gemini-embedding-001";
inline constexpr const char* kMultimodalEmbedModel = "gemini-embedding-2-preview";
inline constexpr const char* kMaasEmbedModel = "multilingual-e5-maas";
inline constexpr const char* kTextEmbedModel = "text-embedding-005";
inline constexpr int kEmbeddingDimensions = 4;

// The streamed chunks and the standard reply of a model's script.
std::vector<Json> stream_chunks(const std::string& model);
Json standard_reply(const std::string& model);

using Wrap = std::function<Handler(Handler)>;
// Registers the Gemini API routes, the Vertex AI routes, the token endpoint and the resources.
void add_routes(FakeServer& server, const Wrap& wrap = {});
// The embedding routes alone.
void add_embed_routes(FakeServer& server, const Wrap& wrap = {});
// The vector the fake answers for the content at `index` of a request, of `parts` parts.
Json embedding_values(std::size_t index, std::size_t parts, int dimensions);
// A :batchEmbedContents reply body of `count` vectors of `dimensions` numbers (benchmarks).
std::string embeddings_body(std::size_t count, int dimensions);
// The service's error reply: {"error": {"code", "message", "status"}} with `code` its HTTP status.
Reply error_reply(int code, const char* status, const std::string& message);
// The 429 RESOURCE_EXHAUSTED reply the service sends when a quota is exhausted.
Reply rate_limited_reply();
// The 429 of kRetryInfoModel: the wait in a google.rpc.RetryInfo, no retry-after header.
Reply retry_info_reply();
// The files, batches and file-search stores alone (routes made later are not wrapped).
void add_resource_routes(FakeServer& server, const Wrap& wrap = {});

}  // namespace zintra_test_support::google_fake
