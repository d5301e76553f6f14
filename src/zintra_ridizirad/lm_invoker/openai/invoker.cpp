// OpenAILMInvoker: construction, keyword construction, client keyword arguments and the client.
#include <memory>
#include <string>
#include <utility>

#include "zintra_clients/openai/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/types/out_of_line_impl.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/client_management/hooked_client.hpp"
#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/openai_batch_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/data_store_operations/openai_data_store_operations.hpp"
#include "zintra_ridizirad/lm_invoker/operations/file_operations/openai_file_operations.hpp"
#include "zintra_ridizirad/lm_invoker/schema/openai.hpp"
#include "zintra_ridizirad/utils/openai.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
namespace oai = openai_schema;

namespace {

// The path part comes from the base URL, so two invokers with one model name but different
// endpoints can carry different ids. The provider is fixed to OPENAI whatever the URL is.
schema::ModelId openai_model_id(const std::string& model_name, const std::string& base_url) {
  return schema::ModelId{schema::ModelProvider::OPENAI, model_name, utils::get_openai_model_id_path(base_url)};
}

// A keyword given as a handle of type T, else its JSON value converted by `read`.
template <class T, class Read>
std::optional<T> keyword(const Kwargs& kwargs, const char* name, Read read) {
  // A handle wins over a JSON value and skips `read`, and with it the type check made there. An
  // absent keyword and an explicit null both give nullopt, so callers cannot tell them apart and
  // use one default for both.
  if (const auto* handle = kwargs.handle<T>(name)) return *handle;
  auto value = kwargs.find(name);
  if (!value || value->is_null()) return std::nullopt;
  return read(*value);
}

// The message names the argument and the JSON type but leaves the value out, so a key passed
// inside a list by mistake is not copied into the error text.
[[noreturn]] void wrong_type(const char* name, const Json& value) {
  throw zintra_core::TypeError(std::string("OpenAILMInvoker.__init__() argument '") + name + "' has the wrong type: " +
                               value.type_name());
}

}  // namespace

const LMInvokerClassInfo& OpenAILMInvoker::info() {
  // Built once, on the first call, and shared from then on; the language makes that first
  // initialisation thread-safe. The returned reference stays valid after the call.
  static const LMInvokerClassInfo record = [] {
    // Starts from the base record, so a field not assigned below keeps the base value.
    LMInvokerClassInfo info = base_class_info();
    info.class_name = "OpenAILMInvoker";
    info.supported_attachments = {schema::AttachmentType::DOCUMENT, schema::AttachmentType::IMAGE};
    info.supported_url_attachments = {schema::AttachmentType::DOCUMENT, schema::AttachmentType::IMAGE};
    info.supported_native_tools = {schema::NativeToolType::CODE_INTERPRETER, schema::NativeToolType::DATA_STORE,
                                   schema::NativeToolType::IMAGE_GENERATION, schema::NativeToolType::MCP_CONNECTOR,
                                   schema::NativeToolType::MCP_SERVER,       schema::NativeToolType::WEB_SEARCH};
    return info;
  }();
  return record;
}

// Only the fields read by two arguments need care: the common options, stores and hooks are moved
// because no other argument looks at them.
OpenAILMInvoker::OpenAILMInvoker(Passkey key, Options options)
    : OpenAILMInvoker(key, openai_model_id(options.model_name, options.base_url),
                      // Copies: the model id above reads the same fields, in an unspecified order.
                      Connection{options.api_key, options.base_url, options.model_kwargs},
                      options.image_generation, std::move(options.data_stores), std::move(options.output_hooks),
                      std::move(options.streaming_hooks), std::move(options.common)) {}

// The base is built before connection_ is set, so nothing that reads the connection, such as
// make_client_kwargs, may run from the base constructor.
OpenAILMInvoker::OpenAILMInvoker(Passkey key, schema::ModelId model_id, Connection connection, bool image_generation,
                                 std::vector<schema::AttachmentStore> data_stores, std::vector<OutputHooks> output_hooks,
                                 std::vector<StreamingHooks> streaming_hooks, LMInvokerOptions common)
    : PersistentClientLMInvoker(key, std::move(model_id), std::move(common)),
      connection_(std::move(connection)),
      image_generation_(image_generation),
      data_stores_(std::move(data_stores)),
      output_hooks_(std::move(output_hooks)),
      streaming_hooks_(std::move(streaming_hooks)) {}

