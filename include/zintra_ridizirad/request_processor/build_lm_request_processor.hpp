#pragma once
// build_lm_request_processor: an LM request processor in one call, from a model id, credentials,
// the invoker's configuration and the prompt templates.
//
//   auto processor = build_lm_request_processor("openai/gpt-4.1-mini", nullptr, {},
//                                               "Answer as {role}.", "{query}");
//   auto out = co_await processor->process({{"role", "a tutor"}, {"query", "2+2?"}});
//
// Credentials belong in `credentials` only: the invoker builder logs `config`.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/request_processor/lm_request_processor.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"

namespace zintra_ridizirad::request_processor {

// The prompt builder is made first, from the two templates and `prompt_builder_kwargs` (further
// PromptBuilder keywords: "key_defaults", "history_formatter", "use_jinja", "jinja_env"; nullopt
// or empty: none), so that its errors come before any invoker is built: RidiziradValueError "At
// least one of `system_template` or `user_template` must be provided. ..." for two empty
// templates, a TypeError for an unknown keyword or one repeating a template. Then the invoker,
// through build_lm_invoker(model_id, credentials, config), whose errors pass unchanged.
std::shared_ptr<LMRequestProcessor> build_lm_request_processor(
    const schema::ModelId& model_id, const zintra_core::Json& credentials = nullptr,
    const zintra_core::Kwargs& config = {}, std::string system_template = "", std::string user_template = "",
    const std::optional<zintra_core::Kwargs>& prompt_builder_kwargs = std::nullopt);
// The same from a model-id text; its parse errors come after the prompt builder's.
std::shared_ptr<LMRequestProcessor> build_lm_request_processor(
    std::string_view model_id, const zintra_core::Json& credentials = nullptr, const zintra_core::Kwargs& config = {},
    std::string system_template = "", std::string user_template = "",
    const std::optional<zintra_core::Kwargs>& prompt_builder_kwargs = std::nullopt);

// A PromptBuilder from the two templates and further keywords of its constructor.
std::shared_ptr<prompt_builder::PromptBuilder> make_prompt_builder(
    std::string system_template, std::string user_template,
    const std::optional<zintra_core::Kwargs>& prompt_builder_kwargs = std::nullopt);

}  // namespace zintra_ridizirad::request_processor
