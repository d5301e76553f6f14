#pragma once
// Our Voyage AI client layer: the three embedding calls of voyageai's AsyncClient, on the shared
// provider base, with the SDK's names, keyword arguments and errors.
//
//   AsyncClient client({.api_key = SecretStr("pa-..."), .timeout = 30.0});
//   Json reply = co_await client.embed(Json::array({"a", "b"}), {{"model", "voyage-4-lite"}, {"input_type", "query"}});
//   reply["embeddings"]   // one vector per text, in input order
//
// The key is `api_key`, else VOYAGE_API_KEY; the base URL `base_url`, else VOYAGE_API_BASE, else
// "https://api.voyageai.com/v1". One attempt per call (the invoker always sets max_retries 0 and
// retries itself). A failed status raises the SDK's class for it (400, 404, 415 and 422
// InvalidRequestError; 401 and 403 AuthenticationError; 429 RateLimitError; 500 ServerError; 502,
// 503 and 504 ServiceUnavailableError; any other APIError), each with `http_status`, `body` and
// `response`; a timeout while sending raises "voyageai.error.Timeout", any other transport failure
// "voyageai.error.APIConnectionError", the transport's error kept as the cause.
#include <memory>
#include <optional>
#include <string>

#include "zintra_clients/provider/client.hpp"
#include "zintra_clients/provider/packed_vectors.hpp"

namespace zintra_clients::voyage {

using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_core::types::Kwargs;

inline constexpr const char* kDefaultBaseUrl = "https://api.voyageai.com/v1";

struct ClientOptions {
  std::optional<SecretStr> api_key;     // else VOYAGE_API_KEY
  std::optional<std::string> base_url;  // else VOYAGE_API_BASE, else kDefaultBaseUrl
  std::optional<double> timeout;        // seconds; null: none
  int max_retries = 0;                  // kept as given: the layer itself sends one attempt
  std::shared_ptr<zintra_clients::transport::HttpClient> http_client;  // a caller's, never closed
  zintra_clients::transport::ClientOptions transport;
};

class AsyncClient {
 public:
  // Without a key from either place, raises "voyageai.error.AuthenticationError".
  explicit AsyncClient(ClientOptions options);
  // `api_key` as the caller's named argument, `kwargs` the further ones: "base_url", "timeout",
  // "max_retries", "http_client". An "api_key" among them raises TypeError "AsyncClient() got
  // multiple values for keyword argument 'api_key'", any other name "AsyncClient.__init__() got
  // an unexpected keyword argument 'x'".
  static std::unique_ptr<AsyncClient> from_kwargs(std::optional<SecretStr> api_key, const Kwargs& kwargs);
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // POST {base}/embeddings with {"input": texts, "model", "input_type", then the other params in
  // the caller's order}. "model" and "input_type" come from `params`; a missing input_type is
  // sent as null. {"embeddings": [one vector per input]}.
  Task<Json> embed(Json texts, Kwargs params = {});
  // embed() for a reader of the vectors themselves: each vector that is a list of numbers comes
  // as its doubles beside the reply (provider::PackedReply), not as a JSON value per number, and
  // the reply holds data[i].embedding and data[i].index alone (the rest is checked as JSON, not
  // kept).
  Task<provider::PackedReply> embed_packed(Json texts, Kwargs params = {});
  // POST {base}/multimodalembeddings with {"inputs": [{"content": [parts]}, ...], ...}.
  // {"embeddings": [...]}.
  Task<Json> multimodal_embed(Json inputs, Kwargs params = {});
  // POST {base}/contextualizedembeddings with {"inputs": [[chunks], ...], ...}.
  // {"results": [{"index", "embeddings": [one vector per chunk]}, ...]}.
  Task<Json> contextualized_embed(Json inputs, Kwargs params = {});

  const std::string& base_url() const noexcept { return core_.base_url(); }
  const ClientOptions& options() const noexcept { return options_; }

 private:
  AsyncClient(provider::ClientOptions core, ClientOptions options);
  // `function` names the call in the TypeError of a parameter that repeats the inputs.
  provider::ApiRequest post_request(const char* function, const char* path, const char* input_name, Json inputs,
                                    Kwargs params) const;
  Task<Json> post(const char* function, const char* path, const char* input_name, Json inputs, Kwargs params);
  ClientOptions options_;
  provider::ClientCore core_;
  provider::PackedReader packed_{{{"data"}, zintra_core::text::kAnyItem, {"embedding"}}, {"index"}};
};

}  // namespace zintra_clients::voyage
