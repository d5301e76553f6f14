#pragma once
// LMComponent: a template component for LM-based components used across Vev UZ applications.
//
// A component owns named LM slots. Each slot has a primary invoker, fallback invokers tried in
// order, and a prompt contract (LMComponentSlot): the prompt variables the slot's prompt must use
// and the default templates. The prompt builder of a slot lives in the prompt namespace of each
// invoker serving it; construction checks every invoker against its slot and, where an invoker
// has no prompt builder yet, builds one there from the slot's default templates.
//
// Class-level declarations. A C++ base constructor cannot call the subclass's overrides, so a
// class declares its contract in a record returned by a virtual (spec(), from a static
// class_spec() that factories read without an instance), and components are made by a factory
// that constructs the object (its constructor only stores) and then runs the construction steps
// with full virtual dispatch. The decision and embedding components follow the same pattern.
//
//   class Summarizer : public LMComponent {
//    public:
//     static const LMComponentSpec& class_spec() {
//       static const LMComponentSpec spec{.prompt_vars = {"context", "query"},
//                                         .default_system_template = "Use this context: {context}",
//                                         .default_user_template = "{query}"};
//       return spec;
//     }
//     const LMComponentSpec& spec() const override { return class_spec(); }
//     explicit Summarizer(Passkey key) : LMComponent(key) {}
//
//     Task<LMOutput> summarize(std::string context, std::string query) {
//       co_return co_await invoke_lm({{"context", context}, {"query", query}});
//     }
//   };
//   auto summarizer = LMComponent::make<Summarizer>(invoker);                  // one slot
//   auto from_id = LMComponent::from_config<Summarizer>("openai/gpt-4.1-mini");
//
//   // Several slots: lm_slots, and one invoker per slot.
//   static const LMComponentSpec spec{.lm_slots = LMSlotMap<LMComponentSlot>{
//       {"map", {.prompt_vars = {"chunk"}, .default_user_template = "Summarize: {chunk}"}},
//       {"reduce", {.prompt_vars = {"parts"}, .default_user_template = "Combine: {parts}"}}}};
//   auto mr = LMComponent::make<MapReduce>(LMSlotMap<InvokerPtr>{{"map", a}, {"reduce", b}});
//   co_await mr->invoke_lm({{"chunk", text}}, {.slot = "map"});
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/observability/content_capture.hpp"
#include "zintra_core/schema/component.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/prompt_builder/prompt_builder.hpp"
#include "zintra_ridizirad/request_processor/lm_request_processor.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"
#include "zintra_ridizirad/schema/message.hpp"

namespace zintra_core::event {
class EventEmitter;
}

namespace zintra_ridizirad::component {

// The name of the implicit slot of single-slot components.
inline constexpr const char* DEFAULT_SLOT = "default";

// A mapping from slot name to a value, in the order given (a later entry of a repeated name
// replaces the earlier one in its place, as in a dict).
template <class V>
using LMSlotMap = std::vector<std::pair<std::string, V>>;

// Prompt contract for one named LM slot in an LMComponent.
struct LMComponentSlot {
  // Required prompt variables for the slot.
  std::set<std::string> prompt_vars;
  // Default system and user templates for the slot.
  std::string default_system_template;
  std::string default_user_template;

  // The record from its mapping form: "prompt_vars" a list of strings, the templates strings;
  // unknown fields are refused (ValidationError).
  static LMComponentSlot from_json(const zintra_core::Json& value);
  zintra_core::Json to_json() const;
  std::string repr() const;
};

// What an LM component class declares: the contract of the implicit default slot, or explicit
// named slots (when set, the three default-slot fields are not used).
struct LMComponentSpec {
  std::set<std::string> prompt_vars;
  std::string default_system_template;
  std::string default_user_template;
  std::optional<LMSlotMap<LMComponentSlot>> lm_slots;
};

// The parameters of one slot invocation. Each may also be given among the named options of
// invoke_lm(), where a keyword of the same name binds to it.
struct InvokeLMOptions {
  std::optional<std::vector<schema::Message>> history;
  std::optional<std::vector<schema::MessageContent>> extra_contents;
  std::optional<zintra_core::Kwargs> hyperparameters;
  std::shared_ptr<zintra_core::event::EventEmitter> event_emitter;
  // Model calls allowed; more than one lets the invoker run requested tools and call again.
  int max_calls = 1;
  std::string slot = DEFAULT_SLOT;
  // Extra span attributes; the component name is always added (on a copy).
  zintra_core::Json trace_attributes = nullptr;
  // Content capture of the invocation, taken by the prompt namespace as its own parameter.
  zintra_core::observability::CaptureMapping trace_config;
};

class LMComponent : public zintra_core::Component {
 protected:
  // Only the factories can produce one, so a component exists only with its slots built.
  class Passkey {
    friend class LMComponent;
    Passkey() = default;
  };

