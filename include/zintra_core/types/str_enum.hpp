#pragma once
// String enumerations: Python's `class X(StrEnum)`. An enum is a plain `enum class` plus a table
// declared with ZINTRA_STR_ENUM, which gives:
//   value(e)            -> the member's text ("user")
//   member_name(e)      -> the member's name ("USER")
//   from_value<E>(text) -> the member, or ValueError "'x' is not a valid MessageRole"
//   try_from_value<E>   -> std::optional
//   members<E>()        -> every member in declaration order
//   repr(e)             -> "<MessageRole.USER: 'user'>"
//   e == "user"         -> members compare equal to their text; two members of different enums
//                          compare equal through their text with same_value(a, b)
//
// Example:
//   #define ZINTRA_MESSAGE_ROLE_MEMBERS(X) X(USER, "user") X(ASSISTANT, "assistant")
//   ZINTRA_STR_ENUM(MessageRole, ZINTRA_MESSAGE_ROLE_MEMBERS)
#include <array>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"

namespace zintra_core::enums {

template <class E>
struct Member {
  E member;
  std::string_view name;
  std::string_view value;
};

template <class E, std::size_t N>
struct EnumInfo {
  std::string_view class_name;
  std::array<Member<E>, N> table;
};

// True for enums declared with ZINTRA_STR_ENUM (found by argument-dependent lookup).
template <class E>
concept StrEnum = std::is_enum_v<E> && requires(E e) { zintra_enum_info(e); };

template <StrEnum E>
constexpr const auto& info() {
  return zintra_enum_info(E{});
}

template <StrEnum E>
constexpr std::string_view class_name() {
  return info<E>().class_name;
}

template <StrEnum E>
constexpr auto members() {
  std::array<E, info<E>().table.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = info<E>().table[i].member;
  return out;
}

template <StrEnum E>
constexpr std::string_view value(E e) {
  for (const auto& m : info<E>().table)
    if (m.member == e) return m.value;
  return {};
}

template <StrEnum E>
constexpr std::string_view member_name(E e) {
  for (const auto& m : info<E>().table)
    if (m.member == e) return m.name;
  return {};
}

template <StrEnum E>
constexpr std::optional<E> try_from_value(std::string_view text) {
  for (const auto& m : info<E>().table)
    if (m.value == text) return m.member;
  return std::nullopt;
}

[[noreturn]] void raise_invalid_value(std::string_view text, std::string_view class_name);

template <StrEnum E>
E from_value(std::string_view text) {
  if (auto e = try_from_value<E>(text)) return *e;
  raise_invalid_value(text, class_name<E>());
}

std::string enum_repr(std::string_view class_name, std::string_view member, std::string_view value);

template <StrEnum E>
std::string repr(E e) {
  return enum_repr(class_name<E>(), member_name(e), value(e));
}

template <StrEnum A, StrEnum B>
constexpr bool same_value(A a, B b) {
  return value(a) == value(b);
}

}  // namespace zintra_core::enums

#define ZINTRA_STR_ENUM_ID_(name, text) name,
#define ZINTRA_STR_ENUM_ENTRY_(name, text) {EnumType_::name, #name, text},
#define ZINTRA_STR_ENUM_COUNT_(name, text) +1

// Declares `enum class Name` with the members of LIST (an X-macro of (NAME, "value") pairs) and
// the functions that make it a string enum. Use at namespace scope. The JSON conversions are
// templates (for Json alone) so that a unit instantiates them only when it converts the enum.
#define ZINTRA_STR_ENUM(Name, LIST)                                                               \
  enum class Name { LIST(ZINTRA_STR_ENUM_ID_) };                                                  \
  struct Name##ZintraEnumInfo_ {                                                                  \
    using EnumType_ = Name;                                                                       \
    static constexpr ::zintra_core::enums::EnumInfo<Name, 0 LIST(ZINTRA_STR_ENUM_COUNT_)> info{  \
        #Name, {{LIST(ZINTRA_STR_ENUM_ENTRY_)}}};                                                 \
  };                                                                                              \
  constexpr const auto& zintra_enum_info(Name) { return Name##ZintraEnumInfo_::info; }            \
  template <class E>                                                                              \
    requires std::is_same_v<E, Name>                                                              \
  bool operator==(E e, std::string_view text) {                                                   \
    return ::zintra_core::enums::value(e) == text;                                                \
  }                                                                                               \
  template <class E>                                                                              \
    requires std::is_same_v<E, Name>                                                              \
  std::string to_string(E e) {                                                                    \
    return std::string(::zintra_core::enums::value(e));                                           \
  }                                                                                               \
  template <class E>                                                                              \
    requires std::is_same_v<E, Name>                                                              \
  std::ostream& operator<<(std::ostream& os, E e) {                                               \
    return os << ::zintra_core::enums::value(e);                                                  \
  }                                                                                               \
  template <class J>                                                                              \
    requires std::is_same_v<J, ::nlohmann::ordered_json>                                          \
  void to_json(J& j, Name e) {                                                                    \
    j = std::string(::zintra_core::enums::value(e));                                              \
  }                                                                                               \
  template <class J>                                                                              \
    requires std::is_same_v<J, ::nlohmann::ordered_json>                                          \
  void from_json(const J& j, Name& e) {                                                           \
    if (!j.is_string())                                                                           \
      throw ::zintra_core::exceptions::ValueError("Input should be a valid " #Name " value");     \
    e = ::zintra_core::enums::from_value<Name>(j.template get_ref<const std::string&>());          \
  }
