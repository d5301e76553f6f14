#pragma once
// A catalog of ready LM invokers, one per record:
//
//   name | model_id            | credentials     | config                                    | user_template
//   qa   | openai/${QA_MODEL}  | env:OPENAI_KEY  | {"retry_config": {"max_retries": 3}}      | Answer: {query}
//
//   auto catalog = LMInvokerCatalog::from_csv("invokers.csv", &objects);
//   auto output = co_await catalog.get("qa")->prompt().invoke({{"query", "2+2?"}});
//
// Everything is resolved when the catalog is built: ${NAME} placeholders in the model id and
// "env:NAME" credentials from the environment ("raw:" takes the rest literally; an unprefixed
// value is read as a variable name, with a deprecation warning), "obj:key" texts anywhere in the
// configuration from the caller's object registry, and the configuration sections of
// CONFIG_SCHEMA_MAP into their records. Inline prompt columns give the invoker a prompt builder; a
// `prompt_builder_name` is kept for apply_prompt_selection instead.
//
// The configuration reaches build_lm_invoker as Kwargs: JSON where the value is JSON, and typed
// handles where the invoker takes an object (the section records, a "tools" list holding Tool
// objects, the HTTP client or manager of "client_config", the error translators of
// "retry_config", any object given as a whole top-level entry or as a whole default
// hyperparameter). Where only JSON fits, an object that holds data (a Json, a catalog value, a
// text, a number, a bool) is taken by its JSON form; any other object there is refused with
// RidiziradTypeError naming its path.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/catalog/catalog.hpp"
#include "zintra_ridizirad/schema/config.hpp"

namespace zintra_ridizirad::lm_invoker {
class BaseLMInvoker;
}

namespace zintra_ridizirad::catalog {

class PromptBuilderCatalog;

// The prefixes of credential and configuration cells.
struct KeywordPrefix {
  static constexpr const char* ENV = "env:";
  static constexpr const char* RAW = "raw:";
  static constexpr const char* OBJECT = "obj:";
};

// A model-id placeholder: "${" + the shortest run without a line break + "}".
inline constexpr const char* MODEL_ID_ENV_VAR_REGEX_PATTERN = R"(\$\{(.*?)\})";

inline constexpr std::array<std::string_view, 4> LM_INVOKER_REQUIRED_COLUMNS = {"name", "model_id", "credentials",
                                                                                "config"};
inline constexpr std::array<std::string_view, 4> LM_INVOKER_OPTIONAL_COLUMNS = {
    "system_template", "user_template", "prompt_builder_kwargs", "prompt_builder_name"};

// The configuration sections that become records, with the record each becomes.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> CONFIG_SCHEMA_MAP = {{
    {"client_config", "ClientConfig"},
    {"content_policy", "ContentPolicy"},
    {"retry_config", "RetryConfig"},
    {"thinking", "ThinkingConfig"},
}};

using LMInvokerPtr = std::shared_ptr<lm_invoker::BaseLMInvoker>;

class LMInvokerCatalog : public BaseCatalog<LMInvokerCatalog, LMInvokerPtr> {
 public:
  static LMInvokerCatalog build_catalog(const std::vector<Record>& data_list, const ObjectRegistry* objects = nullptr);
  static std::pair<std::string, LMInvokerPtr> init_component(const Record& data, const ObjectRegistry* objects = nullptr);

  // Invoker name to the prompt builder name its record gave.
  const ComponentMap<std::string>& prompt_builder_names() const noexcept { return prompt_builder_names_; }

  // Gives every invoker without a prompt builder the builder named by its record, its exact model
  // id, its provider or the default, in that order; every configured name is checked first. A
  // selection JSON is validated as PromptSelectionConfig. Returns this catalog.
  LMInvokerCatalog& apply_prompt_selection(
      const PromptBuilderCatalog& prompt_builder_catalog,
      const std::variant<std::monostate, schema::PromptSelectionConfig, zintra_core::Json>& prompt_selection = {});
  static schema::PromptSelectionConfig resolve_prompt_selection(
      const std::variant<std::monostate, schema::PromptSelectionConfig, zintra_core::Json>& prompt_selection);
  void validate_prompt_names(const PromptBuilderCatalog& catalog, const schema::PromptSelectionConfig& selection) const;
  std::optional<std::string> select_prompt_name(const std::string& invoker_name, const lm_invoker::BaseLMInvoker& invoker,
                                                const schema::PromptSelectionConfig& prompt_selection) const;

  // The model id with its placeholders replaced; every unset variable reported together.
  static std::string load_model_id(const Record& data);
  // The credentials for build_lm_invoker: a text, an object of texts, or null for none.
  static zintra_core::Json load_credentials(const Record& data);
  static zintra_core::Json resolve_credentials_dict(const Mapping& credentials);
  static std::string resolve_credential_value(const std::string& raw_value);
  // The configuration as build_lm_invoker's keywords.
  static zintra_core::Kwargs load_config(const Record& data, const ObjectRegistry* objects = nullptr);
  static Value resolve_object_references(const Value& value, const ObjectRegistry* objects);
  static Value resolve_object_references_recursive(const Value& value, const ObjectRegistry* objects,
                                                   std::vector<std::string>& missing_keys);
  // RidiziradValueError naming the unset variables, in the order given. A name that does not look
  // like a variable (it may be a pasted secret) is shown as "<credential value>".
  static void validate_env_vars(const std::vector<std::string>& env_var_keys);

 private:
  ComponentMap<std::string> prompt_builder_names_;
};

}  // namespace zintra_ridizirad::catalog
