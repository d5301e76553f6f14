#include "zintra_core/types/kwargs.hpp"

#include <algorithm>

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"

namespace zintra_core::types {

Kwargs::Kwargs(std::initializer_list<std::pair<std::string, Json>> items) {
  for (const auto& [key, value] : items) set(key, value);
}

Kwargs Kwargs::from_json(const Json& object) {
  Kwargs out;
  if (!object.is_object())
    throw TypeError(out.function_ + "() argument after ** must be a mapping, not " +
                    std::string(python_type_name(object)));
  for (auto it = object.begin(); it != object.end(); ++it) out.values_[it.key()] = it.value();
  return out;
}

bool Kwargs::contains(std::string_view key) const {
  return values_.contains(std::string(key)) || handles_.find(key) != handles_.end();
}

std::vector<std::string> Kwargs::keys() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (auto it = values_.begin(); it != values_.end(); ++it) out.push_back(it.key());
  for (const auto& key : handle_order_) out.push_back(key);
  return out;
}

void Kwargs::set(std::string key, Json value) {
  if (contains(key))
    throw TypeError(function_ + "() got multiple values for keyword argument " + pyfmt::repr(key));
  values_[std::move(key)] = std::move(value);
}

void Kwargs::update(std::string key, Json value) {
  if (auto it = handles_.find(key); it != handles_.end()) {
    handles_.erase(it);
    std::erase(handle_order_, key);
  }
  values_[std::move(key)] = std::move(value);
}

void Kwargs::set_handle(std::string key, std::any handle) {
  if (values_.contains(key))
    throw TypeError(function_ + "() got multiple values for keyword argument " + pyfmt::repr(key));
  auto [it, inserted] = handles_.insert_or_assign(key, std::move(handle));
  if (inserted) handle_order_.push_back(std::move(key));
}

std::optional<Json> Kwargs::find(std::string_view key) const {
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return *it;
}

std::optional<Json> Kwargs::pop(std::string_view key) {
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  Json value = std::move(*it);
  values_.erase(it);
  return value;
}

void Kwargs::expect_only(std::string_view function, std::initializer_list<std::string_view> allowed) const {
  for (const auto& key : keys())
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      throw TypeError(std::string(function) + "() got an unexpected keyword argument " + pyfmt::repr(key));
}

Kwargs Kwargs::merged(const Kwargs& other) const {
  Kwargs out = *this;
  for (auto it = other.values_.begin(); it != other.values_.end(); ++it) out.update(it.key(), it.value());
  for (const auto& key : other.handle_order_) {
    out.values_.erase(key);
    out.set_handle(key, other.handles_.find(key)->second);
  }
  return out;
}

}  // namespace zintra_core::types
