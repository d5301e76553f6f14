// The Cohere layer: AsyncClientV2's v2 embed call and the SDK's error classes.
#include "zintra_clients/cohere/client.hpp"
#include "zintra_clients/errors/missing_api_key.hpp"

#include "zintra_clients/provider/packed_vectors.hpp"

#include <string_view>
#include <utility>

#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_clients/provider/packed_vectors.hpp"
#include "../provider/bearer_json_layer.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_clients::cohere {

namespace names = zintra_clients::errors::cohere;
using zintra_core::exceptions::ExternalError;

namespace {

// The family is a function-local static: built on the first call and shared by reference after
// that. Each named class has ApiError as its parent, so a handler for ApiError also matches, for
// example, a 429's TooManyRequestsError. A status without a row, such as 502, is covered by
// other_status and becomes a plain ApiError.
const provider::ErrorFamily& error_family() {
  static const provider::ErrorFamily family({
      .parents = {{names::kBadRequestError, names::kApiError},
                  {names::kUnauthorizedError, names::kApiError},
                  {names::kForbiddenError, names::kApiError},
                  {names::kNotFoundError, names::kApiError},
                  {names::kUnprocessableEntityError, names::kApiError},
                  {names::kTooManyRequestsError, names::kApiError},
                  {names::kInvalidTokenError, names::kApiError},
                  {names::kClientClosedRequestError, names::kApiError},
                  {names::kInternalServerError, names::kApiError},
                  {names::kNotImplementedError, names::kApiError},
                  {names::kServiceUnavailableError, names::kApiError},
                  {names::kGatewayTimeoutError, names::kApiError}},
      .statuses = {{400, 400, names::kBadRequestError},
                   {401, 401, names::kUnauthorizedError},
                   {403, 403, names::kForbiddenError},
                   {404, 404, names::kNotFoundError},
                   {422, 422, names::kUnprocessableEntityError},
                   {429, 429, names::kTooManyRequestsError},
                   {498, 498, names::kInvalidTokenError},
                   {499, 499, names::kClientClosedRequestError},
                   {500, 500, names::kInternalServerError},
                   {501, 501, names::kNotImplementedError},
                   {503, 503, names::kServiceUnavailableError},
                   {504, 504, names::kGatewayTimeoutError}},
      .other_status = names::kApiError,
      .status_base = names::kApiError,
  });
  return family;
}

// The SDK's ApiError text: "status_code: 429, body: {...}" (the body through Python's str).
std::string api_error_text(const Json& status_code, const Json& body) {
  // A null status is written as Python's None. core_options relies on this for its missing-key
  // error, where no reply exists and so no status.
  return "status_code: " + (status_code.is_null() ? std::string("None") : status_code.dump()) +
         ", body: " + zintra_core::pyfmt::str(body);
}

// Supplies the two provider-specific parts of the wire, the error family and the error for a
// failed status. The rest comes from BearerJsonLayer.
class CohereWire final : public provider::BearerJsonLayer {
 public:
  const provider::ErrorFamily& errors() const override { return error_family(); }
  ExternalError status_error(const transport::Response& response, const provider::Secrets& secrets) const override {
    // The body as JSON when it parses, else its text (the SDK keeps the text then).
    Json body;
    try {
      body = response.json();
    } catch (...) {
      body = response.text();
    }
    Json response_attribute = response.to_error_attribute();
    // The body is blanked before the message is made from it, so the message and the "body"
    // attribute both start from the blanked value. The response attribute is a separate value and
    // needs its own pass.
    secrets.blank(body);
    secrets.blank(response_attribute);
    // For status 429 and a body {"message": "slow down"} this gives: status_code: 429, body:
    // {'message': 'slow down'}. It must run before the body is moved into the attributes below.
    std::string message = api_error_text(response.status_code, body);
    secrets.blank(message);
    Json attributes = Json::object();
    attributes["status_code"] = response.status_code;
    attributes["body"] = std::move(body);
    attributes["response"] = std::move(response_attribute);
    return error_family().make(error_family().status_name(response.status_code), std::move(message),
                               std::move(attributes));
  }
};

// One layer object serves every client. It holds no state of its own, and its static lifetime lets
// a client's core refer to it at any time.
const CohereWire& wire() {
  static const CohereWire layer;
  return layer;
}

// Turns the public options into those of the shared core. The base URL is the option if given,
// else CO_API_URL, else the default, so base_url is always set in the result, which the
// constructor depends on.
provider::ClientOptions core_options(const ClientOptions& o) {
  auto key = provider::resolve_api_key(o.api_key, {"CO_API_KEY"});
  if (!key) {
    const Json body = errors::missing_api_key::kCohere;
    // A missing key takes the shape of an API error, with a null status_code and the fixed text as
    // its body, so callers can handle it together with failures of the service.
    throw error_family().make(names::kApiError, api_error_text(nullptr, body),
                              {{"status_code", nullptr}, {"body", body}});
  }
  provider::ClientOptions out{.api_key = key,
                              .base_url = o.base_url ? *o.base_url : provider::env("CO_API_URL").value_or(kDefaultBaseUrl),
                              .timeout = o.timeout,
                              .max_retries = 0,
                              .http_client = o.http_client,
                              .transport = o.transport};
  if (o.client_name) out.default_headers.emplace_back("X-Client-Name", *o.client_name);
  return out;
}

}  // namespace

