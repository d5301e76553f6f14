#pragma once
// Our VozaDuru client layer: what the decision invokers call of the VozaDuru client library
// (`vozaduru_sdk`): AsyncVozaDuruClient and its System One call, the question builders and Image.
//
//   AsyncVozaDuruClient client({.api_key = SecretStr("vd-..."), .base_url = base, .model = "jev-latest"});
//   SystemOneResponse reply = co_await client.system_one("A customer asks for a refund.",
//       {{"refund", Noul{"Should we refund?"}.to_json()}});
//   reply.answers["refund"]   // {"type": "noul", "noul": 0.8}
//
// The wire. No public VozaDuru reference can be had offline, so the wire is inferred from the
// System One call that OpenRouter's official SDK documents (@openrouter/sdk 1.3.19,
// `systemOne.create`; the SDK check holds our requests against the requests it sends):
// - POST {base_url}/v1/systemone, "Authorization: Bearer <key>", a JSON body
//   {"model", "state", "questions": {name: {"type", "instructions", "criteria"?}}, then the call's
//   other keywords as body members, then "extra_body" merged at the top level}. "extra_headers"
//   and "extra_query" go to the head and the query, "timeout" (seconds, null: none) bounds the
//   call; a keyword "state" or "questions" raises "system_one() got multiple values for keyword
//   argument 'state'" before anything is sent.
// - The state and the instructions and criteria are text, mappings and lists; an image is
//   {"type": "image_url", "image_url": {"url": "data:<mime>;base64,..."}}.
// - The reply: {"answers": {name: {"type", ...}}, "usage": {"input_tokens", "output_tokens"},
//   "provider"?, "model", "id"?}. The answers pass through unvalidated (the invokers check them).
//
// One attempt per call unless `retry.max_retries` says otherwise (the invokers pass 0 and retry
// themselves); retries go after connection failures, 408, 409, 429 and 5xx, honouring the server's
// retry-after. Errors: zintra_clients/vozaduru/errors.hpp.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_clients/provider/client.hpp"
#include "zintra_core/text/json_dump.hpp"

namespace zintra_clients::vozaduru {

using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_core::types::Kwargs;

// The client's own retries. The library's default is not known; 2 is the other SDKs'.
struct RetryPolicy {
  int max_retries = 2;
};

struct ClientOptions {
  SecretStr api_key;
  std::string base_url;
  std::string model;
  RetryPolicy retry;
  std::optional<double> timeout;  // seconds, each of the transport's waits; unset: none
  // A caller's HTTP client, never closed by the layer.
  std::shared_ptr<transport::HttpClient> http_client;
  transport::ClientOptions transport;
  // Test seam: the wait between two attempts (seconds); unset, a timer.
  std::function<Task<void>(double)> retry_sleep;
};

// The reply of a System One call: the declared fields of the library's response model; anything
// else the server sent is only in `raw_body` (the decoded body).
struct SystemOneResponse {
  Json answers = zintra_core::json_object();
  Json usage;     // null when the reply has none
  Json provider;  // null when the reply has none
  Json raw_body;
};

// The question builders: their wire form {"type", "instructions", "criteria"?} (criteria left out
// when null). A builder given up (a temporary, or moved) gives its members to the form.
struct Noul {
  Json instructions;
  Json criteria;
  Json to_json() const&;
  Json to_json() &&;
};
struct Choice {
  Json instructions;
  Json criteria;
  Json to_json() const&;
  Json to_json() &&;
};
struct Score {
  Json instructions;
  Json criteria;
  Json to_json() const&;
  Json to_json() &&;
};

// An image from its bytes alone; its MIME type is read from the bytes' signature.
struct Image {
  explicit Image(std::string bytes) : bytes(std::move(bytes)) {}
  std::string bytes;
  // "image/png", ...; "application/octet-stream" for bytes no image signature names.
  std::string mime_type() const;
  // {"type": "image_url", "image_url": {"url": "data:<mime>;base64,<bytes>"}}
  Json to_json() const;
  // The same of bytes held elsewhere, without a copy of them.
  static std::string mime_type_of(std::string_view bytes);
  static Json json_of(std::string_view bytes);
  // The same part with a placeholder of `deferred` for its data URL, which is encoded from `bytes`
  // only as the body is sent: for a call given `deferred`, while the bytes stay alive and unchanged.
  static Json deferred_json_of(std::string_view bytes, zintra_core::text::DeferredStrings& deferred);
};

class AsyncVozaDuruClient {
 public:
  explicit AsyncVozaDuruClient(ClientOptions options);
  // Keywords: api_key (a text or a SecretStr handle), base_url, model, retry ({"max_retries": n}),
  // timeout, http_client. Any other: TypeError "AsyncVozaDuruClient.__init__() got an unexpected
  // keyword argument 'x'".
  static std::unique_ptr<AsyncVozaDuruClient> from_kwargs(const Kwargs& kwargs);
  AsyncVozaDuruClient(const AsyncVozaDuruClient&) = delete;
  AsyncVozaDuruClient& operator=(const AsyncVozaDuruClient&) = delete;

  // One System One call (see the wire above). `deferred`: the strings whose placeholders the state
  // or the questions hold (Image::deferred_json_of).
  Task<SystemOneResponse> system_one(Json state, Json questions, Kwargs params = {},
                                     zintra_core::text::DeferredStrings deferred = {});

  // Later calls raise httpx's RuntimeError "Cannot send a request, as the client has been closed.".
  Task<void> aclose();
  bool is_closed() const noexcept { return core_.is_closed(); }

  const ClientOptions& options() const noexcept { return options_; }

 private:
  ClientOptions options_;
  provider::ClientCore core_;
};

}  // namespace zintra_clients::vozaduru
