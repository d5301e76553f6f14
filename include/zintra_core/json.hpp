#pragma once
// The one JSON type of the project. Key order is kept as inserted: request bodies, dumps and
// messages depend on it, so plain nlohmann::json (which sorts keys) is never used.
#include <nlohmann/json.hpp>

namespace zintra_core {

using Json = nlohmann::ordered_json;

}  // namespace zintra_core
