#pragma once
// Taking down a JSON tree of a few small levels in place: a request body once it has been
// written, an output's mappings.
#include <cstddef>

#include "zintra_core/json.hpp"

namespace zintra_core {

// Empties `value` from its leaves up: each array and object is cleared once its members hold no
// members of their own. Json's own destructor flattens a tree into a stack it allocates and moves
// every value through that stack first (bounded memory at any depth); a tree of a few levels of
// small members is cheaper taken down in place. Levels past `levels` are left to that
// destructor, so the recursion here stays shallow whatever the tree.
inline void tear_down(zintra_core::Json& value, std::size_t levels = 32) noexcept {
  if (value.is_array()) {
    auto& items = value.get_ref<zintra_core::Json::array_t&>();
    if (levels > 0)
      for (auto& item : items)
        if (item.is_structured()) tear_down(item, levels - 1);
    items.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<zintra_core::Json::object_t&>();
    if (levels > 0)
      for (auto& member : members)
        if (member.second.is_structured()) tear_down(member.second, levels - 1);
    members.clear();
  }
}

}  // namespace zintra_core
