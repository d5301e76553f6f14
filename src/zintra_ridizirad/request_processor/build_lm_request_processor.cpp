/*
 * Assembles an LMRequestProcessor from a model id, credentials, configuration and prompt
 * templates. Both public overloads forward to one template, which makes the prompt builder, then
 * the LM invoker, and hands both to the processor. They differ just in the form of the model id,
 * so a change to the assembly belongs in the shared template.
 */
#include "zintra_ridizirad/request_processor/build_lm_request_processor.hpp"

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"

namespace zintra_ridizirad::request_processor {

using zintra_core::Json;
using zintra_core::Kwargs;

// Takes the templates as separate arguments and any further PromptBuilder options as keywords.
// Throws TypeError when a keyword names one of the two templates, even if its value equals the
// argument.
std::shared_ptr<prompt_builder::PromptBuilder> make_prompt_builder(std::string system_template,
                                                                   std::string user_template,
                                                                   const std::optional<Kwargs>& prompt_builder_kwargs) {
  // An absent and an empty set of keywords are treated alike and use the plain constructor;
  // from_kwargs is needed just when there is something extra to pass.
  if (!prompt_builder_kwargs || prompt_builder_kwargs->empty())
    return std::make_shared<prompt_builder::PromptBuilder>(std::move(system_template), std::move(user_template));
  // A keyword that repeats a template is refused as Python refuses a repeated keyword.
  for (const char* name : {"system_template", "user_template"})
    if (prompt_builder_kwargs->contains(name))
      throw zintra_core::TypeError(std::string("PromptBuilder() got multiple values for keyword argument '") + name + "'");
  // The templates are moved only after the check above, and that check guarantees the merge cannot
  // meet a second value for either of them. The merged set therefore holds both templates plus the
  // caller's extras.
  Kwargs templates{{"system_template", std::move(system_template)}, {"user_template", std::move(user_template)}};
  const Kwargs kwargs = templates.merged(*prompt_builder_kwargs);
  return std::make_shared<prompt_builder::PromptBuilder>(prompt_builder::PromptBuilder::from_kwargs(kwargs));
}

namespace {

// The processor of either form of the model id (the invoker builder takes both).
template <class ModelId>
std::shared_ptr<LMRequestProcessor> build_for(const ModelId& model_id, const Json& credentials, const Kwargs& config,
                                              std::string system_template, std::string user_template,
                                              const std::optional<Kwargs>& prompt_builder_kwargs) {
  // The prompt builder comes first, so a refused keyword throws before an invoker is built from
  // the credentials.
  auto prompt_builder = make_prompt_builder(std::move(system_template), std::move(user_template), prompt_builder_kwargs);
  auto lm_invoker = lm_invoker::build_lm_invoker(model_id, credentials, config);
  return std::make_shared<LMRequestProcessor>(std::move(prompt_builder), std::move(lm_invoker));
}

}  // namespace

std::shared_ptr<LMRequestProcessor> build_lm_request_processor(const schema::ModelId& model_id, const Json& credentials,
                                                               const Kwargs& config, std::string system_template,
                                                               std::string user_template,
                                                               const std::optional<Kwargs>& prompt_builder_kwargs) {
  return build_for(model_id, credentials, config, std::move(system_template), std::move(user_template),
                   prompt_builder_kwargs);
}

std::shared_ptr<LMRequestProcessor> build_lm_request_processor(std::string_view model_id, const Json& credentials,
                                                               const Kwargs& config, std::string system_template,
                                                               std::string user_template,
                                                               const std::optional<Kwargs>& prompt_builder_kwargs) {
  return build_for(model_id, credentials, config, std::move(system_template), std::move(user_template),
                   prompt_builder_kwargs);
}

}  // namespace zintra_ridizirad::request_processor