// A copy for the core: the order in which the two arguments are made is unspecified.
AsyncClientV2::AsyncClientV2(ClientOptions options) : AsyncClientV2(core_options(options), options) {}

// Expects core.base_url to hold a value, as core_options ensures. The core options are not moved
// here, because the same argument list also reads the base URL out of them.
AsyncClientV2::AsyncClientV2(provider::ClientOptions core, ClientOptions options)
    : options_(std::move(options)), core_(wire(), core, *core.base_url) {}

// Follows Python's calling rules: the key has its own parameter, so an "api_key" among the
// keywords is a duplicate and raises TypeError. All names are checked before a value is read, so
// max_retries=2 is refused by name whatever its value is.
std::unique_ptr<AsyncClientV2> AsyncClientV2::from_kwargs(std::optional<SecretStr> api_key, const Kwargs& kwargs) {
  for (const auto& key : kwargs.keys()) {
    if (key == "api_key")
      throw zintra_core::TypeError("AsyncClientV2() got multiple values for keyword argument 'api_key'");
    if (key != "base_url" && key != "client_name" && key != "timeout" && key != "http_client")
      throw zintra_core::TypeError("AsyncClientV2.__init__() got an unexpected keyword argument '" + key + "'");
  }
  ClientOptions options;
  options.api_key = std::move(api_key);
  options.base_url = provider::text_kwarg(kwargs, "base_url");
  options.client_name = provider::text_kwarg(kwargs, "client_name");
  provider::read_timeout_kwarg(kwargs, options.timeout);
  provider::read_http_client_kwarg(kwargs, options.http_client);
  return std::make_unique<AsyncClientV2>(std::move(options));
}

// Builds the request that embed and embed_packed share, so the two differ only in how they read
// the reply. The three named fields may not appear in params as well; that is checked before
// anything is moved.
provider::ApiRequest AsyncClientV2::embed_request(Json texts, Json images, Json model, Kwargs params) const {
  provider::refuse_collisions(params, "AsyncV2Client.embed", {"texts", "images", "model"});
  provider::ApiRequest api;
  api.method = "POST";
  api.path = "v2/embed";
  // Room for the parameters merged into it too: a growing ordered object copies its members.
  Json body = Json::object();
  body.get_ref<Json::object_t&>().reserve(3 + params.size());
  // The three keys are set in this order and also when a value is null; nothing here leaves one
  // out.
  body["texts"] = std::move(texts);
  body["images"] = std::move(images);
  body["model"] = std::move(model);
  api.body = std::move(body);
  api.params = std::move(params);
  return api;
}

// The arguments are taken by value, so the coroutine owns them and the caller's originals need not
// outlive the call.
Task<Json> AsyncClientV2::embed(Json texts, Json images, Json model, Kwargs params) {
  auto sending = core_.send_json(embed_request(std::move(texts), std::move(images), std::move(model), std::move(params)));
  co_return co_await std::move(sending);
}

// Sends the same request as embed but hands the raw body to packed_ instead of asking the core for
// a Json value. The response is a local of the coroutine, so it is still alive while the lambda
// reads it by reference.
Task<provider::PackedReply> AsyncClientV2::embed_packed(Json texts, Json images, Json model, Kwargs params) {
  auto sending = core_.send(embed_request(std::move(texts), std::move(images), std::move(model), std::move(params)));
  transport::Response response = co_await std::move(sending);
  co_return provider::guard_memory("reading a reply as JSON", [&] {
    return packed_.read(response.body);
  });
}

}  // namespace zintra_clients::cohere
