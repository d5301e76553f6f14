// The HuggingFace inference layer: options, the route of a model, the feature-extraction call and
// the status error, on the shared request path.
#include "zintra_clients/huggingface/client.hpp"

#include <algorithm>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "zintra_clients/errors/provider_errors.hpp"
#include "zintra_clients/provider/client.hpp"
#include "zintra_clients/transport/url.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/concurrency/semaphore.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/text/redact.hpp"

namespace zintra_clients::huggingface {

namespace pyfmt = zintra_core::pyfmt;
namespace names = errors::huggingface;
using zintra_core::exceptions::ExternalError;

namespace {

// Sends feature-extraction requests to the HuggingFace router or to a deployment URL and returns
// the JSON replies. The constructor checks the options and builds a ClientCore around the shared
// HuggingFaceWire, which writes the URL and headers and turns failing statuses into errors of this
// family. feature_extraction_request builds a request without sending it; feature_extraction sends
// one, and feature_extraction_many builds all of them first and then sends them together under a
// semaphore.
const provider::ErrorFamily& error_family() {
  static const provider::ErrorFamily family({
      .parents = {{names::kHfHubHTTPError, names::kHTTPError},
                  {names::kHTTPError, names::kRequestException},
                  {names::kRequestException, names::kOSError}},
      .statuses = {{400, 599, names::kHfHubHTTPError}},
      .other_status = names::kHfHubHTTPError,
  });
  return family;
}

bool is_http_url(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

// A Hub model id as the router's path: its segments checked, each percent-encoded.
std::string model_path(const std::string& model) {
  // Throws on every call, so the code after a refused check is not reached.
  auto refuse = [&] {
    throw zintra_core::ValueError("Invalid model name: " + pyfmt::repr(model) +
                                  ". Use a Hub model id such as 'sentence-transformers/all-MiniLM-L6-v2', or an "
                                  "http(s) URL of a deployment.");
  };
  // "?" and "#" would start a query or fragment in a URL, and a backslash can be read as a path
  // separator.
  if (model.empty() || model.find_first_of("?#\\") != std::string::npos) refuse();
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = model.find('/', start);
    const std::string segment = model.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Empty segments come from names such as "/a", "a/" or "a//b". Dot segments could be resolved
    // as path steps and leave the models route.
    if (segment.empty() || segment == "." || segment == "..") refuse();
    if (!out.empty()) out += '/';
    // Each segment is encoded alone and the separators are added by hand, so "org/name" keeps its
    // slash.
    out += transport::quote(segment, "");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The wire: the token as a bearer, the configured headers, the bill-to header; failures from 400.
class HuggingFaceWire final : public provider::Layer {
 public:
  const provider::ErrorFamily& errors() const override { return error_family(); }
  std::string url(const provider::ApiRequest& api, const std::string& base_url) const override {
    // A full URL replaces the base and the path together. Otherwise the two are joined as they
    // stand, which works because the base ends with a slash and the path starts without one.
    return api.url ? *api.url : base_url + api.path;
  }
  void write_headers(transport::Headers& h, const provider::ApiRequest& api, const provider::CallOptions&,
                     const provider::ClientOptions& options, provider::CallState&) const override {
    // An empty token writes no Authorization header at all, rather than a bearer with nothing
    // after it.
    if (options.api_key && !options.api_key->get_secret_value().empty())
      h.set("Authorization", "Bearer " + options.api_key->get_secret_value());
    // The client's headers come after the token and the headers of the single call come last, so
    // the more specific source has the last word on a name.
    for (const auto& [name, value] : options.default_headers) h.set(name, value);
    for (const auto& [name, value] : api.headers) h.set(name, value);
  }
  // Starts with a line such as "404 Client Error: Not Found for url: ...", where statuses below
  // 500 count as client errors. An "error" member of a JSON body is appended after a blank line.
  ExternalError status_error(const transport::Response& response, const provider::Secrets& secrets) const override {
    // requests' own line, then what the service said.
    std::string message = std::to_string(response.status_code) +
                          (response.status_code < 500 ? " Client Error: " : " Server Error: ") + response.reason_phrase +
                          " for url: " + zintra_core::text::redact_url(response.url);
    try {
      const Json body = zintra_core::text::json_loads_bytes(response.body);
      // A text error is appended without quotes; an object or array is written out as JSON.
      if (body.is_object() && body.contains("error"))
        message += "\n\n" + (body["error"].is_string() ? body["error"].get<std::string>() : body["error"].dump());
    } catch (const zintra_core::Exception&) {
      // Not JSON: the first line says enough.
    }
    Json attributes = Json::object();
    attributes["response"] = response.to_error_attribute();
    // Blanking comes after the message and attributes are complete, so it also covers a secret
    // that the service repeated in its answer.
    secrets.blank(message);
    secrets.blank(attributes);
    return error_family().make(names::kHfHubHTTPError, std::move(message), std::move(attributes));
  }
};

// One instance without state serves every client. As a function-local static it is built on first
// use, and C++ makes that initialization thread-safe.
const HuggingFaceWire& wire() {
  static const HuggingFaceWire layer;
  return layer;
}

}  // namespace

struct AsyncInferenceClient::Impl {
  // The options as given, kept for the per-request choice of URL and model and for the connection
  // limit.
  InferenceClientOptions options;
  std::unique_ptr<provider::ClientCore> core;
};

AsyncInferenceClient::AsyncInferenceClient(InferenceClientOptions options) : impl_(std::make_unique<Impl>()) {
  const std::string provider_name = options.provider.value_or(kDefaultProvider);
  // Checked before anything is built; a missing provider counts as the default one.
  if (provider_name != kDefaultProvider)
    throw zintra_core::ValueError(
        "Provider " + pyfmt::repr(provider_name) +
        " is not supported: only 'hf-inference' and deployment URLs are, since choosing another provider asks the "
        "Hub for the model's provider mapping. Use provider='hf-inference' or a deployment URL and retry.");
  if (options.base_url && !is_http_url(*options.base_url))
    throw zintra_core::ValueError("base_url must be an http(s) URL, not " + pyfmt::repr(*options.base_url) + ".");
  // Called only for its check, and the result is dropped: a malformed model id fails at
  // construction instead of at the first request.
  if (options.model && !is_http_url(*options.model)) model_path(*options.model);
  provider::ClientOptions core;
  core.api_key = provider::resolve_api_key(options.token, {"HF_TOKEN"});
  core.timeout = options.timeout;
  core.default_headers = options.headers;
  // Appended after the configured headers, so it is written after them.
  if (options.bill_to) core.default_headers.emplace_back("X-HF-Bill-To", *options.bill_to);
  core.transport = options.transport;
  // The trailing slash is needed, since request paths such as "models/..." are appended directly.
  impl_->core = std::make_unique<provider::ClientCore>(wire(), std::move(core), std::string(kRouterUrl) + "/hf-inference/");
  // Moved last, because the lines above still copy from `options`.
  impl_->options = std::move(options);
}

// Defined here, where Impl is complete, as the unique_ptr needs the full type to delete it.
AsyncInferenceClient::~AsyncInferenceClient() = default;

// The reference points into the client and is valid only as long as the client lives.
const InferenceClientOptions& AsyncInferenceClient::options() const noexcept { return impl_->options; }

// Reads the keywords into options and leaves the checks of provider, URL and model to the
// constructor, so both ways of building a client apply the same rules.
std::unique_ptr<AsyncInferenceClient> AsyncInferenceClient::from_kwargs(const Kwargs& kwargs) {
  kwargs.expect_only("AsyncInferenceClient.__init__",
                     {"model", "token", "api_key", "timeout", "headers", "base_url", "provider", "bill_to"});
  InferenceClientOptions o;
  o.model = provider::text_kwarg(kwargs, "model");
  // Both keywords may come as a SecretStr or as plain text, so each form is looked for.
  const bool has_token = kwargs.handle<SecretStr>("token") || provider::text_kwarg(kwargs, "token");
  const bool has_api_key = kwargs.handle<SecretStr>("api_key") || provider::text_kwarg(kwargs, "api_key");
  if (has_token && has_api_key)
    throw zintra_core::ValueError(
        "Received both `token` and `api_key` arguments. Please provide only one of them. `api_key` is an alias for "
        "`token` to make the API compatible with OpenAI's client. It has the exact same behavior as `token`.");
  // At most one of the two keys is present after the check above, so the order of the loop does
  // not matter. Plain text is wrapped in a SecretStr at once.
  for (const char* key : {"token", "api_key"}) {
    if (const auto* secret = kwargs.handle<SecretStr>(key)) {
      o.token = *secret;
    } else if (auto text = provider::text_kwarg(kwargs, key)) {
      o.token = SecretStr(std::move(*text));
    }
  }
  provider::read_timeout_kwarg(kwargs, o.timeout);
  provider::read_pairs_kwarg(kwargs, "headers", o.headers);
  o.base_url = provider::text_kwarg(kwargs, "base_url");
  o.provider = provider::text_kwarg(kwargs, "provider");
  o.bill_to = provider::text_kwarg(kwargs, "bill_to");
  return std::make_unique<AsyncInferenceClient>(std::move(o));
}

provider::ApiRequest AsyncInferenceClient::feature_extraction_request(std::string text, Kwargs kwargs) const {
  kwargs.expect_only("feature_extraction", {"normalize", "prompt_name", "truncate", "truncation_direction", "model"});
  std::optional<std::string> model = impl_->options.model;
  // pop removes "model" from the keywords, which keeps it out of the body built from the rest. A
  // null model falls back to the client's own.
  if (auto given = kwargs.pop("model"); given && !given->is_null()) {
    if (!given->is_string()) throw zintra_core::TypeError("model must be a string, not " + std::string(given->type_name()));
    model = given->get<std::string>();
  }
  provider::ApiRequest api{.method = "POST"};
  // The order decides the target: the client's base_url wins over any model, then a model that is
  // a URL, then a Hub id. With a base_url the model is neither used nor checked.
  if (impl_->options.base_url) {
    api.url = *impl_->options.base_url;
  } else if (model && is_http_url(*model)) {
    api.url = *model;
  } else if (model) {
    // "org/name" gives "models/org/name/pipeline/feature-extraction" below the base URL.
    api.path = "models/" + model_path(*model) + "/pipeline/feature-extraction";
  } else {
    throw zintra_core::ValueError("No model given: pass `model` to the client or to the call, and retry.");
  }
  Json body = Json::object();
  body["inputs"] = std::move(text);
  // Null keywords are left out of the body. None can overwrite "inputs", as expect_only has
  // already refused that name.
  for (const std::string& key : kwargs.keys())
    if (auto value = kwargs.find(key); value && !value->is_null()) body[key] = std::move(*value);
  api.body = std::move(body);
  return api;
}

Task<Json> AsyncInferenceClient::feature_extraction(std::string text, Kwargs kwargs) {
  provider::ApiRequest api = feature_extraction_request(std::move(text), std::move(kwargs));
  auto sending = impl_->core->send_json(std::move(api));
  co_return co_await std::move(sending);
}

Task<std::vector<Json>> AsyncInferenceClient::feature_extraction_many(std::vector<std::string> texts, Kwargs kwargs) {
  // Every request is built first, so a refused keyword or model sends nothing.
  std::vector<provider::ApiRequest> requests;
  requests.reserve(texts.size());
  // `kwargs` is copied for each text because building a request pops from it; moving it would
  // leave the later requests without their options.
  for (std::string& text : texts) requests.push_back(feature_extraction_request(std::move(text), kwargs));
  // No texts means no requests, so the result is empty and neither a pool nor a semaphore is set
  // up.
  if (requests.empty()) co_return std::vector<Json>{};
  // The client's own pool (kept across calls), so that the requests after the first ones reuse
  // their connections; requests wait for a permit here rather than in the pool's queue.
  provider::ClientOptions options = impl_->core->options();
  if (!options.http_client) {
    auto executor = co_await boost::asio::this_coro::executor;
    // The pool needs an executor, which is known only inside a running coroutine. A client
    // supplied through the options is used as it is.
    options.http_client = impl_->core->http_client_on(executor);
  }
  auto core = std::make_shared<provider::ClientCore>(wire(), std::move(options), impl_->core->base_url());
  // At least one permit: with a limit of 0, each request would wait forever.
  auto bound = std::make_shared<zintra_core::concurrency::AsyncSemaphore>(
      std::max<std::size_t>(1, impl_->options.transport.max_connections_per_host));
  std::vector<Task<Json>> pending;
  pending.reserve(requests.size());
  // The lambda captures nothing and takes its values as parameters, which are kept in the
  // coroutine frame. Captures would live in the temporary lambda, which is gone before the tasks
  // finish.
  for (provider::ApiRequest& api : requests)
    pending.push_back([](std::shared_ptr<provider::ClientCore> core, std::shared_ptr<zintra_core::concurrency::AsyncSemaphore> bound,
                         provider::ApiRequest api) -> Task<Json> {
      auto acquiring = bound->acquire();
      // The permit is a local held until the reply has arrived, so the semaphore limits running
      // requests and not just their start.
      auto permit = co_await std::move(acquiring);
      auto sending = core->send_json(std::move(api));
      co_return co_await std::move(sending);
    }(core, bound, std::move(api)));
  auto gathering = zintra_core::concurrency::parallel_gather(std::move(pending));
  std::vector<Json> results = co_await std::move(gathering);
  co_return results;
}

// Completes at once and changes no state; the core is released when the client is destroyed.
Task<void> AsyncInferenceClient::close() { co_return; }

}  // namespace zintra_clients::huggingface
