#pragma once
// FakeServer dressed as TwelveLabs' embedding endpoints (POST {prefix}/embed, multipart; POST
// {prefix}/embed-v2, JSON), checked by the official twelvelabs-js SDK in the SDK check. The replies
// are TwelveLabs': {"model_name", "text_embedding" | "image_embedding" | "audio_embedding":
// {"segments": [{"float": [...]}]}} (audio segments with "start_offset_sec"/"end_offset_sec"),
// and {"data": [{"embedding", "embedding_option", "embedding_scope"}], "usage"}. Failures answer
// {"code", "message"}.
//
// Vectors tell the inputs apart: a text t is {0.5 + |t|, 0.25, 0}, a URL u {0.5 + |u|, 0.25, 1}, a
// file of n bytes {0.5 + n, 0.25, 2}; a multi-input request {0.5 + |input_text|, 0.25 + sources, 3}.
// Scripts by model name: "status-<n>" answers status n (429 with retry-after: 0),
// "empty-segments" an embedding without segments, "no-vector" a segment without "float". A
// multi-input request goes by its input text instead (the SDK takes only known model names
// there): "status-<n>", and "empty-data" for a reply without data. A text "sleep-<ms>" (or
// "sleep-<ms>:...") is answered after <ms> milliseconds.
#include <cstddef>
#include <string>

#include "support/fake_server.hpp"

namespace zintra_test_support::twelvelabs_fake {

Json text_vector(const std::string& text);
Json url_vector(const std::string& url);
Json file_vector(std::size_t bytes);
Json multi_input_vector(const Json& multi_input);
// Status `status` with TwelveLabs' error body (retry-after: 0 on 429).
Reply error_reply(int status);
Reply embed_reply(const RecordedRequest& request);
Reply embed_v2_reply(const RecordedRequest& request);
// The fields of a multipart request as one JSON object: text fields by name (repeated ones as a
// list), file fields as {"filename", "content_type", "size"}.
Json form_of(const RecordedRequest& request);
void add_routes(FakeServer& server, const std::string& prefix = "");

}  // namespace zintra_test_support::twelvelabs_fake
