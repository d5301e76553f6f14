#pragma once
// LM request processors: a prompt builder and an LM invoker run as one request (format the
// prompt, invoke the model, return the output), and the fallback form that tries further
// processors when an attempt fails with an invoker error or a timeout.
//
//   auto processor = std::make_shared<LMRequestProcessor>(
//       std::make_shared<PromptBuilder>("You are {role}.", "{query}"), invoker);
//   LMOutput out = co_await processor->process({{"role", "a tutor"}, {"query", "2+2?"}});
//   co_await processor->process({{"query", "Next"}}, {.history = history, .max_lm_calls = 3});
//
//   // Processors shared by components carry a component name on copies only:
//   auto bound = processor->with_trace_component_name("Summarizer");
//
//   auto resilient = std::make_shared<FallbackLMRequestProcessor>(builder, primary,
//       std::vector<std::shared_ptr<LMRequestProcessor>>{backup});
//
// Processors are handed around by shared_ptr; a processor never copies its prompt builder or its
// invoker: copies share both.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/observability/content_capture.hpp"
#include "zintra_core/schema/tool.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/prompt_builder/prompt_builder.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"
#include "zintra_ridizirad/schema/message.hpp"

namespace zintra_core::event {
class EventEmitter;
}

namespace zintra_ridizirad::request_processor {

// A primary LM invoker and its fallback invokers in the order they are tried (empty when there is
// no cascade): the two first arguments of an LM component, either way they are passed.
struct LMInvokerCascade {
  std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker;
  std::vector<std::shared_ptr<lm_invoker::BaseLMInvoker>> fallback_lms;
};

// The parameters of one request. Each may also be given among the named options of process(),
// where a keyword of the same name binds to it (and never reaches the prompt builder).
struct ProcessOptions {
  // Conversation history and extra contents of the user message, for the prompt builder.
  std::optional<std::vector<schema::Message>> history;
  std::optional<std::vector<schema::MessageContent>> extra_contents;
  // Given to the invoker; unset: the invoker's default configuration.
  std::optional<zintra_core::Kwargs> hyperparameters;
  // Receives the stream events; null: the request does not stream.
  std::shared_ptr<zintra_core::event::EventEmitter> event_emitter;
  // Whether tool calls are executed and the model called again, at most `max_lm_calls` calls in
  // all; false allows exactly one call whatever `max_lm_calls` holds.
  bool auto_execute_tools = true;
  int max_lm_calls = 5;
  // Extra span attributes of every model call of the request (a mapping, or null).
  zintra_core::Json trace_attributes = nullptr;
  // Content capture of this request, by capture domain; given to the invoker unchanged.
  zintra_core::observability::CaptureMapping trace_config;

  // The eight parameter names, which a template variable cannot bear.
  static constexpr std::array<std::string_view, 8> KEYWORDS = {
      "history",      "extra_contents", "hyperparameters",  "event_emitter",
      "auto_execute_tools", "max_lm_calls", "trace_attributes", "trace_config"};
};

class LMRequestProcessor {
 public:
  using Ptr = std::shared_ptr<LMRequestProcessor>;

  // Keeps both objects themselves (no copy); `tool_dict` starts from the invoker's function tools.
  // Validates and logs nothing.
  LMRequestProcessor(std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder,
                     std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker);
  virtual ~LMRequestProcessor() = default;

  // The class's name: its logger's name, and what its copies are.
  virtual std::string class_name() const { return "LMRequestProcessor"; }

  const std::shared_ptr<prompt_builder::PromptBuilder>& prompt_builder() const noexcept { return prompt_builder_; }
  const std::shared_ptr<lm_invoker::BaseLMInvoker>& lm_invoker() const noexcept { return lm_invoker_; }
  // The tools offered to the model, by name. Requests never read it: the invoker runs tool calls
  // from its own tools.
  const std::map<std::string, zintra_core::Tool, std::less<>>& tool_dict() const noexcept { return tool_dict_; }
  // The bound component name; empty (no name) unless this processor came from
  // with_trace_component_name().
  const std::string& trace_component_name() const noexcept { return trace_component_name_; }

  // ---- Configuration: all of it acts on the shared invoker ----
  // The invoker's set_tools() first (its refusal leaves tool_dict as it was), then a new
  // tool_dict of the given function tools; of two with one name, the later.
  void set_tools(std::vector<schema::LMTool> tools);
  void clear_tools();
  // The invoker validates and stores the schema; the processor keeps nothing of it.
  void set_response_schema(std::optional<schema::ResponseSchema> response_schema);
  void clear_response_schema();

