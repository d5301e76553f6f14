#include "zintra_core/utils/value_repr.hpp"

#include <string>
#include <string_view>

namespace zintra_core::utils {
namespace {

// Byte offset just past the first `count` code points of `text` (or its size).
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {  // a lead byte starts a new code point
      if (seen == count) return i;
      ++seen;
    }
  }
  return text.size();
}

}  // namespace

Json get_value_repr(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const std::size_t cut = prefix_bytes(text, MAX_VALUE_REPR_LENGTH);
    if (cut == text.size()) return value;
    return text.substr(0, cut) + "...";
  }
  if (value.is_binary()) return "<" + std::to_string(value.get_binary().size()) + " bytes>";
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(get_value_repr(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = get_value_repr(item);
    return out;
  }
  return value;
}

}  // namespace zintra_core::utils
