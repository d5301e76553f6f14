// OpenAIEMInvoker and AzureOpenAIEMInvoker: construction, client keyword arguments, the client
// and the one embeddings request per call.
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "zintra_clients/openai/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/client_management/hooked_client.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/em_invoker/azure_openai_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/openai_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/schema/openai.hpp"
#include "zintra_ridizirad/utils/openai.hpp"

namespace zintra_ridizirad::em_invoker {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using zintra_core::Task;
using Key = openai_schema::Key;

namespace {

zintra_clients::openai::AsyncOpenAI& openai_client(const std::shared_ptr<client_management::ManagedClient>& client) {
  return *std::static_pointer_cast<client_management::HookedClient<zintra_clients::openai::AsyncOpenAI>>(client)
              ->raw_client();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// OpenAIEMInvoker

const EMInvokerClassInfo& OpenAIEMInvoker::info() {
  static const EMInvokerClassInfo record{.class_name = "OpenAIEMInvoker"};
  return record;
}

OpenAIEMInvoker::OpenAIEMInvoker(Passkey key, Options options)
    : OpenAIEMInvoker(key,
                      schema::ModelId{schema::ModelProvider::OPENAI, options.model_name,
                                      utils::get_openai_model_id_path(options.base_url)},
                      // Copies: the model id above reads the same fields, in an unspecified order.
                      Connection{options.api_key, options.base_url, options.model_kwargs}, std::move(options.common)) {}

OpenAIEMInvoker::OpenAIEMInvoker(Passkey key, schema::ModelId model_id, Connection connection, EMInvokerOptions common)
    : PersistentClientEMInvoker(key, std::move(model_id), std::move(common)), connection_(std::move(connection)) {}

std::shared_ptr<OpenAIEMInvoker> OpenAIEMInvoker::create(Options options) {
  return make<OpenAIEMInvoker>(std::move(options));
}

std::shared_ptr<OpenAIEMInvoker> OpenAIEMInvoker::from_kwargs(const Kwargs& kwargs) {
  const EMInitKeywords read(kwargs, "OpenAIEMInvoker", {"model_name", "api_key", "base_url", "model_kwargs"});
  Options options;
  options.model_name = read.required_text("model_name");
  options.api_key = read.secret("api_key");
  if (auto base_url = read.optional_text("base_url")) options.base_url = std::move(*base_url);
  options.model_kwargs = read.mapping("model_kwargs").value_or(Kwargs{});
  options.common = read.common();
  return create(std::move(options));
}

void OpenAIEMInvoker::initialize_provider() {
  zintra_core::utils::check_optional_packages("openai", "openai");
  set_client_kwargs(make_client_kwargs());
  PersistentClientEMInvoker::initialize_provider();
}

Json OpenAIEMInvoker::make_client_kwargs() const {
  Json kwargs = connection_.model_kwargs.values();
  kwargs[Key::API_KEY] = connection_.api_key ? Json(connection_.api_key->get_secret_value()) : Json(nullptr);
  kwargs[Key::BASE_URL] = connection_.base_url;
  kwargs[Key::TIMEOUT] = utils::timeout_json(retry_config());
  kwargs[Key::MAX_RETRIES] = constants::INVOKER_PROPAGATED_MAX_RETRIES;
  return kwargs;
}

std::shared_ptr<client_management::ManagedClient> OpenAIEMInvoker::create_client() {
  using HttpClientHandle = std::shared_ptr<zintra_clients::transport::HttpClient>;
  Kwargs arguments;
  if (const auto& http_client = client_config()->http_client())
    arguments.set_handle("http_client", HttpClientHandle(http_client));
  for (const auto& [key, value] : client_kwargs().items()) arguments.update(key, value);
  // A handle among the model keywords (the caller's "http_client") wins over the injected one.
  for (const auto& key : connection_.model_kwargs.keys())
    if (const auto* handle = connection_.model_kwargs.handle<HttpClientHandle>(key)) arguments.set_handle(key, *handle);
  std::shared_ptr<zintra_clients::openai::AsyncOpenAI> client = zintra_clients::openai::AsyncOpenAI::from_kwargs(arguments);
  return std::make_shared<client_management::HookedClient<zintra_clients::openai::AsyncOpenAI>>(std::move(client));
}

Task<std::vector<Vector>> OpenAIEMInvoker::do_invoke(EMBatch batch, Kwargs hyperparameters) {
  Json input = Json::array();
  // The batch is this call's own: its texts move into the request.
  for (auto& entry : batch) {
    if (auto* content = std::get_if<EMContent>(&entry)) {
      if (auto* text = std::get_if<std::string>(content)) {
        input.push_back(std::move(*text));
        continue;
      }
    }
    // Only texts pass the base's validation; anything else goes as its JSON form.
    input.push_back(std::holds_alternative<Json>(entry) ? std::move(std::get<Json>(entry)) : Json(nullptr));
  }
  // The request's parts live in the call, which get_client() keeps while it runs: this function
  // needs no frame of its own, and the call runs once, so it may spend them.
  auto call = [this, input = std::move(input), hyperparameters = std::move(hyperparameters)](
                  std::shared_ptr<client_management::ManagedClient> client) mutable -> Task<std::vector<Vector>> {
    // A plain reply comes as its vectors, checked and in their places. Any other: each base64
    // vector widened as the reply was read, or (a large reply) as its bytes, widened here straight
    // into the result.
    auto created = openai_client(client).embeddings().create_vectors(std::move(input), Json(model_name()),
                                                                     std::move(hyperparameters));
    auto read = co_await std::move(created);
    if (read.plain) co_return std::move(read.values);
    auto& widened = read.widened;
    Json& reply = widened.reply;
    std::vector<Vector> vectors;
    const Json* data = reply.is_object() && reply.contains("data") ? &reply["data"] : nullptr;
    if (!data || !data->is_array()) co_return vectors;  // the road's count check names the shortfall
    vectors.reserve(data->size());
    std::size_t index = 0;
    static const Json missing;
    IndexPlacement placement;
    for (Json& item : reply["data"]) {
      placement.note(item);
      auto embedding = item.is_object() ? item.find("embedding") : item.end();
      if (item.is_object() && embedding != item.end() && embedding->is_binary()) {
        const auto& bytes = embedding->get_binary();
        if (bytes.empty() && bytes.has_subtype() && bytes.subtype() < widened.vectors.size()) {
          // Its finiteness was seen as it was widened: checked_vector only for the error.
          auto& vector = widened.vectors[bytes.subtype()];
          const bool usable = vector.finite && !vector.values.empty();
          vectors.push_back(usable ? std::move(vector.values) : checked_vector(std::move(vector.values), index));
          ++index;
        } else
          vectors.push_back(checked_float32_vector(bytes.data(), bytes.size() / sizeof(float), index++));
      } else {
        vectors.push_back(to_vector(item.is_object() && embedding != item.end() ? *embedding : missing, index++));
      }
      // Each item's numbers go once read: the reply and the vectors are not both held whole.
      item = nullptr;
    }
    co_return placement.place(std::move(vectors));
  };
  return get_client(std::move(call));
}

// ---------------------------------------------------------------------------------------------
// AzureOpenAIEMInvoker

const EMInvokerClassInfo& AzureOpenAIEMInvoker::info() {
  static const EMInvokerClassInfo record = [] {
    EMInvokerClassInfo info = OpenAIEMInvoker::info();
    info.class_name = "AzureOpenAIEMInvoker";
    return info;
  }();
  return record;
}

AzureOpenAIEMInvoker::AzureOpenAIEMInvoker(Passkey key, Options options)
    : AzureOpenAIEMInvoker(key, std::move(options), info()) {}

// The key is resolved before the endpoint is checked, both before anything is built (the second
// argument resolves the key again, whichever argument is evaluated first).
AzureOpenAIEMInvoker::AzureOpenAIEMInvoker(Passkey key, Options options, const EMInvokerClassInfo& instance_info)
    : OpenAIEMInvoker(key,
                      [&] {
                        utils::resolve_azure_openai_api_key(options.api_key);
                        return schema::ModelId{
                            schema::ModelProvider::AZURE_OPENAI, options.azure_deployment,
                            utils::check_azure_openai_endpoint(options.azure_endpoint, instance_info.class_name)};
                      }(),
                      Connection{utils::resolve_azure_openai_api_key(options.api_key), options.azure_endpoint,
                                 options.model_kwargs},
                      std::move(options.common)) {}

std::shared_ptr<AzureOpenAIEMInvoker> AzureOpenAIEMInvoker::create(Options options) {
  return make<AzureOpenAIEMInvoker>(std::move(options));
}

std::shared_ptr<AzureOpenAIEMInvoker> AzureOpenAIEMInvoker::from_kwargs(const Kwargs& kwargs) {
  const EMInitKeywords read(kwargs, "AzureOpenAIEMInvoker",
                            {"azure_endpoint", "azure_deployment", "api_key", "model_kwargs"});
  Options options;
  options.azure_endpoint = read.required_text("azure_endpoint");
  options.azure_deployment = read.required_text("azure_deployment");
  options.api_key = read.secret("api_key");
  options.model_kwargs = read.mapping("model_kwargs").value_or(Kwargs{});
  options.common = read.common();
  return create(std::move(options));
}

Json AzureOpenAIEMInvoker::make_client_kwargs() const {
  Json kwargs = connection().model_kwargs.values();
  kwargs[Key::BASE_URL] = connection().base_url;
  kwargs[Key::API_KEY] = connection().api_key ? Json(connection().api_key->get_secret_value()) : Json(nullptr);
  kwargs[Key::TIMEOUT] = utils::timeout_json(retry_config());
  kwargs[Key::MAX_RETRIES] = constants::INVOKER_PROPAGATED_MAX_RETRIES;
  return kwargs;
}

}  // namespace zintra_ridizirad::em_invoker

#include "zintra_ridizirad/em_invoker/em_invoker_registry.hpp"
ZINTRA_REGISTER_EM_INVOKER(OpenAIEMInvoker)
ZINTRA_REGISTER_EM_INVOKER(AzureOpenAIEMInvoker)
