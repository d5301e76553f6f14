#pragma once
// Which values of a record are rendered as prompt text, and through which template.
#include <optional>
#include <string>
#include <vector>

#include "zintra_core/json.hpp"

namespace zintra_core::schema {

inline constexpr const char* DEFAULT_CONTEXT_TEMPLATE = "{context_json}";

struct ContextConfig {
  // The fields to render, in this order.
  std::vector<std::string> fields;
  // When "metadata" is rendered, the keys of it to keep (in the metadata's own order); nullopt
  // keeps all of them.
  std::optional<std::vector<std::string>> metadata_keys;
  // The template (`template` is a C++ keyword, hence the underscore). Placeholders, replaced in one pass (a value that itself holds a placeholder is
  // never expanded again; other braces stay as written):
  //   {context_json}   the selected values as one JSON object, in `fields` order
  //   {filename} {mime_type} {url}   that value as text, "" when not given
  //   {metadata_json}  the (filtered) metadata as a JSON object, "" when not given
  // JSON texts are json.dumps' one-line form with non-ASCII kept.
  std::string template_ = DEFAULT_CONTEXT_TEMPLATE;

  virtual ~ContextConfig() = default;

  // Renders the given mapping of field names to values (entries not in `fields` are ignored).
  // nullopt when no field is selected; "" for an empty template.
  std::optional<std::string> render(const Json& values) const;

  // Reads "fields", "metadata_keys" and "template"; ValidationError on wrong types.
  static ContextConfig from_json(const Json& data);
  Json to_json() const;
};

}  // namespace zintra_core::schema

namespace zintra_core {
using schema::ContextConfig;
}
