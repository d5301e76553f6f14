#pragma once
// The fields of the records a provider's operations read (batches, files, skills, stores).
#include <string_view>

#include "json_members.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_ridizirad::lm_invoker::detail {

// A field of a mapping; null when absent or when `object` is not a mapping.
inline const zintra_core::Json& member(const zintra_core::Json& object, std::string_view key) {
  static const zintra_core::Json absent;
  const zintra_core::Json* found = find_member(object, key);
  return found ? *found : absent;
}

// A field the record must have; KeyError naming it otherwise.
inline const zintra_core::Json& required(const zintra_core::Json& object, const char* key) {
  const zintra_core::Json* found = find_member(object, key);
  if (!found) throw zintra_core::KeyError(zintra_core::pyfmt::repr(key));
  return *found;
}

}  // namespace zintra_ridizirad::lm_invoker::detail
