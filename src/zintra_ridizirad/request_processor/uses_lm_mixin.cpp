/*
 * Keeps the LM request processor of an object that uses one, and reads single values out of LM
 * output. The setter stores the processor as given; the getter derives a copy bound to the
 * object's trace name on first use and keeps it until the next set, both under one mutex. Parsing
 * takes either an LMOutput or plain JSON, looks up one key, and logs a warning and returns the
 * caller's fallback when the value cannot be found. The last two methods build a prompt builder
 * and an invoker for structured output.
 */
#include "zintra_ridizirad/request_processor/uses_lm_mixin.hpp"

#include <typeinfo>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/schema/component.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/class_name.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"
#include "zintra_ridizirad/request_processor/build_lm_request_processor.hpp"

namespace zintra_ridizirad::request_processor {

using zintra_core::Json;
namespace pyfmt = zintra_core::pyfmt;

namespace {

// Python's printed form of the type of the value a JSON value stands for.
std::string python_type_repr(const Json& value) {
  return "<class '" + std::string(zintra_core::types::python_type_name(value)) + "'>";
}

}  // namespace

// Only the source is locked, since no other thread can hold the object under construction. The
// mutex is not copied: each object guards its own pointers.
UsesLM::UsesLM(const UsesLM& other) {
  std::lock_guard lock(other.mutex_);
  assigned_ = other.assigned_;
  bound_ = other.bound_;
}

UsesLM& UsesLM::operator=(const UsesLM& other) {
  if (this == &other) return *this;
  // The pointers are copied out under the source's lock, which is released before this object's
  // lock is taken. The two locks are never held together, so a = b in one thread and b = a in
  // another cannot deadlock.
  LMRequestProcessor::Ptr assigned, bound;
  {
    std::lock_guard lock(other.mutex_);
    assigned = other.assigned_;
    bound = other.bound_;
  }
  std::lock_guard lock(mutex_);
  assigned_ = std::move(assigned);
  bound_ = std::move(bound);
  return *this;
}

LMRequestProcessor::Ptr UsesLM::lm_request_processor() const {
  std::lock_guard lock(mutex_);
  // Binding happens once per assigned processor, and later calls return the same pointer. The
  // naming and binding calls below run while mutex_ is held.
  if (!bound_) {
    // typeid(*this) gives the run-time type, so the message names the deriving class rather than
    // UsesLM.
    if (!assigned_)
      throw zintra_core::AttributeError("'" + zintra_core::utils::unqualified_class_name(typeid(*this)) +
                                        "' object has no attribute '_lm_request_processor'");
    bound_ = assigned_->with_trace_component_name(get_trace_component_name());
  }
  return bound_;
}

void UsesLM::set_lm_request_processor(LMRequestProcessor::Ptr processor) {
  // Checked before anything is changed, so a refused null leaves the earlier processor in use.
  if (!processor)
    throw zintra_core::TypeError("lm_request_processor must be an LMRequestProcessor, not None");
  std::lock_guard lock(mutex_);
  assigned_ = std::move(processor);
  // Without this reset the getter would go on returning the copy bound from the previous
  // processor.
  bound_.reset();
}

std::string UsesLM::get_trace_component_name() const { return zintra_core::utils::unqualified_class_name(typeid(*this)); }

zintra_core::Logger UsesLM::uses_lm_logger() const {
  // A cross-cast: an object that inherits both UsesLM and Component is recognised at run time,
  // although the two need not be related to each other.
  if (const auto* component = dynamic_cast<const zintra_core::Component*>(this)) return component->logger();
  return zintra_core::LoggerManager().get_logger("zintra_ridizirad.request_processor.uses_lm_mixin");
}

Json UsesLM::parse_structured_output(const schema::LMOutput& lm_output, const std::string& target_key,
                                     const Json& fallback_output) const {
  return extract_from_lm_output(lm_output, target_key, fallback_output);
}

Json UsesLM::parse_structured_output(const Json& lm_output, const std::string& target_key,
                                     const Json& fallback_output) const {
  if (lm_output.is_object()) return extract_from_dict(lm_output, target_key, fallback_output);
  uses_lm_logger().warning("Invalid LM output type: " + python_type_repr(lm_output) + ". Defaulting to " +
                           pyfmt::repr(fallback_output) + ".");
  return fallback_output;
}

Json UsesLM::extract_from_dict(const Json& data, const std::string& target_key, const Json& fallback_output) const {
  // The fallback is for an absent key only. A key that is present with a null value returns that
  // null.
  if (auto it = data.find(target_key); it != data.end()) return *it;
  uses_lm_logger().warning("Missing key " + pyfmt::repr(target_key) + " in LM output. Defaulting to " +
                           pyfmt::repr(fallback_output) + ".");
  return fallback_output;
}

Json UsesLM::extract_from_lm_output(const schema::LMOutput& lm_output, const std::string& target_key,
                                    const Json& fallback_output) const {
  const std::optional<schema::StructuredOutput> structured = lm_output.structured_output();
  // Stays null when the structured output holds something other than JSON, such as a record.
  const Json* mapping = structured ? std::get_if<Json>(&*structured) : nullptr;
  // An empty mapping {} is falsy and counts as missing output, so it gives this warning and not
  // the one about a missing key. Records skip the truthiness test.
  if (!structured || (mapping && !pyfmt::truthy(*mapping))) {
    uses_lm_logger().warning("Missing structured output in LM output. Defaulting to " + pyfmt::repr(fallback_output) +
                             ".");
    return fallback_output;
  }
  if (mapping && mapping->is_object()) return extract_from_dict(*mapping, target_key, fallback_output);
  // A record: its fields are its attributes. Other values have no attribute of that name.
  Json fields = Json::object();
  // A null record pointer, or JSON such as [1, 2], leaves fields empty, so the lookup below misses
  // and the fallback is returned.
  if (const auto* record = std::get_if<std::shared_ptr<const schema::ModelInstance>>(&*structured); record && *record)
    fields = (*record)->model_dump();
  if (auto it = fields.find(target_key); it != fields.end()) return *it;
  uses_lm_logger().warning("Missing attribute " + pyfmt::repr(target_key) + " in structured output. Defaulting to " +
                           pyfmt::repr(fallback_output) + ".");
  return fallback_output;
}

std::shared_ptr<prompt_builder::PromptBuilder> UsesLM::make_structured_output_prompt_builder(std::string system_template,
                                                                                            std::string user_template) {
  return make_prompt_builder(std::move(system_template), std::move(user_template));
}

std::shared_ptr<lm_invoker::BaseLMInvoker> UsesLM::build_structured_output_invoker(std::string_view model_id,
                                                                                  schema::ResponseSchema response_schema) {
  zintra_core::Kwargs config;
  // A JSON schema travels as a plain value and a model class as a handle, both under the same key.
  if (auto* json = std::get_if<Json>(&response_schema))
    config.set("response_schema", std::move(*json));
  else
    config.set_handle("response_schema", std::get<schema::ModelClass>(std::move(response_schema)));
  return lm_invoker::build_lm_invoker(model_id, nullptr, config);
}

}  // namespace zintra_ridizirad::request_processor
