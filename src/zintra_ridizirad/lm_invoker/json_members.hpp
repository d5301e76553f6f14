#pragma once
// A JSON object built member by member, in the order given, for the parts a request or an output
// is made of on every call. An initializer list copies every value it holds (its elements are
// const) and nests a temporary array per member; an object grown member by member copies its
// members at each growth (their keys are const). Keys must differ: none is looked up.
#include <cstddef>
#include <string_view>
#include <utility>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_ridizirad::lm_invoker::detail {

inline void add_members(zintra_core::Json::object_t&) {}

template <class Value, class... Rest>
void add_members(zintra_core::Json::object_t& members, const char* key, Value&& value, Rest&&... rest) {
  members.emplace_back(key, std::forward<Value>(value));
  add_members(members, std::forward<Rest>(rest)...);
}

// json_object("type", "text", "text", content): keys and values alternate.
template <class... KeysAndValues>
zintra_core::Json json_object(KeysAndValues&&... keys_and_values) {
  static_assert(sizeof...(KeysAndValues) % 2 == 0, "keys and values alternate");
  zintra_core::Json out = zintra_core::Json::object();
  auto& members = out.get_ref<zintra_core::Json::object_t&>();
  members.reserve(sizeof...(KeysAndValues) / 2);
  add_members(members, std::forward<KeysAndValues>(keys_and_values)...);
  return out;
}

// The member `key` of an object, or null when `value` is not an object or has no such member.
// Read where it is: `Json::find` would first make a std::string of the key, an allocation for
// keys of 16 characters and more ("input_tokens_details"), on every reply.
inline const zintra_core::Json* find_member(const zintra_core::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  for (const auto& [name, member] : value.get_ref<const zintra_core::Json::object_t&>())
    if (name == key) return &member;
  return nullptr;
}

// The member `key` of an object, or null when `object` is not an object or has no such member
// (the records the providers' operations return).
inline const zintra_core::Json& member_or_null(const zintra_core::Json& object, const char* key) {
  static const zintra_core::Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// A member the record must have; KeyError naming it otherwise.
inline const zintra_core::Json& required_member(const zintra_core::Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) throw zintra_core::KeyError(zintra_core::pyfmt::repr(key));
  return object[key];
}

// A text as it is; any other value in Python's str().
inline std::string text_or_str(const zintra_core::Json& value) {
  return value.is_string() ? value.get<std::string>() : zintra_core::pyfmt::str(value);
}

}  // namespace zintra_ridizirad::lm_invoker::detail