 public:
  using InvokerPtr = std::shared_ptr<lm_invoker::BaseLMInvoker>;
  using FallbackList = std::vector<InvokerPtr>;
  // One invoker (the default slot's), or one per slot.
  using LMInvokerArg = std::variant<InvokerPtr, LMSlotMap<InvokerPtr>>;
  // None, the default slot's list, or lists per slot. Copied: the caller's containers are never
  // changed.
  using FallbackArg = std::variant<std::monostate, FallbackList, LMSlotMap<FallbackList>>;

  explicit LMComponent(Passkey) {}
  ~LMComponent() override = default;

  // ---- Class declarations ----
  static const LMComponentSpec& class_spec();
  // The most derived class's declarations; every class that declares its own returns them.
  virtual const LMComponentSpec& spec() const { return class_spec(); }

  // ---- Factories ----
  // Builds T (its constructor takes a Passkey and then `args`), then runs the construction steps:
  // slot contracts, primaries, fallbacks, then every invoker checked against its slot (a prompt
  // builder built from the slot's default templates where it has none). RidiziradValueError, in
  // this order: "'lm_slots' must not be empty. ...", "LM invoker contains unknown slots: [...]. ...",
  // "Missing LM invoker for required slots: [...]. ...", the shared-invoker refusal, "Fallback
  // invoker contains unknown slots: [...]. ...", "'<model>' requires a prompt builder. ...",
  // "'<model>' prompt builder missing prompt vars: [...]. ...". Prompt builders built before a
  // failing step stay on their invokers.
  template <class T, class... Args>
  static std::shared_ptr<T> make(LMInvokerArg lm_invoker, FallbackArg fallback_lms = {}, Args&&... args) {
    auto component = std::make_shared<T>(Passkey{}, std::forward<Args>(args)...);
    static_cast<LMComponent&>(*component).initialize(std::move(lm_invoker), std::move(fallback_lms));
    return component;
  }

  // What from_config takes besides the model id (supported for single-slot components only).
  struct FromConfigOptions {
    zintra_core::Json credentials = nullptr;
    zintra_core::Kwargs config;
    // Either given (an empty text counts as given): both templates come from these, the class's
    // default standing in for one not given.
    std::optional<std::string> system_template;
    std::optional<std::string> user_template;
    std::optional<zintra_core::Kwargs> prompt_builder_kwargs;
    std::optional<FallbackList> fallback_lms;
  };
  // An invoker from build_lm_invoker(model_id, credentials, config) with, when a template is
  // given, a prompt builder of the templates (the class's defaults filling in), then T. Without
  // templates a non-empty `prompt_builder_kwargs` is refused after the invoker was built:
  // "'<model>': Either system_template or user_template must be provided when
  // prompt_builder_kwargs is provided. ...".
  template <class T, class... Args>
  static std::shared_ptr<T> from_config(std::string_view model_id, FromConfigOptions options, Args&&... args) {
    auto invoker = build_configured_invoker(model_id, options, T::class_spec());
    FallbackArg fallbacks;
    if (options.fallback_lms) fallbacks = std::move(*options.fallback_lms);
    return make<T>(LMInvokerArg(std::move(invoker)), std::move(fallbacks), std::forward<Args>(args)...);
  }
  // An overload, not a default argument: clang takes no `= {}` of a nested struct with member
  // initialisers inside its enclosing class.
  template <class T>
  static std::shared_ptr<T> from_config(std::string_view model_id) {
    return from_config<T>(model_id, FromConfigOptions{});
  }

  // Deprecated bridges for components moving from UsesLM: the processors become an invoker
  // cascade (copies of the invokers carrying their processors' prompt builders), then T. Each
  // call logs "from_lm_components is deprecated and will be removed in v0.8." (or
  // from_lm_request_processor's).
  template <class T, class... Args>
  static std::shared_ptr<T> from_lm_components(std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder,
                                               InvokerPtr lm_invoker,
                                               request_processor::FallbackLMRequestProcessor::FallbackList fallback_lmrp = {},
                                               Args&&... args) {
    warn_deprecated("from_lm_components");
    return from_cascade<T>(std::move(prompt_builder), std::move(lm_invoker), std::move(fallback_lmrp),
                           std::forward<Args>(args)...);
  }
  // Only the processor's prompt builder and invoker are used: its fallbacks and bound name are not.
  template <class T, class... Args>
  static std::shared_ptr<T> from_lm_request_processor(
      const request_processor::LMRequestProcessor& lm_request_processor,
      request_processor::FallbackLMRequestProcessor::FallbackList fallback_lmrp = {}, Args&&... args) {
    warn_deprecated("from_lm_request_processor");
    return from_cascade<T>(lm_request_processor.prompt_builder(), lm_request_processor.lm_invoker(),
                           std::move(fallback_lmrp), std::forward<Args>(args)...);
  }

