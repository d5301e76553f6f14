/*
 * Turns descriptions of output transformers, each a type with keyword arguments, into transformer
 * objects. The type map pairs a type with a factory, and the factory checks the arguments before
 * it constructs anything. OutputTransformerConfig::build() finds the factory by type and calls it
 * with the stored arguments. build_output_transformer() uses the same map, but first reports its
 * deprecation, accepts just the types that take an event emitter, and adds the emitter to the
 * arguments itself.
 */
#include "zintra_ridizirad/output_transformer/output_transformer_config.hpp"

#include "../transformer_config_support.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/enum.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/output_transformer/output_transformers.hpp"

namespace zintra_ridizirad::output_transformer {

namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::TypeError;
using Key = output_transformer_config::Key;

constexpr const char* EVENT_EMITTER = "event_emitter";

[[noreturn]] void raise_missing(const char* class_name, const char* argument) {
  throw TypeError(std::string(class_name) + "() missing 1 required keyword argument: " +
                  zintra_core::pyfmt::repr(argument));
}

// The "event_emitter" argument: a handle, or JSON null for none.
EventEmitterPtr emitter_argument(const char* class_name, const Kwargs& kwargs) {
  // The handle is tried first. A missing argument counts as no emitter, just as JSON null does,
  // while any other JSON value is refused by name.
  if (const auto* emitter = kwargs.handle<EventEmitterPtr>(EVENT_EMITTER)) return *emitter;
  if (auto value = kwargs.find(EVENT_EMITTER); value && !value->is_null())
    throw TypeError(std::string(class_name) + "() argument 'event_emitter' must be an event emitter");
  return nullptr;
}

// T must be constructible from an EventEmitterPtr. The lambda keeps the bare class_name pointer,
// so the text must outlive the factory; the string literals used in the type map do.
template <class T>
OutputTransformerFactory emitter_factory(const char* class_name) {
  return [class_name](const Kwargs& kwargs) -> std::shared_ptr<BaseOutputTransformer> {
    kwargs.expect_only(class_name, {EVENT_EMITTER});
    return std::make_shared<T>(emitter_argument(class_name, kwargs));
  };
}

std::shared_ptr<BaseOutputTransformer> make_event_filter(const Kwargs& kwargs) {
  constexpr const char* name = "EventFilterOutputTransformer";
  kwargs.expect_only(name, {Key::EVENT_TYPES});
  auto value = kwargs.find(Key::EVENT_TYPES);
  if (!value) raise_missing(name, Key::EVENT_TYPES);
  std::vector<std::string> event_types;
  bool texts = value->is_array();
  // An empty list passes this check and gives a filter that lets no event through. A list such as
  // ["a", 1] clears the flag, and the entries gathered so far are discarded by the throw below.
  if (texts)
    for (const auto& entry : *value) {
      if (!entry.is_string()) texts = false;
      else event_types.push_back(entry.get<std::string>());
    }
  if (!texts) throw TypeError(std::string(name) + "() argument 'event_types' must be a list of texts");
  return std::make_shared<EventFilterOutputTransformer>(event_types);
}

std::shared_ptr<BaseOutputTransformer> make_validation(const Kwargs& kwargs) {
  constexpr const char* name = "ValidationOutputTransformer";
  kwargs.expect_only(name, {Key::OUTPUT_TYPES, Key::MODE});
  if (!kwargs.contains(Key::OUTPUT_TYPES)) raise_missing(name, Key::OUTPUT_TYPES);
  // A set handle, or a list of texts as a JSON or YAML mapping gives it (which has no sets).
  std::set<std::string> output_types;
  // A typed set is preferred over JSON. Repeated entries in a JSON list collapse, because they are
  // gathered into a set.
  if (const auto* given = kwargs.handle<std::set<std::string>>(Key::OUTPUT_TYPES)) {
    output_types = *given;
  } else if (auto list = kwargs.find(Key::OUTPUT_TYPES); list && list->is_array()) {
    for (const auto& entry : *list) {
      if (!entry.is_string()) {
        // Clearing the set sends a mixed list to the same refusal as an empty one: ["a", 5] first
        // stores "a", then drops it at 5 and fails the check after the loop.
        output_types.clear();
        break;
      }
      output_types.insert(entry.get<std::string>());
    }
  }
  if (output_types.empty())
    throw exceptions::RidiziradValueError(
        "`output_types` must be a non-empty set of strings. Provide a non-empty set of strings and retry.");
  // The mode may come as an enum handle or as text. Text goes to the constructor that converts it,
  // and with no mode at all the constructor's default applies.
  if (const auto* mode = kwargs.handle<ValidationOutputMode>(Key::MODE))
    return std::make_shared<ValidationOutputTransformer>(std::move(output_types), *mode);
  if (auto mode = kwargs.find(Key::MODE)) {
    // A JSON null is not read as an absent mode; it is reported as an invalid value like any other
    // non-text.
    if (!mode->is_string()) zintra_core::enums::raise_invalid_value(mode->dump(), "ValidationOutputMode");
    return std::make_shared<ValidationOutputTransformer>(std::move(output_types), mode->get<std::string>());
  }
  return std::make_shared<ValidationOutputTransformer>(std::move(output_types));
}

constexpr std::string_view KIND = "output transformer";

// The types the deprecated builder still makes: those whose classes take an event emitter.
bool is_legacy_type(std::string_view type) {
  // These must be the types made by emitter_factory. build_legacy() always adds an event_emitter
  // argument, which the other two factories do not list among those they expect.
  return OutputTransformerType::IDENTITY == type || OutputTransformerType::JSON == type ||
         OutputTransformerType::THINK_TAG == type;
}

const zintra_core::utils::Deprecation& builder_deprecation() {
  static const auto deprecation =
      zintra_core::utils::deprecated("0.6", "0.7", "Use `OutputTransformerConfig.from_config()` instead.");
  return deprecation;
}

// `type_repr` names the type in the refusal of a newer type (a member's repr for a member).
std::shared_ptr<BaseOutputTransformer> build_legacy(std::string_view type, const std::string& type_repr,
                                                    EventEmitterPtr event_emitter, Kwargs kwargs) {
  // Reported before any check, so a call that is then refused still counts as a use of the
  // deprecated builder.
  builder_deprecation().report("build_output_transformer");
  // The lookup comes before the legacy test, so that a type absent from the map is dealt with
  // there and is not described as a newer type.
  const auto& factory = detail::transformer_factory(output_transformer_type_map(), KIND, type);
  if (!is_legacy_type(type))
    throw exceptions::RidiziradValueError("Newer output transformer type " + type_repr +
                                          " is not supported by `build_output_transformer()`. Please use "
                                          "`OutputTransformerConfig.from_config()` instead.");
  // This test has to precede set_handle(), after which the key would be present in any case.
  if (kwargs.contains(EVENT_EMITTER))
    throw TypeError("build_output_transformer() got multiple values for keyword argument 'event_emitter'");
  // The handle is set even when the emitter is null; emitter_argument() then finds it and returns
  // the null pointer.
  kwargs.set_handle(EVENT_EMITTER, std::move(event_emitter));
  return factory(kwargs);
}

}  // namespace

