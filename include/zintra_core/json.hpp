#pragma once
// The one JSON type of the project. Key order is kept as inserted: request bodies, dumps and
// messages depend on it, so plain nlohmann::json (which sorts keys) is never used.
#include <cstddef>
#include <type_traits>
#include <utility>

#include <string_view>  // declares std::ranges::enable_borrowed_range, for the mark below
#include <version>

// What nlohmann's header would otherwise pull into every unit that includes this one: <filesystem>
// for its own conversions between std::filesystem::path and JSON, and <ranges> for one declaration
// (that `items()` is a borrowed range): a twentieth of a small program's compile time. Without
// nlohmann's conversions a path still converts to and from JSON through its text, with the same
// result on POSIX; a unit that wants them defines JSON_HAS_FILESYSTEM to 1 before including this
// header (or includes <nlohmann/json.hpp> first). The borrowed-range mark is declared below token
// for token as nlohmann declares it, so `items()` is the same range whichever header came first.
// nlohmann undefines these macros at the end of its header.
#ifndef INCLUDE_NLOHMANN_JSON_HPP_
#if !defined(JSON_HAS_FILESYSTEM) && !defined(JSON_HAS_EXPERIMENTAL_FILESYSTEM)
#define JSON_HAS_FILESYSTEM 0
#define JSON_HAS_EXPERIMENTAL_FILESYSTEM 0
#endif
// (nlohmann's own condition for the mark: the standard library has ranges, and is not GCC 11.1's.)
#if !defined(JSON_HAS_RANGES) && defined(__cpp_lib_ranges) && !(defined(__GLIBCXX__) && __GLIBCXX__ == 20210427)
#define JSON_HAS_RANGES 0
#define ZINTRA_CORE_JSON_BORROWED_ITEMS
#endif
#endif
#include <nlohmann/json.hpp>
#ifdef ZINTRA_CORE_JSON_BORROWED_ITEMS
#undef ZINTRA_CORE_JSON_BORROWED_ITEMS
template <typename IteratorType>
inline constexpr bool ::std::ranges::enable_borrowed_range<::nlohmann::detail::iteration_proxy<IteratorType>> = true;
#endif

namespace zintra_core {

using Json = nlohmann::ordered_json;

// An empty object and an empty array, made out of line. Public headers default arguments to
// these rather than to `Json::object()` / `Json::array()`: those instantiate Json's
// initializer-list constructor (and what it pulls in) in every unit that includes the header,
// whether or not it ever builds the record.
Json json_object();
Json json_array();

// A JSON member of a record that starts as an empty object (metadata, arguments), for records
// built with designated initializers. A `Json` member initialized with `= json_object()` makes
// every unit that includes the record's header compile Json's destruction (the initializer is a
// temporary the unit may have to destroy); this type's construction, copy, move and destruction
// are defined in json.cpp. It is a Json: read, write, compare and pass it as one
// (`msg.metadata["k"] = v`, `call.args.is_object()`, `const Json&` parameters).
//
// `.args = {{"city", "Paris"}}`, `.metadata = some_json` and `.metadata = nullptr` mean what they
// mean for a Json; `{}` is the default, an empty object.
class ObjectJson : public Json {
 public:
  ObjectJson();  // {}
  ObjectJson(const Json& value);
  ObjectJson(Json&& value) noexcept;
  ObjectJson(std::nullptr_t);
  ObjectJson(Json::initializer_list_t init);
  // Any other value a Json is built from (a text, a number, ...).
  template <class T>
    requires(!std::is_base_of_v<Json, std::remove_cvref_t<T>> && std::is_constructible_v<Json, T &&>)
  ObjectJson(T&& value) : Json(std::forward<T>(value)) {}
  ObjectJson(const ObjectJson& other);
  ObjectJson(ObjectJson&& other) noexcept;
  ObjectJson& operator=(const ObjectJson& other);
  ObjectJson& operator=(ObjectJson&& other) noexcept;
  ~ObjectJson();
};

namespace detail {
// The conversions behind ObjectJson's serializer below, defined in json.cpp (in this namespace,
// so that a shared library exports them).
void assign_object_json(Json& json, const ObjectJson& value);
void assign_object_json(Json& json, ObjectJson&& value);
void assign_from_json(ObjectJson& value, const Json& json);
}  // namespace detail

}  // namespace zintra_core

// A Json built from an ObjectJson is a copy of its value, and a Json converts to one as to a Json.
// Without this serializer, Json's conversion templates would look at the derived type through
// every container and value trait of the library (costly in every unit that converts one) and
// take it for a container, converting it element by element.
template <>
struct nlohmann::adl_serializer<zintra_core::ObjectJson> {
  static void to_json(zintra_core::Json& json, const zintra_core::ObjectJson& value) {
    zintra_core::detail::assign_object_json(json, value);
  }
  static void to_json(zintra_core::Json& json, zintra_core::ObjectJson&& value) {
    zintra_core::detail::assign_object_json(json, std::move(value));
  }
  static void from_json(const zintra_core::Json& json, zintra_core::ObjectJson& value) {
    zintra_core::detail::assign_from_json(value, json);
  }
};
