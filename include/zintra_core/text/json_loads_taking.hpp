#pragma once
// json_loads for a reader that knows where the bulk of a document lies (the vectors of an
// embeddings reply): the strings and the lists of numbers at one path are handed to it as they
// are read, so that it can keep them in the form it wants (decoded bytes, packed doubles) instead
// of as text copied out of the document or as a JSON value per number. Everything else, every
// check and every error text is json_loads'.
#include <cstddef>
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

struct TakenValues {
  // {{"data"}, kAnyItem, {"embedding"}}: the "embedding" member of every item of "data".
  std::vector<JsonPathStep> path;
  // When set, gets the text of each string at the path, escapes resolved (a view valid during the
  // call, into the document when the text has no escapes); what it returns stands in the document
  // in the string's place.
  std::function<Json(std::string_view text)> take;
  // When set, gets each non-empty list at the path whose elements are all numbers (written as
  // JSON numbers: not NaN or Infinity), each as the double its JSON value gives (`get<double>()`),
  // in order; what it returns stands in the list's place. It may keep the numbers (move them).
  std::function<Json(std::vector<double>& numbers)> take_numbers;
  // Room for this many numbers at the document's first taken list: the count a caller that read
  // such documents before expects each list to hold. None (0): room estimated from the list's
  // length. A list the taker moves out leaves the next one room for as many as it held.
  std::size_t numbers_room = 0;
  // When set, a member of an object on the path (above the taken values) that is not the path's
  // next step, nor named in `kept`, is read and checked as any value is (the same errors) but
  // left out of the document: a reader of the taken values alone builds nothing else.
  bool only_path = false;
  std::vector<std::string_view> kept;
  // Any other value at the path is read as json_loads reads it.
};

// json_loads(text), with the values at `taken.path` handed to the taker. What it throws
// propagates.
Json json_loads(std::string_view text, const TakenValues& taken);
// The same for a reply's bytes (see json_loads_bytes): one leading byte-order mark skipped.
Json json_loads_bytes(std::string_view bytes, const TakenValues& taken);

}  // namespace zintra_core::text
