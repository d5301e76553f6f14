/*
 * Keeps one prompt builder for an invoker and uses it to turn prompt inputs into messages. build
 * installs a builder, given ready-made or made from templates, clear drops it, and invoke formats
 * the messages with it and passes them to the invoker. The builder is shared state guarded by a
 * mutex, and build must have been called before invoke. build and clear return the invoker, so
 * that calls can be chained.
 */
#include "zintra_ridizirad/lm_invoker/operations/prompt_operations/prompt_operations.hpp"

#include <utility>

#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::lm_invoker::operations::prompt_operations {

using exceptions::RidiziradValueError;
using prompt_builder::PromptBuilder;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;

const MethodSet& PromptOperations::supported_methods() const {
  static const MethodSet methods{"build", "clear", "invoke"};
  return methods;
}

BaseLMInvoker& PromptOperations::build(std::shared_ptr<PromptBuilder> prompt_builder, BuildOptions options) {
  // An empty template counts as not given, whereas prompt_builder_kwargs counts as soon as it is
  // present, even with no entries.
  const bool has_template_inputs =
      !options.system_template.empty() || !options.user_template.empty() || options.prompt_builder_kwargs.has_value();
  if (prompt_builder && has_template_inputs)
    throw RidiziradValueError("Provide either prompt_builder or prompt templates, not both.");
  if (!prompt_builder && !has_template_inputs)
    throw RidiziradValueError("Prompt builder input is required. Provide prompt_builder or at least one template.");

  if (!prompt_builder) {
    Kwargs kwargs{{"system_template", std::move(options.system_template)},
                  {"user_template", std::move(options.user_template)}};
    kwargs.set_function_name("PromptBuilder");
    if (options.prompt_builder_kwargs) {
      // A template given twice is refused as a repeated keyword; the rest join in their order.
      for (const auto& key : options.prompt_builder_kwargs->keys())
        if (kwargs.contains(key)) kwargs.set(key, nullptr);
      kwargs = kwargs.merged(*options.prompt_builder_kwargs);
    }
    prompt_builder = std::make_shared<PromptBuilder>(PromptBuilder::from_kwargs(kwargs));
  }
  // The lock is taken only once the new builder is complete. If validation or construction throws,
  // the previous builder stays in place, and other callers do not wait for the construction.
  std::lock_guard lock(mutex_);
  prompt_builder_ = std::move(prompt_builder);
  return invoker_;
}

BaseLMInvoker& PromptOperations::clear() {
  std::lock_guard lock(mutex_);
  prompt_builder_ = nullptr;
  return invoker_;
}

std::shared_ptr<PromptBuilder> PromptOperations::prompt_builder() const {
  std::lock_guard lock(mutex_);
  return prompt_builder_;
}

Task<schema::LMOutput> PromptOperations::invoke(std::optional<std::vector<schema::Message>> history,
                                                std::optional<std::vector<schema::MessageContent>> extra_contents,
                                                InvokeOptions options, Json prompt_kwargs) {
  // Takes its own shared pointer under the lock and then works without it. A build or clear that
  // runs meanwhile affects later invocations only and cannot destroy the builder in use. As this
  // is a coroutine, the error for a missing builder appears when the task is awaited.
  const std::shared_ptr<PromptBuilder> builder = prompt_builder();
  if (!builder)
    throw RidiziradValueError(
        "Prompt builder is not set. Call lm_invoker.prompt.build(...) before lm_invoker.prompt.invoke(...).");
  std::vector<schema::Message> messages = builder->format(history, extra_contents, prompt_kwargs);
  auto call = invoker_.invoke(std::move(messages), std::move(options));
  co_return co_await std::move(call);
}

}  // namespace zintra_ridizirad::lm_invoker::operations::prompt_operations
