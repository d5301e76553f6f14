#include "zintra_core/json_depth.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_core {

namespace {

// Refuses text that opens more than MAX_JSON_DEPTH arrays or objects at once, before nlohmann
// builds a value that the recursive code after it could not walk. Brackets inside strings do not
// count. Malformed text is left to the parser.
void check_text_depth(std::string_view text) {
  std::size_t depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end) {
    const char c = *p++;
    if (c == '"') {
      // Skip the string: jump from quote or backslash to the next one.
      while (p != end) {
        const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (!q) return;  // unterminated: the parser reports it
        std::size_t backslashes = 0;
        for (const char* b = q; b != p && b[-1] == '\\'; --b) ++backslashes;
        p = q + 1;
        if (backslashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH)
        throw RecursionError(std::string("maximum recursion depth exceeded while decoding a JSON ") +
                             (c == '[' ? "array" : "object") + " from a unicode string");
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
}

}  // namespace

Json parse_json(std::string_view text) {
  check_text_depth(text);
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw ValueError(e.what());
  } catch (const Json::out_of_range& e) {
    // A number beyond the range of a double ("1e999").
    throw ValueError(e.what());
  }
}

std::size_t json_depth(const Json& value, std::size_t stop_after) {
  if (!value.is_structured()) return 0;
  // Iterative: the values this guards against are the ones recursion cannot walk.
  std::vector<std::pair<const Json*, Json::const_iterator>> stack;
  stack.emplace_back(&value, value.cbegin());
  std::size_t deepest = 1;
  while (!stack.empty()) {
    auto& [node, it] = stack.back();
    if (it == node->cend()) {
      stack.pop_back();
      continue;
    }
    const Json& child = *it;
    ++it;
    if (child.is_structured() && !child.empty()) {
      stack.emplace_back(&child, child.cbegin());
      if (stack.size() > deepest) deepest = stack.size();
      if (deepest > stop_after) return deepest;
    } else if (child.is_structured() && stack.size() + 1 > deepest) {
      deepest = stack.size() + 1;
      if (deepest > stop_after) return deepest;
    }
  }
  return deepest;
}

void check_json_depth(const Json& value, std::string_view doing) {
  if (json_depth(value) > MAX_JSON_DEPTH)
    throw RecursionError("maximum recursion depth exceeded while " + std::string(doing));
}

}  // namespace zintra_core
