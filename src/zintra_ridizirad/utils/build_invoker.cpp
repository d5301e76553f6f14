/*
 * Turns a model id, credentials and a caller's configuration into the one mapping an invoker is
 * built from. prepare_invoker_config checks the provider, copies the configuration, adds the path
 * and model name under the keys that provider uses, logs the result and then lets
 * process_credentials add the credentials. The log line is written before that last step, so the
 * separate credentials argument is not in it; secrets already inside the configuration are
 * filtered by safe_config_text.
 */
#include "zintra_ridizirad/utils/build_invoker.hpp"

#include <array>

#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/utils/log_safe.hpp"

namespace zintra_ridizirad::utils {

using schema::ModelProvider;
using zintra_core::Json;
using zintra_core::Kwargs;

namespace {

// The local static is created on the first call, and C++ makes that initialization thread-safe.
const zintra_core::Logger& logger() {
  static const zintra_core::Logger instance =
      zintra_core::LoggerManager().get_logger("zintra_ridizirad.utils.build_invoker");
  return instance;
}

// Entries never shown, whatever their value.
constexpr std::array<std::string_view, 8> kHiddenKeys = {
    Key::API_KEY,         Key::ACCESS_KEY_ID,    Key::SECRET_ACCESS_KEY, Key::CREDENTIALS_INFO,
    Key::JWE_SECRET_OR_CONFIG, Key::PORTKEY_API_KEY, Key::PROVIDER_API_KEY, Key::CLIENT_CONFIG};

// gRPC metadata (pairs, or a mapping) shows its names only: its values are credentials as often as
// not ("x-api-key" of a gateway), whatever they are called.
Json masked_metadata(const Json& value) {
  const Json mask = std::string(zintra_core::text::SECRET_MASK);
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = mask;
    return out;
  }
  // Metadata that is neither a mapping nor a list has no names to keep, so the mask replaces it
  // whole.
  if (!value.is_array()) return mask;
  Json out = Json::array();
  // The list [["x-api-key", "abc"], "raw"] becomes [["x-api-key", mask], mask]: the first element
  // of a pair stays, and an entry that is not a pair is masked entirely.
  for (const auto& pair : value)
    out.push_back(pair.is_array() && !pair.empty() ? Json::array({pair[0], mask}) : mask);
  return out;
}

// Recurses through mappings and lists and builds a filtered copy, leaving the input as it was.
// Entries whose key names a credential are dropped, "metadata" at any depth goes to
// masked_metadata, and numbers, booleans and null come back unchanged.
Json safe_value(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items())
      if (!zintra_core::text::names_credential(key)) out[key] = key == "metadata" ? masked_metadata(item) : safe_value(item);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(safe_value(item));
    return out;
  }
  // Proxy settings take "user:pass@proxy:3128" without a scheme: an "@" is enough to redact.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.find("://") != std::string::npos || text.find('@') != std::string::npos) return redact_url(text);
  }
  return value;
}

// An absent path becomes JSON null, so the key is still written; an empty path stays an empty
// text.
Json path_value(const std::optional<std::string>& path) { return path ? Json(*path) : Json(nullptr); }

}  // namespace

std::string safe_config_text(const Kwargs& config) {
  std::string out = "{";
  bool first = true;
  for (const auto& key : config.keys()) {
    // Top-level keys are tested here because safe_value sees only the value and the keys nested in
    // it.
    bool hidden = zintra_core::text::names_credential(key);
    for (auto h : kHiddenKeys) hidden = hidden || key == h;
    if (hidden) continue;
    // The separator depends on what was printed, not on the position, so a hidden first entry
    // leaves no leading comma.
    if (!first) out += ", ";
    first = false;
    out += zintra_core::pyfmt::repr(key) + ": ";
    // A listed key for which find yields no JSON value is printed as "<object>".
    auto value = config.find(key);
    out += value ? zintra_core::pyfmt::repr(key == "metadata" ? masked_metadata(*value) : safe_value(*value))
                 : std::string("<object>");
  }
  return out + "}";
}