// Both ways of construction meet here: from_kwargs fills an Options and ends in this call, so a
// rule added here holds for keyword callers too.
std::shared_ptr<OpenAILMInvoker> OpenAILMInvoker::create(Options options) {
  return make<OpenAILMInvoker>(std::move(options));
}

std::shared_ptr<OpenAILMInvoker> OpenAILMInvoker::from_kwargs(const Kwargs& kwargs) {
  // A new keyword has to be added to this list as well as read below.
  kwargs.expect_only("OpenAILMInvoker.__init__",
                     {"model_name", "api_key", "base_url", "model_kwargs", "default_hyperparameters", "tools",
                      "response_schema", "output_analytics", "retry_config", "thinking", "image_generation",
                      "data_stores", "input_transformers", "output_transformers", "input_transformer",
                      "output_transformer", "output_hooks", "streaming_hooks", "client_config", "content_policy"});
  Options options;
  auto model_name = kwargs.find("model_name");
  // Absent, null and non-string model names all end in this one error; there is no default to fall
  // back on.
  if (!model_name || !model_name->is_string())
    throw zintra_core::TypeError("OpenAILMInvoker.__init__() missing 1 required positional argument: 'model_name'");
  options.model_name = model_name->get<std::string>();
  // With no key given the option stays empty, and make_client_kwargs then passes null for it.
  options.api_key = keyword<SecretStr>(kwargs, "api_key", [](const Json& v) {
    if (!v.is_string()) wrong_type("api_key", v);
    return SecretStr(v.get<std::string>());
  });
  // Absent or null keeps the default URL already in Options; only a value of another type raises.
  if (auto base_url = kwargs.find("base_url"); base_url && !base_url->is_null()) {
    if (!base_url->is_string()) wrong_type("base_url", *base_url);
    options.base_url = base_url->get<std::string>();
  }
  // A Kwargs handle can carry entries that JSON cannot, such as an HTTP client object, which
  // create_client picks up later. A plain JSON object gives JSON entries only.
  options.model_kwargs = keyword<Kwargs>(kwargs, "model_kwargs", [](const Json& v) {
                           if (!v.is_object()) wrong_type("model_kwargs", v);
                           return Kwargs::from_json(v);
                         }).value_or(Kwargs{});
  // The type is checked strictly: 1 or "true" raises instead of being turned into a flag.
  if (auto flag = kwargs.find("image_generation"); flag && !flag->is_null()) {
    if (!flag->is_boolean()) wrong_type("image_generation", *flag);
    options.image_generation = flag->get<bool>();
  }
  options.data_stores =
      keyword<std::vector<schema::AttachmentStore>>(kwargs, "data_stores", [](const Json& v) {
        if (!v.is_array()) wrong_type("data_stores", v);
        std::vector<schema::AttachmentStore> stores;
        // Stores keep the order of the list. An empty list and an absent keyword both end as an
        // empty vector.
        for (const auto& item : v) stores.push_back(schema::AttachmentStore::from_json(item));
        return stores;
      }).value_or(std::vector<schema::AttachmentStore>{});
  // Hooks are taken as handles only. Having even one output hook changes how replies are read:
  // read_plain_reply then steps aside, because a hook needs each item as a JSON tree.
  if (const auto* hooks = kwargs.handle<std::vector<OutputHooks>>("output_hooks")) options.output_hooks = *hooks;
  if (const auto* hooks = kwargs.handle<std::vector<StreamingHooks>>("streaming_hooks")) options.streaming_hooks = *hooks;
  options.common = LMInvokerOptions::from_kwargs(kwargs, "OpenAILMInvoker");
  return create(std::move(options));
}

void OpenAILMInvoker::initialize_provider() {
  zintra_core::utils::check_optional_packages("openai", "openai");
  // Stored before the base step runs, so a client made during or after that step finds its
  // keywords in client_kwargs().
  set_client_kwargs(make_client_kwargs());
  PersistentClientLMInvoker::initialize_provider();
}

