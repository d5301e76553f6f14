/*
 * Moves message content and nested dynamic values between memory, JSON and repr text. Writing
 * visits a variant and picks a branch by the alternative's type; reading looks at the JSON type
 * or, for message content, at which keys an object has. Attachments are held by shared pointer and
 * go through helper functions, while the other record types supply their own conversions. A model
 * class pairs a schema with a validator, and its constructor throws when the schema is not an
 * object or the validator is empty.
 */
#include "zintra_ridizirad/schema/type_alias.hpp"
#include "zintra_ridizirad/schema/dm_value.hpp"

#include "attachment_support.hpp"
#include "record_support.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;

LMTool::LMTool(const char* type_name) : variant(std::string(type_name)) {}
// The move operations below are declared noexcept, so a throwing move in the variant would end in
// std::terminate; this stops the build instead.
static_assert(std::is_nothrow_move_constructible_v<LMTool::variant> && std::is_nothrow_move_assignable_v<LMTool::variant>);
LMTool::LMTool(const LMTool& other) = default;
LMTool::LMTool(LMTool&& other) noexcept = default;
LMTool& LMTool::operator=(const LMTool& other) = default;
LMTool& LMTool::operator=(LMTool&& other) noexcept = default;
LMTool::~LMTool() = default;

DMValue::DMValue() : value_(nullptr) {}
DMValue::DMValue(std::nullptr_t) : value_(nullptr) {}
DMValue::DMValue(bool v) : value_(v) {}
// Without an int overload, an int argument would be ambiguous between bool, std::int64_t and
// double.
DMValue::DMValue(int v) : value_(std::int64_t{v}) {}
DMValue::DMValue(std::int64_t v) : value_(v) {}
DMValue::DMValue(double v) : value_(v) {}
// Without this overload a string literal would pick the bool constructor, since pointer to bool is
// a built-in conversion. The pointer must not be null.
DMValue::DMValue(const char* v) : value_(std::string(v)) {}
DMValue::DMValue(std::string v) : value_(std::move(v)) {}
DMValue::DMValue(std::shared_ptr<Attachment> v) : value_(std::move(v)) {}
DMValue::DMValue(Mapping v) : value_(std::move(v)) {}
DMValue::DMValue(Sequence v) : value_(std::move(v)) {}

ModelClass::ModelClass(const ModelClass& other) = default;
ModelClass::ModelClass(ModelClass&& other) noexcept = default;
ModelClass& ModelClass::operator=(const ModelClass& other) = default;
ModelClass& ModelClass::operator=(ModelClass&& other) noexcept = default;
ModelClass::~ModelClass() = default;

ModelClass::ModelClass(std::string name, Json json_schema, Validator validator)
    : name_(std::move(name)), json_schema_(std::move(json_schema)), validator_(std::move(validator)) {
  // The checks read the members because the parameters have already been moved from.
  if (!json_schema_.is_object()) throw zintra_core::ValueError("A model class's JSON schema must be a mapping");
  if (!validator_) throw zintra_core::ValueError("A model class needs a validator");
}

std::shared_ptr<const ModelInstance> ModelClass::model_validate(const Json& data) const {
  auto instance = validator_(data);
  // Callers can rely on a non-null result, as an empty pointer from the validator becomes an
  // error.
  if (!instance) throw zintra_core::ValueError("The validator of " + name_ + " returned no instance");
  return instance;
}

// ---- MessageContent -----------------------------------------------------------------------------

Json content_to_json(const MessageContent& content) {
  return std::visit(
      [](const auto& item) -> Json {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, std::string>)
          return item;
        else if constexpr (std::is_same_v<T, std::shared_ptr<Attachment>>)
          return detail::attachment_to_json(item);
        else
          return item.to_json();
      },
      content);
}

MessageContent content_from_json(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object())
    zintra_core::types::raise_field_error(
        "union_type", "Input should be a valid string, attachment, tool call, tool result or thinking", value);
  // The first matching key decides, so an object with both "args" and "output" is read as a tool
  // call. Whatever has none of the three keys is taken for an attachment, so attachment fields
  // must not reuse these names.
  if (value.contains("args")) return ToolCall::from_json(value);
  if (value.contains("output")) return ToolResult::from_json(value);
  if (value.contains("thinking")) return Thinking::from_json(value);
  return detail::attachment_from_json(value);
}

std::string content_repr(const MessageContent& content) {
  return std::visit(
      [](const auto& item) -> std::string {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, std::string>)
          return zintra_core::pyfmt::repr(item);
        else if constexpr (std::is_same_v<T, std::shared_ptr<Attachment>>)
          return detail::attachment_repr(item);
        else
          return item.repr();
      },
      content);
}

// ---- DMValue ----------------------------------------------------------------------------------

DMValue DMValue::from_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return DMValue(nullptr);
    case Json::value_t::boolean:
      return DMValue(value.get<bool>());
    case Json::value_t::number_integer:
      return DMValue(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      // The parser in nlohmann::json stores non-negative integers as unsigned, so ordinary numbers
      // such as 42 come through here and become signed. Above INT64_MAX, as with
      // 9223372036854775808, the value falls back to double and may lose low digits.
      if (value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return DMValue(value.get<double>());
      return DMValue(static_cast<std::int64_t>(value.get<std::uint64_t>()));
    case Json::value_t::number_float:
      return DMValue(value.get<double>());
    case Json::value_t::string:
      return DMValue(value.get<std::string>());
    case Json::value_t::array: {
      Sequence items;
      items.reserve(value.size());
      for (const auto& item : value) items.push_back(from_json(item));
      return DMValue(std::move(items));
    }
    case Json::value_t::object: {
      Mapping entries;
      entries.reserve(value.size());
      // Entries keep the order in which the JSON object yields its keys, and each nested value is
      // converted by recursion.
      for (const auto& [key, item] : value.items()) entries.emplace_back(key, from_json(item));
      return DMValue(std::move(entries));
    }
    // Binary and discarded values end up here. raise_field_error has to throw, since no value is
    // returned after it.
    default:
      zintra_core::types::raise_field_error("union_type", "Input should be a valid decision value", value);
  }
}

Json DMValue::to_json() const {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, std::shared_ptr<Attachment>>) {
          return detail::attachment_to_json(v);
        } else if constexpr (std::is_same_v<T, Mapping>) {
          Json j = Json::object();
          // If a mapping holds a key twice, the later entry wins here, whereas repr prints both.
          for (const auto& [key, item] : v) j[key] = item.to_json();
          return j;
        } else if constexpr (std::is_same_v<T, Sequence>) {
          Json j = Json::array();
          for (const auto& item : v) j.push_back(item.to_json());
          return j;
        } else {
          return v;
        }
      },
      value_);
}

std::string DMValue::repr() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::shared_ptr<Attachment>>) {
          return detail::attachment_repr(v);
        } else if constexpr (std::is_same_v<T, Mapping>) {
          std::string out = "{";
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            out += zintra_core::pyfmt::repr(v[i].first) + ": " + v[i].second.repr();
          }
          return out + "}";
        } else if constexpr (std::is_same_v<T, Sequence>) {
          std::string out = "[";
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            out += v[i].repr();
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return zintra_core::pyfmt::repr(v);
        } else {
          // Null, booleans and numbers are left for this branch, which wraps them in Json before
          // formatting.
          return zintra_core::pyfmt::repr(Json(v));
        }
      },
      value_);
}

}  // namespace zintra_ridizirad::schema
