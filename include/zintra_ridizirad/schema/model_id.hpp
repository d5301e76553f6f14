#pragma once
// Model providers and model ids: the one text form in which callers name a model,
// "provider/model-part" ("openai/gpt-5-nano", "azure-openai/https://x.openai.azure.com:gpt-4o").
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "zintra_core/json.hpp"
#include "zintra_core/types/str_enum.hpp"

namespace zintra_ridizirad::schema {

// Separates the provider from the model part; a model id is split at its first "/".
inline constexpr std::string_view PROVIDER_SEPARATOR = "/";
// Separates a path from the model name.
inline constexpr std::string_view PATH_SEPARATOR = ":";
// Splits the base-URL-and-name form: group 1 the base URL, group 2 the name.
inline constexpr std::string_view URL_NAME_REGEX_PATTERN = R"(^(https?://[^:\s/]+(?::\d+)?(?:/[^:\s/]*)*/?):(.+)$)";

#define ZINTRA_MODEL_PROVIDER_MEMBERS(X)                   \
  X(ALIBABA, "alibaba")                                    \
  X(ANTHROPIC, "anthropic")                                \
  X(VODIZO, "vodizo")                                      \
  X(AZURE_OPENAI, "azure-openai")                          \
  X(BEDROCK, "bedrock")                                    \
  X(COHERE, "cohere")                                      \
  X(DATASAUR, "datasaur")                                  \
  X(DEEPINFRA, "deepinfra")                                \
  X(DEEPSEEK, "deepseek")                                  \
  X(GOOGLE, "google")                                      \
  X(GROQ, "groq")                                          \
  X(HUGGINGFACE, "huggingface")                            \
  X(JINA, "jina")                                          \
  X(LANGCHAIN, "langchain")                                \
  X(LITELLM, "litellm")                                    \
  X(MOONSHOTAI, "moonshotai")                              \
  X(NOVITAAI, "novitaai")                                  \
  X(OPENAI, "openai")                                      \
  X(PORTKEY, "portkey")                                    \
  X(OPENAI_CHAT_COMPLETIONS, "openai-chat-completions")    \
  X(OPENROUTER, "openrouter")                              \
  X(PERPLEXITY, "perplexity")                              \
  X(SEA_LION, "sea-lion")                                  \
  X(SNOWFLAKE, "snowflake")                                \
  X(TOGETHERAI, "togetherai")                              \
  X(TWELVELABS, "twelvelabs")                              \
  X(VOZADURU, "vozaduru")                                  \
  X(VLLM, "vllm")                                          \
  X(VOYAGE, "voyage")                                      \
  X(XAI, "xai")                                            \
  X(ZAI, "zai")
// The supported model providers.
ZINTRA_STR_ENUM(ModelProvider, ZINTRA_MODEL_PROVIDER_MEMBERS)
#undef ZINTRA_MODEL_PROVIDER_MEMBERS

// Providers whose model part may, but need not, carry a base URL: COHERE, JINA, OPENAI,
// OPENAI_CHAT_COMPLETIONS, SNOWFLAKE, VLLM. Defined in model_id.cpp: a set initialised in the
// header would be built (and its code compiled) in every unit that includes it.
extern const std::set<ModelProvider> PROVIDERS_OPTIONAL_PATH;
// Providers whose model part carries a base URL or a path: VODIZO, AZURE_OPENAI, LANGCHAIN,
// SNOWFLAKE, COHERE, JINA, OPENAI, OPENAI_CHAT_COMPLETIONS, VLLM.
extern const std::set<ModelProvider> PROVIDERS_SUPPORT_PATH;

// Allowed model names per provider value ("openai" -> {"gpt-5-nano", ...}).
using ModelValidationMap = std::map<std::string, std::set<std::string>, std::less<>>;

// A parsed model id.
struct ModelId {
  ModelProvider provider{};
  // The model name; nullopt when the model part is a path alone (datasaur).
  std::optional<std::string> name;
  // The base URL, the path (langchain: a class such as "langchain_openai.ChatOpenAI") or, for
  // datasaur, the whole model part; nullopt when the id carries none.
  std::optional<std::string> path;

  // Parses "provider/model-part". RidiziradValueError for a text without "/", a malformed model
  // part, a URL in the model part that carries user information ("https://u:p@host/v1:model";
  // messages show the text with its URLs redacted) or a name the map does not allow; ValueError ("'x' is not a valid ModelProvider") for a
  // provider text or a map key that is no provider value (the keys are checked first).
  static ModelId from_string(std::string_view model_id, const ModelValidationMap* validation_map = nullptr);
  static ModelId from_string(std::string_view model_id, const ModelValidationMap& validation_map) {
    return from_string(model_id, &validation_map);
  }
  // The full text form: provider value, "/", and the non-empty of path and name joined by ":",
  // as they are. from_string reads it back into the same id for every id it accepts (but a
  // langchain id with an empty path or name, and a base URL and name ended by a line feed). It
  // holds the path whole, a key or user information in a base URL given through options too:
  // texts for logs and errors take to_redacted_string or to_log_string.
  std::string to_string() const;
  // to_string as logs and errors show it: a URL in the path with its user information, path
  // parameters, query and fragment masked ("***"), everything else as to_string has it.
  std::string to_redacted_string() const;
  // The log-safe form, never with the path: provider value, "/" and the name; the value alone
  // when there is no name.
  std::string to_log_string() const;
  // The model part split into (path, name); RidiziradValueError when the path is required and
  // missing.
  static std::pair<std::optional<std::string>, std::string> parse_path(std::string_view model_name,
                                                                       bool optional_path, bool validate_url);

  // The record form {"provider": ..., "name": ..., "path": ...}; from_json refuses a provider
  // text that is no provider value with a ValidationError.
  static ModelId from_json(const zintra_core::Json& data);
  zintra_core::Json to_json() const;
  // The fields as to_redacted_string shows them.
  std::string repr() const;
  bool operator==(const ModelId&) const = default;
};

}  // namespace zintra_ridizirad::schema