Json OpenAILMInvoker::make_client_kwargs() const {
  // The caller's entries go in first and the four assignments below overwrite them. With a timeout
  // of 5 in model_kwargs and 30 in the retry config, the client gets 30; with none in the retry
  // config it gets null, not 5.
  Json kwargs = connection_.model_kwargs.values();
  // The key leaves its SecretStr here and is plain text in the returned object, so that object
  // must not be logged.
  kwargs[oai::Key::API_KEY] = connection_.api_key ? Json(connection_.api_key->get_secret_value()) : Json(nullptr);
  kwargs[oai::Key::BASE_URL] = connection_.base_url;
  kwargs[oai::Key::TIMEOUT] = retry_config().timeout ? Json(*retry_config().timeout) : Json(nullptr);
  kwargs[oai::Key::MAX_RETRIES] = constants::INVOKER_PROPAGATED_MAX_RETRIES;
  return kwargs;
}

std::shared_ptr<client_management::ManagedClient> OpenAILMInvoker::create_client() {
  // Sources are applied from weakest to strongest for an HTTP client: the client config's handle,
  // then JSON keywords that do not clash with it, then a handle in the caller's model_kwargs.
  Kwargs arguments;
  if (const auto& http_client = client_config()->http_client())
    arguments.set_handle("http_client", std::shared_ptr<zintra_clients::transport::HttpClient>(http_client));
  for (const auto& [key, value] : client_kwargs().items()) {
    // Keeps a JSON entry from replacing a handle set above. If client_kwargs holds a null
    // "http_client", the configured client stays in place.
    if (arguments.handle<std::shared_ptr<zintra_clients::transport::HttpClient>>(key)) continue;
    arguments.update(key, value);
  }
  // Non-JSON model keyword arguments (an "http_client" of the caller's) replace what stands.
  for (const auto& key : connection_.model_kwargs.keys())
    if (const auto* client = connection_.model_kwargs.handle<std::shared_ptr<zintra_clients::transport::HttpClient>>(key))
      arguments.set_handle(key, *client);
  std::shared_ptr<zintra_clients::openai::AsyncOpenAI> client = zintra_clients::openai::AsyncOpenAI::from_kwargs(arguments);
  // The wrapper's type argument is the type client() asks for, so the two have to change together.
  return std::make_shared<client_management::HookedClient<zintra_clients::openai::AsyncOpenAI>>(std::move(client));
}

std::shared_ptr<zintra_clients::openai::AsyncOpenAI> OpenAILMInvoker::client() const {
  // Checked before the lookup, so an ephemeral invoker gives a clear error instead of a client
  // that is not retained.
  if (client_config()->lifecycle() == schema::ClientLifecycle::EPHEMERAL)
    throw exceptions::RidiziradRuntimeError(
        "client is not available in ephemeral mode; no client is retained between calls. Use a persistent client "
        "lifecycle and retry.");
  return client_as<zintra_clients::openai::AsyncOpenAI>();
}

// Each made on first use and kept for the life of the invoker; an Azure invoker gets the same.
std::unique_ptr<operations::batch_operations::BatchOperations> OpenAILMInvoker::make_batch_operations() {
  // The caller owns the result, which is built from a reference to this invoker and so should not
  // outlive it.
  return std::make_unique<operations::batch_operations::OpenAIBatchOperations>(*this);
}

std::unique_ptr<operations::data_store_operations::DataStoreOperations> OpenAILMInvoker::make_data_store_operations() {
  return std::make_unique<operations::data_store_operations::OpenAIDataStoreOperations>(*this);
}

std::unique_ptr<operations::file_operations::FileOperations> OpenAILMInvoker::make_file_operations() {
  return std::make_unique<operations::file_operations::OpenAIFileOperations>(*this);
}

}  // namespace zintra_ridizirad::lm_invoker

#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
// This stands outside the namespace and passes the bare class name, so the macro itself has to
// supply the qualification.
ZINTRA_REGISTER_LM_INVOKER(OpenAILMInvoker)

template struct zintra_core::OutOfLineVector<zintra_ridizirad::lm_invoker::OutputHooks>;
// These two explicit instantiations emit the vector members in this translation unit. Each may
// appear only once in the program, so do not repeat them in another source file.
template struct zintra_core::OutOfLineVector<zintra_ridizirad::lm_invoker::StreamingHooks>;
