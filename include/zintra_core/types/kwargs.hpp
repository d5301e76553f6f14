#pragma once
// Python keyword arguments: an ordered JSON object of values plus typed handles for the few
// values that are not JSON (clients, callables, records). A function that takes **kwargs accepts
// a Kwargs; one with fixed keywords checks them with `expect_only`.
//
//   Kwargs kw{{"temperature", 0.2}, {"max_tokens", 100}};
//   kw.expect_only("invoke", {"temperature", "max_tokens"});  // TypeError on an unknown keyword
//   double t = kw.get<double>("temperature", 1.0);
#include <any>
#include <initializer_list>
#include <span>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"

namespace zintra_core::types {

class Kwargs {
 public:
  Kwargs();
  // Out of line, so that the many records holding a Kwargs do not instantiate Json's copy and
  // destruction in every unit that includes them (the destructor's noexcept written out, so that
  // the declaration is not deduced from the members' destruction).
  Kwargs(const Kwargs& other);
  Kwargs(Kwargs&& other) noexcept;
  Kwargs& operator=(const Kwargs& other);
  Kwargs& operator=(Kwargs&& other) noexcept;
  ~Kwargs() noexcept;
  // From pairs; a repeated keyword is refused: "f() got multiple values for keyword argument 'x'".
  Kwargs(std::initializer_list<std::pair<std::string, Json>> items);
  // From a JSON object (a mapping given as **mapping); anything else is a TypeError
  // "f() argument after ** must be a mapping, not list".
  static Kwargs from_json(const Json& object);

  // The function named in TypeError texts ("f" until set): the callee receiving these keywords.
  void set_function_name(std::string name) { function_ = std::move(name); }
  const std::string& function_name() const noexcept { return function_; }

  bool contains(std::string_view key) const;
  bool empty() const noexcept { return values_.empty() && handles_.empty(); }
  std::size_t size() const noexcept { return values_.size() + handles_.size(); }
  // Keywords in the order they were given, JSON values and handles alike (a replaced keyword
  // keeps its place, as in a dict). Values added through mutable_values() come last.
  std::vector<std::string> keys() const;

  // Sets a JSON value; refuses a keyword already given (duplicate keyword).
  void set(std::string key, Json value);
  // Sets or replaces a JSON value (dict-style update).
  void update(std::string key, Json value);
  // Sets or replaces a non-JSON handle; refuses a keyword already given as a JSON value.
  void set_handle(std::string key, std::any handle);

  // The keyword values as a JSON object (an empty one for a set without values).
  const Json& values() const noexcept;
  Json& mutable_values();
  std::optional<Json> find(std::string_view key) const;
  template <class T>
  T get(std::string_view key, T fallback) const {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? fallback : it->template get<T>();
  }
  // Removes and returns a JSON value (dict.pop); nullopt when there is none.
  std::optional<Json> pop(std::string_view key);
  template <class T>
  const T* handle(std::string_view key) const {
    auto it = handles_.find(std::string(key));
    return it == handles_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // Refuses keywords outside `allowed`: "<function>() got an unexpected keyword argument 'x'".
  void expect_only(std::string_view function, std::initializer_list<std::string_view> allowed) const;
  // The same, for a list built at run time (a class's own keywords and the shared ones).
  void expect_only(std::string_view function, std::span<const std::string_view> allowed) const;

  // Merges `other` into a copy (later values win), as {**a, **b}. A key given as a JSON value in
  // one and as a handle in the other keeps the later kind.
  Kwargs merged(const Kwargs& other) const;

 private:
  void remember(const std::string& key);

  // Null until a value is set (a set made per call and left empty allocates nothing); values()
  // shows it as an object either way. No initializer here: it would compile Json's destruction.
  Json values_;
  std::map<std::string, std::any, std::less<>> handles_;
  std::vector<std::string> order_;  // every keyword once, in the order given
  std::string function_ = "f";
};

}  // namespace zintra_core::types

namespace zintra_core {
using types::Kwargs;
}
