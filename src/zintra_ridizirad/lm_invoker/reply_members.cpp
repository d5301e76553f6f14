/*
 * Reads chosen members of a JSON reply in one scan and parses the text of those alone. When the
 * scan has a doubt, its partial result is dropped and the whole body is parsed again.
 */
#include "reply_members.hpp"

#include <algorithm>
#include <new>
#include <string>

#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/json_scan.hpp"

namespace zintra_ridizirad::lm_invoker::detail {

using zintra_core::Json;

Json read_reply_members(std::string_view body, std::span<const std::string_view> keys) {
  using namespace std::literals;
  zintra_core::text::JsonScanner scan(body);
  Json fields = Json::object();
  // Room for every member first: a growing ordered object copies its members, trees included.
  fields.get_ref<Json::object_t&>().reserve(keys.size());
  bool unsure = false;
  const bool read = scan.object([&](std::string_view key) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return scan.skip_value(1);
    std::string_view text;
    if (!scan.value_text(text, 1)) return false;
    try {
      fields[std::string(key)] = text == "null"sv ? Json(nullptr) : zintra_core::text::json_loads(text);
    } catch (const std::bad_alloc&) {
      // Running out of memory says nothing about the body, so it is not answered with a second,
      // larger parse.
      throw;
    } catch (...) {
      unsure = true;
      return false;
    }
    return true;
  });
  // at_end() catches text after the object: `{"a":1} x` goes to the full read.
  if (read && !unsure && scan.at_end()) return fields;
  return zintra_core::text::json_loads_bytes(body);
}

}  // namespace zintra_ridizirad::lm_invoker::detail
