#pragma once
// Our Cohere client layer: the v2 `embed` call of the Cohere SDK's AsyncClientV2, on the shared
// provider base, with the SDK's names, keyword arguments and errors.
//
//   AsyncClientV2 client({.api_key = SecretStr("co-..."), .timeout = 30.0});
//   Json reply = co_await client.embed({{"texts", Json::array({"a"})}, {"images", Json::array()},
//                                       {"model", "embed-v4.0"}, {"input_type", "search_document"}});
//   reply["embeddings"]["float"]   // one vector per input, texts' and images' as sent
//
// The key is `api_key`, else CO_API_KEY; the base URL `base_url`, else CO_API_URL, else
// "https://api.cohere.com". One attempt per call: retries are the invoker's. A failed status
// raises the SDK's class for it (400 BadRequestError, 401 UnauthorizedError, 403 ForbiddenError,
// 404 NotFoundError, 422 UnprocessableEntityError, 429 TooManyRequestsError, 498
// InvalidTokenError, 499 ClientClosedRequestError, 500 InternalServerError, 501
// NotImplementedError, 503 ServiceUnavailableError, 504 GatewayTimeoutError; any other
// "cohere.core.api_error.ApiError"), each an ApiError with `status_code`, `body` and `response`;
// transport failures keep the transport's names.
#include <memory>
#include <optional>
#include <string>

#include "zintra_clients/provider/client.hpp"
#include "zintra_clients/provider/packed_vectors.hpp"

namespace zintra_clients::cohere {

using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::Task;
using zintra_core::types::Kwargs;

inline constexpr const char* kDefaultBaseUrl = "https://api.cohere.com";

struct ClientOptions {
  std::optional<SecretStr> api_key;     // else CO_API_KEY
  std::optional<std::string> base_url;  // else CO_API_URL, else kDefaultBaseUrl
  std::optional<double> timeout = 300.0;  // seconds; null: none
  std::optional<std::string> client_name;  // sent as X-Client-Name
  std::shared_ptr<zintra_clients::transport::HttpClient> http_client;  // a caller's, never closed
  zintra_clients::transport::ClientOptions transport;
};

class AsyncClientV2 {
 public:
  // Without a key from either place, raises "cohere.core.api_error.ApiError" as the SDK does.
  explicit AsyncClientV2(ClientOptions options);
  // `api_key` as the caller's named argument, `kwargs` the further ones: "base_url",
  // "client_name", "timeout", "http_client". An "api_key" among them raises TypeError
  // "AsyncClientV2() got multiple values for keyword argument 'api_key'", any other name
  // "AsyncClientV2.__init__() got an unexpected keyword argument 'x'".
  static std::unique_ptr<AsyncClientV2> from_kwargs(std::optional<SecretStr> api_key, const Kwargs& kwargs);
  AsyncClientV2(const AsyncClientV2&) = delete;
  AsyncClientV2& operator=(const AsyncClientV2&) = delete;

  // POST {base}/v2/embed: "texts", "images" and "model" first, then `params` in the caller's
  // order (input_type, max_tokens, output_dimension, embedding_types, truncate, priority,
  // inputs, ...). A param named texts, images or model raises TypeError before anything is sent.
  // The EmbedByTypeResponse JSON.
  Task<Json> embed(Json texts, Json images, Json model, Kwargs params = {});
  // embed() for a reader of the vectors themselves: each list of numbers of embeddings.float comes
  // as its doubles beside the reply (provider::PackedReply), not as a JSON value per number, and
  // the reply holds embeddings.float alone (the rest is checked as JSON, not kept).
  Task<provider::PackedReply> embed_packed(Json texts, Json images, Json model, Kwargs params = {});

  const std::string& base_url() const noexcept { return core_.base_url(); }
  const ClientOptions& options() const noexcept { return options_; }

 private:
  AsyncClientV2(provider::ClientOptions core, ClientOptions options);
  provider::ApiRequest embed_request(Json texts, Json images, Json model, Kwargs params) const;
  ClientOptions options_;
  provider::ClientCore core_;
  provider::PackedReader packed_{{{"embeddings"}, {"float"}, zintra_core::text::kAnyItem}, {}};
};

}  // namespace zintra_clients::cohere
