#pragma once
// FakeServer dressed as the Jina AI embeddings API (POST {prefix}/embeddings), written from the
// public API reference. No official TypeScript SDK exists for this endpoint, so no SDK checked
// these replies; they follow the documented shape: {"model", "object": "list", "usage",
// "data": [{"object": "embedding", "index", "embedding"}]}.
//
// One item per input record; the vector of input i is {i + 0.5, i + 0.25, i + 0.125}. The model
// "rate-limited" answers 429 with retry-after and Jina's {"detail": ...} body.
#include <cstddef>
#include <string>

#include "support/fake_server.hpp"

namespace zintra_test_support::jina_fake {

Json embedding_for(std::size_t index);
// The route's answer, with the last `drop` items left out.
Reply embeddings_reply(const RecordedRequest& request, std::size_t drop = 0);
// 429 with "retry-after: 0" and Jina's error body.
Reply rate_limited_reply();
void add_routes(FakeServer& server, const std::string& prefix = "/v1");

}  // namespace zintra_test_support::jina_fake
