/*
 * Turns a description of an input transformer into the object itself. The description may be a
 * config, an enum value, a type name, a keyword mapping or JSON, and from_config brings it to a
 * type with its kwargs. build then looks that type up in a table of factories and calls the one it
 * finds with those kwargs.
 */
#include "zintra_ridizirad/input_transformer/input_transformer_config.hpp"

#include "../transformer_config_support.hpp"
#include "zintra_ridizirad/input_transformer/input_transformer.hpp"

namespace zintra_ridizirad::input_transformer {

namespace {

using zintra_core::Json;
using zintra_core::Kwargs;

// Transformers without constructor arguments.
template <class T>
InputTransformerFactory no_argument_factory(const char* class_name) {
  // The lambda keeps the bare pointer, so class_name must outlive the factory; the table below
  // passes string literals.
  return [class_name](const Kwargs& kwargs) -> std::shared_ptr<BaseInputTransformer> {
    kwargs.expect_only(class_name, {});
    return std::make_shared<T>();
  };
}

constexpr std::string_view KIND = "input transformer";

}  // namespace

const std::vector<std::pair<InputTransformerType, InputTransformerFactory>>& input_transformer_type_map() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. A type needs an entry here before build_input_transformer can make it.
  static const std::vector<std::pair<InputTransformerType, InputTransformerFactory>> map{
      {InputTransformerType::FILTER_EMPTY, no_argument_factory<FilterEmptyInputTransformer>("FilterEmptyInputTransformer")},
      {InputTransformerType::IDENTITY, no_argument_factory<IdentityInputTransformer>("IdentityInputTransformer")},
  };
  return map;
}

InputTransformer::InputTransformer(InputTransformerConfig config) : value_(std::move(config)) {}
// Stored as the enum's text, so an enum value and a type name reach value_ in the same form.
InputTransformer::InputTransformer(InputTransformerType type) : value_(std::string(zintra_core::enums::value(type))) {}
InputTransformer::InputTransformer(std::string type_name) : value_(std::move(type_name)) {}
// type_name must not be null, since a std::string is built from it directly.
InputTransformer::InputTransformer(const char* type_name) : value_(std::string(type_name)) {}
InputTransformer::InputTransformer(const InputTransformer& other) = default;
InputTransformer::InputTransformer(InputTransformer&& other) noexcept = default;
InputTransformer& InputTransformer::operator=(const InputTransformer& other) = default;
InputTransformer& InputTransformer::operator=(InputTransformer&& other) noexcept = default;
InputTransformer::~InputTransformer() = default;
InputTransformer::InputTransformer(zintra_core::Kwargs mapping) : value_(std::move(mapping)) {}

InputTransformer::InputTransformer(const Json& value)
    : value_(detail::transformer_spec_from_json<decltype(value_)>(value)) {}

InputTransformerConfig InputTransformerConfig::identity() { return {InputTransformerType::IDENTITY, {}}; }

InputTransformerConfig InputTransformerConfig::filter_empty() { return {InputTransformerType::FILTER_EMPTY, {}}; }

InputTransformerConfig InputTransformerConfig::from_config(const InputTransformer& config) {
  return detail::transformer_config_from_spec<InputTransformerConfig>(config, KIND);
}

std::shared_ptr<BaseInputTransformer> InputTransformerConfig::build() const {
  return build_input_transformer(type, kwargs);
}

std::shared_ptr<BaseInputTransformer> build_input_transformer(std::string_view type, Kwargs kwargs) {
  // The lookup yields a factory, not a transformer; calling it makes a new object each time, so
  // two builds share no instance.
  return detail::transformer_factory(input_transformer_type_map(), KIND, type)(kwargs);
}

std::shared_ptr<BaseInputTransformer> build_input_transformer(InputTransformerType type, Kwargs kwargs) {
  return detail::transformer_factory(input_transformer_type_map(), KIND, type)(kwargs);
}

}  // namespace zintra_ridizirad::input_transformer
