#pragma once
// The prompt namespace of an LM invoker (`invoker.prompt()`): one stored PromptBuilder, then
// calls of the model with template variables instead of ready messages.
//
//   invoker->prompt().build({.user_template = "{query}"});
//   schema::LMOutput out = co_await invoker->prompt().invoke({{"query", "Hello"}});
//   co_await invoker->prompt().invoke(history, extra_contents, {.max_calls = 3}, {{"query", "Next"}});
//   invoker->prompt().clear();
//
// The stored builder is in force for every later invoke through the invoker until clear() or
// another build(). Nothing is wrapped: errors of the builder and of the invocation reach the
// caller as raised.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/utils.hpp"
#include "zintra_ridizirad/prompt_builder/prompt_builder.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"
#include "zintra_ridizirad/schema/message.hpp"

namespace zintra_ridizirad::lm_invoker::operations::prompt_operations {

class PromptOperations final : public SupportedMethodsMixin {
 public:
  // How build() makes a new builder when none is given.
  struct BuildOptions {
    std::string system_template;
    std::string user_template;
    // Further keywords of the new builder (PromptBuilder::from_kwargs); set, even empty, it
    // counts as a template input.
    std::optional<zintra_core::Kwargs> prompt_builder_kwargs;
  };

  // Keeps `invoker`, which owns the namespace and outlives it. No builder is stored.
  explicit PromptOperations(BaseLMInvoker& invoker) : invoker_(invoker) {}

  std::string class_name() const override { return "PromptOperations"; }
  // "build", "clear", "invoke".
  const MethodSet& supported_methods() const override;

  // Stores `prompt_builder`, or a new builder made from the templates and the keywords, and
  // returns the invoker. RidiziradValueError "Provide either prompt_builder or prompt templates,
  // not both." when both are given, "Prompt builder input is required. Provide prompt_builder or
  // at least one template." when neither is (template inputs: a non-empty template, or
  // `prompt_builder_kwargs` set). The new builder's own errors pass unchanged ("PromptBuilder()
  // got multiple values for keyword argument 'system_template'" for a template among the
  // keywords). A failing build keeps the builder stored before.
  BaseLMInvoker& build(std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder = nullptr,
                       BuildOptions options = {});
  BaseLMInvoker& build(BuildOptions options) { return build(nullptr, std::move(options)); }
  // Drops the stored builder; returns the invoker.
  BaseLMInvoker& clear();

  // Formats the stored builder with `history`, `extra_contents` and the template variables
  // `prompt_kwargs` (a JSON object) and invokes the model with the result and `options`, which
  // pass untouched to BaseLMInvoker::invoke. RidiziradValueError "Prompt builder is not set. Call
  // lm_invoker.prompt.build(...) before lm_invoker.prompt.invoke(...)." when none is stored. The
  // builder is read and the prompt formatted when the call is first awaited, so a build() or
  // clear() while the model answers does not change this call.
  zintra_core::Task<schema::LMOutput> invoke(std::optional<std::vector<schema::Message>> history,
                                             std::optional<std::vector<schema::MessageContent>> extra_contents,
                                             InvokeOptions options = {},
                                             zintra_core::Json prompt_kwargs = zintra_core::json_object());
  // The same without history or extra contents.
  zintra_core::Task<schema::LMOutput> invoke(zintra_core::Json prompt_kwargs = zintra_core::json_object(),
                                             InvokeOptions options = {}) {
    return invoke(std::nullopt, std::nullopt, std::move(options), std::move(prompt_kwargs));
  }

  // The stored builder, or null.
  std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder() const;

 private:
  BaseLMInvoker& invoker_;
  mutable std::mutex mutex_;
  std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder_;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::prompt_operations
