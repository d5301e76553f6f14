#pragma once
// Small checks the LM invokers share, private to the library.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/schema/type_alias.hpp"

namespace zintra_ridizirad::lm_invoker::detail {

// A response schema counts only when truthy: an empty mapping is no schema.
inline bool response_schema_set(const std::optional<schema::ResponseSchema>& response_schema) {
  if (!response_schema) return false;
  if (const auto* json = std::get_if<zintra_core::Json>(&*response_schema)) return zintra_core::pyfmt::truthy(*json);
  return true;
}

// The major type of a MIME type. One that does not split in two at "/" fails as Python's
// unpacking does.
inline std::string mime_major_type(std::string_view mime_type) {
  std::size_t parts = 1;
  for (char c : mime_type) parts += c == '/';
  if (parts < 2) throw zintra_core::ValueError("not enough values to unpack (expected 2, got 1)");
  if (parts > 2)
    throw zintra_core::ValueError("too many values to unpack (expected 2, got " + std::to_string(parts) + ")");
  return std::string(mime_type.substr(0, mime_type.find('/')));
}

}  // namespace zintra_ridizirad::lm_invoker::detail
