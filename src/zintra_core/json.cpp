#include "zintra_core/json.hpp"

namespace zintra_core {

Json json_object() { return Json::object(); }
Json json_array() { return Json::array(); }

}  // namespace zintra_core
