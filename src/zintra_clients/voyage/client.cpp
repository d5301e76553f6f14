// The Voyage layer: AsyncClient's three embedding calls and the SDK's error classes.
#include "zintra_clients/voyage/client.hpp"
#include "zintra_clients/errors/missing_api_key.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_clients/provider/packed_vectors.hpp"
#include "../provider/bearer_json_layer.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_clients::voyage {

namespace names = zintra_clients::errors::voyage;
using zintra_core::exceptions::ExternalError;

namespace {

const provider::ErrorFamily& error_family() {
  static const provider::ErrorFamily family({
      .parents = {},
      .statuses = {{400, 400, names::kInvalidRequestError},
                   {401, 401, names::kAuthenticationError},
                   {403, 403, names::kAuthenticationError},
                   {404, 404, names::kInvalidRequestError},
                   {415, 415, names::kInvalidRequestError},
                   {422, 422, names::kInvalidRequestError},
                   {429, 429, names::kRateLimitError},
                   {500, 500, names::kServerError},
                   {502, 504, names::kServiceUnavailableError}},
      .other_status = names::kAPIError,
      .connection_error = names::kAPIConnectionError,
      .timeout_error = names::kTimeout,
  });
  return family;
}

class VoyageWire final : public provider::BearerJsonLayer {
 public:
  const provider::ErrorFamily& errors() const override { return error_family(); }
  ExternalError status_error(const transport::Response& response, const provider::Secrets& secrets) const override {
    // The service explains a failure under "detail"; any other body is reported as the SDK
    // reports an answer it cannot read.
    provider::StatusBody status = provider::read_status_body(response, secrets);
    std::string message;
    if (status.body.is_object() && status.body.contains("detail") && status.body["detail"].is_string()) {
      message = status.body["detail"].get<std::string>();
    } else {
      message = "Invalid response object from API: " + (status.body.is_string() ? zintra_core::pyfmt::repr(status.body.get<std::string>())
                                                             : zintra_core::pyfmt::str(status.body)) +
                " (HTTP response code was " + std::to_string(response.status_code) + ")";
    }
    secrets.blank(message);
    Json attributes = Json::object();
    attributes["http_status"] = response.status_code;
    attributes["json_body"] = std::move(status.body);
    attributes["response"] = provider::error_response_attribute(response, secrets);
    return error_family().make(error_family().status_name(response.status_code), std::move(message),
                               std::move(attributes));
  }
};

const VoyageWire& wire() {
  static const VoyageWire layer;
  return layer;
}

provider::ClientOptions core_options(const ClientOptions& o) {
  auto key = provider::resolve_api_key(o.api_key, {"VOYAGE_API_KEY"});
  if (!key)
    throw error_family().make(names::kAuthenticationError, std::string(errors::missing_api_key::kVoyage),
                              Json::object());
  return provider::ClientOptions{
      .api_key = key,
      .base_url = o.base_url ? *o.base_url : provider::env("VOYAGE_API_BASE").value_or(kDefaultBaseUrl),
      .timeout = o.timeout,
      .max_retries = 0,
      .http_client = o.http_client,
      .transport = o.transport};
}

}  // namespace

// A copy for the core: the order in which the two arguments are made is unspecified.
AsyncClient::AsyncClient(ClientOptions options) : AsyncClient(core_options(options), options) {}

AsyncClient::AsyncClient(provider::ClientOptions core, ClientOptions options)
    : options_(std::move(options)), core_(wire(), core, *core.base_url) {}

std::unique_ptr<AsyncClient> AsyncClient::from_kwargs(std::optional<SecretStr> api_key, const Kwargs& kwargs) {
  for (const auto& key : kwargs.keys()) {
    if (key == "api_key") throw zintra_core::TypeError("AsyncClient() got multiple values for keyword argument 'api_key'");
    if (key != "base_url" && key != "timeout" && key != "max_retries" && key != "http_client")
      throw zintra_core::TypeError("AsyncClient.__init__() got an unexpected keyword argument '" + key + "'");
  }
  ClientOptions options;
  options.api_key = std::move(api_key);
  options.base_url = provider::text_kwarg(kwargs, "base_url");
  provider::read_timeout_kwarg(kwargs, options.timeout);
  provider::read_max_retries_kwarg(kwargs, options.max_retries, false);
  provider::read_http_client_kwarg(kwargs, options.http_client);
  return std::make_unique<AsyncClient>(std::move(options));
}

