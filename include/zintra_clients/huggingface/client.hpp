#pragma once
// Our HuggingFace inference client layer: the feature-extraction call of `huggingface_hub`'s
// AsyncInferenceClient, with its names, keyword arguments and errors.
//
//   auto client = AsyncInferenceClient::from_kwargs({{"model", "sentence-transformers/all-MiniLM-L6-v2"},
//                                                    {"token", "hf_..."}});
//   Json vector = co_await client->feature_extraction("hello");   // [0.1, ...] or [[0.1, ...]]
//
// Where requests go: POST https://router.huggingface.co/hf-inference/models/{model}/pipeline/
// feature-extraction, or a model or `base_url` that is an http(s) URL itself (a dedicated
// text-embeddings deployment), posted to as it is. The body is {"inputs": text, ...parameters}
// with the parameters at the top level, "Authorization: Bearer <token>", as @huggingface/inference
// sends them. A model name keeps its "/", but every segment is checked (no empty, "." or ".."
// segment, no "?" or "#"), so the request that carries the token cannot be steered elsewhere on
// the host.
//
// Providers: only "hf-inference" (the default) and explicit endpoint URLs. Choosing another
// provider first asks the Hub for the model's provider mapping, which this layer does not reach:
// another `provider` is refused when the client is made.
//
// Failures: a failed status raises "huggingface_hub.errors.HfHubHTTPError" with `response`, its
// message "<status> Client Error: <reason> for url: <url redacted>" (or "Server Error"), then the
// service's error text; transport failures keep the transport's names. The token never appears in
// an error. The client is executor-free: each request makes its own HTTP client.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"

namespace zintra_clients::provider {
struct ApiRequest;
}

namespace zintra_clients::huggingface {

using zintra_core::Json;
using zintra_core::Task;
using zintra_core::types::Kwargs;
using zintra_core::types::SecretStr;

inline constexpr const char* kRouterUrl = "https://router.huggingface.co";
inline constexpr const char* kDefaultProvider = "hf-inference";

struct InferenceClientOptions {
  // A Hub model id, or an http(s) URL of a deployment.
  std::optional<std::string> model;
  // Else HF_TOKEN.
  std::optional<SecretStr> token;
  // Seconds for each of the transport's waits; unset: none.
  std::optional<double> timeout;
  std::vector<std::pair<std::string, std::string>> headers;
  // An http(s) URL posted to in place of the router's route.
  std::optional<std::string> base_url;
  // Unset: "hf-inference". Any other provider raises ValueError when the client is made.
  std::optional<std::string> provider;
  // Sent as "X-HF-Bill-To".
  std::optional<std::string> bill_to;
  // Settings of the HTTP clients the layer makes (TLS trust, proxies, pool size).
  transport::ClientOptions transport;
};

class AsyncInferenceClient {
 public:
  explicit AsyncInferenceClient(InferenceClientOptions options);
  // The SDK's keywords: model, token (or its alias api_key, not both: ValueError), timeout,
  // headers, base_url, provider, bill_to. Any other raises TypeError
  // "AsyncInferenceClient.__init__() got an unexpected keyword argument 'x'".
  static std::unique_ptr<AsyncInferenceClient> from_kwargs(const Kwargs& kwargs);
  ~AsyncInferenceClient();
  AsyncInferenceClient(const AsyncInferenceClient&) = delete;
  AsyncInferenceClient& operator=(const AsyncInferenceClient&) = delete;

  // The embedding of one text, as the service returns it (a list of numbers, or nested lists).
  // Keywords: normalize, prompt_name, truncate, truncation_direction (null ones left out) and
  // model (this call's model). Any other raises TypeError "feature_extraction() got an unexpected
  // keyword argument 'x'"; a model name with an unsafe segment raises ValueError; nothing is sent.
  Task<Json> feature_extraction(std::string text, Kwargs kwargs = {});

  // The feature extraction of each text, one request per text, at most the transport's
  // connections per host in flight, over one HTTP client made for this call (the requests after
  // the first ones reuse its connections). Results in text order; the first failure is raised
  // (the others cancelled). Refusals come before anything is sent.
  Task<std::vector<Json>> feature_extraction_many(std::vector<std::string> texts, Kwargs kwargs = {});

  // Drops what the client pools. The layer keeps no connection between requests (each request
  // has its own HTTP client), so the client stays usable afterwards.
  Task<void> close();

  const InferenceClientOptions& options() const noexcept;

  struct Impl;

 private:
  provider::ApiRequest feature_extraction_request(std::string text, Kwargs kwargs) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zintra_clients::huggingface