  // ---- Slot state (fixed by construction) ----
  // The default slot's invoker for a component without lm_slots; else use lm_invokers().
  const InvokerPtr& lm_invoker() const;
  const FallbackList& fallback_lms() const;
  const LMSlotMap<InvokerPtr>& lm_invokers() const noexcept { return lm_invokers_slot_; }
  const LMSlotMap<FallbackList>& fallback_lms_by_slot() const noexcept { return fallback_lms_slot_; }
  const LMSlotMap<LMComponentSlot>& slot_specs() const noexcept { return slot_specs_; }
  const std::set<std::string>& valid_slots() const noexcept { return valid_slots_; }

  // ---- Invocation ----
  // Runs one request on a slot: the slot's primary, then each fallback in order, each through its
  // own prompt namespace (its prompt builder formats with the template variables). `kwargs` are
  // the named options: a keyword named like a field of InvokeLMOptions binds to it, every other
  // keyword is a template variable. RidiziradValueError "Unknown slot 'x'. Known slots are: [...].
  // Use one of the known slots and retry." before any call. An invoker error or a timeout logs
  // "Invoker '<model>' failed for slot '<slot>' with <ErrorClass>. Falling back to next invoker."
  // and the next candidate runs; after the last, its own error is raised again. Anything else ends
  // the call at once.
  zintra_core::Task<schema::LMOutput> invoke_lm(zintra_core::Kwargs kwargs = {}, InvokeLMOptions options = {});

  // The component name every invocation reports on its spans: the class's name.
  virtual std::string get_trace_component_name() const { return component_name(); }

  // The output's structured output as a mapping: a mapping as it is, a record's fields; nullopt
  // with the warning "Failed to parse structured output: <repr>" (None when there is none) for
  // anything else.
  std::optional<zintra_core::Json> parse_structured_output(const schema::LMOutput& lm_output) const;

 protected:
  // ---- Construction steps (each through the instance, so a subclass may override one) ----
  virtual LMSlotMap<LMComponentSlot> resolve_slot_specs() const;
  virtual LMSlotMap<InvokerPtr> resolve_lm_invokers(LMInvokerArg lm_invoker) const;
  virtual LMSlotMap<FallbackList> resolve_fallback_lms(FallbackArg fallback_lms) const;
  // Checks `invoker` against the contract of `slot`, building its prompt builder from the slot's
  // default templates when it has none.
  virtual void validate_invoker(lm_invoker::BaseLMInvoker& invoker, const std::string& slot = DEFAULT_SLOT) const;

 private:
  void initialize(LMInvokerArg lm_invoker, FallbackArg fallback_lms);
  zintra_core::Task<schema::LMOutput> invoke_slot(InvokeLMOptions options, zintra_core::Json prompt_kwargs);

  static InvokerPtr build_configured_invoker(std::string_view model_id, FromConfigOptions& options,
                                             const LMComponentSpec& spec);
  static void warn_deprecated(std::string_view factory);
  static request_processor::LMInvokerCascade cascade_of(
      std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder, InvokerPtr lm_invoker,
      request_processor::FallbackLMRequestProcessor::FallbackList fallback_lmrp);
  template <class T, class... Args>
  static std::shared_ptr<T> from_cascade(std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder,
                                         InvokerPtr lm_invoker,
                                         request_processor::FallbackLMRequestProcessor::FallbackList fallback_lmrp,
                                         Args&&... args) {
    auto cascade = cascade_of(std::move(prompt_builder), std::move(lm_invoker), std::move(fallback_lmrp));
    return make<T>(LMInvokerArg(std::move(cascade.lm_invoker)), FallbackArg(std::move(cascade.fallback_lms)),
                   std::forward<Args>(args)...);
  }

  LMSlotMap<LMComponentSlot> slot_specs_;
  std::set<std::string> valid_slots_;
  LMSlotMap<InvokerPtr> lm_invokers_slot_;
  LMSlotMap<FallbackList> fallback_lms_slot_;
};

}  // namespace zintra_ridizirad::component
