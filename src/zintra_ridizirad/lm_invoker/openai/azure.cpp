// AzureOpenAILMInvoker: its key and endpoint rules and its client keyword arguments; everything
// else is OpenAILMInvoker's.
#include <string>
#include <utility>

#include "zintra_ridizirad/constants.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/azure_openai_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/schema/openai.hpp"
#include "zintra_ridizirad/utils/openai.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::SecretStr;
using OpenAIKey = openai_schema::Key;

namespace {

// Handed to the endpoint check, the class record and the shared option parsing, so all three get
// this class's name rather than the base's.
constexpr const char* CLASS_NAME = "AzureOpenAILMInvoker";

SecretStr resolve_api_key(const std::optional<SecretStr>& given) { return utils::resolve_azure_openai_api_key(given); }

const std::string& checked_endpoint(const std::string& endpoint) {
  return utils::check_azure_openai_endpoint(endpoint, CLASS_NAME);
}

// An absent keyword and one that is not a string end in the same TypeError, which calls the
// argument missing. An empty string passes.
std::string text_keyword(const Kwargs& kwargs, const char* name) {
  auto value = kwargs.find(name);
  if (!value || !value->is_string())
    throw zintra_core::TypeError(std::string("AzureOpenAILMInvoker.__init__() missing 1 required positional argument: '") +
                                 name + "'");
  return value->get<std::string>();
}

}  // namespace

const LMInvokerClassInfo& AzureOpenAILMInvoker::info() {
  // Built once, on the first call, as a copy of the base record in which only the class name
  // changes; whatever else the base declares carries over. The static lifetime is what makes
  // returning a reference valid.
  static const LMInvokerClassInfo record = [] {
    LMInvokerClassInfo info = OpenAILMInvoker::info();
    info.class_name = CLASS_NAME;
    return info;
  }();
  return record;
}

// The key is checked before the endpoint, both before anything is built (each argument below
// resolves the key again, whichever is evaluated first).
AzureOpenAILMInvoker::AzureOpenAILMInvoker(Passkey key, Options options)
    : OpenAILMInvoker(key,
                      [&] {
                        // The result is dropped, since only a throw matters here. Statements
                        // inside the lambda run in order, while the constructor's arguments have
                        // no fixed order among themselves.
                        resolve_api_key(options.api_key);
                        return schema::ModelId{schema::ModelProvider::AZURE_OPENAI, options.azure_deployment,
                                               checked_endpoint(options.azure_endpoint)};
                      }(),
                      Connection{resolve_api_key(options.api_key), options.azure_endpoint, options.model_kwargs},
                      /*image_generation=*/false, {}, {}, {}, std::move(options.common)) {}

std::shared_ptr<AzureOpenAILMInvoker> AzureOpenAILMInvoker::create(Options options) {
  return make<AzureOpenAILMInvoker>(std::move(options));
}

// Keyword names are checked first, then the two required texts are read, then the optional ones.
// The key and endpoint rules run only afterwards, in the constructor that create() reaches.
std::shared_ptr<AzureOpenAILMInvoker> AzureOpenAILMInvoker::from_kwargs(const Kwargs& kwargs) {
  kwargs.expect_only("AzureOpenAILMInvoker.__init__",
                     {"azure_endpoint", "azure_deployment", "api_key", "model_kwargs", "default_hyperparameters",
                      "tools", "response_schema", "output_analytics", "retry_config", "thinking", "input_transformers",
                      "output_transformers", "input_transformer", "output_transformer", "client_config",
                      "content_policy"});
  Options options;
  // Read before the deployment, so when both are absent the error names azure_endpoint.
  options.azure_endpoint = text_keyword(kwargs, "azure_endpoint");
  options.azure_deployment = text_keyword(kwargs, "azure_deployment");
  // The key may come as a SecretStr handle or as plain text, which is wrapped here. When it is
  // absent the field keeps its default and the constructor's key resolution decides.
  if (const auto* key = kwargs.handle<SecretStr>("api_key")) {
    options.api_key = *key;
  } else if (auto key_text = kwargs.find("api_key"); key_text && key_text->is_string()) {
    options.api_key = SecretStr(key_text->get<std::string>());
  }
  // As with the key, there are two accepted forms: a Kwargs handle is copied, a JSON object is
  // converted.
  if (const auto* model_kwargs = kwargs.handle<Kwargs>("model_kwargs")) {
    options.model_kwargs = *model_kwargs;
  } else if (auto mapping = kwargs.find("model_kwargs"); mapping && mapping->is_object()) {
    options.model_kwargs = Kwargs::from_json(*mapping);
  }
  options.common = LMInvokerOptions::from_kwargs(kwargs, CLASS_NAME);
  return create(std::move(options));
}

// Starts from the caller's model_kwargs and then writes four keys over them, so the order matters:
// the invoker's own settings win. For example, a value of 5 under the TIMEOUT key in model_kwargs
// becomes null when retry_config() has no timeout.
Json AzureOpenAILMInvoker::make_client_kwargs() const {
  Json kwargs = connection().model_kwargs.values();
  kwargs[OpenAIKey::BASE_URL] = connection().base_url;
  // The secret is unwrapped here, so the returned mapping holds the key in plain text and must be
  // kept out of logs. Without a key the member is present but null.
  kwargs[OpenAIKey::API_KEY] = connection().api_key ? Json(connection().api_key->get_secret_value()) : Json(nullptr);
  kwargs[OpenAIKey::TIMEOUT] = retry_config().timeout ? Json(*retry_config().timeout) : Json(nullptr);
  kwargs[OpenAIKey::MAX_RETRIES] = constants::INVOKER_PROPAGATED_MAX_RETRIES;
  return kwargs;
}

}  // namespace zintra_ridizirad::lm_invoker

#include "zintra_ridizirad/lm_invoker/lm_invoker_registry.hpp"
ZINTRA_REGISTER_LM_INVOKER(AzureOpenAILMInvoker)
