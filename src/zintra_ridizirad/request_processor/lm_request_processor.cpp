/*
 * Formats a prompt, sends it to an LM invoker and returns the output, with a variant that moves on
 * to other processors on failure. A request enters through process, which splits the keywords into
 * options and template variables, and continues in process_bound, which formats and invokes. The
 * fallback variant has its own process_bound that repeats those steps for each candidate until one
 * succeeds. The processor keeps a tool dictionary beside the invoker's, so tools should be changed
 * through the processor to keep the two in step.
 */
#include "zintra_ridizirad/request_processor/lm_request_processor.hpp"

#include <exception>

#include "keyword_binding.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"

namespace zintra_ridizirad::request_processor {

using schema::LMOutput;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;

// ---- LMRequestProcessor ------------------------------------------------------------------------

LMRequestProcessor::LMRequestProcessor(std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder,
                                       std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker)
    : prompt_builder_(std::move(prompt_builder)), lm_invoker_(std::move(lm_invoker)) {
  // A null invoker is tolerated during construction and leaves the dictionary empty. The methods
  // that set tools, set schemas or process requests dereference the invoker unchecked and so need
  // a real one.
  if (lm_invoker_) tool_dict_ = lm_invoker_->tool_dict();
}

zintra_core::Logger LMRequestProcessor::logger() const { return zintra_core::LoggerManager().get_logger(class_name()); }

void LMRequestProcessor::set_tools(std::vector<schema::LMTool> tools) {
  // The invoker keys the function tools by name as given, the later of two with one name winning.
  lm_invoker_->set_tools(std::move(tools));
  // Read back from the invoker rather than built from the argument, which was moved away above.
  tool_dict_ = lm_invoker_->tool_dict();
}

void LMRequestProcessor::clear_tools() {
  lm_invoker_->clear_tools();
  tool_dict_.clear();
}

void LMRequestProcessor::set_response_schema(std::optional<schema::ResponseSchema> response_schema) {
  lm_invoker_->set_response_schema(std::move(response_schema));
}

void LMRequestProcessor::clear_response_schema() { lm_invoker_->clear_response_schema(); }

// Works on a clone, so this processor keeps its own component name and can be shared by callers
// using different names.
LMRequestProcessor::Ptr LMRequestProcessor::with_trace_component_name(std::string component_name) const {
  Ptr copy = clone();
  copy->trace_component_name_ = std::move(component_name);
  return copy;
}

// With no component name the attributes pass through untouched. Otherwise the name overwrites an
// entry already under that key, and attributes that are not an object, null included, are replaced
// by a new object.
Json LMRequestProcessor::add_trace_component_name(Json trace_attributes) const {
  if (trace_component_name_.empty()) return trace_attributes;
  Json out = trace_attributes.is_object() ? std::move(trace_attributes) : Json::object();
  out[observability::SpanAttribute::COMPONENT_NAME] = trace_component_name_;
  return out;
}

// Keywords win over the fields already set in `options`. `kwargs` is taken by value because the
// binder keeps a reference to it.
Task<LMOutput> LMRequestProcessor::process(Kwargs kwargs, ProcessOptions options) {
  detail::KeywordBinder binder(kwargs, "process");
  binder.bind("history", options.history);
  binder.bind("extra_contents", options.extra_contents);
  binder.bind("hyperparameters", options.hyperparameters);
  binder.bind("event_emitter", options.event_emitter);
  binder.bind("auto_execute_tools", options.auto_execute_tools);
  binder.bind("max_lm_calls", options.max_lm_calls);
  binder.bind("trace_attributes", options.trace_attributes);
  binder.bind("trace_config", options.trace_config);
  // Must follow the last bind: an option not yet bound would be handed to the prompt templates as
  // a variable.
  Json prompt_kwargs = binder.template_variables();
  auto request = process_bound(std::move(options), std::move(prompt_kwargs));
  co_return co_await std::move(request);
}

Task<LMOutput> LMRequestProcessor::process_bound(ProcessOptions options, Json prompt_kwargs) {
  Json trace_attributes = add_trace_component_name(std::move(options.trace_attributes));
  // Without automatic tool execution there is one LM call, whatever the limit says: max_lm_calls
  // of 5 with auto_execute_tools off gives 1.
  const int max_calls = options.auto_execute_tools ? options.max_lm_calls : 1;
  // Formatting happens before the invoker is touched, so a formatting error means no LM call was
  // made.
  std::vector<schema::Message> messages = prompt_builder_->format(options.history, options.extra_contents, prompt_kwargs);
  lm_invoker::InvokeOptions invoke_options{.hyperparameters = std::move(options.hyperparameters),
                                           .event_emitter = std::move(options.event_emitter),
                                           .max_calls = max_calls,
                                           .trace_attributes = std::move(trace_attributes),
                                           .trace_config = std::move(options.trace_config)};
  auto invocation = lm_invoker_->invoke(std::move(messages), std::move(invoke_options));
  LMOutput output = co_await std::move(invocation);
  const auto log = logger();
  // The level is checked first because building the text of a whole output is wasted work when
  // info is off.
  if (log.enabled(zintra_core::logging::Level::info)) log.info("LM invocation result:\n" + output.repr());
  co_return output;
}

std::shared_ptr<lm_invoker::BaseLMInvoker> LMRequestProcessor::to_lm_invoker() const {
  // A copy has operation namespaces of its own, so the prompt builder never reaches the
  // processor's invoker.
  std::shared_ptr<lm_invoker::BaseLMInvoker> copy = lm_invoker_->copy();
  copy->prompt().build(prompt_builder_);
  return copy;
}

// A plain processor has nothing to fall back on, so its cascade holds the one invoker and an empty
// list.
LMInvokerCascade LMRequestProcessor::to_lm_invoker_cascade() const { return LMInvokerCascade{to_lm_invoker(), {}}; }

// ---- FallbackLMRequestProcessor ----------------------------------------------------------------

FallbackLMRequestProcessor::FallbackLMRequestProcessor(std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder,
                                                       std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker,
                                                       FallbackList fallback_lmrp)
    : LMRequestProcessor(std::move(prompt_builder), std::move(lm_invoker)),
      fallback_lmrp_(std::make_shared<FallbackList>(std::move(fallback_lmrp))) {}

// The primary invoker comes first, followed by one invoker from each fallback in list order. Each
// is bound to its own processor's prompt builder, so prompts may differ between the steps.
LMInvokerCascade FallbackLMRequestProcessor::to_lm_invoker_cascade() const {
  LMInvokerCascade cascade{to_lm_invoker(), {}};
  cascade.fallback_lms.reserve(fallback_lmrp_->size());
  for (const auto& fallback : *fallback_lmrp_) cascade.fallback_lms.push_back(fallback->to_lm_invoker());
  return cascade;
}

Task<LMOutput> FallbackLMRequestProcessor::process_bound(ProcessOptions options, Json prompt_kwargs) {
  // Every attempt reports this processor's component name, none other.
  if (!trace_component_name().empty()) options.trace_attributes = add_trace_component_name(std::move(options.trace_attributes));
  // A local copy of the list keeps the indexes and entries valid while the coroutine is suspended,
  // even if the shared list changes meanwhile.
  const FallbackList candidates = *fallback_lmrp_;
  std::exception_ptr last_failure;
  // Index 0 is this processor and index i is candidates[i - 1], hence the `<=`: two fallbacks give
  // the attempts 0, 1 and 2.
  for (std::size_t index = 0; index <= candidates.size(); ++index) {
    const LMRequestProcessor* candidate = this;
    LMRequestProcessor::Ptr fallback_copy;
    if (index > 0) {
      // Clearing the name on a clone leaves the configured fallback as it was. With an empty name,
      // add_trace_component_name passes the attributes through, so the name put there above is not
      // overwritten. The clone is held outside the try block because the handler still reads it
      // through `candidate`.
      fallback_copy = candidates[index - 1]->clone();
      fallback_copy->trace_component_name_.clear();
      candidate = fallback_copy.get();
    }
    try {
      if (index == 0) {
        // The qualified call selects the single-invoker version; the bare name would enter this
        // loop again. `options` and `prompt_kwargs` are copied, not moved, since the next attempt
        // needs them intact.
        auto attempt = LMRequestProcessor::process_bound(options, prompt_kwargs);
        co_return co_await std::move(attempt);
      }
      auto attempt = fallback_copy->process_bound(options, prompt_kwargs);
      co_return co_await std::move(attempt);
    } catch (const zintra_core::Exception& error) {
      // Other failures leave at once, with the remaining candidates untried.
      if (!detail::answered_by_fallback(error)) throw;
      last_failure = std::current_exception();
      logger().warning("Processor '" + candidate->lm_invoker()->parsed_model_id().to_log_string() + "' failed with " +
                       error.class_name() + ". Falling back to next processor.");
    }
  }
  // Reached just when each candidate failed with an answerable error. The loop runs at least once,
  // so `last_failure` is set, and the caller gets the error of the last candidate, not the first.
  std::rethrow_exception(last_failure);
}

}  // namespace zintra_ridizirad::request_processor
