#pragma once
// Turning resolved catalog values into the keywords of the library's builders (private to the
// catalog units).
#include <optional>
#include <string>
#include <string_view>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/catalog/value.hpp"

namespace zintra_ridizirad::catalog::detail {

// Whether json.loads could read the text at all: false when its first non-blank character can
// start no JSON value (so the caller skips a parse that would only raise).
bool may_be_json(std::string_view text);

// The JSON form of a caller's object that holds data: a zintra_core::Json, a catalog value,
// mapping or list, a text, a number, a bool or null. nullopt for any other object.
std::optional<zintra_core::Json> json_form(const Handle& handle);

// The value's JSON, each object inside taken by its JSON form (so an "obj:" reference to data
// may stand anywhere, a thinking section's kwargs and a content policy included);
// RidiziradTypeError naming the path of the first object without one otherwise (the object
// itself is never printed).
zintra_core::Json json_only(const Value& value, const std::string& path);

// The keywords a mapping gives (Python's **mapping): JSON entries as JSON, whole objects as
// handles; an object nested deeper is refused as json_only refuses it. Any other value is
// PromptBuilder's TypeError "PromptBuilder() argument after ** must be a mapping, not list".
zintra_core::Kwargs prompt_builder_kwargs_of(const Value& value, const std::string& path);

// A text cell as a template: text as it is, anything else printed as Python prints it.
std::string template_text(const Value& cell);

}  // namespace zintra_ridizirad::catalog::detail
