/*
 * Binds LM invokers and their fallbacks to named slots, checks them against the prompt each slot
 * requires, and runs calls with fallback. initialize() has to run before a call: it resolves the
 * slot specs, files the invokers under them and gives invokers without a prompt builder the slot's
 * default templates. A call then goes through invoke_lm(), which separates options from template
 * variables, to invoke_slot(), which tries the slot's invoker and then its fallbacks in order.
 * Slot maps are sequences of pairs, so as_dict() and find_slot() supply the dictionary behaviour.
 */
#include "zintra_ridizirad/component/lm_component.hpp"

#include <exception>

#include "../request_processor/keyword_binding.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"

namespace zintra_ridizirad::component {

using exceptions::RidiziradValueError;
using schema::LMOutput;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
namespace pyfmt = zintra_core::pyfmt;

namespace {

// A set of names as a sorted Python list of quoted names: ['map', 'reduce'].
std::string name_list(const std::set<std::string>& names) {
  std::string out = "[";
  for (const auto& name : names) {
    if (out.size() > 1) out += ", ";
    out += pyfmt::repr(name);
  }
  return out + "]";
}

std::string quoted_model_id(const lm_invoker::BaseLMInvoker& invoker) {
  return "'" + invoker.parsed_model_id().to_log_string() + "'";
}

// Linear search that returns a pointer into the map, or null when the slot is absent. The pointer
// is valid only while the map is left unchanged.
template <class V>
const V* find_slot(const LMSlotMap<V>& map, std::string_view slot) {
  for (const auto& [name, value] : map)
    if (name == slot) return &value;
  return nullptr;
}

// A later entry of a repeated name replaces the earlier one in its place, as in a dict.
template <class V>
LMSlotMap<V> as_dict(LMSlotMap<V> map) {
  // For example, a=1, b=2, a=3 becomes a=3, b=2: the new value takes the first entry's position.
  LMSlotMap<V> out;
  out.reserve(map.size());
  for (auto& [name, value] : map) {
    bool replaced = false;
    for (auto& [seen, existing] : out)
      if (seen == name) {
        existing = std::move(value);
        replaced = true;
        break;
      }
    if (!replaced) out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

template <class V>
std::set<std::string> unknown_names(const LMSlotMap<V>& map, const std::set<std::string>& valid) {
  std::set<std::string> out;
  for (const auto& [name, value] : map)
    if (!valid.contains(name)) out.insert(name);
  return out;
}

zintra_core::Logger component_module_logger() {
  return zintra_core::LoggerManager().get_logger("zintra_ridizirad.component.lm_component");
}

}  // namespace

// ---- LMComponentSlot ---------------------------------------------------------------------------

LMComponentSlot LMComponentSlot::from_json(const Json& value) {
  zintra_core::RecordReader r(value, "LMComponentSlot");
  LMComponentSlot out;
  // A missing key yields an empty set or an empty string; names repeated in the list collapse into
  // one.
  const auto vars = r.optional<std::vector<std::string>>("prompt_vars", {});
  out.prompt_vars = std::set<std::string>(vars.begin(), vars.end());
  out.default_system_template = r.optional<std::string>("default_system_template", "");
  out.default_user_template = r.optional<std::string>("default_user_template", "");
  r.finish();
  return out;
}

Json LMComponentSlot::to_json() const {
  return Json{{"prompt_vars", Json(std::vector<std::string>(prompt_vars.begin(), prompt_vars.end()))},
              {"default_system_template", default_system_template},
              {"default_user_template", default_user_template}};
}

std::string LMComponentSlot::repr() const {
  // An empty set prints as set(), since {} would read as an empty dict in Python.
  std::string vars = "set()";
  if (!prompt_vars.empty()) {
    vars = "{";
    for (const auto& name : prompt_vars) vars += (vars.size() > 1 ? ", " : "") + pyfmt::repr(name);
    vars += "}";
  }
  return zintra_core::types::record_repr("LMComponentSlot", {{"prompt_vars", vars},
                                                      {"default_system_template", pyfmt::repr(default_system_template)},
                                                      {"default_user_template", pyfmt::repr(default_user_template)}});
}

// ---- Construction ------------------------------------------------------------------------------

const LMComponentSpec& LMComponent::class_spec() {
  static const LMComponentSpec spec;
  return spec;
}

// The order matters: the resolvers check slot names against valid_slots_, and validate_invoker()
// looks up its contract in slot_specs_. Validation may also change an invoker by building a prompt
// into it, so it runs after the name and null checks have passed.
void LMComponent::initialize(LMInvokerArg lm_invoker, FallbackArg fallback_lms) {
  slot_specs_ = resolve_slot_specs();
  valid_slots_.clear();
  for (const auto& [name, slot] : slot_specs_) valid_slots_.insert(name);
  lm_invokers_slot_ = resolve_lm_invokers(std::move(lm_invoker));
  fallback_lms_slot_ = resolve_fallback_lms(std::move(fallback_lms));
  for (const auto& [slot, invoker] : lm_invokers_slot_) validate_invoker(*invoker, slot);
  for (const auto& [slot, fallbacks] : fallback_lms_slot_)
    for (const auto& invoker : fallbacks) validate_invoker(*invoker, slot);
}

LMSlotMap<LMComponentSlot> LMComponent::resolve_slot_specs() const {
  const LMComponentSpec& declared = spec();
  // Without declared slots, the component's own prompt variables and templates become the single
  // default slot, so the rest of the code handles just the slotted form.
  if (!declared.lm_slots)
    return {{DEFAULT_SLOT, LMComponentSlot{declared.prompt_vars, declared.default_system_template,
                                           declared.default_user_template}}};
  if (declared.lm_slots->empty()) throw RidiziradValueError("'lm_slots' must not be empty. Provide at least one slot and retry.");
  return as_dict(*declared.lm_slots);
}

LMSlotMap<LMComponent::InvokerPtr> LMComponent::resolve_lm_invokers(LMInvokerArg lm_invoker) const {
  LMSlotMap<InvokerPtr> invokers;
  // A lone invoker is filed under the default slot. If the component declares only slots with
  // other names, the check below rejects it as unknown.
  if (auto* single = std::get_if<InvokerPtr>(&lm_invoker))
    invokers.emplace_back(DEFAULT_SLOT, std::move(*single));
  else
    invokers = as_dict(std::get<LMSlotMap<InvokerPtr>>(std::move(lm_invoker)));
  for (const auto& [slot, invoker] : invokers)
    if (!invoker)
      throw zintra_core::TypeError("The LM invoker of slot " + pyfmt::repr(slot) + " is None. Provide an invoker and retry.");

  if (auto unknown = unknown_names(invokers, valid_slots_); !unknown.empty())
    throw RidiziradValueError("LM invoker contains unknown slots: " + name_list(unknown) +
                              ". Use only valid slot names and retry.");
  // Every valid slot needs an invoker. With slots map and reduce and an invoker only for map,
  // missing becomes ['reduce'].
  std::set<std::string> missing;
  for (const auto& slot : valid_slots_)
    if (!find_slot(invokers, slot)) missing.insert(slot);
  if (!missing.empty())
    throw RidiziradValueError("Missing LM invoker for required slots: " + name_list(missing) +
                              ". Provide an invoker for each required slot and retry.");
  // Detects an invoker shared between slots while it has no prompt builder, by comparing entries
  // with distinct pointers: one object given for map and reduce counts 2 but fills the set with 1.
  // Sharing must fail because validate_invoker() would build the first slot's templates into it,
  // and the second slot would then find a builder and keep those templates. An invoker that
  // already has a builder may be shared.
  std::set<const lm_invoker::BaseLMInvoker*> prompt_less;
  std::size_t prompt_less_count = 0;
  for (const auto& [slot, invoker] : invokers)
    if (!invoker->prompt().prompt_builder()) {
      prompt_less.insert(invoker.get());
      ++prompt_less_count;
    }
  if (prompt_less.size() < prompt_less_count)
    throw RidiziradValueError(
        "The same invoker object cannot be shared across slots that require default prompt building. Please pass a "
        "separate invoker instance per slot.");
  return invokers;
}

LMSlotMap<LMComponent::FallbackList> LMComponent::resolve_fallback_lms(FallbackArg fallback_lms) const {
  // Stays empty when the argument holds neither a list nor a map, which leaves every slot without
  // fallbacks.
  LMSlotMap<FallbackList> fallbacks;
  if (auto* list = std::get_if<FallbackList>(&fallback_lms))
    fallbacks.emplace_back(DEFAULT_SLOT, std::move(*list));
  else if (auto* map = std::get_if<LMSlotMap<FallbackList>>(&fallback_lms))
    fallbacks = as_dict(std::move(*map));
  if (auto unknown = unknown_names(fallbacks, valid_slots_); !unknown.empty())
    throw RidiziradValueError("Fallback invoker contains unknown slots: " + name_list(unknown) +
                              ". Use only valid slot names and retry.");
  // Every slot gets an entry, if only an empty list, because invoke_slot() relies on its lookup
  // finding one.
  for (const auto& [slot, spec] : slot_specs_)
    if (!find_slot(fallbacks, slot)) fallbacks.emplace_back(slot, FallbackList{});
  for (const auto& [slot, list] : fallbacks)
    for (const auto& invoker : list)
      if (!invoker)
        throw zintra_core::TypeError("A fallback invoker of slot " + pyfmt::repr(slot) +
                                     " is None. Provide an invoker and retry.");
  return fallbacks;
}

void LMComponent::validate_invoker(lm_invoker::BaseLMInvoker& invoker, const std::string& slot) const {
  const LMComponentSlot* contract = find_slot(slot_specs_, slot);
  if (!contract) throw RidiziradValueError("Unknown slot " + pyfmt::repr(slot) + ". Use one of the known slots and retry.");
  auto& prompt = invoker.prompt();
  // An invoker's own prompt builder is kept; the slot's templates are used only if it has none,
  // and one non-empty template of the two is enough.
  if (!prompt.prompt_builder()) {
    if (contract->default_system_template.empty() && contract->default_user_template.empty())
      throw RidiziradValueError(quoted_model_id(invoker) + " requires a prompt builder. Provide a prompt builder and retry.");
    prompt.build({.system_template = contract->default_system_template,
                  .user_template = contract->default_user_template});
  }
  const auto builder = prompt.prompt_builder();
  std::set<std::string> missing;
  // Only missing variables are an error; extra keys in the builder are accepted. For prompt_vars
  // query and context and a builder that knows only query, missing becomes ['context'].
  for (const auto& name : contract->prompt_vars)
    if (!builder->prompt_key_set.contains(name)) missing.insert(name);
  if (!missing.empty())
    throw RidiziradValueError(quoted_model_id(invoker) + " prompt builder missing prompt vars: " + name_list(missing) +
                              ". Add the missing variables to the prompt builder and retry.");
}

const LMComponent::InvokerPtr& LMComponent::lm_invoker() const {
  // Having a default slot isn't enough: a component that declares lm_slots gets the exception even
  // if one of its slots bears the default name.
  if (const auto* invoker = find_slot(lm_invokers_slot_, DEFAULT_SLOT); invoker && !spec().lm_slots) return *invoker;
  throw zintra_core::AttributeError("'" + component_name() +
                                    "' has several LM slots: read lm_invokers() for the invoker of each slot");
}

const LMComponent::FallbackList& LMComponent::fallback_lms() const {
  if (const auto* list = find_slot(fallback_lms_slot_, DEFAULT_SLOT); list && !spec().lm_slots) return *list;
  throw zintra_core::AttributeError("'" + component_name() +
                                    "' has several LM slots: read fallback_lms_by_slot() for the fallbacks of each slot");
}

// ---- Factories ---------------------------------------------------------------------------------

LMComponent::InvokerPtr LMComponent::build_configured_invoker(std::string_view model_id, FromConfigOptions& options,
                                                              const LMComponentSpec& spec) {
  InvokerPtr invoker = lm_invoker::build_lm_invoker(model_id, options.credentials, options.config);
  // Empty kwargs count as none, so they don't raise the error below when no template is given.
  const bool has_kwargs = options.prompt_builder_kwargs && !options.prompt_builder_kwargs->empty();
  // Giving one template is enough; the other comes from the spec. With neither, no builder is
  // built here, and validate_invoker() can supply the slot's defaults later.
  if (options.system_template || options.user_template) {
    invoker->prompt().build({.system_template = options.system_template.value_or(spec.default_system_template),
                             .user_template = options.user_template.value_or(spec.default_user_template),
                             .prompt_builder_kwargs = has_kwargs ? *options.prompt_builder_kwargs : Kwargs()});
  } else if (has_kwargs) {
    throw RidiziradValueError(quoted_model_id(*invoker) +
                              ": Either system_template or user_template must be provided when prompt_builder_kwargs is "
                              "provided. Pass a prompt builder or remove prompt_builder_kwargs and retry.");
  }
  return invoker;
}

void LMComponent::warn_deprecated(std::string_view factory) {
  component_module_logger().warning(std::string(factory) + " is deprecated and will be removed in v0.8.");
}

request_processor::LMInvokerCascade LMComponent::cascade_of(
    std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder, InvokerPtr lm_invoker,
    request_processor::FallbackLMRequestProcessor::FallbackList fallback_lmrp) {
  request_processor::FallbackLMRequestProcessor processor(std::move(prompt_builder), std::move(lm_invoker),
                                                          std::move(fallback_lmrp));
  return processor.to_lm_invoker_cascade();
}

// ---- Invocation --------------------------------------------------------------------------------

Task<LMOutput> LMComponent::invoke_lm(Kwargs kwargs, InvokeLMOptions options) {
  // Keywords named like an option are bound to that option, so a caller can pass slot or history
  // among the kwargs. The template variables are taken after the binds and go on to the prompt, so
  // a template variable shouldn't use one of these names.
  request_processor::detail::KeywordBinder binder(kwargs, "_invoke_lm");
  binder.bind("history", options.history);
  binder.bind("extra_contents", options.extra_contents);
  binder.bind("hyperparameters", options.hyperparameters);
  binder.bind("event_emitter", options.event_emitter);
  binder.bind("max_calls", options.max_calls);
  binder.bind("slot", options.slot);
  binder.bind("trace_attributes", options.trace_attributes);
  binder.bind("trace_config", options.trace_config);
  Json prompt_kwargs = binder.template_variables();
  auto call = invoke_slot(std::move(options), std::move(prompt_kwargs));
  co_return co_await std::move(call);
}

Task<LMOutput> LMComponent::invoke_slot(InvokeLMOptions options, Json prompt_kwargs) {
  // Rejecting an unknown slot here is what makes the two lookups below certain to find an entry:
  // initialize() has filled both maps for every valid slot.
  if (!valid_slots_.contains(options.slot))
    throw RidiziradValueError("Unknown slot " + pyfmt::repr(options.slot) + ". Known slots are: " +
                              name_list(valid_slots_) + ". Use one of the known slots and retry.");
  Json trace_attributes = options.trace_attributes.is_object() ? std::move(options.trace_attributes) : Json::object();
  trace_attributes[observability::SpanAttribute::COMPONENT_NAME] = get_trace_component_name();

  // The sequence is fixed when the call starts.
  FallbackList candidates{*find_slot(lm_invokers_slot_, options.slot)};
  // Copying the shared pointers also keeps each candidate alive while the call is suspended.
  for (const auto& fallback : *find_slot(fallback_lms_slot_, options.slot)) candidates.push_back(fallback);

  std::exception_ptr last_failure;
  for (const auto& candidate : candidates) {
    try {
      // Built anew for each candidate, since the attempt takes it by move; hyperparameters and
      // attributes are copied so that a later candidate gets the same values.
      lm_invoker::InvokeOptions invoke_options{.hyperparameters = options.hyperparameters,
                                               .event_emitter = options.event_emitter,
                                               .max_calls = options.max_calls,
                                               .trace_attributes = trace_attributes,
                                               .trace_config = options.trace_config};
      auto attempt = candidate->prompt().invoke(options.history, options.extra_contents, std::move(invoke_options),
                                                prompt_kwargs);
      // Awaited inside the try block, so that a failure of the attempt reaches the handler.
      co_return co_await std::move(attempt);
    } catch (const zintra_core::Exception& error) {
      // An error that isn't for a fallback to answer leaves at once, and the remaining candidates
      // aren't tried.
      if (!request_processor::detail::answered_by_fallback(error)) throw;
      last_failure = std::current_exception();
      logger().warning("Invoker " + quoted_model_id(*candidate) + " failed for slot " + pyfmt::repr(options.slot) +
                       " with " + error.class_name() + ". Falling back to next invoker.");
    }
  }
  // Reached when every candidate has failed. The list holds at least the slot's own invoker, so
  // last_failure is set; the caller sees the last candidate's error, not the first.
  std::rethrow_exception(last_failure);
}

std::optional<Json> LMComponent::parse_structured_output(const LMOutput& lm_output) const {
  const auto structured = lm_output.structured_output();
  if (structured) {
    // Only a JSON object is accepted: an array such as [1, 2] falls through to the warning, while
    // a model instance is turned into JSON by model_dump().
    if (const auto* json = std::get_if<Json>(&*structured); json && json->is_object()) return *json;
    if (const auto* record = std::get_if<std::shared_ptr<const schema::ModelInstance>>(&*structured); record && *record)
      return (*record)->model_dump();
  }
  std::string shown = "None";
  if (structured) {
    if (const auto* json = std::get_if<Json>(&*structured))
      shown = pyfmt::repr(*json);
    else if (const auto* record = std::get_if<std::shared_ptr<const schema::ModelInstance>>(&*structured); *record)
      shown = (*record)->repr();
  }
  // Failure is reported by a warning and an empty optional instead of an exception, so callers
  // must test the result.
  logger().warning("Failed to parse structured output: " + shown);
  return std::nullopt;
}

}  // namespace zintra_ridizirad::component
