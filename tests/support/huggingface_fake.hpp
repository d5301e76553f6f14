#pragma once
// FakeServer dressed as a HuggingFace feature-extraction endpoint, as a dedicated text-embeddings
// deployment answers it: POST with {"inputs": "<text>", ...parameters}. Reached through the
// client's `base_url` (the SDK's `endpointUrl`). tests/sdk_check has @huggingface/inference parse
// its replies (scripts/sdk-check.sh).
//
// Routes (each answers the text's vector, vector_of(text)):
//   kPooledPath   the vector: [x, y, z]
//   kBatchedPath  the vector inside a list of one, as a text-embeddings deployment answers one
//                 input: [[x, y, z]]
//   kTokensPath   one vector per token of an unpooled model: [[x], [y], [z]]
//   kSlowPath     the pooled vector after kSlowDelay
//   kOverloadedPath 503 {"error": "Model is overloaded", "error_type": "overloaded"}
// A request without a text "inputs" is a 400 {"error": ...}; the body's other keys are echoed
// nowhere, so tests read them from the recorded request.
#include <string>

#include "support/fake_server.hpp"

namespace zintra_test_support::huggingface_fake {

inline constexpr const char* kPooledPath = "/hf/pooled";
inline constexpr const char* kBatchedPath = "/hf/batched";
inline constexpr const char* kTokensPath = "/hf/tokens";
inline constexpr const char* kSlowPath = "/hf/slow";
inline constexpr const char* kOverloadedPath = "/hf/overloaded";
inline constexpr Ms kSlowDelay{40};

// The vector the fake answers for a text: its length, its first byte over 100, then 0.25.
Json vector_of(const std::string& text);

void add_routes(FakeServer& server);

}  // namespace zintra_test_support::huggingface_fake
