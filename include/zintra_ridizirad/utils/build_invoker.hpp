#pragma once
// The logic shared by build_lm_invoker, build_em_invoker and build_dm_invoker: parse the model id,
// choose the invoker class from the caller's provider table, turn the model id's parts and the
// credentials into constructor keyword arguments, log the configuration without its secrets, and
// construct the invoker. Internal: library users call the three public builders.
//
// The caller's configuration is never changed: the builder works on its own copy, so a reused
// configuration never carries one build's credentials into the next.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"

namespace zintra_ridizirad::utils {

// Keyword-argument names of invoker constructors that the builder writes.
struct Key {
  static constexpr const char* ACCESS_KEY_ID = "access_key_id";
  static constexpr const char* API_KEY = "api_key";
  static constexpr const char* AZURE_DEPLOYMENT = "azure_deployment";
  static constexpr const char* AZURE_ENDPOINT = "azure_endpoint";
  static constexpr const char* BASE_URL = "base_url";
  static constexpr const char* CLIENT_CONFIG = "client_config";
  static constexpr const char* CONFIG = "config";
  static constexpr const char* CREDENTIALS_INFO = "credentials_info";
  static constexpr const char* CREDENTIALS_PATH = "credentials_path";
  static constexpr const char* CUSTOM_HOST = "custom_host";
  static constexpr const char* JWE_SECRET_OR_CONFIG = "jwe_secret_or_config";
  static constexpr const char* MODEL_ID = "model_id";
  static constexpr const char* MODEL_KWARGS = "model_kwargs";
  static constexpr const char* MODEL_NAME = "model_name";
  static constexpr const char* MODEL_CLASS_PATH = "model_class_path";
  static constexpr const char* PORTKEY_API_KEY = "portkey_api_key";
  static constexpr const char* PROVIDER = "provider";
  static constexpr const char* PROVIDER_API_KEY = "provider_api_key";
  static constexpr const char* SECRET_ACCESS_KEY = "secret_access_key";
};

// Providers whose model-id path is always the base URL.
inline const std::set<schema::ModelProvider> PROVIDERS_REQUIRE_BASE_URL = {schema::ModelProvider::VODIZO,
                                                                          schema::ModelProvider::DATASAUR};
// Providers whose model name goes under a key of its own.
inline const std::map<schema::ModelProvider, std::string_view> MODEL_NAME_KEY_MAP = {
    {schema::ModelProvider::AZURE_OPENAI, Key::AZURE_DEPLOYMENT}, {schema::ModelProvider::LITELLM, Key::MODEL_ID}};
inline constexpr std::string_view DEFAULT_MODEL_NAME_KEY = Key::MODEL_NAME;
// Datasaur API keys begin with this; any other Datasaur text credential is a JWE secret or
// configuration.
inline constexpr std::string_view DATASAUR_API_KEY_PREFIX = "ds-";

// An invoker class: its name (for the log line) and its constructor from keyword arguments.
template <class Invoker>
struct InvokerClass {
  std::string name;
  std::function<std::shared_ptr<Invoker>(const zintra_core::Kwargs&)> construct;
};
// Provider to invoker class, in the order the invalid-provider message lists them.
template <class Invoker>
using ProviderToInvokerMap = std::vector<std::pair<schema::ModelProvider, InvokerClass<Invoker>>>;

// The constructor arguments for a build: the model id's parts and the credentials written into a
// copy of `config`, after one info record that shows the configuration without secrets.
// `credentials` is a text, a mapping, or anything else (ignored). RidiziradValueError ("Invalid
// model provider: ...") when the provider is not in `providers`; `class_names` are parallel to it.
zintra_core::Kwargs prepare_invoker_config(const schema::ModelId& model_id, const zintra_core::Json& credentials,
                                           const zintra_core::Kwargs& config,
                                           const std::vector<schema::ModelProvider>& providers,
                                           const std::vector<std::string>& class_names);

// The credentials as constructor arguments, written into `config`.
void process_credentials(const zintra_core::Json& credentials, schema::ModelProvider provider, zintra_core::Kwargs& config);
void process_str_credentials(const std::string& credentials, schema::ModelProvider provider, zintra_core::Kwargs& config);
void process_dict_credentials(const zintra_core::Json& credentials, schema::ModelProvider provider,
                              zintra_core::Kwargs& config);

// The configuration's log form: a Python dict text without the credential entries and
// `client_config`, without any entry whose key denotes a credential
// (`zintra_core::text::names_credential`) at any depth, and with every text that holds "://" or
// "@" in its redacted URL form (proxies are also written "user:pass@host:port").
std::string safe_config_text(const zintra_core::Kwargs& config);

template <class Invoker>
std::shared_ptr<Invoker> build_invoker(const schema::ModelId& model_id, const zintra_core::Json& credentials,
                                       const zintra_core::Kwargs& config,
                                       const ProviderToInvokerMap<Invoker>& provider_to_invoker_map) {
  std::vector<schema::ModelProvider> providers;
  std::vector<std::string> names;
  for (const auto& [provider, cls] : provider_to_invoker_map) {
    providers.push_back(provider);
    names.push_back(cls.name);
  }
  auto arguments = prepare_invoker_config(model_id, credentials, config, providers, names);
  for (const auto& [provider, cls] : provider_to_invoker_map)
    if (provider == model_id.provider) {
      arguments.set_function_name(cls.name);
      return cls.construct(arguments);
    }
  return nullptr;  // not reached: prepare_invoker_config refuses unknown providers
}

// The same from a model-id text ("provider/model-part"); its parse errors pass through.
template <class Invoker>
std::shared_ptr<Invoker> build_invoker(std::string_view model_id, const zintra_core::Json& credentials,
                                       const zintra_core::Kwargs& config,
                                       const ProviderToInvokerMap<Invoker>& provider_to_invoker_map) {
  return build_invoker<Invoker>(schema::ModelId::from_string(model_id), credentials, config, provider_to_invoker_map);
}

}  // namespace zintra_ridizirad::utils
