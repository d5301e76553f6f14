#include "zintra_ridizirad/catalog/value.hpp"

#include <cmath>
#include <limits>

#include "zintra_core/text/pyfmt.hpp"

namespace zintra_ridizirad::catalog {

using zintra_core::Json;

Mapping::Mapping(std::initializer_list<MappingEntry> entries) {
  for (const auto& entry : entries) set(entry.key, entry.value);
}

const Value* Mapping::find(std::string_view key) const {
  for (const auto& entry : entries_)
    if (entry.key == key) return &entry.value;
  return nullptr;
}

Value* Mapping::find(std::string_view key) {
  for (auto& entry : entries_)
    if (entry.key == key) return &entry.value;
  return nullptr;
}

void Mapping::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.push_back(MappingEntry{std::move(key), std::move(value)});
}

std::size_t Mapping::size() const noexcept { return entries_.size(); }
bool Mapping::empty() const noexcept { return entries_.empty(); }
std::vector<MappingEntry>::const_iterator Mapping::begin() const noexcept { return entries_.begin(); }
std::vector<MappingEntry>::const_iterator Mapping::end() const noexcept { return entries_.end(); }

std::vector<std::string> Mapping::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.key);
  return out;
}

bool Mapping::operator==(const Mapping& other) const { return entries_ == other.entries_; }

Value Value::nan() { return Value(std::numeric_limits<double>::quiet_NaN()); }

bool Value::is_nan() const noexcept { return is_double() && std::isnan(std::get<double>(data_)); }

Value Value::from_json(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
      return Value();
    case Json::value_t::boolean:
      return Value(json.get<bool>());
    case Json::value_t::number_integer:
      return Value(json.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      auto value = json.get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value(static_cast<std::int64_t>(value));
      return Value(static_cast<double>(value));
    }
    case Json::value_t::number_float:
      return Value(json.get<double>());
    case Json::value_t::string:
      return Value(json.get<std::string>());
    case Json::value_t::array: {
      List list;
      list.reserve(json.size());
      for (const auto& element : json) list.push_back(from_json(element));
      return Value(std::move(list));
    }
    case Json::value_t::object: {
      Mapping mapping;
      for (auto it = json.begin(); it != json.end(); ++it) mapping.set(it.key(), from_json(it.value()));
      return Value(std::move(mapping));
    }
    default:
      return Value(json.dump());
  }
}

bool Value::holds_handle() const {
  switch (kind()) {
    case Kind::handle:
      return true;
    case Kind::mapping:
      for (const auto& entry : mapping())
        if (entry.value.holds_handle()) return true;
      return false;
    case Kind::list:
      for (const auto& element : list())
        if (element.holds_handle()) return true;
      return false;
    default:
      return false;
  }
}

std::optional<Json> Value::to_json() const {
  switch (kind()) {
    case Kind::null:
      return Json(nullptr);
    case Kind::boolean:
      return Json(as_bool());
    case Kind::integer:
      return Json(as_int());
    case Kind::number:
      return Json(as_double());
    case Kind::text:
      return Json(text());
    case Kind::mapping: {
      Json out = Json::object();
      for (const auto& entry : mapping()) {
        auto value = entry.value.to_json();
        if (!value) return std::nullopt;
        out[entry.key] = std::move(*value);
      }
      return out;
    }
    case Kind::list: {
      Json out = Json::array();
      for (const auto& element : list()) {
        auto value = element.to_json();
        if (!value) return std::nullopt;
        out.push_back(std::move(*value));
      }
      return out;
    }
    case Kind::handle:
      return std::nullopt;
  }
  return std::nullopt;
}

bool Value::operator==(const Value& other) const {
  // NaN is unequal to itself, as in Python; a mapping compares its entries in order.
  if (kind() != other.kind()) {
    if ((is_int() || is_double() || is_bool()) && (other.is_int() || other.is_double() || other.is_bool())) {
      auto number = [](const Value& v) {
        return v.is_double() ? v.as_double() : v.is_int() ? static_cast<double>(v.as_int()) : (v.as_bool() ? 1.0 : 0.0);
      };
      return number(*this) == number(other);
    }
    return false;
  }
  return data_ == other.data_;
}

namespace {

std::string handle_repr(const Handle& handle) { return "<" + handle.type + " object>"; }

}  // namespace

std::string repr(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::handle:
      return handle_repr(value.as_handle());
    case Value::Kind::mapping: {
      if (!value.holds_handle()) break;
      std::string out = "{";
      bool first = true;
      for (const auto& entry : value.mapping()) {
        if (!first) out += ", ";
        first = false;
        out += zintra_core::pyfmt::repr(entry.key) + ": " + repr(entry.value);
      }
      return out + "}";
    }
    case Value::Kind::list: {
      if (!value.holds_handle()) break;
      std::string out = "[";
      for (std::size_t i = 0; i < value.list().size(); ++i) out += (i ? ", " : "") + repr(value.list()[i]);
      return out + "]";
    }
    default:
      break;
  }
  return zintra_core::pyfmt::repr(*value.to_json());
}

std::string str(const Value& value) {
  if (value.is_text()) return value.text();
  if (value.is_handle()) return handle_repr(value.as_handle());
  return repr(value);
}

bool truthy(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null:
      return false;
    case Value::Kind::boolean:
      return value.as_bool();
    case Value::Kind::integer:
      return value.as_int() != 0;
    case Value::Kind::number:
      return value.as_double() != 0.0;  // NaN is true, as in Python
    case Value::Kind::text:
      return !value.text().empty();
    case Value::Kind::mapping:
      return !value.mapping().empty();
    case Value::Kind::list:
      return !value.list().empty();
    case Value::Kind::handle:
      return true;
  }
  return true;
}

std::string type_name(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null:
      return "NoneType";
    case Value::Kind::boolean:
      return "bool";
    case Value::Kind::integer:
      return "int";
    case Value::Kind::number:
      return "float";
    case Value::Kind::text:
      return "str";
    case Value::Kind::mapping:
      return "dict";
    case Value::Kind::list:
      return "list";
    case Value::Kind::handle:
      return value.as_handle().type;
  }
  return "object";
}

}  // namespace zintra_ridizirad::catalog
