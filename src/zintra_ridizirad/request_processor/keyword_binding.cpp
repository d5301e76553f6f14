/*
 * Sorts the keywords of a request into typed parameters and template variables. Each bind overload
 * looks for its keyword as a C++ handle, as JSON, or both, writes the target and records the name
 * in `bound_`. An absent keyword leaves the target as it was, so the caller's defaults survive.
 * template_variables then returns whatever was not recorded, which is why it has to run after the
 * last bind.
 */
#include "keyword_binding.hpp"

#include "zintra_core/event/event_emitter.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/type_alias.hpp"

namespace zintra_ridizirad::request_processor::detail {

using zintra_core::Json;
using zintra_core::Kwargs;

// The casts are on pointers, so a mismatch gives null instead of throwing, as noexcept requires.
// Classes derived from either type match as well.
bool answered_by_fallback(const zintra_core::Exception& error) noexcept {
  return dynamic_cast<const exceptions::BaseInvokerError*>(&error) != nullptr ||
         dynamic_cast<const zintra_core::TimeoutError*>(&error) != nullptr;
}

// A null result has two meanings: the keyword is absent, or it was given as a handle. The bind
// overloads tell them apart with a contains check and raise a TypeError in the second case.
const Json* KeywordBinder::json(std::string_view name) {
  const Json& values = kwargs_.values();
  auto it = values.find(std::string(name));
  if (it == values.end()) return nullptr;
  bound_.emplace(name);
  return &*it;
}

// Returns null without recording the name when the keyword is absent or is not a handle of T, so
// the caller can go on to try the JSON form.
template <class T>
const T* KeywordBinder::handle(std::string_view name) {
  if (!kwargs_.contains(name)) return nullptr;
  const T* value = kwargs_.handle<T>(name);
  if (value) bound_.emplace(name);
  return value;
}

// A null `value` stands for a handle of the wrong type, which has no JSON type to name. The text
// then reads, for example, "process() argument 'max_lm_calls' must be an int, not an object of
// another type".
void KeywordBinder::wrong_type(std::string_view name, std::string_view expected, const Json* value) const {
  throw zintra_core::TypeError(function_ + "() argument '" + std::string(name) + "' must be " + std::string(expected) +
                               ", not " +
                               (value ? std::string(zintra_core::types::python_type_name(*value))
                                      : std::string("an object of another type")));
}

// Tries the handle first, then JSON, where null clears the target and an array is converted item
// by item.
void KeywordBinder::bind(std::string_view name, std::optional<std::vector<schema::Message>>& target) {
  if (const auto* messages = handle<std::vector<schema::Message>>(name)) {
    target = *messages;
    return;
  }
  const Json* value = json(name);
  if (!value) {
    if (kwargs_.contains(name)) wrong_type(name, "a list of messages or None", nullptr);
    return;
  }
  if (value->is_null()) {
    target.reset();
    return;
  }
  if (!value->is_array()) wrong_type(name, "a list of messages or None", value);
  // The list is built aside and moved in at the end, so an item that fails to convert leaves the
  // target unchanged.
  std::vector<schema::Message> out;
  out.reserve(value->size());
  for (const auto& item : *value) out.push_back(schema::Message::from_json(item));
  target = std::move(out);
}

// Follows the same order as the message list: handle, null, array. Items go through
// content_from_json, and the target is replaced just after all of them have converted.
void KeywordBinder::bind(std::string_view name, std::optional<std::vector<schema::MessageContent>>& target) {
  if (const auto* contents = handle<std::vector<schema::MessageContent>>(name)) {
    target = *contents;
    return;
  }
  const Json* value = json(name);
  if (!value) {
    if (kwargs_.contains(name)) wrong_type(name, "a list of message contents or None", nullptr);
    return;
  }
  if (value->is_null()) {
    target.reset();
    return;
  }
  if (!value->is_array()) wrong_type(name, "a list of message contents or None", value);
  std::vector<schema::MessageContent> out;
  out.reserve(value->size());
  for (const auto& item : *value) out.push_back(schema::content_from_json(item));
  target = std::move(out);
}

// Accepts a Kwargs handle, a JSON object or null. An empty object sets an empty Kwargs, which
// differs from null, which leaves the target without a value.
void KeywordBinder::bind(std::string_view name, std::optional<Kwargs>& target) {
  if (const auto* kwargs = handle<Kwargs>(name)) {
    target = *kwargs;
    return;
  }
  const Json* value = json(name);
  if (!value) {
    if (kwargs_.contains(name)) wrong_type(name, "a mapping or None", nullptr);
    return;
  }
  if (value->is_null()) {
    target.reset();
    return;
  }
  if (!value->is_object()) wrong_type(name, "a mapping or None", value);
  target = Kwargs::from_json(*value);
}

// An emitter has no JSON form, so null is the one JSON value accepted. Anything else that was
// given falls through to the type error, with `value` null when it was a handle.
void KeywordBinder::bind(std::string_view name, std::shared_ptr<zintra_core::event::EventEmitter>& target) {
  if (const auto* emitter = handle<std::shared_ptr<zintra_core::event::EventEmitter>>(name)) {
    target = *emitter;
    return;
  }
  const Json* value = json(name);
  if (value && value->is_null()) {
    target.reset();
    return;
  }
  if (kwargs_.contains(name)) wrong_type(name, "an EventEmitter or None", value);
}

// There is no truthiness conversion: 0, 1 and null are all type errors.
void KeywordBinder::bind(std::string_view name, bool& target) {
  const Json* value = json(name);
  if (!value) {
    if (kwargs_.contains(name)) wrong_type(name, "a bool", nullptr);
    return;
  }
  if (!value->is_boolean()) wrong_type(name, "a bool", value);
  target = value->get<bool>();
}

void KeywordBinder::bind(std::string_view name, int& target) {
  const Json* value = json(name);
  if (!value) {
    if (kwargs_.contains(name)) wrong_type(name, "an int", nullptr);
    return;
  }
  // Floats are refused even when whole, such as 3.0, and so are booleans and null.
  if (!value->is_number_integer()) wrong_type(name, "an int", value);
  const auto number = value->get<std::int64_t>();
  // Values beyond 32 bits are clamped rather than refused: 3000000000 becomes 2147483647 and
  // -3000000000 becomes -2147483648.
  target = number < INT32_MIN ? INT32_MIN : number > INT32_MAX ? INT32_MAX : static_cast<int>(number);
}

void KeywordBinder::bind(std::string_view name, std::string& target) {
  const Json* value = json(name);
  if (!value) {
    if (kwargs_.contains(name)) wrong_type(name, "a str", nullptr);
    return;
  }
  if (!value->is_string()) wrong_type(name, "a str", value);
  target = value->get<std::string>();
}

// Stores JSON of whatever type as it stands, null included. The type error arises just for a
// handle.
void KeywordBinder::bind(std::string_view name, Json& target) {
  const Json* value = json(name);
  if (!value) {
    if (kwargs_.contains(name)) wrong_type(name, "a mapping or None", nullptr);
    return;
  }
  target = *value;
}

void KeywordBinder::bind(std::string_view name, zintra_core::observability::CaptureMapping& target) {
  if (const auto* mapping = handle<zintra_core::observability::CaptureMapping>(name)) {
    target = *mapping;
    return;
  }
  const Json* value = json(name);
  if (!value) {
    if (kwargs_.contains(name)) wrong_type(name, "a mapping or None", nullptr);
    return;
  }
  // The given mapping replaces the old entries instead of merging with them, so null results in an
  // empty mapping.
  target.clear();
  if (value->is_null()) return;
  if (!value->is_object()) wrong_type(name, "a mapping or None", value);
  for (const auto& [domain, policy] : value->items()) {
    // A null policy is kept as an entry holding monostate, so the domain is still listed, unlike
    // one that was not mentioned.
    if (policy.is_null())
      target.emplace_back(domain, std::monostate{});
    else
      target.emplace_back(domain, policy);
  }
}

// With "history" and "max_lm_calls" bound and "topic" not, the result holds just "topic". A
// misspelt parameter name is not an error here; it ends up among the template variables.
Json KeywordBinder::template_variables() const {
  Json out = Json::object();
  for (const auto& key : kwargs_.keys()) {
    if (bound_.contains(key)) continue;
    auto value = kwargs_.find(key);
    if (!value)
      throw zintra_core::TypeError(function_ + "() argument '" + key +
                                   "' is a template variable and must be a JSON value a template can render");
    out[key] = std::move(*value);
  }
  return out;
}

}  // namespace zintra_ridizirad::request_processor::detail
