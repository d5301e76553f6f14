#include "zintra_ridizirad/input_transformer/input_transformer_config.hpp"

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/enum.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::input_transformer {

namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using Key = input_transformer_config::Key;

// Transformers without constructor arguments.
template <class T>
InputTransformerFactory no_argument_factory(const char* class_name) {
  return [class_name](const Kwargs& kwargs) -> std::shared_ptr<BaseInputTransformer> {
    kwargs.expect_only(class_name, {});
    return std::make_shared<T>();
  };
}

const InputTransformerFactory* find_factory(std::string_view type) {
  for (const auto& [member, factory] : input_transformer_type_map())
    if (member == type) return &factory;
  return nullptr;
}

[[noreturn]] void raise_invalid_type(const std::string& type_repr) {
  std::string options;
  for (const auto& [member, factory] : input_transformer_type_map()) {
    if (!options.empty()) options += ", ";
    options += zintra_core::enums::repr(member);
  }
  throw exceptions::RidiziradValueError("Invalid input transformer type: " + type_repr + ". Valid options: {" +
                                        options + "}. Use one of the valid options and retry.");
}

}  // namespace

const std::vector<std::pair<InputTransformerType, InputTransformerFactory>>& input_transformer_type_map() {
  static const std::vector<std::pair<InputTransformerType, InputTransformerFactory>> map{
      {InputTransformerType::FILTER_EMPTY, no_argument_factory<FilterEmptyInputTransformer>("FilterEmptyInputTransformer")},
      {InputTransformerType::IDENTITY, no_argument_factory<IdentityInputTransformer>("IdentityInputTransformer")},
  };
  return map;
}

InputTransformer::InputTransformer(const Json& value) {
  if (value.is_string())
    value_ = value.get<std::string>();
  else if (value.is_object())
    value_ = Kwargs::from_json(value);
  else
    value_ = Kwargs();  // no "type" key: refused by from_config
}

InputTransformerConfig InputTransformerConfig::identity() { return {InputTransformerType::IDENTITY, {}}; }

InputTransformerConfig InputTransformerConfig::filter_empty() { return {InputTransformerType::FILTER_EMPTY, {}}; }

InputTransformerConfig InputTransformerConfig::from_config(const InputTransformer& config) {
  if (const auto* record = std::get_if<InputTransformerConfig>(&config.value())) return *record;
  Kwargs mapping;
  if (const auto* name = std::get_if<std::string>(&config.value()))
    mapping.set(Key::TYPE, *name);
  else
    mapping = std::get<Kwargs>(config.value());  // a copy: the caller's mapping stays as it was
  if (!mapping.contains(Key::TYPE))
    throw exceptions::RidiziradValueError(
        std::string("Missing the ") + zintra_core::pyfmt::repr(Key::TYPE) +
        " key in the input transformer configuration. Add the 'type' key and retry.");
  std::optional<Json> popped = mapping.pop(Key::TYPE);
  Json type = popped ? std::move(*popped) : Json(nullptr);  // a non-JSON handle names no type
  zintra_core::utils::validate_enum<InputTransformerType>(type);
  return {zintra_core::enums::from_value<InputTransformerType>(type.get_ref<const std::string&>()),
          std::move(mapping)};
}

std::shared_ptr<BaseInputTransformer> InputTransformerConfig::build() const {
  return build_input_transformer(type, kwargs);
}

std::shared_ptr<BaseInputTransformer> build_input_transformer(std::string_view type, Kwargs kwargs) {
  const InputTransformerFactory* factory = find_factory(type);
  if (!factory) raise_invalid_type(zintra_core::pyfmt::repr(type));
  return (*factory)(kwargs);
}

std::shared_ptr<BaseInputTransformer> build_input_transformer(InputTransformerType type, Kwargs kwargs) {
  const InputTransformerFactory* factory = find_factory(zintra_core::enums::value(type));
  if (!factory) raise_invalid_type(zintra_core::enums::repr(type));
  return (*factory)(kwargs);
}

}  // namespace zintra_ridizirad::input_transformer
