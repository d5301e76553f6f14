#pragma once
// The tool call a provider's reply names, as every invoker reads it: through ToolCall's own
// validation, so arguments that are not a JSON object ([1,2], "x", null) are refused with its
// ValidationError when the reply is read, never handed to the tool round.
//
// The arguments are the server's text, and the validation error prints its input: a key the
// server echoes there ("[\"Bearer sk-...\"]") is blanked out of the error before it is raised.
#include <optional>
#include <string_view>

#include "zintra_core/json.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/schema/tool_call.hpp"

namespace zintra_ridizirad::lm_invoker {

// `fields`: {"id", "name", "args"} (and "data", base64) as ToolCall::from_json reads them.
schema::ToolCall read_reply_tool_call(const zintra_core::Json& fields, std::optional<std::string_view> key);

// A validation error of such a read with `key` blanked out of its inputs and messages, for readers
// that validate tool calls elsewhere (a stream's gathered fragments).
zintra_core::types::ValidationError without_key(const zintra_core::types::ValidationError& error, std::string_view key);

}  // namespace zintra_ridizirad::lm_invoker
