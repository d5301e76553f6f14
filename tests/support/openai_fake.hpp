#pragma once
// FakeServer dressed as the OpenAI API: the replies that tests/sdk_check has the official `openai`
// SDK parse (scripts/sdk-check.sh), shared by that check and the C++ tests so both see the same
// wire format.
//
// Routes below `prefix` ("/v1"): responses (JSON and SSE, chosen by "stream"), responses/input_tokens,
// chat/completions, embeddings, files (upload, paged list, retrieve, content, delete), batches
// (create, retrieve, list, cancel), vector_stores (create, list, delete) and their files (attach,
// retrieve). The Responses model picks the reply:
//   "rate-limited"  429 with retry-after
//   "rich"          every output item kind the invokers read (reasoning summary, function call,
//                   code interpreter with logs and image, MCP list and call, web search, image
//                   generation, message with citations)
//   "failed"        status "failed" (stream: response.failed)
//   "incomplete"    status "incomplete" (stream: response.incomplete)
//   "stream-error"  stream: an "error" event after the first delta
//   "structured"    one message whose text is the JSON object {"city": "Paris"}
//   anything else   one message with kTextDeltas joined
#include <functional>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace zintra_test_support::openai_fake {

inline const std::vector<std::string> kTextDeltas = {"The fake ", "server ", "speaks ", "Responses."};
inline constexpr const char* kText = "The fake server speaks Responses.";
inline constexpr int kInputTokens = 12;

// Ids the fixed routes answer for.
inline constexpr const char* kFileId = "file-abc123";
inline constexpr const char* kBatchOutputFileId = "file-batchout1";
inline constexpr const char* kBatchId = "batch_abc123";
inline constexpr const char* kVectorStoreId = "vs_abc123";
// The file listing: five files on three pages of two.
inline constexpr int kListedFiles = 5;
// The content of kBatchOutputFileId: two result lines.
std::string batch_output_content();

Json response_object(const std::string& model, const std::string& status, Json output, Json usage);
Json responses_usage();
Reply responses_reply(const RecordedRequest& req);

using Wrap = std::function<Handler(Handler)>;
void add_routes(FakeServer& server, const std::string& prefix = "/v1", const Wrap& wrap = {});

}  // namespace zintra_test_support::openai_fake