provider::ApiRequest AsyncClient::post_request(const char* function, const char* path, const char* input_name,
                                               Json inputs, Kwargs params) const {
  provider::refuse_collisions(params, function, {input_name});
  provider::ApiRequest api;
  api.method = "POST";
  api.path = path;
  // The inputs, the model and the input type first, as the SDK writes them; null when unset. Room
  // for the parameters merged into it too: a growing ordered object copies its members.
  Json body = Json::object();
  body.get_ref<Json::object_t&>().reserve(3 + params.size());
  body[input_name] = std::move(inputs);
  body["model"] = params.pop("model").value_or(nullptr);
  body["input_type"] = params.pop("input_type").value_or(nullptr);
  api.body = std::move(body);
  api.params = std::move(params);
  return api;
}

Task<Json> AsyncClient::post(const char* function, const char* path, const char* input_name, Json inputs, Kwargs params) {
  auto sending = core_.send_json(post_request(function, path, input_name, std::move(inputs), std::move(params)));
  co_return co_await std::move(sending);
}

namespace {

// The position data[i]'s `index` member names in a list of `count`, or none: absent, not a
// non-negative integer, or past the list.
std::optional<std::size_t> listed_index(const Json& item, std::size_t count) {
  if (!item.is_object()) return std::nullopt;
  const auto found = item.find("index");
  if (found == item.end() || !found->is_number_integer() || found->get<long long>() < 0) return std::nullopt;
  const auto index = found->get<unsigned long long>();
  if (index >= count) return std::nullopt;
  return static_cast<std::size_t>(index);
}

// The reply's vectors, moved out of data[i].embedding into input order: at the position each
// item's `index` names when any item has one, else in the order the service lists them. A vector
// whose position is unusable (no index beside items with one, out of range, named twice) is not
// placed, so its slot stays null and the reader refuses it rather than hand out a vector for the
// wrong input.
Json embeddings_of(Json& data) {
  Json embeddings = Json::array();
  if (!data.is_array()) return embeddings;
  const std::size_t count = data.size();
  bool indexed = false;
  for (const Json& item : data) indexed = indexed || (item.is_object() && item.contains("index"));
  auto& out = embeddings.get_ref<Json::array_t&>();
  out.resize(count);
  std::vector<bool> taken(count, false);
  for (std::size_t position = 0; position < count; ++position) {
    Json& item = data[position];
    std::optional<std::size_t> target = position;
    if (indexed) {
      target = listed_index(item, count);
      if (target && taken[*target]) {
        // Named twice: neither vector can be trusted for that input.
        out[*target] = nullptr;
        target.reset();
      }
      if (target) taken[*target] = true;
    }
    if (!target || !item.is_object()) continue;
    if (auto found = item.find("embedding"); found != item.end()) out[*target] = std::move(*found);
  }
  return embeddings;
}

// The reply's "data", or null when it has none (read as no vectors).
Json data_of(Json& reply) {
  if (reply.is_object())
    if (auto found = reply.find("data"); found != reply.end()) return std::move(*found);
  return nullptr;
}

}  // namespace

Task<Json> AsyncClient::embed(Json texts, Kwargs params) {
  auto posting = post("AsyncClient.embed", "embeddings", "input", std::move(texts), std::move(params));
  Json reply = co_await std::move(posting);
  Json data = data_of(reply);
  co_return Json{{"embeddings", embeddings_of(data)}};
}

Task<provider::PackedReply> AsyncClient::embed_packed(Json texts, Kwargs params) {
  auto sending = core_.send(post_request("AsyncClient.embed", "embeddings", "input", std::move(texts), std::move(params)));
  transport::Response response = co_await std::move(sending);
  provider::PackedReply read = provider::guard_memory("reading a reply as JSON", [&] {
    return packed_.read(response.body);
  });
  Json data = data_of(read.reply);
  read.reply = Json{{"embeddings", embeddings_of(data)}};
  co_return read;
}

Task<Json> AsyncClient::multimodal_embed(Json inputs, Kwargs params) {
  auto posting =
      post("AsyncClient.multimodal_embed", "multimodalembeddings", "inputs", std::move(inputs), std::move(params));
  Json reply = co_await std::move(posting);
  Json data = data_of(reply);
  co_return Json{{"embeddings", embeddings_of(data)}};
}

Task<Json> AsyncClient::contextualized_embed(Json inputs, Kwargs params) {
  auto posting = post("AsyncClient.contextualized_embed", "contextualizedembeddings", "inputs", std::move(inputs),
                      std::move(params));
  Json reply = co_await std::move(posting);
  Json results = Json::array();
  Json documents = data_of(reply);
  if (documents.is_array()) {
    std::size_t position = 0;
    for (Json& document : documents) {
      Json index = position++;
      Json chunks = nullptr;
      if (document.is_object()) {
        if (auto found = document.find("index"); found != document.end()) index = *found;
        if (auto found = document.find("data"); found != document.end()) chunks = std::move(*found);
      }
      results.push_back(Json{{"index", std::move(index)}, {"embeddings", embeddings_of(chunks)}});
    }
  }
  co_return Json{{"results", std::move(results)}};
}

}  // namespace zintra_clients::voyage
