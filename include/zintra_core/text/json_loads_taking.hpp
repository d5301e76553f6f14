#pragma once
// json_loads for a reader that knows where the bulk of a document lies (the vectors of an
// embeddings reply): the strings at one path are handed to it as they are read, so that it can
// keep them in the form it wants (decoded bytes, say) instead of as text copied out of the
// document. Everything else, every check and every error text is json_loads'.
#include <functional>
#include <string_view>
#include <vector>

#include "zintra_core/text/json_loads.hpp"

namespace zintra_core::text {

// One step of a path from the document's top: a member of an object, or any item of an array.
struct JsonPathStep {
  std::string_view member;
  bool any_item = false;
};
inline constexpr JsonPathStep kAnyItem{{}, true};

struct TakenStrings {
  // {{"data"}, kAnyItem, {"embedding"}}: the "embedding" member of every item of "data".
  std::vector<JsonPathStep> path;
  // Gets the text of each string at the path, escapes resolved (a view valid during the call,
  // into the document when the text has no escapes); what it returns stands in the document in
  // the string's place. A value at the path that is not a string is read as json_loads reads it.
  std::function<Json(std::string_view text)> take;
};

// json_loads(text), with the strings at `taken.path` handed to `taken.take`. What `take` throws
// propagates.
Json json_loads(std::string_view text, const TakenStrings& taken);

}  // namespace zintra_core::text
