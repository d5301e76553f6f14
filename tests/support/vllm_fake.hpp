#pragma once
// FakeServer dressed as a vLLM server's OpenAI-compatible embeddings endpoint in its chat-message
// form (POST {prefix}/embeddings with {"model", "messages"}), written from vLLM's public API
// reference. No official SDK sends this request form, so no SDK checked these replies; they follow
// the documented shape: {"id", "object": "list", "created", "model", "data": [{"index", "object":
// "embedding", "embedding"}], "usage"}.
//
// The vector of a request tells its content apart: {number of parts, total text length, code of
// the first text's first character or 0}. An "encoding_format" of "base64" is answered as
// little-endian float32 in base64, as the server does.
#include <string>

#include "support/fake_server.hpp"

namespace zintra_test_support::vllm_fake {

// The vector the fake answers for a request's "messages".
Json embedding_for(const Json& messages);
Reply embeddings_reply(const RecordedRequest& request);
// 429 with "retry-after: 0" and vLLM's error body.
Reply rate_limited_reply();
void add_routes(FakeServer& server, const std::string& prefix = "/v1");

}  // namespace zintra_test_support::vllm_fake