Kwargs prepare_invoker_config(const schema::ModelId& model_id, const Json& credentials, const Kwargs& config,
                              const std::vector<ModelProvider>& providers, const std::vector<std::string>& class_names) {
  const ModelProvider provider = model_id.provider;
  // The size of the list stands for "not found". The index found also picks the entry of
  // class_names for the log line, so both lists must run in the same order and class_names must
  // not be the shorter one.
  std::size_t index = providers.size();
  for (std::size_t i = 0; i < providers.size(); ++i)
    if (providers[i] == provider) index = i;
  if (index == providers.size()) {
    std::string message = "Invalid model provider: " + zintra_core::pyfmt::repr(zintra_core::enums::value(provider)) +
                          ".\nValid providers include:\n";
    for (std::size_t i = 0; i < providers.size(); ++i) {
      if (i) message += "\n";
      message += "- " + zintra_core::pyfmt::repr(zintra_core::enums::value(providers[i]));
    }
    message += ". Use one of the valid providers and retry.";
    throw exceptions::RidiziradValueError(message);
  }

  // A copy: the caller's mapping must not collect this build's keys and credentials.
  Kwargs out = config;
  if (provider == ModelProvider::AZURE_OPENAI) out.update(Key::AZURE_ENDPOINT, path_value(model_id.path));
  if (provider == ModelProvider::LANGCHAIN) out.update(Key::MODEL_CLASS_PATH, path_value(model_id.path));
  // Providers that require a base URL get the entry even when the path is absent, as null. Those
  // with an optional path get it only for a non-empty path; otherwise a base URL in the caller's
  // configuration stays untouched.
  if (PROVIDERS_REQUIRE_BASE_URL.contains(provider) ||
      (schema::PROVIDERS_OPTIONAL_PATH.contains(provider) && model_id.path && !model_id.path->empty()))
    out.update(Key::BASE_URL, path_value(model_id.path));
  // This provider gets no model name entry. For the others, the key comes from the map or falls
  // back to the default, and a missing name is written as null.
  if (provider != ModelProvider::DATASAUR) {
    auto it = MODEL_NAME_KEY_MAP.find(provider);
    std::string_view key = it == MODEL_NAME_KEY_MAP.end() ? DEFAULT_MODEL_NAME_KEY : it->second;
    out.update(std::string(key), model_id.name ? Json(*model_id.name) : Json(nullptr));
  }

  logger().info("Building " + zintra_core::pyfmt::repr(class_names[index]) + " with the following config:\n" +
                safe_config_text(out));

  process_credentials(credentials, provider, out);
  return out;
}

// Credentials that are neither a text nor a mapping, null included, add nothing, so the
// configuration keeps what it already holds.
void process_credentials(const Json& credentials, ModelProvider provider, Kwargs& config) {
  if (credentials.is_string()) return process_str_credentials(credentials.get<std::string>(), provider, config);
  if (credentials.is_object()) return process_dict_credentials(credentials, provider, config);
}

void process_str_credentials(const std::string& credentials, ModelProvider provider, Kwargs& config) {
  // The text alone decides its meaning. For GOOGLE, "key.json" is a file path, while "key.JSON"
  // counts as an API key because the comparison is case-sensitive.
  if (provider == ModelProvider::GOOGLE && credentials.ends_with(".json"))
    config.update(Key::CREDENTIALS_PATH, credentials);
  else if (provider == ModelProvider::DATASAUR && !credentials.starts_with(DATASAUR_API_KEY_PREFIX))
    config.update(Key::JWE_SECRET_OR_CONFIG, credentials);
  else
    config.update(Key::API_KEY, credentials);
}

void process_dict_credentials(const Json& credentials, ModelProvider provider, Kwargs& config) {
  // Returns null for a missing entry, so BEDROCK gets both of its keys even when the mapping holds
  // just one.
  auto entry = [&](const char* key) {
    auto it = credentials.find(key);
    return it == credentials.end() ? Json(nullptr) : *it;
  };
  switch (provider) {
    case ModelProvider::BEDROCK:
      config.update(Key::ACCESS_KEY_ID, entry(Key::ACCESS_KEY_ID));
      config.update(Key::SECRET_ACCESS_KEY, entry(Key::SECRET_ACCESS_KEY));
      break;
    case ModelProvider::DATASAUR:
      config.update(Key::JWE_SECRET_OR_CONFIG, credentials);
      break;
    case ModelProvider::GOOGLE:
      config.update(Key::CREDENTIALS_INFO, credentials);
      break;
    case ModelProvider::LANGCHAIN: {
      Json model_kwargs = Json::object();
      // Existing model arguments are the base and credentials win on equal keys: {"a": 1, "b": 2}
      // with credentials {"b": 3} gives {"a": 1, "b": 3}. An existing value that is not a mapping
      // is replaced.
      if (auto existing = config.find(Key::MODEL_KWARGS); existing && existing->is_object()) model_kwargs = *existing;
      for (const auto& [key, value] : credentials.items()) model_kwargs[key] = value;
      config.update(Key::MODEL_KWARGS, std::move(model_kwargs));
      break;
    }
    case ModelProvider::PORTKEY:
      // Only entries present in the credentials are copied, so an absent one does not overwrite
      // the configuration with null.
      for (const char* key : {Key::PORTKEY_API_KEY, Key::PROVIDER_API_KEY, Key::API_KEY, Key::PROVIDER, Key::CONFIG,
                              Key::CUSTOM_HOST})
        if (credentials.contains(key)) config.update(key, credentials.at(key));
      break;
    default:
      break;
  }
}

}  // namespace zintra_ridizirad::utils
