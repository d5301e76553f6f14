#pragma once
// FakeServer dressed as Voyage AI's embedding endpoints (POST {prefix}/embeddings,
// {prefix}/multimodalembeddings, {prefix}/contextualizedembeddings), checked by the official
// voyageai SDK in the SDK check. The replies are Voyage's: {"object": "list", "data": [{"object":
// "embedding", "embedding": [...], "index": i}], "model", "usage": {"total_tokens"}}; the
// contextualised one lists per document {"object": "list", "data": [chunk embeddings], "index"}.
//
// Vectors tell the inputs apart: input i is {0.5 + i, 0.25, 0}; chunk j of document i is
// {0.5 + i, 0.25 + j, 0}. The model "status-<n>" answers status n with Voyage's {"detail": ...}
// body (429 with retry-after: 0).
#include <cstddef>
#include <string>

#include "support/fake_server.hpp"

namespace zintra_test_support::voyage_fake {

Json embedding(std::size_t index);
Json chunk_embedding(std::size_t document, std::size_t chunk);
// The reply of `path`'s route to `request`, with the last `drop` vectors (documents) left out.
Reply embed_reply(const std::string& path, const RecordedRequest& request, std::size_t drop = 0);
// Status `status` with Voyage's error body (retry-after: 0 on 429).
Reply error_reply(int status);
void add_routes(FakeServer& server, const std::string& prefix = "");

}  // namespace zintra_test_support::voyage_fake
