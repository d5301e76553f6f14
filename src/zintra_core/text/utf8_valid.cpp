#include "zintra_core/text/utf8_valid.hpp"

#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zintra_core/text/utf8_sequence.hpp"

namespace zintra_core::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Whether a member name needs replacing; the object is rebuilt only when one does.
bool any_invalid_name(const Json& object) {
  for (auto it = object.begin(); it != object.end(); ++it)
    if (!is_valid_utf8(it.key())) return true;
  return false;
}

// The members of `object` under valid names, in their order. Names that read the same once
// replaced meet in the first one's place; the last value stays.
void rename_members(Json& object) {
  std::vector<std::pair<std::string, Json>> members;
  members.reserve(object.size());  // never grows past this: the names below stay where they are
  std::unordered_map<std::string_view, std::size_t> place;
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string name = valid_utf8(it.key());
    if (auto found = place.find(name); found != place.end()) {
      members[found->second].second = std::move(it.value());
      continue;
    }
    members.emplace_back(std::move(name), std::move(it.value()));
    place.emplace(members.back().first, members.size() - 1);
  }
  place.clear();
  // Built from the list whole: the map's own insertion looks each name up, member by member.
  Json::object_t renamed(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
  object = Json::object();
  object.get_ref<Json::object_t&>() = std::move(renamed);
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Most error texts are ASCII, and every one is read here as it is set.
    i = skip_ascii_blocks(s, i, n);
    if (i == n) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = strict_utf8_length(s, i, n);
    if (length == 0) return i;
    i += length;
  }
  return n;
}

std::string valid_utf8(std::string_view text) {
  std::size_t valid = valid_utf8_prefix(text);
  if (valid == text.size()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t pos = 0;;) {
    out.append(text.substr(pos, valid));
    pos += valid;
    if (pos == text.size()) return out;
    // A byte that starts no well-formed sequence.
    out += kReplacement;
    valid = valid_utf8_prefix(text.substr(++pos));
  }
}

void make_valid_utf8(std::string& text) {
  if (!is_valid_utf8(text)) text = valid_utf8(text);
}

void make_valid_utf8(Json& value) {
  if (value.is_string()) return make_valid_utf8(value.get_ref<std::string&>());
  if (!value.is_structured()) return;
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      make_valid_utf8(v->get_ref<std::string&>());
    } else if (v->is_object()) {
      if (any_invalid_name(*v)) rename_members(*v);
      for (auto& child : *v)
        if (child.is_structured() || child.is_string()) todo.push_back(&child);
    } else if (v->is_array()) {
      for (auto& child : *v)
        if (child.is_structured() || child.is_string()) todo.push_back(&child);
    }
  }
}

}  // namespace zintra_core::text
