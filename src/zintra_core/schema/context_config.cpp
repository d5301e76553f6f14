/*
 * Renders chosen fields of a JSON record through a text template. render first copies the
 * configured fields into a context object, narrowing metadata to the allowed keys, and derives the
 * placeholder values from that context alone, so a field not listed in the configuration does not
 * reach the text. fill then puts the values into the template.
 */
#include "zintra_core/schema/context_config.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"

namespace zintra_core::schema {
namespace {

constexpr std::string_view kMetadataField = "metadata";

std::string dump(const Json& value) { return pyfmt::json_dumps(value, {.ensure_ascii = false}); }

std::string as_text(const Json* value) {
  // Absent and null both become empty text, so no "None" shows up in the output.
  if (value == nullptr || value->is_null()) return "";
  return pyfmt::str(*value);
}

// Replaces each known placeholder by its value in one left-to-right pass.
std::string fill(std::string_view tmpl, const std::array<std::pair<std::string_view, std::string>, 5>& values) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      bool replaced = false;
      for (const auto& [placeholder, value] : values) {
        if (tmpl.substr(i, placeholder.size()) == placeholder) {
          // The inserted value is not scanned again: a filename that reads "{url}" stays as those
          // five characters.
          out += value;
          i += placeholder.size();
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    // A brace that starts no known placeholder is copied like other text.
    out += tmpl[i++];
  }
  return out;
}

}  // namespace

std::optional<std::string> ContextConfig::render(const Json& values) const {
  // No fields means no context at all, which callers can tell apart from the empty string an empty
  // template gives.
  if (fields.empty()) return std::nullopt;
  if (template_.empty()) return std::string();

  Json context = Json::object();
  const Json* metadata = nullptr;
  Json filtered_metadata;
  for (const auto& field : fields) {
    // Missing fields and repeats are skipped. If values is not an object the context stays empty,
    // yet the template is still rendered.
    if (!values.is_object() || !values.contains(field) || context.contains(field)) continue;
    const Json& value = values.at(field);
    if (field == kMetadataField && value.is_object() && metadata_keys) {
      // With metadata_keys ["a"], metadata {"a": 1, "b": 2} becomes {"a": 1}; an empty key list
      // leaves an empty object.
      filtered_metadata = Json::object();
      for (const auto& [key, item] : value.items())
        if (std::find(metadata_keys->begin(), metadata_keys->end(), key) != metadata_keys->end())
          filtered_metadata[key] = item;
      context[field] = filtered_metadata;
    } else {
      context[field] = value;
    }
  }
  // Taken after the loop, when context no longer changes, so the pointer stays valid.
  if (auto it = context.find(std::string(kMetadataField)); it != context.end()) metadata = &*it;

  auto field_value = [&](const char* name) -> const Json* {
    auto it = context.find(name);
    return it == context.end() ? nullptr : &*it;
  };
  const std::array<std::pair<std::string_view, std::string>, 5> placeholders{{
      {"{context_json}", dump(context)},
      {"{filename}", as_text(field_value("filename"))},
      {"{mime_type}", as_text(field_value("mime_type"))},
      {"{url}", as_text(field_value("url"))},
      {"{metadata_json}", metadata ? dump(*metadata) : std::string()},
  }};
  return fill(template_, placeholders);
}

ContextConfig ContextConfig::from_json(const Json& data) {
  if (!data.is_object())
    types::raise_validation_error("ContextConfig", "", "model_type",
                                  "Input should be a valid dictionary or instance of ContextConfig", data);
  RecordReader r(data, "ContextConfig", RecordReader::Extra::ignore);
  ContextConfig config;
  config.fields = r.optional<std::vector<std::string>>("fields", {});
  config.metadata_keys = r.optional<std::optional<std::vector<std::string>>>("metadata_keys", std::nullopt);
  config.template_ = r.optional<std::string>("template", DEFAULT_CONTEXT_TEMPLATE);
  r.finish();
  return config;
}

Json ContextConfig::to_json() const {
  Json out = Json::object();
  out["fields"] = fields;
  out["metadata_keys"] = metadata_keys ? Json(*metadata_keys) : Json(nullptr);
  out["template"] = template_;
  return out;
}

}  // namespace zintra_core::schema
