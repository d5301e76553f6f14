/*
 * Rebuilds a JSON value recursively with text in place of its binary elements.
 */
#include "json_mode.hpp"

#include <string>

#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/utf8_valid.hpp"

namespace zintra_core::schema::detail {

Json json_mode(const Json& value) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    std::string text(bytes.begin(), bytes.end());
    // The result does not tell which form was chosen: the bytes 68 69 (hex) become "hi", a lone FF
    // becomes "/w==".
    if (text::is_valid_utf8(text)) return text;
    return text::base64_encode(text);
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(json_mode(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = json_mode(item);
    return out;
  }
  return value;
}

}  // namespace zintra_core::schema::detail