// A type needs an entry here before build() can make it. The map is built once, on first use, and
// the returned reference stays valid because the object is static.
const std::vector<std::pair<OutputTransformerType, OutputTransformerFactory>>& output_transformer_type_map() {
  static const std::vector<std::pair<OutputTransformerType, OutputTransformerFactory>> map{
      {OutputTransformerType::EVENT_FILTER, make_event_filter},
      {OutputTransformerType::IDENTITY, emitter_factory<IdentityOutputTransformer>("IdentityOutputTransformer")},
      {OutputTransformerType::JSON, emitter_factory<JSONOutputTransformer>("JSONOutputTransformer")},
      {OutputTransformerType::THINK_TAG, emitter_factory<ThinkTagOutputTransformer>("ThinkTagOutputTransformer")},
      {OutputTransformerType::VALIDATION, make_validation},
  };
  return map;
}

OutputTransformer::OutputTransformer(OutputTransformerConfig config) : value_(std::move(config)) {}
// The member is stored as its text, so it gives the same value as constructing from the type's
// name.
OutputTransformer::OutputTransformer(OutputTransformerType type) : value_(std::string(zintra_core::enums::value(type))) {}
OutputTransformer::OutputTransformer(std::string type_name) : value_(std::move(type_name)) {}
// The pointer must not be null, since a std::string is built from it.
OutputTransformer::OutputTransformer(const char* type_name) : value_(std::string(type_name)) {}
OutputTransformer::OutputTransformer(const OutputTransformer& other) = default;
OutputTransformer::OutputTransformer(OutputTransformer&& other) noexcept = default;
OutputTransformer& OutputTransformer::operator=(const OutputTransformer& other) = default;
OutputTransformer& OutputTransformer::operator=(OutputTransformer&& other) noexcept = default;
OutputTransformer::~OutputTransformer() = default;
OutputTransformer::OutputTransformer(zintra_core::Kwargs mapping) : value_(std::move(mapping)) {}

