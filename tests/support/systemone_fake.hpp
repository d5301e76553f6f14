#pragma once
// FakeServer dressed as the System One decision endpoint (POST {prefix}/v1/systemone) that the
// VozaDuru client layer calls, directly or at OpenRouter ("/api" + "/v1/systemone"); checked by
// OpenRouter's official SDK (`systemOne.create`) in the SDK check.
//
// The reply answers every question of the request in its order: noul {"type", "noul": 0.75};
// choice {"type", "choice": the first label, "confidence": 0.9, "probabilities": {label: p}} with
// 0.9 on the first label and the rest shared; score {"type", "score": 1, "confidence": 0.8,
// "legend": {"0": level, ...}, "probabilities": {"0": p, ...}} (levels written as texts, as JSON
// needs), then "usage" {"input_tokens": 12, "output_tokens": 3}, "provider" "VozaDuru", "model"
// and "id". Models that script a failure: "status-<n>" answers status n with OpenRouter's error
// body {"error": {"code": n, "message": ...}} (429 and 503 with retry-after: 0); "not-object"
// answers a JSON list; "no-answers" an object without "answers".
#include <string>

#include "support/fake_server.hpp"

namespace zintra_test_support::systemone_fake {

Json answers_for(const Json& questions);
Reply error_reply(int status);
Reply reply_to(const RecordedRequest& request);
void add_routes(FakeServer& server, const std::string& prefix = "");

}  // namespace zintra_test_support::systemone_fake
