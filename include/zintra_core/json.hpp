#pragma once
// The one JSON type of the project. Key order is kept as inserted: request bodies, dumps and
// messages depend on it, so plain nlohmann::json (which sorts keys) is never used.
#include <nlohmann/json.hpp>

namespace zintra_core {

using Json = nlohmann::ordered_json;

// An empty object and an empty array, made out of line. Public headers default members and
// arguments to these rather than to `Json::object()` / `Json::array()`: those instantiate Json's
// initializer-list constructor (and what it pulls in) in every unit that includes the header,
// whether or not it ever builds the record.
Json json_object();
Json json_array();

}  // namespace zintra_core
