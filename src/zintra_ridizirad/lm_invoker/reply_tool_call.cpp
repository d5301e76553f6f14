// Tool calls read from providers' replies; see reply_tool_call.hpp.
#include "zintra_ridizirad/lm_invoker/reply_tool_call.hpp"

#include <utility>
#include <vector>

#include "zintra_core/text/redact.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_core::Json;

// Builds a ToolCall from a reply's fields. A validation error can quote the reply's values, so
// when a key is given the error is rebuilt by without_key; otherwise the original is rethrown
// unchanged.
schema::ToolCall read_reply_tool_call(const Json& fields, std::optional<std::string_view> key) {
  try {
    return schema::ToolCall::from_json(fields);
  } catch (const zintra_core::types::ValidationError& e) {
    if (!key || key->empty()) throw;
    throw without_key(e, *key);
  }
}

zintra_core::types::ValidationError without_key(const zintra_core::types::ValidationError& error, std::string_view key) {
  // Edits a copy of the details, since the caught error is const; the title and the number of
  // details stay the same.
  std::vector<zintra_core::types::ErrorDetail> errors = error.errors();
  for (auto& detail : errors) {
    zintra_core::text::blank_secret(detail.input, key);
    zintra_core::text::blank_secret(detail.msg, key);
  }
  return zintra_core::types::ValidationError(error.title(), std::move(errors));
}

}  // namespace zintra_ridizirad::lm_invoker
