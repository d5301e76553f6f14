/*
 * Keeps a call's keyword arguments: JSON values in values_, opaque std::any handles in handles_,
 * and the names of both in order_ as first given. The setters keep a name in one of the two stores
 * at a time and record it in order_, which keys() reads back. Merging and the check for unexpected
 * names both walk keys(), so they cover handles as well as values.
 */
#include "zintra_core/types/kwargs.hpp"

#include <algorithm>

#include "zintra_core/json_depth.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"

namespace zintra_core::types {

namespace {

// A value is copied as it is merged, compared and written, each a recursion as deep as the value:
// one nested past MAX_JSON_DEPTH (only a value built in process can be) is refused as it is given,
// before any of them could exhaust the stack.
void check_keyword_depth(const Json& value, const std::string& function, const std::string& key) {
  if (value.is_structured() && json_depth(value) > MAX_JSON_DEPTH)
    throw RecursionError("maximum recursion depth exceeded while taking the keyword argument " + pyfmt::repr(key) +
                         " of " + function + "()");
}

}  // namespace

Kwargs::Kwargs() = default;
Kwargs::Kwargs(const Kwargs& other) = default;
Kwargs::Kwargs(Kwargs&& other) noexcept = default;
Kwargs& Kwargs::operator=(const Kwargs& other) = default;
Kwargs& Kwargs::operator=(Kwargs&& other) noexcept = default;
Kwargs::~Kwargs() noexcept = default;

Kwargs::Kwargs(std::initializer_list<std::pair<std::string, Json>> items) : Kwargs() {
  for (const auto& [key, value] : items) set(key, value);
}

Kwargs Kwargs::from_json(const Json& object) {
  Kwargs out;
  if (!object.is_object())
    throw TypeError(out.function_ + "() argument after ** must be a mapping, not " +
                    std::string(python_type_name(object)));
  for (auto it = object.begin(); it != object.end(); ++it) {
    check_keyword_depth(it.value(), out.function_, it.key());
    // Names in a JSON object are unique, so order_ needs no duplicate scan here.
    out.values_[it.key()] = it.value();
    out.order_.push_back(it.key());
  }
  return out;
}

// Until a first write values_ may not be an object; readers then share one static empty object.
const Json& Kwargs::values() const noexcept {
  if (values_.is_object()) return values_;
  static const Json empty = json_object();
  return empty;
}

Json& Kwargs::mutable_values() {
  if (!values_.is_object()) values_ = json_object();
  return values_;
}

bool Kwargs::contains(std::string_view key) const {
  return values_.contains(std::string(key)) || handles_.find(key) != handles_.end();
}

std::vector<std::string> Kwargs::keys() const {
  std::vector<std::string> out;
  out.reserve(size());
  // mutable_values() may have added or removed values behind our back: skip what is gone and
  // append what is new, in the values' own order.
  for (const auto& key : order_)
    if (contains(key)) out.push_back(key);
  if (out.size() < size())
    for (auto it = values_.begin(); it != values_.end(); ++it)
      if (std::find(order_.begin(), order_.end(), it.key()) == order_.end()) out.push_back(it.key());
  return out;
}

void Kwargs::set(std::string key, Json value) {
  if (contains(key))
    throw TypeError(function_ + "() got multiple values for keyword argument " + pyfmt::repr(key));
  // Checked before anything is stored, so a refused value leaves the arguments as they were.
  check_keyword_depth(value, function_, key);
  // Must come before the next line, which moves key away.
  remember(key);
  values_[std::move(key)] = std::move(value);
}

void Kwargs::update(std::string key, Json value) {
  check_keyword_depth(value, function_, key);
  if (auto it = handles_.find(key); it != handles_.end()) handles_.erase(it);
  remember(key);
  values_[std::move(key)] = std::move(value);
}

// Only a JSON value under the same name is a conflict; an earlier handle is replaced.
void Kwargs::set_handle(std::string key, std::any handle) {
  if (values_.contains(key))
    throw TypeError(function_ + "() got multiple values for keyword argument " + pyfmt::repr(key));
  remember(key);
  handles_.insert_or_assign(std::move(key), std::move(handle));
}

// A name given again keeps its first place; one popped and then set again goes to the end.
void Kwargs::remember(const std::string& key) {
  if (std::find(order_.begin(), order_.end(), key) == order_.end()) order_.push_back(key);
}

// Sees JSON values only: a name held as a handle gives nullopt, which merged() relies on to tell
// the two apart.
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
  std::erase(order_, std::string(key));
  return value;
}

void Kwargs::expect_only(std::string_view function, std::initializer_list<std::string_view> allowed) const {
  expect_only(function, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

void Kwargs::expect_only(std::string_view function, std::span<const std::string_view> allowed) const {
  for (const auto& key : keys())
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      throw TypeError(std::string(function) + "() got an unexpected keyword argument " + pyfmt::repr(key));
}

// The other side wins, and names already here keep their place: {a: 1, b: 2} merged with {b: 3, c:
// 4} gives a = 1, b = 3, c = 4.
Kwargs Kwargs::merged(const Kwargs& other) const {
  Kwargs out = *this;
  for (const auto& key : other.keys()) {
    if (auto value = other.find(key)) {
      out.update(key, std::move(*value));
    } else {
      // set_handle() throws while a JSON value holds the name, so that value goes first. Erasing
      // by key from a null Json would throw, hence the is_object() test.
      if (out.values_.is_object()) out.values_.erase(key);
      out.set_handle(key, other.handles_.find(key)->second);
    }
  }
  return out;
}

}  // namespace zintra_core::types
