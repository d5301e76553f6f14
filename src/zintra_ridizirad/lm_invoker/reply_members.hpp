#pragma once
// A standard reply read for the members an output is built from: the other members are skipped
// without building their trees.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "zintra_core/json.hpp"
#include "zintra_core/text/json_scan.hpp"

namespace zintra_ridizirad::lm_invoker::detail {

// The reply object `body` with only the members named in `keys` (a repeated member keeps its last
// value, as json_loads keeps it). Anything the scan is unsure of (a body that is not one object,
// a member it cannot read, a byte-order mark before it) is read whole by json_loads_bytes instead,
// so errors and values are the ones a full read gives.
zintra_core::Json read_reply_members(std::string_view body, std::span<const std::string_view> keys);

// Whether a member's key is `name`: the lengths first, inline (a reader tries each key against
// every name it reads, most of them of another length).
[[gnu::always_inline]] inline bool key_is(std::string_view key, std::string_view name) {
  return key.size() == name.size() && __builtin_memcmp(key.data(), name.data(), name.size()) == 0;
}

// True the first time a reader straight into the output meets a member: a repeated member leaves
// the reply to its members' trees, since json_loads would keep the last of them.
inline bool first_time(bool& seen) { return !std::exchange(seen, true); }

// A usage count as the readers straight into the output take it: null (left unset) or an integer
// the scanner reads. False for anything else, which leaves the reply to its members' trees.
inline bool scan_count(zintra_core::text::JsonScanner& scan, std::optional<std::int64_t>& out) {
  if (scan.null()) return true;
  std::int64_t value = 0;
  if (!scan.integer(value)) return false;
  out = value;
  return true;
}

}  // namespace zintra_ridizirad::lm_invoker::detail