  // A copy of this processor (same class, same prompt builder, invoker, tool dictionary and, for
  // a fallback processor, the same fallback list) that reports `component_name` on the spans of
  // its requests. This processor is left as it is.
  Ptr with_trace_component_name(std::string component_name) const;

  // One request: the prompt builder formats the messages from the history, the extra contents
  // and the template variables; the invoker is called with them and returns the output. `kwargs`
  // are the named options: a keyword named like a field of ProcessOptions binds to that field
  // (its JSON form, or a handle of the field's type; a TypeError "process() argument 'x' must be
  // ..." for anything else), every other keyword is a template variable. Nothing is caught: the
  // prompt builder's errors, the invoker's refusal of a call limit below 1 (after formatting,
  // before any model call), provider errors and timeouts reach the caller as raised.
  zintra_core::Task<schema::LMOutput> process(zintra_core::Kwargs kwargs = {}, ProcessOptions options = {});

  // The invoker form an LM component takes: a copy of the invoker that carries this processor's
  // prompt builder, and no fallbacks. The processor's own invoker is left without it.
  virtual LMInvokerCascade to_lm_invoker_cascade() const;

 protected:
  // A copy of this processor as its own class (with_trace_component_name, per-attempt copies).
  virtual Ptr clone() const { return std::make_shared<LMRequestProcessor>(*this); }
  // The request once the named options are bound.
  virtual zintra_core::Task<schema::LMOutput> process_bound(ProcessOptions options, zintra_core::Json prompt_kwargs);
  // The caller's trace attributes with the bound component name, on a copy; the value given,
  // unchanged, when no name is bound.
  zintra_core::Json add_trace_component_name(zintra_core::Json trace_attributes) const;
  // A copy of the invoker carrying this processor's prompt builder.
  std::shared_ptr<lm_invoker::BaseLMInvoker> to_lm_invoker() const;
  // The logger named after the concrete class ("LMRequestProcessor", "FallbackLMRequestProcessor").
  zintra_core::Logger logger() const;

 public:
  // A shallow copy: the same prompt builder, invoker, tool dictionary and bound name.
  LMRequestProcessor(const LMRequestProcessor&) = default;
  LMRequestProcessor& operator=(const LMRequestProcessor&) = delete;

 private:
  friend class FallbackLMRequestProcessor;

  std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder_;
  std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker_;
  std::map<std::string, zintra_core::Tool, std::less<>> tool_dict_;
  std::string trace_component_name_;
};

// A processor that runs a request on itself first and, when that fails with an invoker error
// (any BaseInvokerError) or a timeout, on each fallback processor in turn. Each failed attempt
// logs "Processor '<provider/model>' failed with <ErrorClass>. Falling back to next processor.",
// the last one included; when every attempt failed, the last attempt's own error is raised again
// (same object, same class). Any other error ends the request at once.
class FallbackLMRequestProcessor : public LMRequestProcessor {
 public:
  using FallbackList = std::vector<LMRequestProcessor::Ptr>;

  // The fallbacks are copied into a list of this processor's own, which its copies share.
  FallbackLMRequestProcessor(std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder,
                             std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker, FallbackList fallback_lmrp = {});

  std::string class_name() const override { return "FallbackLMRequestProcessor"; }

  // The fallback processors in the order they are tried; shared with this processor's copies.
  // A request takes the list as it stands when it starts.
  FallbackList& fallback_lmrp() noexcept { return *fallback_lmrp_; }
  const FallbackList& fallback_lmrp() const noexcept { return *fallback_lmrp_; }

  // The primary's invoker copy, then each fallback's (its own primary only, for a fallback
  // processor), each carrying the prompt builder of the processor it came from.
  LMInvokerCascade to_lm_invoker_cascade() const override;

 protected:
  LMRequestProcessor::Ptr clone() const override { return std::make_shared<FallbackLMRequestProcessor>(*this); }
  zintra_core::Task<schema::LMOutput> process_bound(ProcessOptions options, zintra_core::Json prompt_kwargs) override;

 public:
  // A shallow copy; it shares the fallback list.
  FallbackLMRequestProcessor(const FallbackLMRequestProcessor&) = default;

 private:
  std::shared_ptr<FallbackList> fallback_lmrp_;
};

}  // namespace zintra_ridizirad::request_processor
