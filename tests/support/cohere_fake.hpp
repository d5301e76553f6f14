#pragma once
// FakeServer dressed as Cohere's v2 embed endpoint (POST {prefix}/v2/embed), checked by the
// official cohere-ai SDK in the SDK check. The reply is the EmbedByTypeResponse: {"id",
// "embeddings": {"float": [...]}, "texts", "images", "meta", "response_type":
// "embeddings_by_type"}, one vector per text, then one per image.
//
// Vectors tell the kinds apart: text i is {0.5 + i, 0.25, 0}, image j {-(0.5 + j), 0, 0.25}. An
// "embedding_types" list without "float" is answered with "int8" only. The model "status-<n>"
// answers status n with Cohere's {"message": ...} body (429 with retry-after: 0).
#include <cstddef>
#include <string>

#include "support/fake_server.hpp"

namespace zintra_test_support::cohere_fake {

Json text_embedding(std::size_t index);
Json image_embedding(std::size_t index);
// The route's answer, with the last `drop` vectors left out.
Reply embed_reply(const RecordedRequest& request, std::size_t drop = 0);
// Status `status` with Cohere's error body (retry-after: 0 on 429).
Reply error_reply(int status);
void add_routes(FakeServer& server, const std::string& prefix = "");

}  // namespace zintra_test_support::cohere_fake
