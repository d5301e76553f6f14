#pragma once
// JSON-mode dumps of records whose values may hold binary data (audio event values, byte
// contents of chunks): a JSON text cannot hold bytes.
#include "zintra_core/json.hpp"

namespace zintra_core::schema::detail {

// A copy of `value` where every binary element becomes text: the bytes themselves when they are
// valid UTF-8, else their standard base64 form.
Json json_mode(const Json& value);

}  // namespace zintra_core::schema::detail