OutputTransformer::OutputTransformer(const Json& value)
    : value_(detail::transformer_spec_from_json<decltype(value_)>(value)) {}

OutputTransformerConfig OutputTransformerConfig::identity() { return {OutputTransformerType::IDENTITY, {}}; }

// Names are not checked here. A blank one is refused later, when build() runs the factory and the
// filter's constructor works out the allowed types.
OutputTransformerConfig OutputTransformerConfig::event_filter(std::vector<std::string> event_types) {
  Kwargs kwargs;
  kwargs.set(Key::EVENT_TYPES, Json(std::move(event_types)));
  return {OutputTransformerType::EVENT_FILTER, std::move(kwargs)};
}

OutputTransformerConfig OutputTransformerConfig::json() { return {OutputTransformerType::JSON, {}}; }

OutputTransformerConfig OutputTransformerConfig::think_tag() { return {OutputTransformerType::THINK_TAG, {}}; }

// Both values are stored as typed handles, so make_validation() takes its handle branches and
// never parses the mode from text. An empty set is accepted here and refused by build().
OutputTransformerConfig OutputTransformerConfig::validation(std::set<std::string> output_types,
                                                            ValidationOutputMode mode) {
  Kwargs kwargs;
  kwargs.set_handle(Key::OUTPUT_TYPES, std::move(output_types));
  kwargs.set_handle(Key::MODE, mode);
  return {OutputTransformerType::VALIDATION, std::move(kwargs)};
}

OutputTransformerConfig OutputTransformerConfig::from_config(const OutputTransformer& config) {
  return detail::transformer_config_from_spec<OutputTransformerConfig>(config, KIND);
}

// Each call makes a new transformer and leaves the config unchanged, so one config can serve
// several streams without their sharing transformer state.
std::shared_ptr<BaseOutputTransformer> OutputTransformerConfig::build() const {
  return detail::transformer_factory(output_transformer_type_map(), KIND, type)(kwargs);
}

// The two overloads differ in how a refused type is named: this one shows the repr of the text,
// the other the repr of the enum member.
std::shared_ptr<BaseOutputTransformer> build_output_transformer(std::string_view type, EventEmitterPtr event_emitter,
                                                                Kwargs kwargs) {
  return build_legacy(type, zintra_core::pyfmt::repr(type), std::move(event_emitter), std::move(kwargs));
}

std::shared_ptr<BaseOutputTransformer> build_output_transformer(OutputTransformerType type,
                                                                EventEmitterPtr event_emitter, Kwargs kwargs) {
  return build_legacy(zintra_core::enums::value(type), zintra_core::enums::repr(type), std::move(event_emitter),
                      std::move(kwargs));
}

}  // namespace zintra_ridizirad::output_transformer
