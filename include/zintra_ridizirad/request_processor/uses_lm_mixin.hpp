#pragma once
// UsesLM: a mixin to initialize classes that use LMRequestProcessor by providing the components
// directly.
//
// A host component keeps one request processor. Its constructor takes the processor first (every
// further parameter after it) and assigns it; its operations call `process` and read one value of
// the structured output:
//
//   class Classifier : public zintra_core::Component, public UsesLM {
//    public:
//     Classifier(LMRequestProcessor::Ptr processor, std::string label_key = "label")
//         : label_key_(std::move(label_key)) { set_lm_request_processor(std::move(processor)); }
//     Task<Json> classify(std::string text) {
//       auto out = co_await lm_request_processor()->process({{"text", text}});
//       co_return parse_structured_output(out, label_key_, "unknown");
//     }
//   };
//   auto classifier = UsesLM::with_structured_output<Classifier>("openai/gpt-4.1-mini", label_schema,
//                                                               {.user_template = "Classify: {text}"});
//
// The class factories are templates over the host class and construct exactly that class; one
// factory calls another through the host class (Host::template from_lm_components<Host>), so a
// host that declares its own factory of that name gets it.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"
#include "zintra_ridizirad/request_processor/lm_request_processor.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"

namespace zintra_ridizirad::request_processor {

class UsesLM {
 public:
  // What with_structured_output takes besides the model and the schema.
  struct StructuredOutputOptions {
    std::string system_template;
    std::string user_template;
    // Taken by from_lm_components as its fallback list; never reaches the host's constructor.
    FallbackLMRequestProcessor::FallbackList fallback_lmrp;
  };

  UsesLM() = default;
  // A copy keeps the copied host's processor (bound to its name) as it stands.
  UsesLM(const UsesLM& other);
  UsesLM& operator=(const UsesLM& other);
  virtual ~UsesLM() = default;

  // The processor assigned last, as a copy bound to this component's trace name
  // (get_trace_component_name()). The copy is made when the processor is first read after an
  // assignment, since a constructor that assigns it cannot yet see the concrete class; every
  // later read returns the same object. AttributeError "'<Class>' object has no attribute
  // '_lm_request_processor'" before any assignment.
  LMRequestProcessor::Ptr lm_request_processor() const;
  // Keeps `processor` (not changed: its bound copy is what the component uses); a null processor
  // is a TypeError, and the processor assigned before stays.
  void set_lm_request_processor(LMRequestProcessor::Ptr processor);

  // ---- Class factories ----
  // A FallbackLMRequestProcessor of the prompt builder, the invoker and the fallbacks (none:
  // no fallback), then Host(processor, args...).
  template <class Host, class... Args>
  static std::shared_ptr<Host> from_lm_components(std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder,
                                                  std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker,
                                                  FallbackLMRequestProcessor::FallbackList fallback_lmrp = {},
                                                  Args&&... args) {
    auto processor = std::make_shared<FallbackLMRequestProcessor>(std::move(prompt_builder), std::move(lm_invoker),
                                                                  std::move(fallback_lmrp));
    return std::make_shared<Host>(LMRequestProcessor::Ptr(std::move(processor)), std::forward<Args>(args)...);
  }
  // The same from another processor's prompt builder and invoker; nothing else of it is kept (a
  // fallback processor's own fallbacks are dropped: `fallback_lmrp` alone supplies them).
  template <class Host, class... Args>
  static std::shared_ptr<Host> from_lm_request_processor(const LMRequestProcessor& lm_request_processor,
                                                         FallbackLMRequestProcessor::FallbackList fallback_lmrp = {},
                                                         Args&&... args) {
    return Host::template from_lm_components<Host>(lm_request_processor.prompt_builder(),
                                                   lm_request_processor.lm_invoker(), std::move(fallback_lmrp),
                                                   std::forward<Args>(args)...);
  }
  // A prompt builder of the two templates (its refusal of two empty templates comes before any
  // invoker is built), an invoker from build_lm_invoker(model_id) with the schema as its response
  // schema and the provider's credentials from its environment variable, then the host's
  // from_lm_components.
  template <class Host, class... Args>
  static std::shared_ptr<Host> with_structured_output(std::string_view model_id, schema::ResponseSchema response_schema,
                                                      StructuredOutputOptions options = {}, Args&&... args) {
    auto prompt_builder = make_structured_output_prompt_builder(std::move(options.system_template),
                                                                std::move(options.user_template));
    auto lm_invoker = build_structured_output_invoker(model_id, std::move(response_schema));
    return Host::template from_lm_components<Host>(std::move(prompt_builder), std::move(lm_invoker),
                                                   std::move(options.fallback_lmrp), std::forward<Args>(args)...);
  }

  // ---- Helpers for hosts ----
  // The component name reported in LM invocation traces: the concrete class's name.
  virtual std::string get_trace_component_name() const;

  // One value of a structured output, forgiving: a mapping gives the value under `target_key`
  // (whatever it is, null included); an LMOutput gives it from its first structured output (a
  // mapping, or a record's fields). Each miss logs one warning and gives `fallback_output`:
  // "Invalid LM output type: <class 'list'>. Defaulting to None." (a value that is no mapping),
  // "Missing key 'k' in LM output. Defaulting to ...", "Missing structured output in LM output.
  // Defaulting to ..." (none, or one that tests false), "Missing attribute 'k' in structured
  // output. Defaulting to ...".
  zintra_core::Json parse_structured_output(const schema::LMOutput& lm_output, const std::string& target_key,
                                            const zintra_core::Json& fallback_output = nullptr) const;
  zintra_core::Json parse_structured_output(const zintra_core::Json& lm_output, const std::string& target_key,
                                            const zintra_core::Json& fallback_output = nullptr) const;
  zintra_core::Json extract_from_dict(const zintra_core::Json& data, const std::string& target_key,
                                      const zintra_core::Json& fallback_output) const;
  zintra_core::Json extract_from_lm_output(const schema::LMOutput& lm_output, const std::string& target_key,
                                           const zintra_core::Json& fallback_output) const;

 protected:
  // Where the warnings go: the host component's own logger when the host is a Component, else the
  // logger "zintra_ridizirad.request_processor.uses_lm_mixin".
  virtual zintra_core::Logger uses_lm_logger() const;

 private:
  static std::shared_ptr<prompt_builder::PromptBuilder> make_structured_output_prompt_builder(std::string system_template,
                                                                                             std::string user_template);
  static std::shared_ptr<lm_invoker::BaseLMInvoker> build_structured_output_invoker(std::string_view model_id,
                                                                                   schema::ResponseSchema response_schema);

  mutable std::mutex mutex_;
  // The processor as assigned, and its bound copy once made.
  LMRequestProcessor::Ptr assigned_;
  mutable LMRequestProcessor::Ptr bound_;
};

}  // namespace zintra_ridizirad::request_processor
